#include "mock/delivery.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/ascii.hpp"
#include "core/offload.hpp"
#include "http/cookie.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"
#include "mock/counter.hpp"
#include "mock/log.hpp"
#include "mock/request_body.hpp"
#include "mock/request_log.hpp"
#include "mock/template.hpp"
#include "mux/router.hpp"

namespace kestrove::mock {

namespace {

constexpr std::size_t kOffloadAbove = std::size_t{64} * 1024;  // compress larger bodies off the loop

// The arrival time as "15:04:05", local; worked out once per second.
const std::string& clockText(std::time_t t) {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    text = buf;
    last = t;
  }
  return text;
}

// An open file descriptor closed on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // After the swap the old descriptor belongs to the source object and is closed when that is
    // destroyed.
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct ReadResult {
  std::string data;
  int err = 0;  // errno of a failed read
  bool eof = false;
};

// Reads until n bytes are in, the file ends or an error occurs, so a short result means one of the
// last two. Bytes read before an error are still returned beside err. A file that ends exactly at
// n leaves eof false, and the next call returns no data with eof set.
asio::awaitable<ReadResult> readPiece(int fd, std::size_t n) {
  co_return co_await offload([fd, n] {
    ReadResult r;
    r.data.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(fd, r.data.data() + got, n - got);
      if (k < 0) {
        // A signal interrupted the call before it read anything; retrying keeps this from counting
        // as a failed read.
        if (errno == EINTR) continue;
        r.err = errno;
        break;
      }
      if (k == 0) {
        r.eof = true;
        break;
      }
      got += static_cast<std::size_t>(k);
    }
    r.data.resize(got);
    return r;
  });
}

bool validStatus(int64_t s) { return s >= 100 && s <= 999; }

}  // namespace

asio::awaitable<void> sleepFor(http::Request& r, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // The timer is tied to the request's cancel slot, so a cancelled request wakes early. The error
  // goes into ec instead of being thrown, and callers are not told whether the full delay passed.
  co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
}

// Picks by weight when some probability is positive, otherwise takes the first response whose when
// holds, or the first response of all. With weights the when conditions are not consulted. The
// list must not be empty, and the returned reference points into it. The draw is a parameter, so a
// given value always leads to the same weighted choice.
const RouteResponse& selectResponseWithDraw(const std::vector<RouteResponse>& responses, const VarMap& vars,
                                            http::Request& r, int64_t draw) {
  int64_t total = 0;
  for (const auto& x : responses)
    if (x.probability > 0) total += x.probability;
  if (total <= 0) {
    for (const auto& x : responses)
      if (whenMatches(x.when, vars, r)) return x;
    return responses.front();
  }
  int64_t pick = draw % total;
  // The remainder keeps the sign of draw, so -7 with a total of 50 gives -7 and becomes 7.
  // Negating after the modulo cannot overflow, while negating the smallest int64_t first would.
  if (pick < 0) pick = -pick;
  int64_t sum = 0;
  for (const auto& x : responses) {
    if (x.probability <= 0) continue;
    sum += x.probability;
    // Each weight owns a half-open range of the running sum. With weights 20, 0 and 30, a draw of
    // 70 gives pick 20: the first range covers 0 to 19, the zero is skipped, and 20 < 50 selects
    // the third response.
    if (pick < sum) return x;
  }
  for (const auto& x : responses)
    if (x.probability == 0) return x;
  return responses.front();
}

