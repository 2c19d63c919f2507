// /api/sse/echo streams the request's echo record (or a fixed payload, or the user items) as
// server-sent events; /api/sse/set and /api/ws/set replace the user items.
#include <charconv>

#include "http/reply.hpp"
#include "core/base64.hpp"
#include "workbench/echo.hpp"
#include "workbench/handlers.hpp"
#include "workbench/json_text.hpp"
#include "workbench/logger.hpp"
#include "workbench/state.hpp"

namespace kestrove::workbench {

namespace {

// One event whose data field carries text: one "data:" line per line of text.
std::string dataEvent(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // The loop body runs at least once, so empty text still gives one "data: " line. A break at the
  // very end of the text adds an empty line: "a\n" becomes "data: a", "data: " and the blank line
  // that closes the event.
  while (true) {
    std::size_t nl = text.find_first_of("\r\n", pos);
    out += "data: ";
    out.append(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    out += "\n";
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    // CR LF counts as one break. For "a\r\nb" the CR is found at 1, pos becomes 2 and then 3, so
    // no empty data line appears between a and b.
    if (text[nl] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  out += "\n";
  return out;
}

// Waits between repetitions; a client that goes away ends the wait early.
asio::awaitable<void> pause(http::Request& r, int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  http::error_code ec;
  // Cancellation arrives as an error code instead of an exception and is dropped here; callers
  // look at r.cancelled() after the wait to tell whether to stop.
  co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
}

// Body of /api/sse/set and /api/ws/set: a JSON array of objects; each "value" becomes an item.
asio::awaitable<void> setUserQueue(http::ResponseWriter& w, http::Request& r, UserQueue& q) {
  http::error_code ec;
  std::string body = co_await r.body->readAll(ec, 32 << 20);
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // tests together with the read error.
  auto j = nlohmann::json::parse(body, nullptr, false);
  // A JSON null is accepted like an empty array and therefore clears the queue. Null elements
  // inside an array also pass, but add no item.
  bool ok = !ec && !j.is_discarded() && (j.is_array() || j.is_null());
  if (ok && j.is_array())
    for (auto& e : j)
      if (!e.is_object() && !e.is_null()) ok = false;
  if (!ok) {
    co_await http::error(w, "invalid json", 400);
    co_return;
  }
  std::vector<nlohmann::json> items;
  if (j.is_array())
    for (auto& e : j)
      if (e.is_object() && e.contains("value")) items.push_back(e["value"]);
  // The queue is replaced in one step after the whole body has been checked, so a rejected request
  // leaves the earlier items in place.
  q.replace(std::move(items));
  w.writeHeader(200);
  co_await w.write("ok");
}

}  // namespace

asio::awaitable<void> handleSSEEchoRequest(http::ResponseWriter& w, http::Request& r) {
  auto& log = logger();
  std::string remote = r.remoteAddr;
  std::string method = r.method;
  std::string url = r.target;
  log.info("SSE连接建立", {{"remote_addr", remote}, {"method", method}, {"url", url}, {"user_agent", r.header.get("User-Agent")}});
  // The destructor writes the closing log line on whichever path the coroutine ends, early returns
  // and exceptions included. It holds its own copies of the strings.
  struct OnExit {
    std::string remote, method, url;
    ~OnExit() { logger().info("SSE连接断开", {{"remote_addr", remote}, {"method", method}, {"url", url}}); }
  } onExit{remote, method, url};

  auto& h = w.header();
  if (r.method == "OPTIONS") {
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS");
    h.set("Access-Control-Allow-Headers",
          "Content-Type, Authorization, X-Response-Status-Code, X-Response-Status-Text, X-Response-Location, "
          "X-Response-Headers, X-Response-Type, X-Response-Sleep, X-Response-Body, X-Response-Sse-Count, "
          "X-Response-Mode");
    w.writeHeader(204);
    co_return;
  }

  int status = parseStatusCode(getParam(r, "X-Response-Status-Code")).value_or(200);
  std::string location = getParam(r, "X-Response-Location");
  StreamControls controls = readStreamControls(r, "X-Response-Sse-Count");
  const int64_t count = controls.count, sleepMs = controls.sleepMs;
  const std::string& mode = controls.mode;
  const std::string& body64 = controls.body64;

  h.set("Access-Control-Allow-Origin", "*");
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");
  if (!location.empty()) {
    sanitizeHeader("Location", location);
    h.set("Location", location);
  }

  // Extra headers have to be read before writeHeader() below, while the header set can still
  // change the response.
  if (!readExtraHeaders(r, h)) co_return;

  w.writeHeader(status);
  // Flushing now lets the client see the status and headers before the first event is ready.
  if (auto ec = co_await w.flush(); ec) co_return;

  // Every mode stops at the first write that fails: the client has gone.
  if (!body64.empty()) {
    auto decoded = base64Decode(body64);
    if (!decoded) {
      // The status line has already gone out, so a decoding error can be logged but no longer
      // turned into an error status.
      log.error("X-Response-Body base64 decoding failed", {{"error", decoded.error().text}});
      co_return;
    }
    std::string event = dataEvent(*decoded);
    for (int64_t i = 0; i < count; ++i) {
      log.debug("customBodyHeader", {{"data", *decoded}});
      // A failed write skips the flush, because || stops at the first error.
      if (co_await w.write(event) || co_await w.flush()) co_return;
      co_await pause(r, sleepMs);
      if (r.cancelled()) co_return;
    }
    co_return;
  }

  EchoResponse rec = co_await processRequest(r);
  if (mode == "user" || mode == "react") {
    // The loop works on a snapshot: a new list set through /api/sse/set while this stream runs
    // affects later streams, not this one.
    auto items = sseUserQueue().copy();
    // The smaller of the two numbers wins: a count of 5 with 3 stored items sends 3 events.
    std::size_t n = static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(items.size())));
    for (std::size_t i = 0; i < n; ++i) {
      std::string text = toJson(items[i]);
      log.debug("sseUserItem", {{"data", text}});
      if (co_await w.write(dataEvent(text)) || co_await w.flush()) co_return;
      co_await pause(r, sleepMs);
      if (r.cancelled()) co_return;
    }
    co_return;
  }

  // Body and headers are the same in each event, so they are serialized once, outside the loop.
  std::string bodyText = toJson(bodyJson(rec.Body));
  std::string headersText = toJson(headersJson(rec.Headers));
  for (int64_t i = 0; i < count; ++i) {
    std::string data = "{\"body\":" + bodyText + ",\"headers\":" + headersText + ",\"method\":" +
                       jsonString(rec.Method) + ",\"sse_count\":" + std::to_string(count) +
                       ",\"sse_index\":" + std::to_string(i + 1) + ",\"url\":" + jsonString(rec.URL) + "}";
    // The id counts from 0 while sse_index counts from 1. The first event has id 0, name "zorva"
    // and sse_index 1; the second has id 1, name "message" and sse_index 2.
    std::string event = "id: " + std::to_string(i) + "\nevent: " + (i % 2 ? "message" : "zorva") + "\ndata: " + data + "\n\n";
    if (co_await w.write(event) || co_await w.flush()) co_return;
    co_await pause(r, sleepMs);
    if (r.cancelled()) co_return;
  }
}

asio::awaitable<void> handleSSESet(http::ResponseWriter& w, http::Request& r) {
  co_await setUserQueue(w, r, sseUserQueue());
}

asio::awaitable<void> handleWSSet(http::ResponseWriter& w, http::Request& r) {
  co_await setUserQueue(w, r, wsUserQueue());
}

}  // namespace kestrove::workbench
