#include "workbench/http_client.hpp"

#include "core/ascii.hpp"
#include "core/proxy_env.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <thread>
#include <unordered_map>

namespace kestrove::workbench {

// The category is a single static object because std::error_category compares by address; a second
// instance would make equal curl codes differ.
const std::error_category& curlCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "curl"; }
    std::string message(int c) const override { return curl_easy_strerror(static_cast<CURLcode>(c)); }
  };
  static const Category category;
  return category;
}

// Returned when a reader's own cancellation slot fires; a transfer ended by the engine carries the
// text "transfer aborted" instead.
Error canceledError() { return Error(std::make_error_code(std::errc::operation_canceled), "canceled"); }

namespace {
std::error_code curlError(CURLcode rc) { return {static_cast<int>(rc), curlCategory()}; }
}  // namespace

namespace {

// 4 << 20 is 4,194,304 bytes. The limit is tested before a piece is added, so the queue can
// overshoot it by that piece; read() resumes the transfer once less than half is left.
constexpr std::size_t kQueueLimit = 4 << 20;  // bytes waiting for the reader before the transfer pauses

// An engine can be created again after stopHttpClient, so the flag, not the constructor, limits
// curl's global setup to one run per process.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) { return ascii::toLower(s); }

// ok covers the parse alone: scheme and host are fetched separately, and each stays empty if its
// fetch fails.
struct UrlParts {
  std::string scheme, host;
  bool ok = false;
};

UrlParts parseUrl(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (!u) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    // The string belongs to the caller; the comma keeps both the copy and the curl_free under the
    // one if.
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) p.scheme = lower(s), curl_free(s);
    s = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &s, 0) == CURLUE_OK) p.host = lower(s), curl_free(s);
    p.ok = true;
  }
  curl_url_cleanup(u);
  return p;
}

}  // namespace

std::string proxyFromEnvironment(const std::string& url) {
  auto p = parseUrl(url);
  if (!p.ok) return "";
  return kestrove::proxyFromEnvironment(p.scheme, p.host);
}

struct ClientCall::State {
  ClientRequest req;
  asio::any_io_executor ex;
  // The reader's wake-up timer. It belongs to the loop: the call's destructor (on the loop)
  // removes it, because the transfer thread may hold the state after the loop is gone.
  std::optional<asio::steady_timer> wake;

  // Guards the fields from headReady to paused, which both threads use.
  std::mutex mu;
  // Filled by the transfer.
  bool headReady = false;
  ClientResponse head;
  // Body pieces in order of arrival, already decoded. queued is the sum of their sizes and has to
  // change together with them.
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  // No more pieces will come, but chunks may still hold some for read() to drain.
  bool finished = false;
  Error error;  // empty text: none
  // Set by the reader.
  bool aborted = false;
  bool waiting = false;
  // The transfer is paused because the reader fell behind.
  bool paused = false;

  // Engine thread only.
  std::chrono::steady_clock::time_point deadline;
  // curl keeps a pointer to this list without copying it, so it has to outlive the hop.
  curl_slist* hdrs = nullptr;
  int hops = 0;
  bool active = false;  // added to the multi handle

  // Per hop, touched only by the transfer thread.
  CURL* curl = nullptr;
  // These four start as copies of the request and are rewritten by redirects, while req stays as
  // the caller gave it.
  std::string method;
  std::string url;
  // curl reads the body in place, so this reference keeps the bytes alive during the transfer.
  std::shared_ptr<const std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  http::Headers block;       // header block of the response being received
  std::string statusProto;
  // Set when buildHeaders asked for gzip on its own account; a caller who sent Accept-Encoding
  // gets the body undecoded.
  bool transparentGzip = false;
  bool decodeGzip = false;
  bool discardBody = false;  // a redirect that will be followed
  bool bodyStarted = false;
  // Kept between write callbacks because curl can split the gzip stream at any byte.
  z_stream z{};
  bool zInit = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Weak, since a shared pointer to itself would keep the state alive forever.
  std::weak_ptr<State> self;

  explicit State(const asio::any_io_executor& e) : ex(e) { wake.emplace(e); }
  ~State() {
    if (zInit) inflateEnd(&z);
  }

  // Wakes the reader if it waits (called with mu held).
  void notifyLocked() {
    // Clearing the flag limits each wait to one posted wake-up. The cancel is posted to ex because
    // a timer must not be used from two threads at once, and the handler tests wake again since
    // the call may have been destroyed meanwhile.
    if (waiting) {
      waiting = false;
      if (auto sp = self.lock()) asio::post(ex, [sp]() {
          if (sp->wake) sp->wake->cancel();
        });
    }
  }
};

