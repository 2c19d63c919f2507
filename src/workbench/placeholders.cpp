// Rows for the parts of the workbench that are not built in yet (mock console and admin
// interface, tool pages, streaming forwarders, WebSocket echo): they answer 501 until then.
#include "http/helpers.hpp"
#include "workbench/extensions.hpp"

namespace kestrove::workbench {

namespace {
asio::awaitable<void> notImplemented(http::ResponseWriter& w, http::Request&) {
  co_await http::error(w, "Not Implemented", 501);
}
}  // namespace

void registerMockAdminRoute(PathTable& table) {
  for (const char* p : {"/mock/", "/mock", "/mock/api/config", "/mock/api/reload", "/mock/api/start", "/mock/api/stop",
                        "/mock/api/restart", "/mock/ws"})
    table.handle(p, notImplemented);
}

void registerStreamForwarders(PathTable& table) {
  table.handle("/api/forward-ws", notImplemented);
  table.handle("/api/forward-sse", notImplemented);
}

void registerWebSocketEcho(PathTable& table) { table.handle("/api/ws/echo", notImplemented); }

void StartToolServer(PathTable& table) {
  for (const char* p : {"/tool/", "/tool", "/tool/sys-info"}) table.handle(p, notImplemented);
}

}  // namespace kestrove::workbench
