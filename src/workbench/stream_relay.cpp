/*
 * Helpers for the streaming forwarders: a pause that a latch can cut short, conversion of a stored
 * header list into handshake fields, a two-way message pump between WebSocket connections, and a
 * line re-framer for event streams. websocketForward runs one relay coroutine per direction; the
 * two share both connections, so closing them in one direction is what stops the other.
 * SseReframer keeps its unfinished line and block between feed calls, so one instance belongs to
 * one stream.
 */
#include "workbench/stream_relay.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "workbench/access.hpp"
#include "workbench/json_text.hpp"
#include "workbench/logger.hpp"
#include "workbench/state.hpp"

namespace kestrove::workbench {

asio::awaitable<bool> sleepUnless(std::chrono::milliseconds d, async::Latch& ev) {
  if (ev.isSet()) co_return false;
  auto until = async::Clock::now() + d;
  bool set = co_await ev.wait(until);
  // The clock is checked as well as the latch, because a cancelled wait can return early without
  // the latch being set.
  co_return !set && async::Clock::now() >= until;
}

std::vector<std::pair<std::string, std::string>> forwardHeaderList(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> out;
  // Parsing runs with exceptions off, so malformed text gives a discarded value, which the next
  // line turns into an empty list.
  auto j = json.empty() ? nlohmann::json::array() : nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_array()) j = nlohmann::json::array();
  for (auto& e : j) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    auto v = e.find("value");
    if (n == e.end() || !n->is_string()) continue;
    std::string name = http::Headers::canonical(n->get<std::string>());
    if (name.empty()) continue;
    std::string value = v != e.end() && v->is_string() ? v->get<std::string>() : std::string();
    auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == name; });
    // A repeated name keeps its first position but takes the last value: A=1, B=2, A=3 gives A=3,
    // B=2.
    if (it != out.end()) it->second = std::move(value);
    else out.emplace_back(std::move(name), std::move(value));
  }
  addForwardedVia(out);
  return out;
}

void addForwardedVia(std::vector<std::pair<std::string, std::string>>& headers) {
  auto it = std::find_if(headers.begin(), headers.end(), [](auto& p) { return p.first == "Via"; });
  if (it == headers.end()) headers.emplace_back("Via", std::string(kForwardedVia));
  else it->second += ", " + std::string(kForwardedVia);
}

http::Headers forwardHeaders(const std::string& json) {
  http::Headers h;
  for (auto& [k, v] : forwardHeaderList(json)) h.set(k, v);
  return h;
}

std::string headerMapJson(const http::Headers& h) {
  std::map<std::string, std::vector<std::string>> m;
  for (auto& [k, v] : h) m[k].push_back(v);
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Filling the insertion-ordered object from a sorted map is what puts the names in sorted order.
  for (auto& [k, vs] : m) o[k] = vs;
  return toJson(o);
}

namespace {

// One direction of a relay.
asio::awaitable<void> relay(ws::ConnPtr src, ws::ConnPtr dst) {
  // Idle sessions are normal: no side times out while waiting for a message.
  src->SetReadDeadline({});
  // A raw pointer, because the connection owns the handler: capturing a ConnPtr here would keep
  // the connection alive through itself.
  ws::Conn* from = src.get();
  // A ping is answered to the peer that sent it, so that its keep-alive sees a pong.
  src->SetPingHandler([from](std::string data) -> asio::awaitable<ws::Result<>> {
    auto deadline = ws::Clock::now() + relayPongWait;
    (void)co_await from->WriteControl(ws::PongMessage, data, deadline);
    // Success is returned even when the pong was not sent, since a handler error would make
    // ReadMessage fail and end the session.
    co_return ws::Result<>{};
  });
  src->SetPongHandler([](std::string) -> asio::awaitable<ws::Result<>> { co_return ws::Result<>{}; });
  while (true) {
    auto msg = co_await src->ReadMessage();
    if (!msg) {
      logger().debug("WebSocket转发读取结束", {{"from", src->RemoteAddr()}, {"error", msg.error().message()}});
      break;
    }
    // A peer that takes nothing for a minute has stopped reading: the session ends.
    dst->SetWriteDeadline(ws::Clock::now() + relayWriteWait);
    auto sent = co_await dst->WriteMessage(msg->type, msg->data);
    if (!sent) {
      logger().debug("WebSocket转发写入失败", {{"to", dst->RemoteAddr()}, {"error", sent.error().message()}});
      break;
    }
  }
  // Ending one direction ends the session: the other relay's read fails at once.
  src->Close();
  dst->Close();
}

}  // namespace

asio::awaitable<void> websocketForward(ws::ConnPtr browser, ws::ConnPtr target) {
  using namespace asio::experimental::awaitable_operators;
  WaitGroup::Guard running(shutdownWg());
  browser->SetReadLimit(relayMessageLimit);
  target->SetReadLimit(relayMessageLimit);
  // The && waits for both directions, so neither connection is let go while a relay still uses it.
  co_await (relay(target, browser) && relay(browser, target));
  browser->Close();
  target->Close();
}

void SseReframer::endLine(std::string_view line, std::string& out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    // Blank lines with no block before them produce no output, so repeated separators collapse
    // into one.
    if (!hasBlock_) return;
    out += block_;
    out += "\n\n";
    block_.clear();
    hasBlock_ = false;
    return;
  }
  if (hasBlock_) block_ += '\n';
  block_.append(line);
  hasBlock_ = true;
}

std::string SseReframer::feed(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // No LF yet: the fragment is kept until a later feed completes it. "data: a" then "b\n"
      // gives the single line "data: ab".
      line_.append(bytes);
      break;
    }
    if (line_.empty()) {
      // With nothing carried over, the line is read straight from the input without a copy through
      // line_.
      endLine(bytes.substr(0, nl), out);
    } else {
      line_.append(bytes.substr(0, nl));
      endLine(line_, out);
      // Cleared after endLine returns, because the view passed to it points into line_.
      line_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace kestrove::workbench