const RouteResponse& selectResponseByProbability(const std::vector<RouteResponse>& responses, const VarMap& vars,
                                                 http::Request& r) {
  unsigned char b[8];
  int64_t draw;
  if (RAND_bytes(b, sizeof b) == 1) {
    uint64_t u = 0;
    for (unsigned char c : b) u = (u << 8) | c;
    draw = static_cast<int64_t>(u);
  } else {
    // If the random generator fails, the clock in nanoseconds still gives a varying draw, so the
    // request is answered anyway.
    draw = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return selectResponseWithDraw(responses, vars, r, draw);
}

// Sends the chunks in order, waiting before each one that has a delay, and stops at the first
// write or flush error. The caller must have written the status already.
asio::awaitable<http::error_code> writeChunks(http::ResponseWriter& w, http::Request& r,
                                              const std::vector<ChunkConfig>& chunks, const VarMap& vars) {
  for (const auto& c : chunks) {
    if (c.delayMs > 0) {
      std::chrono::milliseconds d(c.delayMs);
      co_await sleepFor(r, d);
    }
    std::string data = co_await fillString(c.data, vars);
    if (auto ec = co_await w.write(data)) co_return ec;
    // Without a flush per chunk, data could sit in a buffer through the next delay and the
    // configured pacing would be lost.
    if (auto ec = co_await w.flush()) co_return ec;
  }
  co_return http::error_code{};
}

// Sends data already in memory, at one piece of speedKbps KiB per second, or in a single write
// when the speed is below 1. At speed 2, 5000 bytes go out as 2048, 2048 and 904 with two pauses.
asio::awaitable<http::error_code> writeWithSpeedLimit(http::ResponseWriter& w, http::Request& r, std::string_view data,
                                                      int64_t speedKbps) {
  if (speedKbps < 1) co_return co_await w.write(data);
  std::size_t piece = static_cast<std::size_t>(speedKbps) * 1024;
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = std::min(piece, data.size() - off);
    if (auto ec = co_await w.write(data.substr(off, n))) co_return ec;
    off += n;
    if (auto ec = co_await w.flush()) co_return ec;
    // No pause follows the last piece, so data that fits in one piece is sent without delay.
    if (off < data.size()) {
      std::chrono::milliseconds d(1000);
      co_await sleepFor(r, d);
    }
  }
  co_return http::error_code{};
}

namespace {

// Copies the file in pieces; with a speed, one buffer of speed KiB per second.
asio::awaitable<Result<void>> streamWithSpeedLimit(http::ResponseWriter& w, http::Request& r, int fd, int64_t size,
                                                   int64_t speedKbps) {
  std::size_t piece = speedKbps >= 1 ? static_cast<std::size_t>(speedKbps) * 1024 : std::size_t{256} * 1024;
  for (;;) {
    ReadResult rr = co_await readPiece(fd, piece);
    if (!rr.data.empty()) {
      if (auto ec = co_await w.write(rr.data)) co_return fail(ec.message(), std::error_code(ec.value(), std::generic_category()));
      if (speedKbps >= 1)
        if (auto ec = co_await w.flush()) co_return fail(ec.message(), std::error_code(ec.value(), std::generic_category()));
    }
    if (rr.err) co_return failErrno(rr.err, "read");
    if (rr.eof || (speedKbps < 1 && rr.data.size() < piece)) co_return Result<void>{};
    if (speedKbps >= 1) {
      std::chrono::milliseconds d(1000);
      co_await sleepFor(r, d);
    }
    if (r.cancelled()) co_return fail("client gone");
  }
  (void)size;
}

}  // namespace

// Sends a file and returns true only when it was delivered without error. On an early failure it
// answers with an error page itself, so the caller must not write another reply; once the status
// is out, a failure can only be reported through the return value. A status of 0 means 200.
asio::awaitable<bool> serveResponseFile(http::ResponseWriter& w, http::Request& r, std::string path, int64_t status,
                                        int64_t speedKbps, bool buffered) {
  struct Opened {
    int fd = -1;
    int err = 0;
    int statErr = 0;
    int64_t size = 0;
  };
  // Opening and stat can block on the disk, so both run in one offloaded step. The stat uses the
  // open descriptor, so size and type belong to the file that will be read even if the path is
  // replaced meanwhile.
  Opened o = co_await offload([&path] {
    Opened x;
    x.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (x.fd < 0) {
      x.err = errno;
      return x;
    }
    struct stat st{};
    if (::fstat(x.fd, &st) != 0) {
      x.statErr = errno;
    } else if (S_ISDIR(st.st_mode)) {
      x.statErr = EISDIR;  // a directory opens but has no content to send
    }
    x.size = st.st_size;
    return x;
  });
  if (o.fd < 0) {
    co_await http::error(w, "response file not found", 404);
    co_return false;
  }
  // Ownership is taken before the next check, so the descriptor is closed on the stat failure
  // return too.
  Fd fd(o.fd);
  if (o.statErr && o.statErr != EISDIR) {
    co_await http::error(w, "response file unavailable", 500);
    co_return false;
  }
  int code = status == 0 ? 200 : static_cast<int>(status);
  // A directory is sent down this branch even when buffered is off, because only here can the
  // reply still become a 500 instead of a started response.
  if (buffered || o.statErr == EISDIR) {
    // Read everything first: a failure can still be answered properly.
    std::string data;
    bool failed = o.statErr == EISDIR;
    while (!failed) {
      ReadResult rr = co_await readPiece(fd.fd, 1 << 20);
      data += rr.data;
      if (rr.err) failed = true;
      if (rr.eof || rr.err) break;
    }
    if (failed) {
      co_await http::error(w, "failed to read file", 500);
      co_return false;
    }
    w.header().set("Content-Length", std::to_string(o.size));
    w.writeHeader(code);
    auto ec = co_await writeWithSpeedLimit(w, r, data, speedKbps);
    co_return !ec;
  }
  w.header().set("Content-Length", std::to_string(o.size));
  w.writeHeader(code);
  auto res = co_await streamWithSpeedLimit(w, r, fd.fd, o.size, speedKbps);
  co_return res.has_value();
}

