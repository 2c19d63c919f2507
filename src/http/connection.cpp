// One HTTP/1.1 connection: request heads and bodies in, responses out, keep-alive, and a
// reader that stays on the socket the whole time so that a client going away (or a
// deadline passing) is seen while a handler runs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <climits>
#include <cstring>

#include "core/async.hpp"
#include "core/ascii.hpp"
#include "http/http_date.hpp"
#include "http/request_target.hpp"
#include "http/response_head.hpp"
#include "http/server_impl.hpp"
#include "http/sniff.hpp"

namespace kestrove::http {

namespace beast = boost::beast;
using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes kept before the head is committed: a response that ends within it gets
// Content-Length, a longer one (or a flushed one) is sent chunked.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Body bytes gathered after the head went out before they are sent.
constexpr std::size_t kWriteBuffer = std::size_t{32} * 1024;
// A body up to this size is copied behind the head so both leave as one buffer.
constexpr std::size_t kCoalesceBody = 2048;
// Bytes read ahead while a handler runs and reads nothing (pipelined requests, an unread body).
constexpr std::size_t kReadAheadWhileBusy = std::size_t{64} * 1024;
// How long a closing connection waits for the client's end before closing hard, so that
// the last response is not destroyed by a reset.
constexpr auto kLinger = std::chrono::seconds(1);
// The first read of a request, and the buffer an idle connection keeps.
constexpr std::size_t kSmallRead = 4096;
// With no deadline pending, the watchdog still wakes this often.
constexpr auto kWatchdogTick = std::chrono::seconds(30);

// Unread input, appended at the end by the socket reader and consumed at the front by the
// parser. Consuming never moves bytes, so a read into prepare()d space stays valid while
// the parser works on what came before.
class InBuffer {
 public:
  const char* data() const { return buf_.get() + r_; }
  std::size_t size() const { return w_ - r_; }
  std::size_t capacity() const { return cap_; }
  void consume(std::size_t n) { r_ += std::min(n, size()); }
  // Room for n more bytes; only the reader calls this, never while its read is outstanding.
  // An empty buffer grows to exactly what is asked (idle connections keep little); one that
  // holds bytes grows by half again, so a long head or chunk line is not copied over and over.
  char* prepare(std::size_t n) {
    if (r_ > 0) {
      std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    if (cap_ < w_ + n) {
      std::size_t cap = w_ == 0 ? n : std::max(w_ + n, cap_ + cap_ / 2);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (w_ > 0) std::memcpy(grown.get(), buf_.get(), w_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    return buf_.get() + w_;
  }
  void commit(std::size_t n) { w_ += n; }
  void clear() { r_ = w_ = 0; }
  // Gives back a buffer larger than keep while it holds nothing (after an upload, say).
  void releaseIfEmptyAndAbove(std::size_t keep) {
    if (size() != 0 || cap_ <= keep) return;
    buf_.reset();
    cap_ = r_ = w_ = 0;
  }
  std::string take() {
    std::string s(data(), size());
    clear();
    return s;
  }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t r_ = 0, w_ = 0;
};

// Incremental request parser: the head lands in a Request, body bytes are copied into
// whatever buffer the reader currently offers. Framing is checked strictly: only
// "chunked" as the one transfer coding, never together with Content-Length, never on
// HTTP/1.0, no folded header lines, no length beyond 2^63-1.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : req_(r) {}

  // Destination for body bytes during put(); the parser stops with need_buffer when full.
  char* sink = nullptr;
  std::size_t sinkCap = 0;
  std::size_t sinkLen = 0;
  bool expectContinue = false;
  bool startLineDone = false;
  std::size_t maxChunkLineBytes = SIZE_MAX;
  std::size_t maxTrailerBytes = SIZE_MAX;
  // The input given to put(), to look at raw header lines.
  const char* inBegin = nullptr;
  const char* inEnd = nullptr;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    startLineDone = true;
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.protoMajor = version / 10;
    req_.protoMinor = version % 10;
    version_ = version;
    if (version != 11) req_.proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    // Trailer fields are checked for size only; they never join the request's header.
    if (is_header_done()) {
      trailerBytes_ += name.size() + value.size() + 4;
      if (trailerBytes_ > maxTrailerBytes) ec = beast::http::error::header_limit;
      return;
    }
    if (folded(name)) {
      ec = beast::http::error::bad_value;
      return;
    }
    std::string_view v(value.data(), value.size());
    if (f == beast::http::field::transfer_encoding) {
      ++teFields_;
      auto tokens = splitTokens(v);
      teChunkedOnly_ = tokens.size() == 1 && ascii::iequals(tokens[0], "chunked");
    } else if (f == beast::http::field::content_length) {
      ++clFields_;
    }
    req_.header.addRaw(std::string_view(name.data(), name.size()), v);
  }
  void on_header_impl(error_code& ec) override {
    if (teFields_ > 0 && (teFields_ > 1 || !teChunkedOnly_ || clFields_ > 0 || version_ < 11)) {
      ec = beast::http::error::bad_transfer_encoding;
      return;
    }
    if (auto cl = content_length(); cl && *cl > static_cast<std::uint64_t>(INT64_MAX))
      ec = beast::http::error::bad_content_length;
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t take(beast::string_view body, error_code& ec) {
    std::size_t room = sinkCap - sinkLen;
    std::size_t n = std::min(room, body.size());
    if (n) std::memcpy(sink + sinkLen, body.data(), n);
    sinkLen += n;
    if (n < body.size()) ec = beast::http::error::need_buffer;
    return n;
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view ext, error_code& ec) override {
    if (ext.size() + 18 > maxChunkLineBytes) ec = beast::http::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // True when the field starting at name continues on a line that begins with a blank.
  bool folded(beast::string_view name) const {
    const char* p = name.data();
    if (p < inBegin || p >= inEnd) return false;
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(inEnd - p));
    if (!nl) return false;
    const char* next = static_cast<const char*>(nl) + 1;
    return next < inEnd && (*next == ' ' || *next == '\t');
  }

  Request& req_;
  int version_ = 11;
  int teFields_ = 0, clFields_ = 0;
  bool teChunkedOnly_ = false;
  std::size_t trailerBytes_ = 0;
};

// HTTP/1.0 or HTTP/1.1 (any other version the parser takes is answered as 1.1).
HttpVersion http1Version(const Request& r) {
  return r.protoMajor == 1 && r.protoMinor == 0 ? HttpVersion::Http10 : HttpVersion::Http11;
}

// True when the TCP peer has sent its FIN or the connection is gone, whatever is still
// unread in the receive buffer.
bool peerFinished(tcp::socket& s) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
  return ti.tcpi_state == TCP_CLOSE_WAIT || ti.tcpi_state == TCP_CLOSE || ti.tcpi_state == TCP_LAST_ACK;
}


class Connection;

// The request body as seen by handlers.
class ConnBody final : public Body {
 public:
  explicit ConnBody(Connection& c) : c_(c) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) override;

