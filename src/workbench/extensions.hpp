#pragma once
// Entry points of the parts of the workbench that register their own rows on the shared
// path table: the mock server (console and admin interface under /mock, plus its own
// listeners) and the tool pages under /tool.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workbench/path_table.hpp"

namespace kestrove::mock {
class AppManager;
}

namespace kestrove::workbench {

// Registers the /mock console page, admin API and live feed rows, driving mgr.
void registerMockAdminRoute(PathTable& table, std::shared_ptr<mock::AppManager> mgr);
// Registers "/api/forward-ws" and "/api/forward-sse" (the streaming forwarders).
void registerStreamForwarders(PathTable& table);
// Registers "/api/ws/echo" (only mounted with the echo endpoints).
void registerWebSocketEcho(PathTable& table);
// Lets go of the echo's loop-bound state (the react-mode queue) before the loop is destroyed.
void releaseWebSocketEcho();
// Registers the /tool rows: the tool page, its redirect and the system report, which lists
// the environment variables only with listEnvironment.
void StartToolServer(PathTable& table, bool listEnvironment);

// A registration that only mounts stand-in rows (answering 501) names its feature here, so
// that start-up can say plainly what is not available yet.
void markNotAvailableYet(std::string_view feature);
const std::vector<std::string>& notAvailableYet();

}  // namespace kestrove::workbench
