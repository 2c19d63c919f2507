#include "http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <iostream>
#include <list>

#include "http/helpers.hpp"

namespace kestrove::http {

namespace beast = boost::beast;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

// Body bytes kept before the head is committed: a response that ends within it gets
// Content-Length, a longer one (or a flushed one) is sent chunked.
constexpr std::size_t kBufferBeforeChunking = 2048;
// Body bytes gathered after the head went out before they are sent.
constexpr std::size_t kWriteBuffer = 32 * 1024;
// Unread request body the server reads and drops to keep a connection alive.
constexpr std::size_t kMaxDiscard = 256 * 1024;

// Incremental request parser: the head lands in a Request, body bytes are copied into
// whatever buffer the reader currently offers.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : req_(r) {}

  // Destination for body bytes during put(); the parser stops with need_buffer when full.
  char* sink = nullptr;
  std::size_t sinkCap = 0;
  std::size_t sinkLen = 0;
  bool expectContinue = false;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.protoMajor = version / 10;
    req_.protoMinor = version % 10;
    if (version != 11) req_.proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
    req_.header.addRaw(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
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
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
};

std::string& cachedDate() {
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

}  // namespace

std::string_view statusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

tcp::endpoint parseListenAddress(const std::string& address, error_code& ec) {
  ec = {};
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    ec = asio::error::invalid_argument;
    return {};
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  unsigned p = 0;
  if (port.empty()) {
    p = 0;
  } else {
    auto [ptr, e] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (e != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      ec = asio::error::invalid_argument;
      return {};
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  if (host == "localhost") host = "127.0.0.1";
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    // A host name: resolve it once, synchronously (only at start-up).
    asio::io_context tmp;
    tcp::resolver res(tmp);
    auto r = res.resolve(host, port, ec);
    if (ec || r.empty()) {
      if (!ec) ec = asio::error::host_not_found;
      return {};
    }
    return r.begin()->endpoint();
  }
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

// ---------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Listener {
    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
  };
  struct ConnInfo {
    Stream* stream = nullptr;
    Request* active = nullptr;  // the request being served, if any
    bool idle = true;
  };

  Impl(asio::io_context& io, Handler h, ServerOptions o)
      : io(io), handler(std::move(h)), opts(o), stopTimer(io, std::chrono::steady_clock::time_point::max()) {}

  asio::io_context& io;
  Handler handler;
  ServerOptions opts;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::list<ConnInfo> conns;
  bool shuttingDown = false;
  int runningAcceptors = 0;
  bool started = false;
  asio::steady_timer stopTimer;

  asio::awaitable<void> acceptLoop(Listener* l);
  asio::awaitable<void> serveConn(std::shared_ptr<asio::ssl::context> tls, tcp::socket raw);
  void closeListeners() {
    for (auto& l : listeners) {
      error_code ec;
      l->acceptor.close(ec);
    }
  }
};

namespace {

class Connection;

// The request body as seen by handlers.
class ConnBody final : public Body {
 public:
  explicit ConnBody(Connection& c) : c_(c) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) override;

 private:
  Connection& c_;
};

class Connection final : public ResponseWriter {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> s, std::list<Server::Impl::ConnInfo>::iterator info)
      : srv_(std::move(srv)), stream_(std::move(s)), info_(info), body_(*this) {
    head_.reserve(512);
    remote_ = stream_->remoteAddress();
    local_ = stream_->localAddress();
    tls_ = stream_->isTls();
  }

  asio::awaitable<void> run();