 private:
  Connection& c_;
};

class Connection final : public ResponseWriter, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> s, std::list<Server::Impl::ConnInfo>::iterator info)
      : srv_(std::move(srv)),
        opts_(srv_->opts),
        stream_(std::move(s)),
        info_(info),
        body_(*this),
        dataEv_(stream_->executor(), Clock::time_point::max()),
        spaceEv_(stream_->executor(), Clock::time_point::max()),
        pumpDoneEv_(stream_->executor(), Clock::time_point::max()),
        watchdog_(stream_->executor(), Clock::time_point::max()) {
    head_.reserve(512);
    stream_->setWriteTimeout(opts_.writeTimeout);
    remote_ = stream_->remoteAddress();
    local_ = stream_->localAddress();
    tls_ = stream_->isTls();
    bigReadAhead_ = std::max({opts_.maxHeaderBytes, opts_.maxChunkLineBytes + opts_.maxTrailerBytes,
                              std::size_t{256} * 1024}) + std::size_t{16} * 1024;
  }

  asio::awaitable<void> run();

  // --- ResponseWriter
  Headers& header() override { return resHeader_; }
  void writeHeader(int status) override {
    if (wroteHeader_ || hijacked_) return;
    if (status >= 100 && status < 200) {
      // An interim status cannot end an exchange (101 is only for upgrades, which take the
      // connection over); a proxy in front might even open a blind tunnel on it.
      srv_->logError("handler sent interim status " + std::to_string(status) + " as its response to " + req_->method +
                     " " + req_->target + "; answered 500");
      status = 500;
    }
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
  }
  asio::awaitable<error_code> write(std::string_view data) override;
  asio::awaitable<error_code> flush() override;
  asio::awaitable<Hijacked> hijack(error_code& ec) override;
  int status() const override { return status_; }
  bool wroteHeader() const override { return wroteHeader_; }
  bool headersSent() const override { return headSent_; }
  std::size_t bytesWritten() const override { return written_; }
  bool hijacked() const override { return hijacked_; }

  // --- body reading
  asio::awaitable<std::size_t> readBody(asio::mutable_buffer buf, error_code& ec);

 private:
  enum class Phase { Head, Idle, Handler, Body, Closing };

  asio::awaitable<bool> readHead();
  asio::awaitable<void> replyError(int status, std::string_view text);
  void commitHead(bool finalCall);
  asio::awaitable<error_code> sendPending(bool last);
  asio::awaitable<error_code> sendBody(std::string_view data);
  asio::awaitable<void> finishResponse();
  asio::awaitable<bool> discardBody();
  void resetForNext();
  bool checkChunkLimits() const;
  void noteLengthMismatch();

  // Reader and deadlines.
  asio::awaitable<void> pump(std::shared_ptr<Connection> self);
  asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  asio::awaitable<void> waitData(Clock::time_point until = Clock::time_point::max());
  void setPhase(Phase p);
  void setDeadline(Clock::time_point t);
  void peerGone();
  void closeStream() {
    if (stream_) stream_->close();
  }
  std::size_t readAheadLimit() const {
    return phase_ == Phase::Handler ? kReadAheadWhileBusy : bigReadAhead_;
  }

  std::shared_ptr<Server::Impl> srv_;
  const ServerOptions& opts_;
  std::unique_ptr<Stream> stream_;
  std::list<Server::Impl::ConnInfo>::iterator info_;
  ConnBody body_;
  std::string remote_, local_;
  bool tls_ = false;

  InBuffer in_;
  std::unique_ptr<Request> req_;
  std::optional<RequestParser> parser_;
  bool bodyDone_ = false;
  error_code bodyErr_;      // the body cannot be read further
  bool badFraming_ = false;  // the body broke the framing rules: the answer is 400
  bool continueSent_ = false;
  bool closeAfter_ = false;
  bool isHead_ = false;
  // While an unread body is dropped after the answer: when that stops.
  Clock::time_point drainUntil_ = Clock::time_point::max();
  std::size_t lingerBytes_ = 0;  // dropped while closing

  // Response state.
  Headers resHeader_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool suppressBody_ = false;
  bool mismatchNoted_ = false;
  int64_t declaredLength_ = -1;
  std::size_t written_ = 0;   // body bytes handed to write()
  std::size_t bodySent_ = 0;  // body bytes put on the wire (non-chunked)
  std::string head_;          // serialized head waiting to go out
  std::string pending_;       // body bytes not yet sent

  // Reader state: the pump is the only reader of the socket until the connection is taken over.
  Phase phase_ = Phase::Head;
  std::size_t bigReadAhead_;
  error_code readErr_;  // sticky: the socket gave its end or an error
  bool pumpRunning_ = false;
  bool pumpWaitingSpace_ = false;
  bool stopPump_ = false;
  bool handlerActive_ = false;
  bool timedOut_ = false;
  bool finished_ = false;
  asio::steady_timer dataEv_;      // cancelled when bytes arrive or the stream ends
  asio::steady_timer spaceEv_;     // cancelled when a reader consumed bytes
  asio::steady_timer pumpDoneEv_;  // cancelled when the pump has stopped
  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point watchdogAt_ = Clock::time_point::max();
};

