// Scripted server-sent-event streams of the mock server.
#include <algorithm>
#include <chrono>

#include "http/cookie.hpp"
#include "mock/delivery.hpp"
#include "mock/request_body.hpp"
#include "mock/streams.hpp"
#include "mock/template.hpp"
#include "mux/router.hpp"

namespace kestrove::mock {

VarMap streamRequestVars(http::Request& r, bool bareParams) {
  VarMap vars;
  if (const auto* pv = mux::Vars(r)) {
    for (const auto& [k, v] : *pv) {
      vars["param." + k] = v;
      if (bareParams) vars[k] = v;
    }
  }
  for (const auto& [k, v] : r.query().items()) {
    std::string key = "query." + k;
    if (!vars.contains(key)) vars.emplace(std::move(key), v);
  }
  for (const auto& [k, v] : r.header) {
    std::string key = "header." + k;
    if (!vars.contains(key)) vars.emplace(std::move(key), v);
  }
  return vars;
}

std::string formatSseEvent(const SseEvent& ev, std::string_view data) {
  std::string out;
  if (!ev.id.empty()) {
    out += "id: ";
    out += ev.id;
    out += '\n';
  }
  if (!ev.event.empty()) {
    out += "event: ";
    out += ev.event;
    out += '\n';
  }
  if (ev.retry > 0) {
    out += "retry: ";
    out += std::to_string(ev.retry);
    out += '\n';
  }
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

namespace {

// Delays beyond this are waited as this long (a timer cannot reach further without
// overflowing its clock).
constexpr int64_t kLongestDelayMs = int64_t{100} * 365 * 24 * 3600 * 1000;

bool isBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

asio::awaitable<void> playSse(std::shared_ptr<const SseConfig> cfg, http::ResponseWriter& w, http::Request& r) {
  VarMap vars = streamRequestVars(r, false);
  if (isBodyMethod(r.method)) {
    std::string_view text = co_await bufferedBody(r);
    rewindBody(r);
    if (bodyRefused(r)) {
      co_await answerBodyRefused(w);
      co_return;
    }
    Value body = decodeBodyObject(text);
    for (auto it = body.begin(); it != body.end(); ++it) vars["body." + it.key()] = valueText(it.value());
  }
  if (!co_await sseMatch(r, cfg->match)) {
    w.writeHeader(404);
    co_return;
  }

  auto& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  for (const auto& [name, value] : cfg->headers) {
    std::string filled = co_await fillString(value, vars);
    h.set(name, filled);
  }
  for (const auto& c : cfg->cookies) {
    http::Cookie conf = buildCookieFromConf(c);
    http::Cookie filled = co_await fillCookie(conf, vars);
    http::setCookie(w, filled);
  }
  if (cfg->status > 0) w.writeHeader(static_cast<int>(cfg->status));

  // Nothing to play: the stream ends at once, with or without repeat.
  if (cfg->events.empty()) co_return;
  // An answer that carries no body could deliver none of the events, and a repeating stream
  // would never leave the loop: the headers are the whole answer.
  if (r.method == "HEAD" || cfg->status == 204 || cfg->status == 304) co_return;

  // The HTTP layer raises the request's cancellation when the client closes the connection
  // or gives up the request; waits end early then, and the stream stops after the event.
  do {
    for (const auto& ev : cfg->events) {
      std::string data = co_await fillString(ev.data, vars);
      std::string text = formatSseEvent(ev, data);
      if (co_await w.write(text)) co_return;
      if (co_await w.flush()) co_return;
      if (ev.delayMs > 0) {
        std::chrono::milliseconds d(std::min(ev.delayMs, kLongestDelayMs));
        co_await sleepFor(r, d);
      }
      if (r.cancelled()) co_return;
    }
  } while (cfg->repeat);
}

}  // namespace

http::Handler muxSseHandler(SseConfig cfg) {
  auto st = std::make_shared<const SseConfig>(std::move(cfg));
  return [st](http::ResponseWriter& w, http::Request& r) { return playSse(st, w, r); };
}

}  // namespace kestrove::mock
