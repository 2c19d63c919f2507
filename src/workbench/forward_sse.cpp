// /api/forward-sse: opens the event stream prepared through /api/forward and re-emits it to
// the browser block by block, after one event carrying the target's response headers.
#include <algorithm>
#include <cctype>

#include "http/reply.hpp"
#include "workbench/extensions.hpp"
#include "workbench/handlers.hpp"
#include "workbench/http_client.hpp"
#include "workbench/logger.hpp"
#include "workbench/state.hpp"
#include "workbench/stream_relay.hpp"

namespace kestrove::workbench {

namespace {

// Its destructor drops the prepared entry on each way out of the handler, early returns and failed
// connections included, so the parameters do not outlive the session that took them.
struct EraseOnExit {
  ConnParamsTable& table;
  std::string id;
  ~EraseOnExit() { table.erase(id); }
};

// Why a URL cannot even be put into a request ("" when it can).
std::string urlProblem(const std::string& url) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they
  // would count as below 0x20.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ') return "parse \"" + url + "\": invalid character in URL";
  // Each "%" needs two hex digits after it: for "a%2", i is 1 and i + 2 reaches the size 3, so the
  // URL is refused before url[i + 2] is read.
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
      return "parse \"" + url + "\": invalid URL escape \"" + url.substr(i, 3) + "\"";
  }
  return "";
}

}  // namespace

// Takes the parameters that prepareStreamSession stored under connect_id. Failures up to the
// target's response head get an HTTP error status; once the 200 has gone out, a failure can only
// end the stream and show in the log.
asio::awaitable<void> handleForwardSSE(http::ResponseWriter& w, http::Request& r) {
  WaitGroup::Guard running(shutdownWg());
  auto& log = logger();
  std::string id = r.query().get("connect_id");
  if (id.empty()) {
    co_await http::error(w, "缺少connect_id", 400);
    co_return;
  }
  EraseOnExit erase{sseConnParams(), id};
  auto found = sseConnParams().load(id);
  if (!found) {
    co_await http::error(w, "无效的connect_id", 400);
    co_return;
  }
  ForwardParams params = std::move(*found);

  if (std::string bad = urlProblem(params.URL); !bad.empty()) {
    log.error("创建SSE请求失败", {{"connect_id", id}, {"error", bad}});
    co_await http::error(w, "创建SSE请求失败: " + bad, 500);
    co_return;
  }
  ClientRequest req;
  req.method = "GET";
  req.url = params.URL;
  req.headers = forwardHeaderList(params.Headers);
  req.useEnvProxy = false;
  req.verifyTls = params.VerifySSL != "N";
  req.followRedirects = params.FollowRedirect != "N";
  // Zero or less keeps the request's default. The cap of 2147483648 seconds still fits a 64-bit
  // nanosecond count, where a larger value could overflow.
  if (params.Timeout > 0) req.timeout = std::chrono::seconds(std::min<int64_t>(params.Timeout, int64_t(1) << 31));

  // With a negative count the loop below would not run once, leaving no call and an empty
  // lastError, so this case is answered here.
  if (params.RetryCount < 0) {
    log.error("SSE response is null", {{"connect_id", id}});
    co_await http::error(w, "SSE response is null", 500);
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<ClientCall> call;
  std::optional<ClientResponse> head;
  std::string lastError;
  // A RetryCount of 2 allows three attempts. Unlike runAttempts in /api/forward, a 5xx answer ends
  // the loop like any other response.
  for (int64_t attempt = 0; attempt <= params.RetryCount; ++attempt) {
    if (attempt > 0 && params.RetryDelay > 0) {
      asio::steady_timer t(ex, std::chrono::seconds(std::min<int64_t>(params.RetryDelay, int64_t(1) << 31)));
      boost::system::error_code ec;
      // Cancellation ends the wait early through ec instead of an exception; the check after it
      // then leaves before another call starts.
      co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
    if (r.cancelled()) co_return;  // the browser has gone: nobody to relay to
    call = ClientCall::start(ex, req);
    auto resp = co_await call->response(r.cancelSlot());
    if (r.cancelled()) {
      call->abort();
      co_return;
    }
    if (resp) {
      head = std::move(*resp);
      break;
    }
    lastError = resp.error().text;
    log.debug("连接目标SSE失败", {{"connect_id", id}, {"attempt", attempt}, {"error", lastError}});
    call.reset();
  }
  if (!head) {
    log.error("连接目标SSE失败", {{"connect_id", id}, {"url", params.URL}, {"error", lastError}});
    co_await http::error(w, "连接目标SSE失败: " + lastError, 500);
    co_return;
  }
  // Set up only once head is filled, so call is not null here; it ends the transfer on each later
  // exit.
  struct AbortOnExit {
    std::shared_ptr<ClientCall> call;
    ~AbortOnExit() { call->abort(); }
  } abortOnExit{call};

  auto& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  // The browser gets 200 whatever the target answered; the target's own status goes only to the
  // log.
  w.writeHeader(200);
  std::string first = "event: x-lumbra-headers\ndata: " + headerMapJson(head->headers) + "\n\n";
  if (co_await w.write(first) || co_await w.flush()) co_return;
  log.info("SSE转发开始", {{"connect_id", id}, {"url", params.URL}, {"status", head->status}});

  SseReframer reframer;
  std::string chunk;
  std::string why = "eof";
  while (true) {
    chunk.clear();
    auto more = co_await call->read(chunk, 4096, r.cancelSlot());
    if (r.cancelled()) {
      why = "client gone";
      break;
    }
    // Feeding comes before the checks of more, so bytes that arrived with the final read are still
    // relayed.
    std::string out = reframer.feed(chunk);
    if (!out.empty() && (co_await w.write(out) || co_await w.flush())) {
      why = "client gone";
      break;
    }
    if (!more) {
      why = more.error().text;
      break;
    }
    if (!*more) break;
    // Bounds the text held back for an unfinished event, which could otherwise grow for as long as
    // the target keeps sending.
    if (reframer.pending() > static_cast<std::size_t>(relayMessageLimit)) {
      why = "event too large";
      log.warn("SSE事件过大,停止转发", {{"connect_id", id}, {"limit", relayMessageLimit}});
      break;
    }
  }
  log.info("SSE转发结束", {{"connect_id", id}, {"reason", why}});
}

void registerStreamForwarders(PathTable& table) {
  table.handle("/api/forward-ws", handleForwardWS);
  table.handle("/api/forward-sse", handleForwardSSE);
}

}  // namespace kestrove::workbench
