// Mounting of the rows that other modules provide (the mock console and admin interface),
// and rows for the parts of the workbench that are not built in yet (the tool pages): they
// answer 501 until then.
#include "http/reply.hpp"
#include "mock/admin.hpp"
#include "workbench/extensions.hpp"

namespace kestrove::workbench {

namespace {
asio::awaitable<void> notImplemented(http::ResponseWriter& w, http::Request&) {
  co_await http::error(w, "Not Implemented", 501);
}
}  // namespace

void registerMockAdminRoute(PathTable& table, std::shared_ptr<mock::AppManager> mgr) {
  // The console page answers 501 while it is not part of the build.
  if (!mock::consolePageAvailable()) markNotAvailableYet("mock console page");
  for (auto& row : mock::mockAdminRoutes(std::move(mgr), mock::wsHub())) table.handle(row.path, std::move(row.handler));
}

void StartToolServer(PathTable& table) {
  markNotAvailableYet("tool page");
  for (const char* p : {"/tool/", "/tool", "/tool/sys-info"}) table.handle(p, notImplemented);
}

}  // namespace kestrove::workbench