std::string shouldCompress(const http::Request& r, std::string_view accepted) {
  std::string a(accepted);
  // An empty argument falls back to the request's own header. When both encodings are named, gzip
  // wins whatever their order, and an empty result means no compression.
  if (a.empty()) a = r.header.get("Accept-Encoding");
  if (a.find("gzip") != std::string::npos) return "gzip";
  if (a.find("deflate") != std::string::npos) return "deflate";
  return {};
}

Result<std::string> compressData(std::string_view data, std::string_view method) {
  std::string m = ascii::toLower(method);
  int bits;
  // 15 is zlib's largest window size, and adding 16 asks it for a gzip header and trailer.
  if (m == "gzip") bits = 15 + 16;
  else if (m == "deflate") bits = -15;
  else return fail("unsupported compression: " + std::string(method));
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflateInit2 failed");
  std::string out;
  // Output space for the worst case lets a single deflate call with Z_FINISH complete, so no loop
  // is needed. This is also why any result other than Z_STREAM_END is treated as a failure below.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The length is taken before deflateEnd releases the stream, then used to trim the oversized
  // buffer.
  std::size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("deflate failed");
  out.resize(n);
  return out;
}

Fault parseFault(std::string_view text) {
  if (text.empty()) return Fault::None;
  if (text == "reset") return Fault::Reset;
  if (text == "empty") return Fault::Empty;
  if (text == "garbage") return Fault::Garbage;
  if (text == "truncate") return Fault::Truncate;
  if (text == "dribble") return Fault::Dribble;
  return Fault::None;
}

namespace {

constexpr int64_t kDribbleDefaultMs = 2000;
constexpr std::size_t kGarbageBytes = 512;
// A client that stops reading cannot hold a broken answer's connection for longer.
constexpr auto kFaultWriteTimeout = std::chrono::seconds(10);

// Takes the connection over and breaks it: reset closes with a TCP reset (RST), empty
// closes without a byte, garbage sends random bytes and closes, truncate sends a head whose
// Content-Length promises the whole body (at least one byte), half of the body, and closes.
asio::awaitable<void> breakConnection(http::ResponseWriter& w, Fault fault, std::string_view body, int code) {
  http::error_code ec;
  // The head that truncate writes itself, from the headers set so far.
  std::string head;
  if (fault == Fault::Truncate) {
    std::string_view reason = http::statusText(code);
    head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason.empty() ? "status code " + std::to_string(code) : reason) + "\r\n";
    for (const auto& [k, v] : w.header()) {
      if (ascii::iequals(k, "Content-Length") || ascii::iequals(k, "Transfer-Encoding") || ascii::iequals(k, "Connection")) continue;
      head.append(k).append(": ").append(v).append("\r\n");
    }
    head += "Content-Length: " + std::to_string(std::max<std::size_t>(body.size(), 1)) + "\r\nConnection: close\r\n\r\n";
  }
  http::Hijacked h = co_await w.hijack(ec);
  if (ec || !h.stream) {
    // An HTTP/2 stream cannot be taken over: the answer is cut off as that protocol allows.
    mockLog(LogLevel::Warn, "fault needs an HTTP/1.1 connection", {{"error", ec.message()}});
    w.writeHeader(502);
    co_return;
  }
  h.stream->setWriteTimeout(kFaultWriteTimeout);
  http::error_code wec;
  switch (fault) {
    case Fault::Reset: {
      // Linger on with a zero time: close() sends RST instead of FIN.
      http::error_code lec;
      h.stream->socket().set_option(asio::socket_base::linger(true, 0), lec);
      h.stream->close();
      co_return;
    }
    case Fault::Garbage: {
      std::string junk(kGarbageBytes, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(junk.data()), static_cast<int>(junk.size())) != 1)
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 17) & 0xff);
      junk[0] = '\x01';  // never the start of a status line
      co_await h.stream->write(asio::buffer(junk), wec);
      break;
    }
    case Fault::Truncate: {
      co_await h.stream->write(asio::buffer(head), wec);
      if (!wec && body.size() > 1) co_await h.stream->write(asio::buffer(body.substr(0, body.size() / 2)), wec);
      break;
    }
    default: break;
  }
  if (wec) {
    h.stream->close();
    co_return;
  }
  co_await h.stream->shutdown();
  h.stream->close();
}

