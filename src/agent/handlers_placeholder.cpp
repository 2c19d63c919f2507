// Handlers not built yet answer 501; the access checks let every request through.
#include "agent/auth.hpp"
#include "agent/handlers.hpp"

namespace kestrove::agent {

namespace {
// The route handlers below forward here, so a request to any of them gets a complete reply in the
// same JSON "error" form as other failures. The body lives in this coroutine's frame, which keeps
// it alive while c.JSON is awaited.
asio::awaitable<void> notBuilt(Context& c) {
  nlohmann::json body;
  body["error"] = "not implemented";
  co_await c.JSON(501, body);
}
}  // namespace

asio::awaitable<void> GetIndexPage(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> GetStaticFile(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> GetStaticFileJs(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> GetStaticFileCss(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> GetLibFile(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> UploadFile(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> ReplaceFrontendResource(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> Start(Context& c) { co_await notBuilt(c); }
asio::awaitable<void> Stop(Context& c) { co_await notBuilt(c); }

// The returned step captures nothing, so it holds no state that requests could share.
HandlerFunc BaseAuth() {
  return [](Context&) -> asio::awaitable<void> { co_return; };
}
HandlerFunc TokenAuth() {
  return [](Context&) -> asio::awaitable<void> { co_return; };
}
void InitTokenSettings() {}

}  // namespace kestrove::agent