asio::awaitable<std::size_t> ConnBody::readSome(asio::mutable_buffer buf, error_code& ec) {
  return c_.readBody(buf, ec);
}

// ------------------------------------------------------------------ reader and deadlines

void Connection::setDeadline(Clock::time_point t) {
  deadline_ = t;
  if (t < watchdogAt_) {
    watchdogAt_ = t;
    watchdog_.expires_at(t);
  }
}

void Connection::setPhase(Phase p) {
  phase_ = p;
  auto now = Clock::now();
  switch (p) {
    case Phase::Head: setDeadline(now + opts_.headTimeout); break;
    case Phase::Idle: setDeadline(now + opts_.idleTimeout); break;
    case Phase::Body: setDeadline(now + opts_.bodyTimeout); break;
    case Phase::Handler: deadline_ = Clock::time_point::max(); break;
    case Phase::Closing: setDeadline(now + kLinger); break;
  }
  info_->idle = (p == Phase::Idle || p == Phase::Head) && in_.size() == 0;
  if (info_->idle) srv_->connectionChanged();
  if (pumpWaitingSpace_ && in_.size() < readAheadLimit()) spaceEv_.cancel();
}

asio::awaitable<void> Connection::watchdog(std::shared_ptr<Connection> self) {
  for (;;) {
    error_code ec;
    co_await watchdog_.async_wait(redirect_error(use_awaitable, ec));
    if (finished_ || stopPump_) co_return;
    auto now = Clock::now();
    if (deadline_ <= now) {
      timedOut_ = true;
      closeStream();
      co_return;
    }
    watchdogAt_ = deadline_ == Clock::time_point::max() ? now + kWatchdogTick : deadline_;
    watchdog_.expires_at(watchdogAt_);
  }
}