// Sends the head at once and the body a few bytes at a time, spread over totalMs, then ends
// the answer normally (Content-Length holds the whole size).
asio::awaitable<void> dribble(http::ResponseWriter& w, http::Request& r, std::string_view body, int code, int64_t totalMs) {
  constexpr int64_t stepMs = 50;
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(code);
  if (co_await w.flush()) co_return;
  std::size_t pieces = static_cast<std::size_t>(std::max<int64_t>(1, totalMs / stepMs));
  if (!body.empty()) pieces = std::min(pieces, body.size());
  std::size_t per = body.empty() ? 0 : (body.size() + pieces - 1) / pieces;
  std::chrono::milliseconds gap(totalMs / static_cast<int64_t>(pieces));
  std::size_t off = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    co_await sleepFor(r, gap);
    if (r.cancelled()) co_return;
    std::size_t n = std::min(per, body.size() - off);
    if (n == 0) continue;
    if (co_await w.write(body.substr(off, n))) co_return;
    if (co_await w.flush()) co_return;
    off += n;
  }
}

// What can be worked out once per response instead of per request.
struct PreparedResponse {
  bool hasContent = false;     // body delivery sends something (before filling)
  bool constantBody = false;   // the body holds no placeholder: bytes are fixed
  bool costlyBody = false;     // filling the body is long work, done off the loop
  std::string bodyBytes;       // the fixed bytes, when constantBody
  std::vector<bool> headerFilled;  // per header (in map order): the value holds "{{"
};

// Which request variables a route can observe. Path, query and header variables are only
// read by the route's own texts (when conditions read the request itself when a name is
// missing), so a route whose texts never name a namespace can skip collecting it. Texts
// whose functions write text that is searched for variables afterwards, and template
// files, need everything.
struct VarNeeds {
  bool query = false;
  bool header = false;
};

struct RouteState {
  RouteRule rule;
  std::shared_ptr<Journal> journal;  // may be null
  std::vector<PreparedResponse> prepared;  // one per response, same order
  VarNeeds needs;
};

// Marks the namespaces a text may read. A text without an opening brace pair cannot hold a
// placeholder and adds nothing. The remaining tests are plain substring searches, so they can ask
// for more than is used, which costs time but not correctness.
void noteText(std::string_view t, VarNeeds& n) {
  if (t.find("{{") == std::string_view::npos) return;
  // A function's result is searched for variables and could name any of them; a typed
  // placeholder inside longer text is counted with them to stay on the safe side.
  if (typedInsertsText(t) || t.find("{{func.") != std::string_view::npos) {
    n.query = n.header = true;
    return;
  }
  if (t.find("query.") != std::string_view::npos) n.query = true;
  if (t.find("header.") != std::string_view::npos) n.header = true;
}

// Walks nested arrays and objects down to their strings, since a placeholder can sit at any depth
// of a JSON body.
void noteValue(const Value& v, VarNeeds& n) {
  if (v.is_string()) noteText(v.get_ref<const std::string&>(), n);
  else if (v.is_object() || v.is_array())
    for (const auto& e : v) noteValue(e, n);
}