namespace {

// Other 3xx codes, such as 304, are handed to the reader as ordinary responses.
bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Forms the verb that opens error texts: "POST" becomes "Post", and an empty method reads "Get".
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + lower(method.substr(1));
}

// Publishes the head of the response being received (with mu held by the caller).
void publishHeadLocked(ClientCall::State& s) {
  // The first call wins. It comes from deliver() with the first piece or from done() at the end,
  // so the head of a redirect that is followed never reaches the reader.
  if (s.headReady) return;
  long code = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &code);
  s.head.status = static_cast<int>(code);
  s.head.proto = s.statusProto.empty() ? "HTTP/1.1" : s.statusProto;
  s.head.headers = s.block;
  s.head.url = s.url;
  // The reader gets decoded bytes, which these two fields would describe wrongly.
  if (s.decodeGzip) {
    s.head.headers.del("Content-Encoding");
    s.head.headers.del("Content-Length");
    s.head.uncompressed = true;
  }
  s.headReady = true;
  s.notifyLocked();
}

// Decides, once the head of a hop is complete, whether its body is wanted.
void onHeadComplete(ClientCall::State& s) {
  long code = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &code);
  // Without a Location there is nowhere to go, so such a redirect keeps its body and is delivered
  // like any other answer.
  s.discardBody = s.req.followRedirects && isRedirect(static_cast<int>(code)) && s.block.has("Location");
  s.decodeGzip = s.transparentGzip && ascii::iequals(s.block.get("Content-Encoding"), "gzip");
}

// curl calls this once per header line, including the status line and the closing blank one. Any
// return value other than the full size would fail the transfer, so ignored lines are reported as
// consumed too.
size_t headerCallback(char* data, size_t size, size_t n, void* ud) {
  auto& s = *static_cast<ClientCall::State*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new block; after an interim 100 answer, its fields must not mix
    // with those of the final response.
    s.block.clear();
    s.statusProto = std::string(line.substr(0, line.find(' ')));
    if (s.statusProto == "HTTP/2") s.statusProto = "HTTP/2.0";
    return size * n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &code);
    // Codes below 200 are interim, and another head follows them.
    if (code >= 200) onHeadComplete(s);
    return size * n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !s.block.empty()) {
    // Folded continuation of the previous field.
    std::vector<http::Headers::Field> fields(s.block.begin(), s.block.end());
    auto last = fields.back();
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    // The block is rebuilt with the longer last value: "a" continued by a line "  b" becomes "a
    // b".
    s.block.clear();
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) s.block.addCanonical(fields[i].first, fields[i].second);
    s.block.addCanonical(last.first, last.second + " " + std::string(more));
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  s.block.add(name, value);
  return size * n;
}

// Queues a decoded piece for the reader.
bool deliver(ClientCall::State& s, std::string piece) {
  std::lock_guard lk(s.mu);
  // Head and piece go out under the same lock, so a reader woken by this piece finds the head in
  // place.
  publishHeadLocked(s);
  if (s.aborted) return false;
  s.queued += piece.size();
  s.chunks.push_back(std::move(piece));
  s.notifyLocked();
  return true;
}