// A client that went away while its request runs: the request is cancelled and the socket
// closed, so nothing waits on a dead peer. After an orderly end (which may be a half-close
// by a client still reading) the answer gets a moment to go out first.
void Connection::peerGone() {
  if (!handlerActive_ || hijacked_) return;
  req_->raiseCancel();
  if (readErr_ == asio::error::eof) setDeadline(Clock::now() + kLinger);
  else closeStream();
}

asio::awaitable<void> Connection::pump(std::shared_ptr<Connection> self) {
  while (!stopPump_) {
    if (in_.size() >= readAheadLimit()) {
      // Full: wait for the parser to take bytes; meanwhile look at the TCP state now and
      // then, as the end of the stream sits behind unread data.
      pumpWaitingSpace_ = true;
      spaceEv_.expires_after(std::chrono::seconds(1));
      error_code ec;
      co_await spaceEv_.async_wait(redirect_error(use_awaitable, ec));
      pumpWaitingSpace_ = false;
      if (stopPump_) break;
      if (in_.size() >= readAheadLimit() && stream_ && peerFinished(stream_->socket())) {
        readErr_ = asio::error::eof;
        break;
      }
      continue;
    }
    // A request's head usually fits in one small read; bodies and heads that do not fit read more.
    std::size_t want = phase_ == Phase::Body ? 65536 : (in_.size() == 0 ? kSmallRead : 16384);
    if (phase_ == Phase::Idle) in_.releaseIfEmptyAndAbove(2 * kSmallRead);
    char* p = in_.prepare(want);
    error_code ec;
    auto n = co_await stream_->readSome(asio::buffer(p, want), ec);
    if (finished_) break;
    in_.commit(n);
    if (n > 0) {
      if (phase_ == Phase::Closing) {
        // The client's last words are read and dropped, up to a point.
        in_.clear();
        lingerBytes_ += n;
        if (lingerBytes_ > opts_.maxDrainBytes) closeStream();
      }
      if (phase_ == Phase::Idle) setPhase(Phase::Head);
      else if (phase_ == Phase::Body) setDeadline(Clock::now() + opts_.bodyTimeout);
      info_->idle = false;
    }
    if (ec) {
      // A take-over cancels the read on purpose; anything else ends the stream.
      if (!stopPump_) readErr_ = timedOut_ ? error_code(asio::error::timed_out) : ec;
      break;
    }
    dataEv_.cancel();
  }
  pumpRunning_ = false;
  dataEv_.cancel();
  pumpDoneEv_.cancel();
  if (readErr_) peerGone();
}

asio::awaitable<void> Connection::waitData(Clock::time_point until) {
  if (readErr_ || !pumpRunning_) co_return;
  if (pumpWaitingSpace_) spaceEv_.cancel();
  dataEv_.expires_at(until);
  error_code ec;
  co_await dataEv_.async_wait(redirect_error(use_awaitable, ec));
}

// ------------------------------------------------------------------ request body

// A chunk line or the trailer section that does not end within its limit.
bool Connection::checkChunkLimits() const {
  std::string_view d(in_.data(), in_.size());
  if (d.starts_with("\r\n")) d.remove_prefix(2);  // the end of the previous chunk's data
  auto nl = d.find('\n');
  if (nl == std::string_view::npos) return d.size() <= opts_.maxChunkLineBytes;
  if (nl + 1 > opts_.maxChunkLineBytes) return false;
  auto sizeEnd = d.find_first_not_of("0123456789abcdefABCDEF");
  bool last = sizeEnd > 0 && d.substr(0, sizeEnd).find_first_not_of('0') == std::string_view::npos;
  if (last && d.size() - nl - 1 > opts_.maxTrailerBytes) return false;
  return true;
}

