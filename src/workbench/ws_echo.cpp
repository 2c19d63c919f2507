// /api/ws/echo: a WebSocket that pushes a series of messages at a set pace (the upgrade
// request's echo record, a fixed payload, the user items or the clients' own messages) and
// pings the client every 5 seconds.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <charconv>

#include "core/async.hpp"
#include "core/base64.hpp"
#include "core/embedded.hpp"
#include "workbench/echo.hpp"
#include "workbench/extensions.hpp"
#include "workbench/handlers.hpp"
#include "workbench/json_text.hpp"
#include "workbench/logger.hpp"
#include "workbench/state.hpp"
#include "workbench/stream_relay.hpp"
#include "ws/ws.hpp"

namespace kestrove::workbench {

namespace {

constexpr std::chrono::seconds heartbeatEvery{5};
// Bounds the writing of a ping; the heartbeat does not wait for the pong.
constexpr std::chrono::seconds heartbeatWait{10};
// Once this many client messages are queued, further react readers wait in async_send.
constexpr std::size_t reactQueueSize = 100;

using ReactChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Client messages of every react-mode connection; each goes to exactly one waiting handler.
// Bound to the loop of its first user, and let go with releaseWebSocketEcho before that
// loop is destroyed.
std::unique_ptr<ReactChannel>& reactChannelSlot() {
  static std::unique_ptr<ReactChannel> ch;
  return ch;
}

// The executor counts on the call that creates the channel; later calls get the existing channel
// whatever executor they pass. After releaseWebSocketEcho the next call builds a new one.
ReactChannel& wsReactCh(asio::any_io_executor ex) {
  auto& ch = reactChannelSlot();
  if (!ch) ch = std::make_unique<ReactChannel>(ex, reactQueueSize);
  return *ch;
}

// State shared by the handler and its helper tasks.
struct Session {
  // Both latches are bound to the connection's executor. The session is held by shared_ptr because
  // the helper tasks can outlive the handler's frame.
  explicit Session(asio::any_io_executor ex) : gone(ex), done(ex) {}
  async::Latch gone;  // the reader has seen the client go
  async::Latch done;  // the handler is returning
};

asio::awaitable<void> heartbeat(ws::ConnPtr conn, std::shared_ptr<Session> s) {
  auto& log = logger();
  // Setting done wakes this pause, so the task ends when the handler returns instead of up to five
  // seconds later.
  while (co_await sleepUnless(heartbeatEvery, s->done)) {
    log.debug("send_ping");
    auto sent = co_await conn->WriteControl(ws::PingMessage, "my-heartbeat", ws::Clock::now() + heartbeatWait);
    if (!sent) {
      log.error("send ping failed", {{"error_msg", sent.error().message()}});
      // A failed ping ends just the heartbeat; closing the connection is left to the reader or the
      // handler.
      co_return;
    }
  }
}

// Reads and discards messages (without holding them in memory) until the connection ends.
asio::awaitable<void> discardReader(ws::ConnPtr conn, std::shared_ptr<Session> s, std::string errorMsg) {
  std::string err;
  std::vector<char> scratch(16384);
  while (err.empty()) {
    auto next = co_await conn->NextReader();
    if (!next) {
      err = next.error().message();
      break;
    }
    auto reader = next->second;
    while (true) {
      auto n = co_await reader->Read(asio::buffer(scratch));
      if (!n) {
        err = n.error().message();
        break;
      }
      // Zero bytes mark the end of this message, so the outer loop asks for the next one.
      if (*n == 0) break;
    }
  }
  logger().error(errorMsg, {{"error_msg", err}});
  conn->Close();
  // Cuts short the handler's current pause. The connection is already closed by then, so the next
  // write fails and ends the sending loop.
  s->gone.set();
}

// Feeds this client's messages into the shared channel. The reply may therefore go out on another
// react connection, whichever handler receives the message first.
asio::awaitable<void> reactReader(ws::ConnPtr conn, std::shared_ptr<Session> s, std::string remote) {
  using namespace asio::experimental::awaitable_operators;
  auto& log = logger();
  conn->SetReadLimit(relayMessageLimit);
  auto ex = co_await asio::this_coro::executor;
  auto& ch = wsReactCh(ex);
  while (true) {
    auto msg = co_await conn->ReadMessage();
    if (!msg) {
      log.info("WebSocket客户端断开", {{"remote_addr", remote}, {"error", msg.error().message()}});
      break;
    }
    if (msg->type != ws::TextMessage && msg->type != ws::BinaryMessage) continue;
    log.info("WebSocket收到客户端消息",
             {{"remote_addr", remote}, {"message_type", msg->type}, {"message_length", msg->data.size()}});
    // Waits while the queue is full, but not past the end of this connection's handler.
    boost::system::error_code none, ec;
    // The first of the two to finish cancels the other. redirect_error puts a cancelled send into
    // ec instead of throwing, and index 1 means that the handler is returning.
    auto r = co_await (ch.async_send(none, std::move(msg->data), asio::redirect_error(asio::use_awaitable, ec)) ||
                       s->done.wait());
    if (r.index() == 1) break;
  }
  // The connection is not closed here: the handler waits on gone next to its receive and closes it
  // through OnExit.
  s->gone.set();
}

}  // namespace

// Upgrades the request, starts the heartbeat, then runs one of four sending modes, tested in this
// order: fixed base64 payload, react, user items, and the request echo otherwise. Leaving by
// whatever path after the upgrade goes through OnExit, which stops the helper tasks.
asio::awaitable<void> handleWebSocketEchoRequest(http::ResponseWriter& w, http::Request& r) {
  using namespace asio::experimental::awaitable_operators;
  auto& log = logger();
  std::string remote = r.remoteAddr;
  std::string method = r.method;
  std::string url = r.target;
  log.info("WebSocket连接建立", {{"remote_addr", remote}, {"method", method}, {"url", url}, {"user_agent", r.header.get("User-Agent")}});

  http::Headers extra;
  if (!readExtraHeaders(r, extra)) co_return;

  // The echo record is taken before the connection is handed over to the WebSocket layer.
  EchoResponse rec = co_await processRequest(r);

  ws::Upgrader up;
  up.CheckOrigin = [](const http::Request&) { return true; };
  // A null pointer tells the upgrader that there are no extra fields for the response.
  const http::Headers* extraHeaders = extra.empty() ? nullptr : &extra;
  auto upgraded = co_await up.Upgrade(w, r, extraHeaders);
  if (!upgraded) {
    log.error("WebSocket升级失败", {{"remote_addr", remote}, {"error", upgraded.error().message()}});
    log.error("WebSocket upgrade error", {{"error_msg", upgraded.error().message()}});
    co_return;
  }
  ws::ConnPtr conn = std::move(*upgraded);
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(ex);
  // Its destructor runs on each co_return below and when an exception unwinds the handler. Setting
  // done stops the heartbeat and frees a react reader stuck on a full queue; closing the
  // connection makes a pending read fail.
  struct OnExit {
    ws::ConnPtr conn;
    std::shared_ptr<Session> s;
    std::string remote, method, url;
    ~OnExit() {
      logger().info("WebSocket连接断开", {{"remote_addr", remote}, {"method", method}, {"url", url}});
      s->done.set();
      conn->Close();
    }
  } onExit{conn, session, remote, method, url};

  // A raw pointer, since the handler is stored inside the connection and a ConnPtr would form an
  // ownership cycle.
  ws::Conn* self = conn.get();
  conn->SetPingHandler([self](std::string data) -> asio::awaitable<ws::Result<>> {
    logger().debug("收到 Ping,回复 Pong:", {{"data", data}});
    (void)co_await self->WriteControl(ws::PongMessage, data, ws::Clock::now() + ws::writeWait);
    co_return ws::Result<>{};
  });
  conn->SetPongHandler([](std::string data) -> asio::awaitable<ws::Result<>> {
    logger().debug("收到 Pong，连接正常:", {{"data", data}});
    co_return ws::Result<>{};
  });
  // The task receives its own ConnPtr and session, so both stay valid until its loop ends, even
  // after this handler has returned.
  async::spawn(ex, heartbeat(conn, session), "echo heartbeat");

  StreamControls controls = readStreamControls(r, "X-Response-Websocket-Count");
  const int64_t count = controls.count, sleepMs = controls.sleepMs;
  const std::string& mode = controls.mode;
  const std::string& body64 = controls.body64;
  const std::chrono::milliseconds pace(sleepMs);

  auto writeFailed = [&](const ws::Error& e) {
    log.error("WebSocket写入失败", {{"remote_addr", remote}, {"error", e.message()}});
    log.error("WebSocket write error", {{"error_msg", e.message()}});
  };

  if (!body64.empty()) {
    auto decoded = base64Decode(body64);
    // Decoding happens after the upgrade, so a bad value shows up as a closed connection and not
    // as an HTTP error status.
    if (!decoded) {
      log.error("X-Response-Body base64 decoding failed", {{"error", decoded.error().text}});
      co_return;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (auto sent = co_await conn->WriteMessage(ws::TextMessage, *decoded); !sent) {
        writeFailed(sent.error());
        co_return;
      }
      co_await sleepUnless(pace, session->gone);
    }
    co_return;
  }

  if (mode == "react") {
    async::spawn(ex, reactReader(conn, session, remote), "echo reader");
    // Reader and handler must use the same channel. Both reach it through wsReactCh, whichever of
    // them runs first and creates it.
    auto& ch = wsReactCh(ex);
    for (int64_t i = 0; i < count; ++i) {
      boost::system::error_code ec;
      auto got = co_await (ch.async_receive(asio::redirect_error(asio::use_awaitable, ec)) || session->gone.wait());
      // Index 1 means this client has gone; a set ec means the receive itself failed. In both
      // cases there is no message to echo.
      if (got.index() == 1 || ec) co_return;
      // The message goes back as a JSON string literal: the client text hi is answered with "hi",
      // quotes included.
      std::string reply = jsonString(std::get<0>(got));
      if (auto sent = co_await conn->WriteMessage(ws::TextMessage, reply); !sent) {
        writeFailed(sent.error());
        co_return;
      }
      co_await sleepUnless(pace, session->gone);
    }
    co_return;
  }

  if (mode == "user") {
    async::spawn(ex, discardReader(conn, session, "read msg error"), "echo reader");
    // A snapshot of the list: a later replace() does not change what this connection sends.
    auto items = wsUserQueue().copy();
    // The number of messages is the smaller of the requested count and the list length: a count of
    // 10 with 3 items sends 3.
    std::size_t n = static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(items.size())));
    for (std::size_t i = 0; i < n; ++i) {
      std::string text = toJson(items[i]);
      if (auto sent = co_await conn->WriteMessage(ws::TextMessage, text); !sent) {
        writeFailed(sent.error());
        co_return;
      }
      co_await sleepUnless(pace, session->gone);
    }
    co_return;
  }

  async::spawn(ex, discardReader(conn, session, "WebSocket read error"), "echo reader");
  auto icon = findEmbedded(kembed_workbench_files(), "favicon.ico");
  if (!icon) {
    log.error("加载favicon失败");
    co_return;
  }
  // Body and headers are serialised once, since ws_index is the one part that differs between the
  // text messages.
  std::string bodyText = toJson(bodyJson(rec.Body));
  std::string headersText = toJson(headersJson(rec.Headers));
  for (int64_t i = 0; i < count; ++i) {
    ws::Result<> sent;
    // Text and binary alternate, starting with text. The index is one-based and counts both kinds,
    // so with a count of 3 the client gets ws_index 1, the icon, then ws_index 3.
    if (i % 2 == 0) {
      std::string data = "{\"body\":" + bodyText + ",\"headers\":" + headersText + ",\"method\":" +
                         jsonString(rec.Method) + ",\"url\":" + jsonString(rec.URL) +
                         ",\"ws_count\":" + std::to_string(count) + ",\"ws_index\":" + std::to_string(i + 1) + "}";
      sent = co_await conn->WriteMessage(ws::TextMessage, data);
    } else {
      sent = co_await conn->WriteMessage(ws::BinaryMessage, *icon);
    }
    if (!sent) {
      writeFailed(sent.error());
      co_return;
    }
    co_await sleepUnless(pace, session->gone);
  }
}

void registerWebSocketEcho(PathTable& table) { table.handle("/api/ws/echo", handleWebSocketEchoRequest); }

void releaseWebSocketEcho() { reactChannelSlot().reset(); }

}  // namespace kestrove::workbench