// Returning len accepts the piece, and 0 makes curl end the transfer with a write error, which
// done() then interprets.
size_t writeCallback(char* data, size_t size, size_t n, void* ud) {
  auto& s = *static_cast<ClientCall::State*>(ud);
  std::size_t len = size * n;
  {
    std::lock_guard lk(s.mu);
    if (s.aborted) return 0;
    // This has to come before any decoding: curl repeats the same bytes after a pause, and
    // inflating them twice would corrupt the stream.
    if (!s.discardBody && s.queued >= kQueueLimit) {
      // The reader is behind: curl keeps this piece and hands it over again once resumed.
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (s.discardBody) return len;
  s.bodyStarted = true;
  if (!s.decodeGzip) return deliver(s, std::string(data, len)) ? len : 0;

  if (!s.zInit) {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return 0;
    s.zInit = true;
  }
  s.z.next_in = reinterpret_cast<Bytef*>(data);
  s.z.avail_in = static_cast<uInt>(len);
  std::string out;
  char buf[65536];
  while (s.z.avail_in > 0) {
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = sizeof buf;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.z.avail_out);
    if (rc == Z_STREAM_END) {
      // Concatenated members are allowed in gzip.
      if (s.z.avail_in > 0) inflateReset(&s.z);
      else break;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::lock_guard lk(s.mu);
      s.error = Error(curlError(CURLE_BAD_CONTENT_ENCODING), "gzip: invalid data");
      return 0;
    } else if (rc == Z_BUF_ERROR && s.z.avail_out != 0) {
      break;
    }
  }
  // A piece can produce no output, for example when it holds only part of the gzip header; the
  // input still counts as consumed.
  if (out.empty()) return len;
  return deliver(s, std::move(out)) ? len : 0;
}

// A nonzero result makes curl end the transfer. curl also calls this while no data flows, so an
// abort is noticed on a silent connection as well.
int progressCallback(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<ClientCall::State*>(ud);
  std::lock_guard lk(s.mu);
  return s.aborted ? 1 : 0;
}

curl_slist* buildHeaders(ClientCall::State& s) {
  curl_slist* list = nullptr;
  bool hasAccept = false, hasUA = false, hasAE = false, hasExpect = false, hasType = false;
  for (auto& [name, value] : s.headers) {
    if (ascii::iequals(name, "Host") || ascii::iequals(name, "Content-Length") ||
        ascii::iequals(name, "Transfer-Encoding") || ascii::iequals(name, "Trailer"))
      continue;
    std::string v = value;
    for (auto& c : v)
      if (c == '\r' || c == '\n') c = ' ';
    if (ascii::iequals(name, "Accept")) hasAccept = true;
    if (ascii::iequals(name, "User-Agent")) hasUA = true;
    if (ascii::iequals(name, "Accept-Encoding")) hasAE = true;
    if (ascii::iequals(name, "Expect")) hasExpect = true;
    if (ascii::iequals(name, "Content-Type")) hasType = true;
    std::string line = name;
    if (v.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += v;
    }
    list = curl_slist_append(list, line.c_str());
  }
  // Only what the caller asked for goes out: no implicit Accept, Expect or form type.
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasType) list = curl_slist_append(list, "Content-Type:");
  if (!hasExpect) list = curl_slist_append(list, "Expect:");
  if (!hasUA) list = curl_slist_append(list, "User-Agent: kestrove/1.0.0");
  s.transparentGzip = !hasAE;
  if (!hasAE) list = curl_slist_append(list, "Accept-Encoding: gzip");
  return list;
}