asio::awaitable<std::size_t> Connection::readBody(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (bodyDone_ || hijacked_ || buf.size() == 0 || !parser_) co_return 0;
  auto& p = *parser_;
  if (bodyErr_) {
    ec = bodyErr_;
    co_return 0;
  }
  if (p.expectContinue && !continueSent_ && !headSent_) {
    continueSent_ = true;
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await stream_->write(asio::buffer(cont), ec);
    if (ec) {
      bodyErr_ = ec;
      closeAfter_ = true;
      co_return 0;
    }
  }
  p.sink = static_cast<char*>(buf.data());
  p.sinkCap = buf.size();
  p.sinkLen = 0;
  for (;;) {
    if (p.is_done()) {
      bodyDone_ = true;
      co_return p.sinkLen;
    }
    if (in_.size() > 0) {
      error_code pec;
      auto used = p.put(asio::buffer(in_.data(), in_.size()), pec);
      in_.consume(used);
      if (used && pumpWaitingSpace_) spaceEv_.cancel();
      if (pec == beast::http::error::need_buffer) co_return p.sinkLen;
      bool broken = pec && pec != beast::http::error::need_more;
      if (!broken && used == 0 && !checkChunkLimits()) {
        broken = true;
        pec = beast::http::error::header_limit;
      }
      if (broken) {
        closeAfter_ = true;
        badFraming_ = true;
        bodyErr_ = pec;
        if (p.sinkLen > 0) co_return p.sinkLen;
        ec = pec;
        co_return 0;
      }
      if (p.is_done()) {
        bodyDone_ = true;
        co_return p.sinkLen;
      }
      if (p.sinkLen > 0) co_return p.sinkLen;
      if (used > 0) continue;
    }
    if (readErr_ || !pumpRunning_) {
      closeAfter_ = true;
      // The client stopped sending before the body ended.
      bodyErr_ = readErr_ == asio::error::eof ? error_code(beast::http::error::partial_message)
                                              : (readErr_ ? readErr_ : error_code(asio::error::not_connected));
      ec = bodyErr_;
      co_return 0;
    }
    if (Clock::now() >= drainUntil_) {
      ec = asio::error::timed_out;
      co_return 0;
    }
    setPhase(Phase::Body);
    co_await waitData(drainUntil_);
    setPhase(Phase::Handler);
  }
}

// Reads and drops what is left of the request body; false when too much remains or it
// does not arrive in time.
asio::awaitable<bool> Connection::discardBody() {
  if (bodyDone_ || !parser_) co_return true;
  if (parser_->expectContinue && !continueSent_) co_return false;  // the client waits for us
  std::size_t total = 0;
  char buf[16384];
  drainUntil_ = Clock::now() + opts_.drainTimeout;
  bool whole = true;
  while (!bodyDone_) {
    error_code ec;
    auto n = co_await readBody(asio::buffer(buf), ec);
    total += n;
    if (ec || total > opts_.maxDrainBytes) {
      whole = false;
      break;
    }
  }
  drainUntil_ = Clock::time_point::max();
  co_return whole;
}

// ------------------------------------------------------------------ response

void Connection::noteLengthMismatch() {
  closeAfter_ = true;
  if (mismatchNoted_) return;
  mismatchNoted_ = true;
  srv_->logError("response to " + req_->method + " " + req_->target + " declared Content-Length " +
                 std::to_string(declaredLength_) + " but its handler wrote " + std::to_string(written_) +
                 " bytes; connection closed after the response");
}

void Connection::commitHead(bool finalCall) {
  if (headSent_) return;
  if (!wroteHeader_) writeHeader(200);
  headSent_ = true;
  auto& h = resHeader_;
  BodySoFar body{!finalCall ? BodyKnown::Unknown : pending_.empty() ? BodyKnown::NoneYet : BodyKnown::Known,
                 pending_.size()};
  auto plan = planResponseHead(status_, h, req_->method, body, http1Version(*req_), closeAfter_ || srv_->shuttingDown);
  suppressBody_ = plan.omitBody;
  if (plan.sniffType) h.set("Content-Type", detectContentType(std::string_view(pending_).substr(0, 512)));
  if (plan.dropContentLength) h.del("Content-Length");
  if (plan.dropTransferEncoding) h.del("Transfer-Encoding");
  declaredLength_ = plan.contentLength;
  chunked_ = plan.chunked;
  closeAfter_ = plan.close;
  char lengthLine[48];  // "Content-Length: n\r\n" when the server computes it
  lengthLine[0] = 0;
  if (plan.addContentLength) {
    std::memcpy(lengthLine, "Content-Length: ", 16);
    auto [lend, lec] = std::to_chars(lengthLine + 16, lengthLine + 40, plan.contentLength);
    std::memcpy(lend, "\r\n", 3);
  }

  head_.clear();
  head_ += "HTTP/1.1 ";
  char num[16];
  auto [end, e2] = std::to_chars(num, num + sizeof num, status_);
  head_.append(num, end);
  head_.push_back(' ');
  auto text = statusText(status_);
  if (text.empty()) {
    head_ += "status code ";
    head_.append(num, end);
  } else {
    head_ += text;
  }
  head_ += "\r\n";
  if (plan.addDate) {
    head_ += "Date: ";
    head_ += cachedDate();
    head_ += "\r\n";
  }
  for (auto& [k, v] : h) {
    head_ += k;
    head_ += ": ";
    appendFieldValue(head_, v);
    head_ += "\r\n";
  }
  head_ += lengthLine;
  if (plan.chunked) head_ += "Transfer-Encoding: chunked\r\n";
  if (!plan.connection.empty()) {
    head_ += "Connection: ";
    head_ += plan.connection;
    head_ += "\r\n";
  }
  head_ += "\r\n";
}

