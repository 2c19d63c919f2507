// /api/forward-ws: opens the WebSocket prepared through /api/forward to its target and
// relays messages between the browser and the target.
#include <algorithm>

#include "http/reply.hpp"
#include "workbench/extensions.hpp"
#include "workbench/handlers.hpp"
#include "workbench/logger.hpp"
#include "workbench/state.hpp"
#include "workbench/stream_relay.hpp"
#include "ws/ws.hpp"

namespace kestrove::workbench {

namespace {

// Without a time limit of its own, a dial still gives up on a target that accepts the
// connection but never answers the handshake.
constexpr std::chrono::seconds defaultDialLimit{45};

struct EraseOnExit {
  ConnParamsTable& table;
  std::string id;
  ~EraseOnExit() { table.erase(id); }
};

struct CloseOnExit {
  ws::ConnPtr conn;
  ~CloseOnExit() {
    if (conn) conn->Close();
  }
};

// Ends a browser connection in an orderly way: a close frame with code and reason, a short
// wait for the browser's answer, then the socket is closed.
asio::awaitable<void> closeBrowser(ws::ConnPtr conn, int code, std::string reason) {
  std::string payload = ws::FormatCloseMessage(code, reason);
  auto sent = co_await conn->WriteControl(ws::CloseMessage, payload, ws::Clock::now() + std::chrono::seconds(1));
  if (sent) {
    conn->SetReadDeadline(ws::Clock::now() + std::chrono::seconds(2));
    while (true) {
      auto m = co_await conn->ReadMessage();
      if (!m) break;
    }
  }
  conn->Close();
}

}  // namespace

asio::awaitable<void> handleForwardWS(http::ResponseWriter& w, http::Request& r) {
  auto& log = logger();
  std::string id = r.query().get("connect_id");
  if (id.empty()) {
    co_await http::error(w, "缺少connect_id", 400);
    co_return;
  }
  EraseOnExit erase{wsConnParams(), id};
  auto found = wsConnParams().load(id);
  if (!found) {
    co_await http::error(w, "无效的connect_id", 400);
    co_return;
  }
  ForwardParams params = std::move(*found);

  ws::Upgrader up;
  up.ReadBufferSize = relayReadBufferSize;
  up.CheckOrigin = [](const http::Request&) { return true; };
  auto upgraded = co_await up.Upgrade(w, r);
  if (!upgraded) {
    log.debug("WebSocket转发升级失败", {{"connect_id", id}, {"error", upgraded.error().message()}});
    co_return;
  }
  ws::ConnPtr browser = std::move(*upgraded);
  CloseOnExit closeBrowserOnExit{browser};

  if (params.RetryCount < 0) {
    log.error("连接目标WS失败: 没有进行连接尝试", {{"connect_id", id}, {"retry_count", params.RetryCount}});
    co_await closeBrowser(browser, ws::CloseInternalServerErr, "no connection attempt");
    co_return;
  }

  http::Headers headers = forwardHeaders(params.Headers);
  ws::Dialer dialer;
  dialer.ReadBufferSize = relayReadBufferSize;
  if (params.VerifySSL == "N") {
    ws::TLSClientConfig tls;
    tls.InsecureSkipVerify = true;
    dialer.TLSClientConfig = std::move(tls);
  }
  if (params.Timeout > 0)
    dialer.HandshakeTimeout = std::chrono::seconds(std::min<int64_t>(params.Timeout, int64_t(1) << 31));
  else
    dialer.HandshakeTimeout = defaultDialLimit;

  auto ex = co_await asio::this_coro::executor;
  ws::DialResult dialed;
  for (int64_t attempt = 0; attempt <= params.RetryCount; ++attempt) {
    if (attempt > 0 && params.RetryDelay > 0) {
      asio::steady_timer t(ex, std::chrono::seconds(std::min<int64_t>(params.RetryDelay, int64_t(1) << 31)));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    dialed = co_await dialer.DialContext(params.URL, headers);
    if (dialed) break;
    log.debug("连接目标WS失败", {{"connect_id", id}, {"attempt", attempt}, {"error", dialed.error->message()}});
  }
  if (!dialed) {
    std::string text = "连接目标WS失败: " + dialed.error->message();
    log.error("连接目标WS失败", {{"connect_id", id}, {"url", params.URL}, {"error", dialed.error->message()}});
    (void)co_await browser->WriteMessage(ws::TextMessage, text);
    co_return;  // the browser's connection is dropped on the way out
  }
  ws::ConnPtr target = dialed.conn;
  CloseOnExit closeTargetOnExit{target};

  http::Headers respHeaders;
  if (dialed.response) respHeaders = dialed.response->Header;
  std::string hello = "{\"type\":\"headers\",\"headers\":" + headerMapJson(respHeaders) + "}";
  if (auto sent = co_await browser->WriteMessage(ws::TextMessage, hello); !sent) {
    log.debug("WebSocket转发写入失败", {{"connect_id", id}, {"error", sent.error().message()}});
    co_return;
  }
  log.info("WebSocket转发开始", {{"connect_id", id}, {"url", params.URL}});
  co_await websocketForward(browser, target);
  log.info("WebSocket转发结束", {{"connect_id", id}});
}

}  // namespace kestrove::workbench
