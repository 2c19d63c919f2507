// Mounting of the rows that other modules provide: the mock console and admin interface,
// and the tool pages.
#include "mock/admin.hpp"
#include "tool/tool_server.hpp"
#include "workbench/extensions.hpp"

namespace kestrove::workbench {

void registerMockAdminRoute(PathTable& table, std::shared_ptr<mock::AppManager> mgr) {
  // The console page answers 501 while it is not part of the build.
  if (!mock::consolePageAvailable()) markNotAvailableYet("mock console page");
  for (auto& row : mock::mockAdminRoutes(std::move(mgr), mock::wsHub())) table.handle(row.path, std::move(row.handler));
}

void StartToolServer(PathTable& table, bool listEnvironment) {
  for (auto& row : tool::toolRoutes({.listEnvironment = listEnvironment})) table.handle(row.path, std::move(row.handler));
}

}  // namespace kestrove::workbench