asio::awaitable<error_code> Connection::sendPending(bool last) {
  error_code ec;
  std::vector<asio::const_buffer> bufs;
  char chunkHead[32];
  std::string_view body = suppressBody_ ? std::string_view() : std::string_view(pending_);
  if (!chunked_ && declaredLength_ >= 0) {
    // Never more than the declared length, whatever the handler wrote.
    auto room = static_cast<std::size_t>(declaredLength_) - std::min(bodySent_, static_cast<std::size_t>(declaredLength_));
    if (body.size() > room) {
      body = body.substr(0, room);
      noteLengthMismatch();
    }
  }
  if (!chunked_ && (head_.empty() || body.size() <= kCoalesceBody)) {
    // A head with a small body (or either alone) leaves as one buffer: no gather list.
    std::string_view one = head_;
    if (!body.empty()) {
      if (!head_.empty()) {
        head_.append(body);
        one = head_;
      } else {
        one = body;
      }
      bodySent_ += body.size();
    }
    if (!one.empty()) co_await stream_->write(asio::buffer(one.data(), one.size()), ec);
    head_.clear();
    pending_.clear();
    if (ec) closeAfter_ = true;
    co_return ec;
  }
  if (!head_.empty()) bufs.push_back(asio::buffer(head_));
  if (!body.empty()) {
    if (chunked_) {
      auto n = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", body.size());
      bufs.push_back(asio::buffer(chunkHead, static_cast<std::size_t>(n)));
      bufs.push_back(asio::buffer(body));
      bufs.push_back(asio::buffer("\r\n", 2));
    } else {
      bufs.push_back(asio::buffer(body));
      bodySent_ += body.size();
    }
  }
  if (last && chunked_ && !suppressBody_) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
  if (!bufs.empty()) co_await stream_->write(bufs, ec);
  head_.clear();
  pending_.clear();
  if (ec) closeAfter_ = true;
  co_return ec;
}

// Sends data at once (after anything pending), framed as one chunk when chunked.
asio::awaitable<error_code> Connection::sendBody(std::string_view data) {
  error_code ec = co_await sendPending(false);
  if (ec) co_return ec;
  if (!chunked_ && declaredLength_ >= 0) {
    auto room = static_cast<std::size_t>(declaredLength_) - std::min(bodySent_, static_cast<std::size_t>(declaredLength_));
    if (data.size() > room) {
      data = data.substr(0, room);
      noteLengthMismatch();
    }
    if (data.empty()) co_return asio::error::message_size;
  }
  std::vector<asio::const_buffer> bufs;
  char chunkHead[32];
  if (chunked_) {
    auto n = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", data.size());
    bufs.push_back(asio::buffer(chunkHead, static_cast<std::size_t>(n)));
    bufs.push_back(asio::buffer(data));
    bufs.push_back(asio::buffer("\r\n", 2));
  } else {
    bufs.push_back(asio::buffer(data));
    bodySent_ += data.size();
  }
  co_await stream_->write(bufs, ec);
  if (ec) closeAfter_ = true;
  co_return ec;
}