// Sets the easy handle up for one hop of the exchange.
void setupHop(ClientCall::State& s) {
  auto deadline = s.deadline;
  curl_slist*& hdrs = s.hdrs;
  CURL* c = s.curl;
  curl_easy_reset(c);
  s.block.clear();
  s.statusProto.clear();
  s.discardBody = false;
  s.decodeGzip = false;
  s.errbuf[0] = 0;
  curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  if (!s.req.verifyTls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  std::string proxy = s.req.useEnvProxy ? proxyFromEnvironment(s.url) : "";
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) {
    // curl applies the list too, with its own address-range forms.
    std::string noProxy = noProxyList();
    if (!noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  }
  if (s.req.timeout.count() > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) left = std::chrono::milliseconds(1);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  const std::string& m = s.method;
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body ? s.body->size() : 0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, s.body ? s.body->data() : "");
  } else {
    if (m != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (s.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, s.body->data());
      if (m == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      if (m != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  }
  if (hdrs) curl_slist_free_all(hdrs);
  hdrs = buildHeaders(s);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_PRIVATE, &s);
}

// All transfers run on one thread that drives a curl multi handle: any number of slow or
// endless exchanges cost no thread each, connections to a target are kept alive and reused
// between exchanges, and the event loop is only woken when there is something to hand over.
class CurlEngine {
 public:
  CurlEngine() {
    curlGlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    // Started last, because loop() uses multi_ at once.
    thread_ = std::thread([this] { loop(); });
  }

  // Ends every transfer (their readers see "transfer aborted"), stops the thread and joins it.
  void stop() {
    // Sent as a command so that stopping_ needs no lock. Commands queued earlier still run first,
    // and loop() then ends whatever they began. Calling this on the engine thread would make it
    // join itself.
    submit([this] { stopping_ = true; });
    thread_.join();
  }

  // Runs fn on the engine thread.
  void submit(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      cmds_.push_back(std::move(fn));
    }
    // Interrupts curl_multi_poll, which could otherwise sit out its full second before the command
    // runs. A wake-up sent before the poll begins is not lost.
    curl_multi_wakeup(multi_);
  }

  void begin(const std::shared_ptr<ClientCall::State>& sp) {
    auto& s = *sp;
    if (!idle_.empty()) {
      s.curl = idle_.back();
      idle_.pop_back();
    } else {
      s.curl = curl_easy_init();
    }
    if (!s.curl) {
      finish(s, Error(curlError(CURLE_FAILED_INIT), opName(s.req.method) + " \"" + s.req.url + "\": cannot create transfer"));
      return;
    }
    s.method = s.req.method;
    s.url = s.req.url;
    s.body = s.req.body;
    s.headers = s.req.headers;
    s.deadline = std::chrono::steady_clock::now() + s.req.timeout;
    active_[s.curl] = sp;
    startHop(s);
  }

  void resume(const std::shared_ptr<ClientCall::State>& sp) {
    // The transfer may have ended while the command was queued. curl can call writeCallback from
    // inside this call with the piece it kept.
    if (sp->curl && sp->active) curl_easy_pause(sp->curl, CURLPAUSE_CONT);
  }

  void abort(const std::shared_ptr<ClientCall::State>& sp) {
    if (!sp->curl) return;
    finish(*sp, Error(std::make_error_code(std::errc::operation_canceled), "transfer aborted"));
  }

 private:
  void startHop(ClientCall::State& s) {
    // On failure this ends in finish(), which may release the state, so callers leave s alone
    // afterwards.
    setupHop(s);
    s.active = curl_multi_add_handle(multi_, s.curl) == CURLM_OK;
    if (!s.active) finish(s, Error(curlError(CURLE_FAILED_INIT), opName(s.req.method) + " \"" + s.url + "\": cannot start transfer"));
  }

  // Ends a transfer: releases curl's side and tells the reader (error "" = success).
  // Ends the transfer; an error with text is kept unless an earlier one was.
  void finish(ClientCall::State& s, Error error) {
    if (s.curl) {
      if (s.active) curl_multi_remove_handle(multi_, s.curl);
      s.active = false;
      // Handles are kept for the next transfers (each hop resets its options).
      if (idle_.size() < 64) idle_.push_back(s.curl);
      else curl_easy_cleanup(s.curl);
      if (s.hdrs) curl_slist_free_all(s.hdrs);
      s.hdrs = nullptr;
      // The map key is saved because s.curl is cleared before the entry is erased.
      CURL* key = s.curl;
      s.curl = nullptr;
      {
        std::lock_guard lk(s.mu);
        if (!error.text.empty() && s.error.text.empty()) s.error = std::move(error);
        s.finished = true;
        s.notifyLocked();
      }
      active_.erase(key);  // may release the state: last statement
      return;
    }
    std::lock_guard lk(s.mu);
    if (!error.text.empty() && s.error.text.empty()) s.error = std::move(error);
    s.finished = true;
    s.notifyLocked();
  }

  void done(ClientCall::State& s, CURLcode rc) {
    // Taken out of the multi handle first, because a redirect adds the same handle again.
    curl_multi_remove_handle(multi_, s.curl);
    s.active = false;
    bool aborted;
    Error cbError;
    {
      std::lock_guard lk(s.mu);
      aborted = s.aborted;
      cbError = s.error;
    }
    // Tested before rc, since an abort reaches curl as a failed callback and would be reported as
    // a write error.
    if (aborted) return finish(s, Error(std::make_error_code(std::errc::operation_canceled), "transfer aborted"));
    if (rc != CURLE_OK) {
      // An error raised by a callback (a broken gzip stream) says more than curl's own.
      std::error_code code = cbError.text.empty() ? curlError(rc) : cbError.code;
      std::string text = !cbError.text.empty() ? cbError.text : s.errbuf[0] ? std::string(s.errbuf) : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) text += " (time limit exceeded)";
      {
        std::lock_guard lk(s.mu);
        // finish() keeps an error that is already there, so the callback's short text is cleared
        // to let the full one with method and URL in.
        s.error = {};
      }
      return finish(s, Error(code, opName(s.req.method) + " \"" + s.url + "\": " + text));
    }
    if (s.discardBody) {
      char* next = nullptr;
      curl_easy_getinfo(s.curl, CURLINFO_REDIRECT_URL, &next);
      if (next && *next) {
        // Copied because the string belongs to the handle, which startHop resets.
        std::string nextUrl = next;
        // With maxRedirects at 10, ten redirects are followed and the eleventh makes hops 11 and
        // fails; with 0 the first one fails.
        if (++s.hops > s.req.maxRedirects)
          return finish(s, Error(curlError(CURLE_TOO_MANY_REDIRECTS),
                                 opName(s.req.method) + " \"" + nextUrl + "\": stopped after " +
                                     std::to_string(s.req.maxRedirects) + " redirects"));
        long code = 0;
        curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &code);
        // 301/302/303 turn into a body-less GET (HEAD stays HEAD); 307/308 repeat the request.
        if (code == 301 || code == 302 || code == 303) {
          if (s.method != "GET" && s.method != "HEAD") s.method = "GET";
          if (s.body) {
            s.body.reset();
            // The type described the body that was just dropped.
            std::erase_if(s.headers, [](auto& h) { return ascii::iequals(h.first, "Content-Type"); });
          }
        }
        // Credentials stay with the host they were meant for.
        if (parseUrl(nextUrl).host != parseUrl(s.url).host) {
          std::erase_if(s.headers, [](auto& h) {
            return ascii::iequals(h.first, "Authorization") ||
                   ascii::iequals(h.first, "Www-Authenticate") ||
                   ascii::iequals(h.first, "Cookie") || ascii::iequals(h.first, "Cookie2");
          });
        }
        s.url = nextUrl;
        startHop(s);
        return;
      }
    }
    {
      std::lock_guard lk(s.mu);
      // A response without body data never passed through deliver(). Its head has to be out before
      // finished is set, or response() would report "no response".
      publishHeadLocked(s);
    }
    finish(s, {});
  }

  void loop() {
    std::vector<std::function<void()>> cmds;
    while (!stopping_) {
      {
        std::lock_guard lk(mu_);
        // The queue is emptied under the lock but run outside it, so submit() never waits for curl
        // work.
        cmds.swap(cmds_);
      }
      for (auto& c : cmds) c();
      cmds.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        ClientCall::State* s = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &s);
        auto it = active_.find(m->easy_handle);
        if (!s || it == active_.end()) continue;
        auto keep = it->second;  // alive until done() has returned
        // The result is passed by value because m is no longer valid once done() removes the
        // handle.
        done(*s, m->data.result);
      }
      if (stopping_) break;
      // Returns on socket activity, a wake-up or a curl timeout, and after one second at the
      // latest.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // finish() erases the entry it handles, so the loop takes the first one afresh each time, and
    // keep holds the state until it returns.
    while (!active_.empty()) {
      auto keep = active_.begin()->second;
      finish(*keep, Error(std::make_error_code(std::errc::operation_canceled), "transfer aborted"));
    }
    // Comes after the loop above, which returns its handles to idle_; the multi handle goes last,
    // when no easy handle is attached.
    for (CURL* c : idle_) curl_easy_cleanup(c);
    idle_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  bool stopping_ = false;  // engine thread only
  // Used on the engine thread only, and capped at 64 handles by finish().
  std::vector<CURL*> idle_;
  // Guards cmds_ and nothing else.
  std::mutex mu_;
  std::vector<std::function<void()>> cmds_;
  std::unordered_map<CURL*, std::shared_ptr<ClientCall::State>> active_;
};