std::shared_ptr<const RouteState> prepareRoute(RouteRule rule, std::shared_ptr<Journal> journal) {
  auto st = std::make_shared<RouteState>();
  st->rule = std::move(rule);
  st->journal = std::move(journal);
  VarNeeds& n = st->needs;
  for (const auto& resp : st->rule.responses) {
    PreparedResponse p;
    p.hasContent = !resp.templatePath.empty() || (!resp.body.is_null() && !valueText(resp.body).empty());
    if (p.hasContent && resp.templatePath.empty() && !holdsPlaceholder(resp.body)) {
      p.constantBody = true;
      if (resp.body.is_string()) p.bodyBytes = resp.body.get<std::string>();
      else if (!encodeJson(resp.body, p.bodyBytes)) p.bodyBytes.clear();
    }
    p.costlyBody = !p.constantBody && valueFillIsCostly(resp.body);
    for (const auto& [name, value] : resp.headers) p.headerFilled.push_back(value.find("{{") != std::string::npos);
    st->prepared.push_back(std::move(p));

    if (!resp.templatePath.empty()) n.query = n.header = true;
    noteValue(resp.body, n);
    for (const auto& [name, value] : resp.headers) noteText(value, n);
    for (const auto& c : resp.cookies) {
      noteText(c.name, n);
      noteText(c.value, n);
      noteText(c.path, n);
      noteText(c.domain, n);
    }
    for (const auto& c : resp.chunks) noteText(c.data, n);
    noteText(resp.file, n);
  }
  return st;
}

// The bytes of a body written in the configuration, its placeholders filled: text as it
// is, a typed value or any other value as JSON (nothing when JSON cannot carry it).
std::string fillBody(const Value& body, const VarMap& vars) {
  std::string bytes;
  if (body.is_string()) {
    Value typed;
    bytes = replaceTextVars(body.get_ref<const std::string&>(), vars, &typed);
    // When the replacement leaves a value in typed, the text it returned is dropped and the
    // value's JSON is sent in its place.
    if (!typed.is_null()) {
      bytes.clear();
      if (!encodeJson(typed, bytes)) bytes.clear();
    }
  } else if (!encodeFilledJson(body, vars, bytes)) {
    // Filled while encoding, so the configured value is not copied; a value JSON cannot
    // carry sends nothing.
    bytes.clear();
  }
  return bytes;
}