asio::awaitable<error_code> Connection::write(std::string_view data) {
  if (hijacked_ || !stream_) co_return asio::error::not_connected;
  if (!wroteHeader_) writeHeader(200);
  if (data.empty()) co_return error_code{};
  written_ += data.size();
  if (!headSent_) {
    pending_.append(data);
    if (pending_.size() <= kBufferBeforeChunking) co_return error_code{};
    commitHead(false);
    co_return co_await sendPending(false);
  }
  if (suppressBody_) co_return error_code{};
  if (declaredLength_ >= 0 && static_cast<int64_t>(written_) > declaredLength_) {
    // Past the declared length: the surplus is never sent.
    auto ec = co_await sendBody(data);
    co_return ec ? ec : error_code(asio::error::message_size);
  }
  if (pending_.size() + data.size() < kWriteBuffer) {
    pending_.append(data);
    co_return error_code{};
  }
  co_return co_await sendBody(data);
}

asio::awaitable<error_code> Connection::flush() {
  if (hijacked_ || !stream_) co_return asio::error::not_connected;
  if (!headSent_) commitHead(false);
  co_return co_await sendPending(false);
}

asio::awaitable<Hijacked> Connection::hijack(error_code& ec) {
  ec = {};
  if (hijacked_ || headSent_ || !stream_) {
    ec = asio::error::already_connected;
    co_return Hijacked{};
  }
  hijacked_ = true;
  // Stop the reader; what it already read belongs to whoever takes the connection.
  // Its new owner sets its own deadlines.
  stopPump_ = true;
  watchdog_.cancel();
  if (pumpRunning_) {
    error_code cec;
    stream_->socket().cancel(cec);
    if (pumpWaitingSpace_) spaceEv_.cancel();
    co_await pumpDoneEv_.async_wait(redirect_error(use_awaitable, cec));
  }
  if (!stream_ || !stream_->socket().is_open()) {
    ec = readErr_ ? readErr_ : error_code(asio::error::not_connected);
    co_return Hijacked{};
  }
  Hijacked h;
  h.buffered = in_.take();
  stream_->setWriteTimeout({});
  h.stream = std::move(stream_);
  co_return h;
}

asio::awaitable<void> Connection::replyError(int status, std::string_view text) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(text);
  error_code ec;
  co_await stream_->write(asio::buffer(msg), ec);
}

// ------------------------------------------------------------------ request head

// Reads and parses the next request head. False: the connection is over.
asio::awaitable<bool> Connection::readHead() {
  if (!req_) {
    req_ = std::make_unique<Request>();
  } else {
    req_->reset();
  }
  parser_.emplace(*req_);
  auto& p = *parser_;
  p.eager(false);
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.maxHeaderBytes, UINT32_MAX)));
  p.body_limit(boost::none);
  p.maxChunkLineBytes = opts_.maxChunkLineBytes;
  p.maxTrailerBytes = opts_.maxTrailerBytes;
  bool blankSkipped = false;
  for (;;) {
    if (in_.size() > 0) {
      // One empty line before the request line is tolerated.
      if (!p.startLineDone && !blankSkipped && (in_.data()[0] == '\r' || in_.data()[0] == '\n')) {
        if (in_.data()[0] == '\n') {
          in_.consume(1);
          blankSkipped = true;
        } else if (in_.size() >= 2) {
          if (in_.data()[1] == '\n') {
            in_.consume(2);
            blankSkipped = true;
          }
        } else if (!readErr_) {
          co_await waitData();
          continue;
        }
      }
      error_code pec;
      p.inBegin = in_.data();
      p.inEnd = in_.data() + in_.size();
      auto used = in_.size() ? p.put(asio::buffer(in_.data(), in_.size()), pec) : 0;
      if (in_.size() == 0) pec = beast::http::error::need_more;
      in_.consume(used);
      if (!pec && p.is_header_done()) break;
      if (pec && pec != beast::http::error::need_more) {
        if (pec == beast::http::error::header_limit) {
          if (p.startLineDone) co_await replyError(431, "Request Header Fields Too Large");
          else co_await replyError(414, "Request URI Too Long");
        } else {
          co_await replyError(400, "Bad Request");
        }
        co_return false;
      }
    }
    if (readErr_ || !pumpRunning_) co_return false;
    if (srv_->shuttingDown && (phase_ == Phase::Idle || phase_ == Phase::Head) && in_.size() == 0) co_return false;
    co_await waitData();
  }
  setPhase(Phase::Handler);
  info_->idle = false;
  // Fill in what the handler sees.
  auto& r = *req_;
  r.remoteAddr = remote_;
  r.localAddr = local_;
  r.tls = tls_;
  r.body = &body_;
  r.chunked = p.chunked();
  if (auto cl = p.content_length()) {
    r.contentLength = static_cast<int64_t>(*cl);
  } else {
    r.contentLength = p.chunked() ? -1 : 0;
  }
  for (auto& v : r.header.values("Transfer-Encoding"))
    for (auto& t : splitTokens(v)) r.transferEncoding.push_back(t);
  if (r.protoMajor == 1 && r.protoMinor >= 1 && headerHasToken(r.header, "Expect", "100-continue")) p.expectContinue = true;

  if (auto fault = resolveTarget(r)) {
    co_await replyError(fault->status, fault->text);
    co_return false;
  }
  // HTTP/1.0 keeps the connection only when asked to; "Connection: close" ends it.
  if (!requestKeepsConnection(http1Version(r), r.header)) closeAfter_ = true;
  isHead_ = r.method == "HEAD";
  p.eager(true);
  bodyDone_ = p.is_done();
  co_return true;
}