// Made on first use; stopped and deleted by stopHttpClient. A process that never calls it
// (a test program) leaves the thread running until it ends.
std::mutex engineMutex;
CurlEngine* engineSlot = nullptr;

// Creation happens under the lock, so two first callers share one engine. After stopHttpClient the
// slot is empty and another call makes a new one.
CurlEngine& engine() {
  std::lock_guard lk(engineMutex);
  if (!engineSlot) engineSlot = new CurlEngine();
  return *engineSlot;
}

// The engine when one runs: aborts and resumes have nothing to do once it has stopped.
CurlEngine* runningEngine() {
  std::lock_guard lk(engineMutex);
  return engineSlot;
}

}  // namespace

void stopHttpClient() {
  CurlEngine* e = nullptr;
  {
    std::lock_guard lk(engineMutex);
    // The slot is emptied first and the thread joined outside the lock, so runningEngine() returns
    // null during the shutdown instead of blocking.
    std::swap(e, engineSlot);
  }
  if (!e) return;
  e->stop();
  delete e;
}

std::shared_ptr<ClientCall> ClientCall::start(const asio::any_io_executor& ex, ClientRequest req) {
  auto call = std::shared_ptr<ClientCall>(new ClientCall());
  call->s_ = std::make_shared<State>(ex);
  call->s_->req = std::move(req);
  call->s_->self = call->s_;
  // The guard keeps the reader's loop alive while the transfer runs.
  CurlEngine& e = engine();
  e.submit([&e, s = call->s_]() { e.begin(s); });
  return call;
}