  // --- ResponseWriter
  Headers& header() override { return resHeader_; }
  void writeHeader(int status) override {
    if (wroteHeader_ || hijacked_) return;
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
  asio::awaitable<bool> readHead();
  asio::awaitable<void> replyError(int status, std::string_view text);
  void commitHead(bool finalCall);
  asio::awaitable<error_code> sendPending(bool last);
  asio::awaitable<void> finishResponse();
  void startMonitor();
  void stopMonitor();
  asio::awaitable<bool> discardBody();
  void resetForNext();

  std::shared_ptr<Server::Impl> srv_;
  std::unique_ptr<Stream> stream_;
  std::list<Server::Impl::ConnInfo>::iterator info_;
  ConnBody body_;
  std::string remote_, local_;
  bool tls_ = false;

  beast::flat_buffer in_;
  std::unique_ptr<Request> req_;
  std::optional<RequestParser> parser_;
  bool bodyDone_ = false;
  bool continueSent_ = false;
  bool bodyReadStarted_ = false;
  bool closeAfter_ = false;
  bool isHead_ = false;

  // Response state.
  Headers resHeader_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool suppressBody_ = false;
  int64_t declaredLength_ = -1;
  std::size_t written_ = 0;
  std::string head_;     // serialized head waiting to go out
  std::string pending_;  // body bytes not yet sent

  // Client-disconnect watch: one wait for readability stays armed across requests; when
  // it sees the peer's end while a request with a fully read body runs, that request is
  // cancelled. Shared with the pending wait, which may outlive the connection.
  struct Watch {
    bool armed = false;
    bool watching = false;  // a request is running and its body is fully read
    std::shared_ptr<asio::cancellation_signal> cancel;
    std::shared_ptr<bool> cancelled;
  };
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

asio::awaitable<std::size_t> ConnBody::readSome(asio::mutable_buffer buf, error_code& ec) {
  return c_.readBody(buf, ec);
}

void Connection::startMonitor() {
  auto& wt = *watch_;
  wt.watching = true;
  wt.cancel = req_->cancel_;
  wt.cancelled = req_->cancelledFlag_;
  if (wt.armed) return;
  wt.armed = true;
  auto& sock = stream_->socket();
  int fd = sock.native_handle();
  sock.async_wait(tcp::socket::wait_read, [w = watch_, fd](error_code ec) {
    w->armed = false;
    if (ec || !w->watching) return;
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Only an end of stream or a reset is certain; data (a pipelined request, or a TLS
    // alert) ends the watch without a verdict.
    if ((n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) && !*w->cancelled) {
      *w->cancelled = true;
      w->cancel->emit(asio::cancellation_type::terminal);
    }
  });
}

void Connection::stopMonitor() { watch_->watching = false; }

asio::awaitable<std::size_t> Connection::readBody(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (bodyDone_ || hijacked_) co_return 0;
  if (buf.size() == 0) co_return 0;
  bodyReadStarted_ = true;
  if (parser_->expectContinue && !continueSent_ && !headSent_) {
    continueSent_ = true;
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await stream_->write(asio::buffer(cont), ec);
    if (ec) co_return 0;
  }
  auto& p = *parser_;
  p.sink = static_cast<char*>(buf.data());
  p.sinkCap = buf.size();
  p.sinkLen = 0;
  for (;;) {
    if (p.is_done()) {
      bodyDone_ = true;
      startMonitor();
      co_return p.sinkLen;
    }
    if (in_.size() > 0) {
      error_code pec;
      auto used = p.put(in_.data(), pec);
      in_.consume(used);
      if (pec == beast::http::error::need_buffer) {
        co_return p.sinkLen;
      }
      if (pec && pec != beast::http::error::need_more) {
        closeAfter_ = true;
        ec = pec;
        co_return 0;
      }
      if (p.is_done()) {
        bodyDone_ = true;
        startMonitor();
        co_return p.sinkLen;
      }
      if (p.sinkLen > 0) co_return p.sinkLen;
      if (!pec && used > 0) continue;
    }
    // Read straight from the socket into the parser's input.
    auto mb = in_.prepare(std::max<std::size_t>(16384, std::min<std::size_t>(buf.size(), 65536)));
    error_code rec;
    auto n = co_await stream_->readSome(mb, rec);
    in_.commit(n);
    if (rec) {
      closeAfter_ = true;
      if (rec == asio::error::eof) {
        // The client stopped sending before the body ended.
        ec = beast::http::error::partial_message;
      } else {
        ec = rec;
      }
      if (p.sinkLen > 0) {
        ec = {};
        co_return p.sinkLen;
      }
      co_return 0;
    }
  }
}

void Connection::commitHead(bool finalCall) {
  if (headSent_) return;
  if (!wroteHeader_) writeHeader(200);
  headSent_ = true;
  auto& h = resHeader_;
  bool allowed = bodyAllowed(status_);
  suppressBody_ = isHead_ || !allowed;

  if (allowed && !pending_.empty() && !h.has("Content-Type") && !h.has("Content-Encoding") &&
      !headerHasToken(h, "Transfer-Encoding", "chunked")) {
    h.set("Content-Type", detectContentType(std::string_view(pending_).substr(0, 512)));
  }

  // Framing: the handler's Content-Length, else the whole body's length when it is
  // known, else chunked (HTTP/1.0: until the connection closes).
  bool haveLength = false;
  if (auto cl = h.find("Content-Length")) {
    int64_t v = -1;
    auto [ptr, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (e != std::errc() || ptr != cl->data() + cl->size() || v < 0) {
      h.del("Content-Length");
    } else {
      declaredLength_ = v;
      haveLength = true;
    }
  }
  const char* framing = nullptr;  // extra header line written below
  char lengthLine[48];  // "Content-Length: n\r\n" when the server computes it
  lengthLine[0] = 0;
  if (!allowed) {
    if (status_ == 204 || status_ < 200) {
      h.del("Content-Length");
      h.del("Transfer-Encoding");
    }
    chunked_ = false;
  } else if (haveLength) {
    h.del("Transfer-Encoding");
    chunked_ = false;
  } else if (finalCall && !h.has("Transfer-Encoding")) {
    std::memcpy(lengthLine, "Content-Length: ", 16);
    auto [lend, lec] = std::to_chars(lengthLine + 16, lengthLine + 40, pending_.size());
    std::memcpy(lend, "\r\n", 3);
    declaredLength_ = static_cast<int64_t>(pending_.size());
    chunked_ = false;
  } else if (req_->protoMajor == 1 && req_->protoMinor == 0) {
    h.del("Transfer-Encoding");
    closeAfter_ = true;
    chunked_ = false;
  } else if (isHead_) {
    chunked_ = false;
  } else {
    h.del("Transfer-Encoding");
    framing = "Transfer-Encoding: chunked\r\n";
    chunked_ = true;
  }

  bool userClose = headerHasToken(h, "Connection", "close");
  if (userClose || srv_->shuttingDown) closeAfter_ = true;
  const char* connLine = nullptr;
  if (closeAfter_) {
    if (!userClose) connLine = "Connection: close\r\n";
  } else if (req_->protoMajor == 1 && req_->protoMinor == 0) {
    connLine = "Connection: keep-alive\r\n";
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
  if (!h.has("Date")) {
    head_ += "Date: ";
    head_ += cachedDate();
    head_ += "\r\n";
  }
  for (auto& [k, v] : h) {
    head_ += k;
    head_ += ": ";
    // Header values must not carry line breaks into the response.
    auto at = head_.size();
    head_ += v;
    if (std::memchr(v.data(), '\r', v.size()) || std::memchr(v.data(), '\n', v.size()))
      for (auto i = at; i < head_.size(); ++i)
        if (head_[i] == '\r' || head_[i] == '\n') head_[i] = ' ';
    head_ += "\r\n";
  }
  head_ += lengthLine;
  if (framing) head_ += framing;
  if (connLine) head_ += connLine;
  head_ += "\r\n";
}

asio::awaitable<error_code> Connection::sendPending(bool last) {
  error_code ec;
  std::vector<asio::const_buffer> bufs;
  char chunkHead[32];
  if (!head_.empty()) bufs.push_back(asio::buffer(head_));
  bool sendBody = !suppressBody_ && !pending_.empty();
  if (sendBody) {
    if (chunked_) {
      auto n = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", pending_.size());
      bufs.push_back(asio::buffer(chunkHead, n));
      bufs.push_back(asio::buffer(pending_));
      bufs.push_back(asio::buffer("\r\n", 2));
    } else {
      bufs.push_back(asio::buffer(pending_));
    }
  }
  if (last && chunked_ && !suppressBody_) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
  if (!bufs.empty()) co_await stream_->write(bufs, ec);
  head_.clear();
  pending_.clear();
  if (ec) closeAfter_ = true;
  co_return ec;
}

asio::awaitable<error_code> Connection::write(std::string_view data) {
  if (hijacked_) co_return asio::error::not_connected;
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
    closeAfter_ = true;
    co_return asio::error::message_size;
  }
  if (pending_.size() + data.size() < kWriteBuffer) {
    pending_.append(data);
    co_return error_code{};
  }
  // Large writes go straight out, framed as one chunk, after whatever was pending.
  error_code ec = co_await sendPending(false);
  if (ec) co_return ec;
  std::vector<asio::const_buffer> bufs;
  char chunkHead[32];
  if (chunked_) {
    auto n = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", data.size());
    bufs.push_back(asio::buffer(chunkHead, n));
    bufs.push_back(asio::buffer(data));
    bufs.push_back(asio::buffer("\r\n", 2));
  } else {
    bufs.push_back(asio::buffer(data));
  }
  co_await stream_->write(bufs, ec);
  if (ec) closeAfter_ = true;
  co_return ec;
}

asio::awaitable<error_code> Connection::flush() {
  if (hijacked_) co_return asio::error::not_connected;
  if (!headSent_) commitHead(false);
  co_return co_await sendPending(false);
}

asio::awaitable<Hijacked> Connection::hijack(error_code& ec) {
  ec = {};
  if (hijacked_ || headSent_ || !stream_) {
    ec = asio::error::already_connected;
    co_return Hijacked{};
  }
  stopMonitor();
  if (watch_->armed) {
    error_code cec;
    stream_->socket().cancel(cec);
  }
  hijacked_ = true;
  Hijacked h;
  auto data = in_.data();
  h.buffered.assign(static_cast<const char*>(data.data()), data.size());
  in_.consume(in_.size());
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
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_->opts.maxHeaderBytes, UINT32_MAX)));
  p.body_limit(boost::none);
  bool first = true;
  for (;;) {
    if (in_.size() > 0) {
      error_code pec;
      auto used = p.put(in_.data(), pec);
      in_.consume(used);
      if (!pec && p.is_header_done()) break;
      if (pec && pec != beast::http::error::need_more) {
        if (pec == beast::http::error::header_limit) {
          co_await replyError(431, "Request Header Fields Too Large");
        } else {
          co_await replyError(400, "Bad Request");
        }
        co_return false;
      }
      first = false;
    }
    if (srv_->shuttingDown && first && in_.size() == 0) co_return false;
    info_->idle = first && in_.size() == 0;
    auto mb = in_.prepare(8192);
    error_code rec;
    auto n = co_await stream_->readSome(mb, rec);
    in_.commit(n);
    info_->idle = false;
    if (rec) co_return false;
    first = false;
  }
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

  // Target forms: origin ("/p?q"), absolute ("http://h/p?q"), authority (CONNECT "h:443"), "*".
  std::string_view t = r.target;
  if (r.method == "CONNECT" && !t.empty() && t[0] != '/') {
    r.host = r.target;
  } else {
    if (t.size() > 7 && (t.starts_with("http://") || t.starts_with("https://"))) {
      auto rest = t.substr(t.find("//") + 2);
      auto slash = rest.find_first_of("/?");
      r.host = std::string(rest.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!t.empty() && t[0] == '?') {
        r.rawPath = "/";
      }
    }
    auto q = t.find('?');
    if (r.rawPath.empty()) r.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
    if (t != "*" && (r.rawPath.empty() || r.rawPath[0] != '/')) {
      co_await replyError(400, "Bad Request");
      co_return false;
    }
    auto dec = unescapePath(r.rawPath);
    if (!dec) {
      co_await replyError(400, "Bad Request");
      co_return false;
    }
    r.path = std::move(*dec);
  }
  auto hosts = r.header.values("Host");
  if (hosts.size() > 1) {
    co_await replyError(400, "Bad Request: too many Host headers");
    co_return false;
  }
  if (r.host.empty()) {
    if (!hosts.empty()) {
      r.host = hosts[0];
    } else if (r.protoMajor == 1 && r.protoMinor >= 1) {
      co_await replyError(400, "Bad Request: missing required Host header");
      co_return false;
    }
  }
  // HTTP/1.0 keeps the connection only when asked to; "Connection: close" ends it.
  if (r.protoMajor == 1 && r.protoMinor == 0) {
    closeAfter_ = !headerHasToken(r.header, "Connection", "keep-alive");
  } else if (headerHasToken(r.header, "Connection", "close")) {
    closeAfter_ = true;
  }
  isHead_ = r.method == "HEAD";
  p.eager(true);
  bodyDone_ = p.is_done();
  co_return true;
}

// Reads and drops what is left of the request body; false when too much remains.
asio::awaitable<bool> Connection::discardBody() {
  if (bodyDone_) co_return true;
  if (parser_->expectContinue && !continueSent_) co_return false;  // the client waits for us
  std::size_t total = 0;
  char buf[16384];
  while (!bodyDone_) {
    error_code ec;
    auto n = co_await readBody(asio::buffer(buf), ec);
    if (ec) co_return false;
    total += n;
    if (total > kMaxDiscard) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::finishResponse() {
  if (!headSent_) {
    commitHead(true);
    co_await sendPending(true);
    co_return;
  }
  if (declaredLength_ >= 0 && !suppressBody_ && static_cast<int64_t>(written_) != declaredLength_) closeAfter_ = true;
  co_await sendPending(true);
}

void Connection::resetForNext() {
  resHeader_.clear();
  status_ = 200;
  wroteHeader_ = headSent_ = chunked_ = suppressBody_ = false;
  declaredLength_ = -1;
  written_ = 0;
  head_.clear();
  pending_.clear();
  bodyDone_ = continueSent_ = bodyReadStarted_ = false;
  isHead_ = false;
}

asio::awaitable<void> Connection::run() {
  for (;;) {
    if (!co_await readHead()) break;
    auto& r = *req_;
    info_->active = &r;
    if (bodyDone_) startMonitor();
    bool failed = false;
    try {
      co_await srv_->handler(*this, r);
    } catch (const std::exception& e) {
      failed = true;
    } catch (...) {
      failed = true;
    }
    stopMonitor();
    info_->active = nullptr;
    if (hijacked_) co_return;
    if (failed) {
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
    if (closeAfter_ || srv_->shuttingDown || r.cancelled()) break;
    if (!co_await discardBody()) break;
    resetForNext();
  }
  if (stream_) {
    co_await stream_->shutdown();
    stream_->close();
  }
}

}  // namespace

asio::awaitable<void> Server::Impl::acceptLoop(Listener* l) {
  auto self = shared_from_this();
  int backoffMs = 0;
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await l->acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (ec) {
      if (!l->acceptor.is_open() || ec == asio::error::operation_aborted || shuttingDown) break;
      // Out of descriptors and similar: wait a little and try again.
      backoffMs = backoffMs ? std::min(backoffMs * 2, 1000) : 5;
      asio::steady_timer t(io, std::chrono::milliseconds(backoffMs));
      co_await t.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    backoffMs = 0;
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, serveConn(l->tls, std::move(sock)), asio::detached);
  }
  if (--runningAcceptors == 0) stopTimer.cancel();
}

asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<asio::ssl::context> tls, tcp::socket raw) {
  auto self = shared_from_this();
  std::unique_ptr<Stream> stream;
  if (tls) {
    asio::ssl::stream<tcp::socket> s(std::move(raw), *tls);
    error_code ec;
    co_await s.async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec));
    if (ec || shuttingDown) co_return;
    stream = makeTlsStream(std::move(s));
  } else {
    stream = makeTcpStream(std::move(raw));
  }
  conns.push_back({});
  auto it = std::prev(conns.end());
  it->stream = stream.get();
  {
    Connection c(self, std::move(stream), it);
    try {
      co_await c.run();
    } catch (...) {
    }
  }
  conns.erase(it);
}

