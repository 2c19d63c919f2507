// Scripted WebSocket endpoints of the mock server.

#include <algorithm>
#include <chrono>
#include <optional>

#include "mock/log.hpp"
#include "mock/streams.hpp"
#include "mock/template.hpp"
#include "ws/ws.hpp"

namespace kestrove::mock {

namespace {

constexpr std::string_view kAwaitFailed = R"({"error":"await timeout or read error"})";
constexpr std::string_view kMatchFailed = R"({"error":"match failed"})";
constexpr std::string_view kClosedText = "mock closed";
constexpr auto kCloseWait = std::chrono::seconds(2);
// The largest message an "await" step reads; a longer one closes the connection with 1009.
constexpr std::int64_t kReadLimit = std::int64_t{1} << 20;
// A client that stops reading cannot hold a send (and the script) forever.
constexpr auto kSendWait = std::chrono::seconds(10);
// Longer waits are waited as this long (a timer cannot reach further without overflowing).
constexpr int64_t kLongestMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// A step's number of milliseconds (fraction dropped), when the key holds a number.
std::optional<int64_t> stepMillis(const Value& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return std::clamp<int64_t>(it->get<int64_t>(), -kLongestMs, kLongestMs);
  double d = it->get<double>();
  if (!(d > -static_cast<double>(kLongestMs))) return -kLongestMs;
  if (!(d < static_cast<double>(kLongestMs))) return kLongestMs;
  return static_cast<int64_t>(d);  // truncates toward zero
}

asio::awaitable<void> sendText(ws::Conn& conn, std::string_view text) {
  conn.SetWriteDeadline(ws::Clock::now() + kSendWait);
  // A failed send is not an error of the script: the next read or the end closes the socket.
  (void)co_await conn.WriteMessage(ws::TextMessage, text);
}

// Plays the script; returns when it ends for any reason.
asio::awaitable<void> playScript(ws::Conn& conn, const std::vector<Value>& script, const VarMap& vars) {
  for (const auto& step : script) {
    if (!step.is_object()) continue;  // nothing to read from it
    if (auto ms = stepMillis(step, "delay_ms"); ms && *ms > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (auto it = step.find("send"); it != step.end()) {
      Value v = co_await fillValue(*it, vars);
      if (v.is_string()) {
        co_await sendText(conn, v.get_ref<const std::string&>());
      } else {
        std::string text;
        if (encodeJson(v, text)) co_await sendText(conn, text);
      }
    } else if (auto it = step.find("await"); it != step.end()) {
      if (auto ms = stepMillis(step, "timeout_ms")) {
        conn.SetReadDeadline(ws::Clock::now() + std::chrono::milliseconds(*ms));
      }
      auto msg = co_await conn.ReadMessage();
      if (!msg) {
        co_await sendText(conn, kAwaitFailed);
        co_return;
      }
      conn.SetReadDeadline(ws::TimePoint{});
      if (!awaitMatches(*it, msg->data)) {
        co_await sendText(conn, kMatchFailed);
        co_return;
      }
    } else if (auto it = step.find("close"); it != step.end()) {
      // Only true closes; false, and any value that is not a boolean, is a step without action.
      if (it->is_boolean() && it->get<bool>()) {
        std::string payload = ws::FormatCloseMessage(ws::CloseNormalClosure, kClosedText);
        (void)co_await conn.WriteControl(ws::CloseMessage, payload, ws::Clock::now() + kCloseWait);
        co_return;
      }
    }
  }
}

asio::awaitable<void> runScript(std::shared_ptr<const WebsocketConfig> cfg, http::ResponseWriter& w, http::Request& r) {
  if (!wsMatch(r, cfg->match)) {
    w.writeHeader(404);
    co_return;
  }
  VarMap vars = streamRequestVars(r, true);

  ws::Upgrader up;
  up.ReadBufferSize = 1024;
  up.WriteBufferSize = 1024;
  // Accepting exactly what the client offers selects its first subprotocol.
  up.Subprotocols = ws::Subprotocols(r);
  up.CheckOrigin = [](const http::Request&) { return true; };
  up.EnableCompression = false;
  auto upgraded = co_await up.Upgrade(w, r);
  if (!upgraded) {
    mockLog(LogLevel::Error, "ws upgrade fail", {{"error", upgraded.error().message()}});
    co_return;
  }
  ws::ConnPtr conn = std::move(*upgraded);
  conn->SetReadLimit(kReadLimit);
  co_await playScript(*conn, cfg->script, vars);
  // The connection never outlives its script; the client's close frame is not awaited.
  conn->Close();
}

}  // namespace

bool awaitMatches(const Value& expected, std::string_view message) {
  if (expected.is_string()) {
    return regexFinds(expected.get_ref<const std::string&>(), message);
  }
  if (!expected.is_object()) return false;
  Value got = decodeBodyObject(message);
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    auto m = got.find(it.key());
    if (m == got.end() || valueText(*m) != valueText(it.value())) return false;
  }
  return true;
}

http::Handler websocketScriptHandler(WebsocketConfig cfg) {
  auto st = std::make_shared<const WebsocketConfig>(std::move(cfg));
  return [st](http::ResponseWriter& w, http::Request& r) { return runScript(st, w, r); };
}

}  // namespace kestrove::mock