ClientCall::~ClientCall() {
  // Ends a transfer that is still running; the engine may hold the state a while longer.
  abort();
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->waiting = false;  // no more wake-ups are posted to the loop
  s_->wake.reset();
}

void ClientCall::abort() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    // Once the transfer is over or an abort is under way, there is nothing to send to the engine.
    if (s_->aborted || s_->finished) {
      s_->aborted = true;
      return;
    }
    // The flag stops the callbacks right away, before the queued command runs, and the pieces not
    // yet read are dropped.
    s_->aborted = true;
    s_->chunks.clear();
    s_->queued = 0;
  }
  if (CurlEngine* e = runningEngine()) e->submit([e, s = s_]() { e->abort(s); });
}

// Waits until the transfer has news for the reader; true when cancel was signalled instead.
asio::awaitable<bool> ClientCall::waitForNews(asio::cancellation_slot cancel) {
  auto sp = s_;
  bool stop = false;
  if (cancel.is_connected()) cancel.assign([&stop, sp](asio::cancellation_type) {
    stop = true;
    sp->wake->cancel();  // NOLINT(bugprone-unchecked-optional-access): the timer lives until the call goes
  });
  sp->wake->expires_at(asio::steady_timer::time_point::max());  // NOLINT(bugprone-unchecked-optional-access)
  boost::system::error_code ec;
  co_await sp->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));  // NOLINT(bugprone-unchecked-optional-access)
  if (cancel.is_connected()) cancel.clear();
  co_return stop;
}

asio::awaitable<Result<ClientResponse>> ClientCall::response(asio::cancellation_slot cancel) {
  auto& s = *s_;
  while (true) {
    {
      std::lock_guard lk(s.mu);
      // Tested before finished, so a transfer that breaks off after its head still yields the
      // head, and read() reports the error. The head is copied, so repeated calls get it again.
      if (s.headReady) co_return s.head;
      if (s.finished)
        co_return std::unexpected(s.error.text.empty() ? Error(curlError(CURLE_GOT_NOTHING), "no response") : s.error);
      // Set under the same lock as the tests above; otherwise news arriving in between would find
      // no one waiting and be lost.
      s.waiting = true;
    }
    if (co_await waitForNews(cancel)) {
      abort();
      co_return std::unexpected(canceledError());
    }
  }
}

// Appends at most one piece to out. True means data was added, false means the body has ended or
// the call was aborted.
asio::awaitable<Result<bool>> ClientCall::read(std::string& out, std::size_t max, asio::cancellation_slot cancel) {
  auto& s = *s_;
  while (true) {
    {
      std::lock_guard lk(s.mu);
      // Pieces come before the finished test, so data received ahead of an error is still handed
      // over.
      if (!s.chunks.empty()) {
        auto& front = s.chunks.front();
        if (front.size() <= max) {
          s.queued -= front.size();
          out += front;
          s.chunks.pop_front();
        } else {
          // A 10,000-byte piece read with max 4096 takes three calls: 4096, 4096 and 1808 bytes.
          out.append(front, 0, max);
          front.erase(0, max);
          s.queued -= max;
        }
        // Waiting until the queue is below 2 MiB keeps the transfer from pausing and resuming at
        // every piece; clearing paused sends one resume per pause.
        if (s.paused && s.queued < kQueueLimit / 2) {
          s.paused = false;
          if (CurlEngine* e = runningEngine()) e->submit([e, sp = s_]() { e->resume(sp); });
        }
        co_return true;
      }
      if (s.finished || s.aborted) {
        // After an abort the reader sees a plain end, even if an error was recorded.
        if (!s.error.text.empty() && !s.aborted) co_return std::unexpected(s.error);
        co_return false;
      }
      s.waiting = true;
    }
    if (co_await waitForNews(cancel)) {
      abort();
      co_return std::unexpected(canceledError());
    }
  }
}

// Collects the whole body in memory. An error midway discards what has arrived, so a result is
// always a completed exchange.
asio::awaitable<Result<FullResponse>> fetch(ClientRequest req) {
  auto call = ClientCall::start(co_await asio::this_coro::executor, std::move(req));
  auto head = co_await call->response();
  if (!head) co_return std::unexpected(head.error());
  FullResponse r{std::move(*head), {}};
  while (true) {
    auto more = co_await call->read(r.body, SIZE_MAX);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
  }
  co_return r;
}

}  // namespace kestrove::workbench