Server::Server(asio::io_context& io, Handler handler, ServerOptions opts)
    : io_(io), impl_(std::make_shared<Impl>(io, std::move(handler), opts)) {}

Server::~Server() {
  if (impl_) impl_->closeListeners();
}

tcp::endpoint Server::listen(const std::string& address, error_code& ec) {
  return listenTls(address, std::shared_ptr<asio::ssl::context>(), ec);
}

tcp::endpoint Server::listenTls(const std::string& address, const std::string& certFile, const std::string& keyFile,
                                error_code& ec) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return {};
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return {};
  return listenTls(address, ctx, ec);
}

tcp::endpoint Server::listenTls(const std::string& address, std::shared_ptr<asio::ssl::context> ctx, error_code& ec) {
  auto ep = parseListenAddress(address, ec);
  if (ec) return {};
  auto l = std::make_unique<Impl::Listener>(Impl::Listener{tcp::acceptor(io_), std::move(ctx)});
  auto& acc = l->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return {};
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return {};
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {};
  auto bound = acc.local_endpoint(ec);
  impl_->listeners.push_back(std::move(l));
  if (impl_->started) {
    ++impl_->runningAcceptors;
    asio::co_spawn(io_, impl_->acceptLoop(impl_->listeners.back().get()), asio::detached);
  }
  return bound;
}