asio::awaitable<void> handleRoute(std::shared_ptr<const RouteState> st, http::ResponseWriter& w, http::Request& r) {
  const RouteRule& rule = st->rule;
  Journal* journal = st->journal && st->journal->enabled() ? st->journal.get() : nullptr;
  RequestLog rec;
  auto arrival = std::chrono::system_clock::now();

  // Variables: path, query, headers, then body and form for methods with a body.
  VarMap vars;
  if (const auto* pv = mux::Vars(r)) {
    for (const auto& [k, v] : *pv) vars["param." + k] = v;
  }
  if (st->needs.query) {
    for (const auto& [k, v] : r.query().items()) {
      std::string key = "query." + k;
      if (!vars.contains(key)) vars.emplace(std::move(key), v);
    }
  }
  if (st->needs.header) {
    for (const auto& [k, v] : r.header) {
      std::string key = "header." + k;
      if (!vars.contains(key)) vars.emplace(std::move(key), v);
    }
  }
  Value bodyMap;  // null stands for the empty object until a body is decoded
  std::string_view bodyText;
  bool withBody = methodHasBody(r.method);
  // match reads the body whatever the method; a body the budget cannot hold is refused
  // before anything else looks at the request.
  if (withBody || rule.match) {
    bodyText = co_await bufferedBody(r);
    rewindBody(r);
  }
  bool refused = bodyRefused(r);
  if (!withBody) bodyText = {};
  if (withBody && !refused) {
    if (!bodyText.empty()) {
      bodyMap = decodeBodyObject(bodyText);
      for (auto it = bodyMap.begin(); it != bodyMap.end(); ++it) vars["body." + it.key()] = valueText(it.value());
    }
    co_await injectFormVars(r, vars, bodyText);
    rewindBody(r);
  }

  bool feedWanted = requestLogWanted();
  if (feedWanted) {
    rec.time = clockText(std::chrono::system_clock::to_time_t(arrival));
    rec.method = r.method;
    rec.url = r.path;
    if (!r.rawQuery.empty()) rec.url.append("?").append(r.rawQuery);
    for (const auto& [k, v] : r.header) rec.headers.emplace(k, v);
    rec.body = std::string(bodyText);
  }
  // The journal's copy goes straight into one buffer (the one of the entry it last let go).
  JournalDraft draft;
  if (journal) {
    draft = journal->draft();
    draft.start(r.method, r.path, r.rawQuery);
    for (const auto& [k, v] : r.header) draft.header(k, v);
    draft.body(bodyText, journal->limits().maxBody);
  }

  auto finish = [&rec, &draft, feedWanted, journal, arrival](int64_t status) {
    rec.status = status;
    if (feedWanted) LogRequest(rec);
    if (journal)
      journal->add(std::move(draft), status,
                   std::chrono::duration_cast<std::chrono::milliseconds>(arrival.time_since_epoch()).count());
  };

  if (refused) {
    finish(413);
    co_await answerBodyRefused(w);
    co_return;
  }
  if (rule.match && !co_await matchRequest(rule, r)) {
    finish(404);
    w.writeHeader(404);
    co_return;
  }
  if (rule.when && !whenMatches(rule.when, vars, r)) {
    finish(403);
    w.writeHeader(403);
    co_await w.write("route when failed");
    co_return;
  }
  if (rule.extract) {
    if (bodyMap.is_null()) bodyMap = Value::object();
    for (auto& [k, v] : extractVariables(rule.extract, r, bodyMap)) vars["extract." + k] = std::move(v);
  }
  if (rule.responses.empty()) {
    finish(404);
    w.writeHeader(404);
    co_await w.write("no response configured");
    co_return;
  }

  // Choose the response.
  const RouteResponse* resp = nullptr;
  const auto& first = rule.responses.front();
  if (first.counter) {
    const auto& c = *first.counter;
    int64_t n = globalCounterManager().Increment(c.key, c.max, c.loop, c.reset);
    vars["counter"] = std::to_string(n);
    vars["counter." + c.key] = std::to_string(n);
    int64_t count = static_cast<int64_t>(rule.responses.size());
    int64_t idx = n - 1;
    if (idx >= count) idx = c.loop ? (n - 1) % count : count - 1;
    if (idx < 0) idx = 0;
    resp = &rule.responses[static_cast<std::size_t>(idx)];
  } else {
    bool weighted = false;
    for (const auto& x : rule.responses)
      if (x.probability > 0) weighted = true;
    if (weighted) {
      resp = &selectResponseByProbability(rule.responses, vars, r);
    } else {
      for (const auto& x : rule.responses)
        if (whenMatches(x.when, vars, r)) {
          resp = &x;
          break;
        }
      if (!resp) resp = &first;
    }
  }

  if (resp->delayMs > 0) {
    std::chrono::milliseconds d(resp->delayMs);
    co_await sleepFor(r, d);
  }

  const PreparedResponse& prep = st->prepared[static_cast<std::size_t>(resp - rule.responses.data())];
  {
    std::size_t i = 0;
    for (const auto& [name, value] : resp->headers) {
      if (prep.headerFilled[i++]) {
        std::string filled = co_await fillString(value, vars);
        w.header().set(name, filled);
      } else {
        w.header().set(name, value);
      }
    }
  }
  for (const auto& c : resp->cookies) {
    http::Cookie conf = buildCookieFromConf(c);
    http::Cookie filled = co_await fillCookie(conf, vars);
    http::setCookie(w, filled);
  }

  if (resp->status > 0 && !validStatus(resp->status)) {
    mockLog(LogLevel::Error, "invalid status code", {{"status", static_cast<long long>(resp->status)}, {"path", rule.path}});
    finish(500);
    w.header().del("Content-Length");
    co_await http::error(w, "invalid status code", 500);
    co_return;
  }
  int code = resp->status == 0 ? 200 : static_cast<int>(resp->status);

  Fault fault = parseFault(resp->fault);
  if (fault == Fault::Reset || fault == Fault::Empty || fault == Fault::Garbage) {
    finish(0);  // no status reaches the client
    co_await breakConnection(w, fault, {}, 0);
    co_return;
  }

  if (!resp->chunks.empty()) {
    w.writeHeader(code);
    if (auto ec = co_await w.flush(); !ec) {
      if (auto ec2 = co_await writeChunks(w, r, resp->chunks, vars))
        mockLog(LogLevel::Error, "write chunks failed", {{"error", ec2.message()}});
    } else {
      mockLog(LogLevel::Error, "write chunks failed", {{"error", ec.message()}});
    }
    finish(code);
    co_return;
  }

  if (!resp->file.empty()) {
    const std::string& tpl = resp->file;
    std::optional<std::string> path;
    if (fillIsCostly(tpl)) path = co_await offload([&tpl, &vars] { return fillPath(tpl, vars); });
    else path = fillPath(tpl, vars);
    if (!path) {
      mockLog(LogLevel::Warn, "response file path refused", {{"path", rule.path}, {"file", resp->file}, {"url", r.target}});
      co_await http::error(w, "response file not found", 404);
      finish(500);
      co_return;
    }
    bool ok = co_await serveResponseFile(w, r, *path, resp->status, resp->speedKbps, resp->buffered);
    finish(ok ? code : 500);
    co_return;
  }

  // Body.
  std::string bytes;
  std::string_view send;  // bytes, or the prepared constant body
  if (prep.constantBody) {
    send = prep.bodyBytes;
  } else if (prep.hasContent) {
    if (!resp->templatePath.empty()) {
      if (substitutionEscapesPath(resp->templatePath, vars)) {
        mockLog(LogLevel::Warn, "template path refused", {{"path", rule.path}, {"template", resp->templatePath}, {"url", r.target}});
        co_await http::error(w, "response file not found", 404);
        finish(500);
        co_return;
      }
      Value ref("@" + resp->templatePath);
      Value v = co_await renderTemplateIfNeeded(std::move(ref), vars);
      if (v.is_string()) bytes = v.get<std::string>();
      else if (!encodeJson(v, bytes)) bytes.clear();
    } else if (prep.costlyBody) {
      const Value& body = resp->body;
      bytes = co_await offload([&body, &vars] { return fillBody(body, vars); });
    } else {
      bytes = fillBody(resp->body, vars);
    }
  }
  if (!prep.constantBody) send = bytes;
  std::string method = resp->compress;
  if (method == "auto") method = shouldCompress(r, "");
  if ((ascii::iequals(method, "gzip") || ascii::iequals(method, "deflate")) && !send.empty()) {
    Result<std::string> z;
    if (send.size() > kOffloadAbove) {
      z = co_await offload([&send, &method] { return compressData(send, method); });
    } else {
      z = compressData(send, method);
    }
    if (z) {
      w.header().set("Content-Encoding", method);
      bytes = std::move(*z);
      send = bytes;
    }
  }
  if (fault == Fault::Truncate) {
    finish(code);
    co_await breakConnection(w, fault, send, code);
    co_return;
  }
  if (fault == Fault::Dribble) {
    finish(code);
    co_await dribble(w, r, send, code, resp->faultMs > 0 ? resp->faultMs : kDribbleDefaultMs);
    co_return;
  }
  if (resp->status > 0) w.writeHeader(code);
  if (!send.empty()) co_await w.write(send);
  finish(resp->status == 0 ? 200 : resp->status);
}

}  // namespace

namespace {

// The handler's coroutine takes the route by parameter, so the frame owns what it uses
// even if the route table is dropped while the request runs.
asio::awaitable<void> guardedRoute(std::shared_ptr<const RouteState> st, http::ResponseWriter& w, http::Request& r) {
  // C++ does not allow co_await inside a catch handler, so the failure is noted there and answered
  // after the block.
  bool failed = false;
  std::string what;
  try {
    co_await handleRoute(st, w, r);
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
  }
  if (failed) {
    // A failure inside one request never takes the listener down.
    mockLog(LogLevel::Error, "route handler failed", {{"path", st->rule.path}, {"error", what}});
    // An error page is possible only while no headers are out and the connection has not been
    // taken over; otherwise the failure is just logged.
    if (!w.headersSent() && !w.hijacked()) co_await http::error(w, "Internal Server Error", 500);
  }
}

}  // namespace

http::Handler singleRouteHandler(RouteRule rule, std::shared_ptr<Journal> journal) {
  std::shared_ptr<const RouteState> st = prepareRoute(std::move(rule), std::move(journal));
  return [st](http::ResponseWriter& w, http::Request& r) { return guardedRoute(st, w, r); };
}

}  // namespace kestrove::mock
