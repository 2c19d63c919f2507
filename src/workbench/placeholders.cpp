// Rows for the parts of the workbench that are not built in yet (the mock console and admin
// interface, the tool pages): they answer 501 until then.
#include "http/helpers.hpp"
#include "workbench/extensions.hpp"

namespace kestrove::workbench {

namespace {
asio::awaitable<void> notImplemented(http::ResponseWriter& w, http::Request&) {
  co_await http::error(w, "Not Implemented", 501);
}
}  // namespace

void registerMockAdminRoute(PathTable& table) {
  markNotAvailableYet("mock console and admin interface");
  for (const char* p : {"/mock/", "/mock", "/mock/api/config", "/mock/api/reload", "/mock/api/start", "/mock/api/stop",
                        "/mock/api/restart", "/mock/ws"})
    table.handle(p, notImplemented);
}

void StartToolServer(PathTable& table) {
  markNotAvailableYet("tool page");
  for (const char* p : {"/tool/", "/tool", "/tool/sys-info"}) table.handle(p, notImplemented);
}

}  // namespace kestrove::workbench