void Server::start() {
  if (impl_->started) return;
  impl_->started = true;
  for (auto& l : impl_->listeners) {
    ++impl_->runningAcceptors;
    asio::co_spawn(io_, impl_->acceptLoop(l.get()), asio::detached);
  }
}

asio::awaitable<void> Server::serve() {
  start();
  auto impl = impl_;
  if (impl->runningAcceptors == 0) co_return;
  error_code ec;
  co_await impl->stopTimer.async_wait(redirect_error(use_awaitable, ec));
}

asio::awaitable<bool> Server::shutdown(std::chrono::steady_clock::duration deadline) {
  auto impl = impl_;
  impl->shuttingDown = true;
  impl->closeListeners();
  auto until = std::chrono::steady_clock::now() + deadline;
  asio::steady_timer t(io_);
  for (;;) {
    // Idle connections go at once; busy ones close after their current response.
    for (auto& c : impl->conns)
      if (c.idle && c.stream) c.stream->close();
    if (impl->conns.empty()) co_return true;
    if (std::chrono::steady_clock::now() >= until) break;
    t.expires_after(std::chrono::milliseconds(20));
    error_code ec;
    co_await t.async_wait(redirect_error(use_awaitable, ec));
  }
  close();
  co_return false;
}

void Server::close() {
  impl_->shuttingDown = true;
  impl_->closeListeners();
  for (auto& c : impl_->conns) {
    if (c.active) c.active->raiseCancel();
    if (c.stream) c.stream->close();
  }
}

std::size_t Server::activeConnections() const { return impl_->conns.size(); }

}  // namespace kestrove::http