// ------------------------------------------------------------------ the exchange loop

asio::awaitable<void> Connection::finishResponse() {
  if (badFraming_ && !headSent_) {
    // The request broke its framing while the handler read it: whatever the handler
    // meant to answer, the request was bad.
    resHeader_.clear();
    pending_.clear();
    co_await replyError(400, "Bad Request");
    closeAfter_ = true;
    co_return;
  }
  if (!headSent_) commitHead(true);
  co_await sendPending(true);
  if (declaredLength_ >= 0 && !suppressBody_ && !chunked_ && static_cast<int64_t>(written_) != declaredLength_)
    noteLengthMismatch();
}

void Connection::resetForNext() {
  resHeader_.clear();
  status_ = 200;
  wroteHeader_ = headSent_ = chunked_ = suppressBody_ = mismatchNoted_ = false;
  declaredLength_ = -1;
  written_ = bodySent_ = 0;
  head_.clear();
  pending_.clear();
  bodyDone_ = continueSent_ = badFraming_ = false;
  bodyErr_ = {};
  isHead_ = false;
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  auto ex = stream_->executor();
  pumpRunning_ = true;
  watchdogAt_ = Clock::now() + opts_.headTimeout;
  watchdog_.expires_at(watchdogAt_);
  setPhase(Phase::Head);
  async::spawn(ex, pump(self), "body pump");
  async::spawn(ex, watchdog(self), "connection watchdog");

  for (;;) {
    if (!co_await readHead()) break;
    auto& r = *req_;
    info_->active = &r;
    handlerActive_ = true;
    if (readErr_) {
      // Gone before the handler even started. A cancellation reaches only the waits bound
      // to it at that moment, so it is raised again once the handler waits on something.
      peerGone();
      asio::post(ex, [cancel = r.cancel_] { cancel->emit(asio::cancellation_type::terminal); });
    }
    std::string failure;
    try {
      co_await srv_->handler(*this, r);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
    handlerActive_ = false;
    info_->active = nullptr;
    if (!failure.empty())
      srv_->logError("handler for " + r.method + " " + r.target + " failed: " + failure);
    if (hijacked_) break;
    if (!stream_ || !stream_->socket().is_open()) break;
    if (!failure.empty()) {
      // Services install their own recovery; this is the last line of defence.
      closeAfter_ = true;
      if (!headSent_) {
        resHeader_.clear();
        wroteHeader_ = false;
        pending_.clear();
        writeHeader(500);
      } else {
        break;
      }
    }
    co_await finishResponse();
    if (closeAfter_ || srv_->shuttingDown || readErr_) break;
    if (!co_await discardBody()) break;
    resetForNext();
    setPhase(in_.size() ? Phase::Head : Phase::Idle);
  }
  if (!hijacked_ && stream_) {
    if (pumpRunning_ && !readErr_) {
      // Half-close, then give the client a moment to read the answer and close its end.
      co_await stream_->shutdown();
      setPhase(Phase::Closing);
      in_.clear();
      error_code ec;
      if (pumpRunning_) co_await pumpDoneEv_.async_wait(redirect_error(use_awaitable, ec));
    }
    closeStream();
  }
  finished_ = true;
  watchdog_.cancel();
}

}  // namespace

asio::awaitable<void> serveConnection(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> stream,
                                      std::list<Server::Impl::ConnInfo>::iterator info) {
  auto c = std::make_shared<Connection>(std::move(srv), std::move(stream), info);
  co_await c->run();
}

const std::string& cachedDate() {
  // The Date header changes once a second; format it once per second.
  static thread_local std::string text;
  static thread_local std::int64_t sec = -1;
  auto now = std::chrono::system_clock::now();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != sec) {
    sec = s;
    text = httpDate(now);
  }
  return text;
}

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace kestrove::http
