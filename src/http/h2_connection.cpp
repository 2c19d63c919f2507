// One HTTP/2 connection. nghttp2 does the framing, header compression and flow control;
// this file feeds it the socket's bytes, writes out what it produces, and runs each stream
// as a Request with its own ResponseWriter and handler coroutine.
//
// Everything runs on the connection's executor (the server's one loop thread): nghttp2
// callbacks only record state and wake waiters, they never resume a coroutine directly.
#include "http/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "core/async.hpp"
#include "core/ascii.hpp"
#include "http/http_date.hpp"
#include "http/request_target.hpp"
#include "http/response_head.hpp"
#include "http/sniff.hpp"

namespace kestrove::http {

using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAlpnH2 = "h2";
constexpr std::string_view kAlpnHttp11 = "http/1.1";

// Streams a client may have open at once.
constexpr uint32_t kMaxConcurrentStreams = 100;
// Handlers still running on one connection (streams reset by the client keep theirs until
// they notice); above this the connection stops reading until some finish.
constexpr std::size_t kMaxRunningHandlers = std::size_t{2} * kMaxConcurrentStreams;
// Receive window of the whole connection. Stream windows stay at the protocol's default
// (64 KiB): that is how much unread request body one stream can buffer here.
constexpr int32_t kConnectionWindow = 1 << 20;
// Body bytes held back before the response head is sent: a response that ends within
// them gets Content-Length.
constexpr std::size_t kBufferBeforeHead = std::size_t{16} * 1024;
// Response bytes queued on one stream at most; write() waits for room beyond them.
constexpr std::size_t kMaxQueuedPerStream = std::size_t{64} * 1024;
// Output gathered from nghttp2 before one socket write.
constexpr std::size_t kMaxWriteBatch = std::size_t{64} * 1024;
// How long a closing connection waits for the client's end before closing hard.
constexpr auto kLinger = std::chrono::seconds(1);

nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (std::string_view want : {kAlpnH2, kAlpnHttp11}) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

class H2Connection;

// A wake-up for one waiting coroutine (true when woken, false when the deadline passed).
using Event = async::Signal;

class H2Stream;

class H2Body final : public Body {
 public:
  explicit H2Body(H2Stream& s) : s_(s) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) override;

 private:
  H2Stream& s_;
};

// One request/response exchange.
class H2Stream final : public ResponseWriter {
 public:
  H2Stream(H2Connection& c, int32_t id, const asio::any_io_executor& ex)
      : conn(c), id(id), body(*this), dataEv(ex), spaceEv(ex) {}

  // --- ResponseWriter
  Headers& header() override { return resHeader; }
  void writeHeader(int s) override;
  asio::awaitable<error_code> write(std::string_view data) override;
  asio::awaitable<error_code> flush() override;
  asio::awaitable<Hijacked> hijack(error_code& ec) override {
    // The connection carries other streams; it cannot be handed over.
    ec = asio::error::operation_not_supported;
    co_return Hijacked{};
  }
  int status() const override { return status_; }
  bool wroteHeader() const override { return wroteHeader_; }
  bool headersSent() const override { return headSent; }
  std::size_t bytesWritten() const override { return written_; }
  bool hijacked() const override { return false; }

  // Sends the head (status and fields) with a body to follow, or, when final and nothing
  // is queued, as the whole response.
  void commitHead(bool final);
  // The handler has returned: end the stream after what is queued.
  void finish();
  // The stream was reset or the connection lost while the handler may still run.
  void closedUnderneath();
  std::size_t queued() const { return out.size() - outPos; }

  H2Connection& conn;
  const int32_t id;
  Request req;
  H2Body body;

  // Request head as it arrives.
  std::string method, path, authority, scheme;
  std::string cookies;
  std::size_t headerBytes = 0;      // the header list so far, trailers included
  std::size_t heldHeaderBytes = 0;  // what of it is kept, counted against the connection's budget
  bool oversized = false;           // beyond the per-stream limit: answered 431
  bool refused = false;             // beyond the connection's budget: refused unprocessed

  // Request body: received and not yet read by the handler.
  std::string in;
  std::size_t inPos = 0;
  bool inEnded = false;  // the client's END_STREAM arrived
  bool continueSent = false;
  Event dataEv;

  // Response.
  Headers resHeader;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent = false;
  bool suppressBody = false;
  bool ended = false;       // no more body bytes will be queued
  bool resetAtEnd = false;  // the body fell short of its declared length
  bool endSent = false;     // END_STREAM has gone out (or the stream was reset)
  bool mismatchNoted = false;
  int64_t declaredLength = -1;
  std::size_t written_ = 0;      // body bytes handed to write()
  std::size_t accepted = 0;      // body bytes queued for sending in total
  std::string out;               // queued body bytes (from outPos on)
  std::size_t outPos = 0;
  Clock::time_point outSince;    // when queued bytes last left, or began to wait
  Event spaceEv;

  bool handlerRunning = false;
  bool closed = false;   // nghttp2 closed the stream
  int errorStatus = 0;   // answered by the server itself (bad target or host, head too large)
  std::string_view errorText;  // the answer's text when it says more than the status
};

class H2Connection final : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> s,
               std::list<Server::Impl::ConnInfo>::iterator info)
      : srv_(std::move(srv)),
        opts_(srv_->opts),
        stream_(std::move(s)),
        info_(info),
        ex_(stream_->executor()),
        sendEv_(ex_),
        readEv_(ex_),
        handlersEv_(ex_),
        readerDoneEv_(ex_),
        watchdog_(ex_) {
    remote_ = stream_->remoteAddress();
    local_ = stream_->localAddress();
    // A client that takes nothing for this long loses the whole connection.
    stream_->setWriteTimeout(opts_.writeTimeout);
  }
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

  // For streams.
  nghttp2_session* session() { return session_; }
  bool dead() const { return dead_; }
  void kick() { sendEv_.notify(); }
  Server::Impl& server() { return *srv_; }
  const ServerOptions& opts() const { return opts_; }
  void resume(int32_t id) {
    if (!dead_) nghttp2_session_resume_data(session_, id);
    kick();
  }

 private:
  bool setUp();
  asio::awaitable<void> reader(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> watchdog(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> runStream(std::shared_ptr<H2Stream> st, std::shared_ptr<H2Connection> self);
  void goAway(uint32_t code);
  void lost();
  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void forget(H2Stream& st) {
    if (!st.closed || st.handlerRunning) return;
    heldHeaderBytes_ -= st.heldHeaderBytes;
    st.heldHeaderBytes = 0;
    streams_.erase(st.id);
  }
  // Resets streams whose queued output has not moved for the write timeout; returns when
  // the next one would be due.
  Clock::time_point resetStalledStreams(Clock::time_point now);
  // Builds the Request of a stream whose head is complete; false when it is unusable (an
  // error answer is then queued instead of the handler).
  int startStream(const std::shared_ptr<H2Stream>& st);

  // nghttp2 callbacks.
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud);
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int error, void* ud);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);

 public:
  static ssize_t readResponse(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* ud);

 private:
  std::shared_ptr<Server::Impl> srv_;
  const ServerOptions& opts_;
  std::unique_ptr<Stream> stream_;
  std::list<Server::Impl::ConnInfo>::iterator info_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::string remote_, local_;

  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::size_t running_ = 0;  // handler coroutines not yet finished
  bool dead_ = false;        // the socket is gone: nothing more is sent or received
  bool readerDone_ = false;
  bool goingAway_ = false;
  bool prefaceSeen_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastActive_ = Clock::now();
  // A header block has begun and not ended (no other frame may come until it does).
  Clock::time_point blockSince_ = Clock::time_point::max();
  bool timedOut_ = false;
  // Header bytes: the limit of one stream's list, and of those kept by all open streams.
  std::size_t streamHeaderLimit_ = std::min(opts_.maxHeaderBytes, opts_.maxHttp2HeaderBytes);
  std::size_t connHeaderLimit_ = std::max(opts_.maxHttp2ConnectionHeaderBytes, streamHeaderLimit_);
  std::size_t heldHeaderBytes_ = 0;

  Event sendEv_;       // output may be pending
  Event readEv_;       // the reader may continue (handlers finished)
  Event handlersEv_;   // a handler finished
  Event readerDoneEv_;
  asio::steady_timer watchdog_;
  std::string outBuf_;
};

// ------------------------------------------------------------------ stream: response

void H2Stream::writeHeader(int s) {
  if (wroteHeader_) return;
  if (s >= 100 && s < 200) {
    conn.server().logError("handler sent interim status " + std::to_string(s) + " as its response to " + req.method +
                           " " + req.target + "; answered 500");
    s = 500;
  }
  if (s < 100 || s > 999) s = 500;
  wroteHeader_ = true;
  status_ = s;
}

void H2Stream::commitHead(bool final) {
  if (headSent) return;
  if (!wroteHeader_) writeHeader(200);
  headSent = true;
  auto& h = resHeader;
  std::string_view pending(out.data() + outPos, queued());
  BodySoFar body{!final ? BodyKnown::Unknown : pending.empty() ? BodyKnown::NoneYet : BodyKnown::Known,
                 pending.size()};
  auto plan = planResponseHead(status_, h, req.method, body, HttpVersion::Http2, false);
  suppressBody = plan.omitBody;
  if (plan.sniffType) h.set("Content-Type", detectContentType(pending.substr(0, 512)));
  declaredLength = plan.omitBody ? -1 : plan.contentLength;
  if (suppressBody) {
    out.clear();
    outPos = 0;
  } else if (declaredLength >= 0 && static_cast<int64_t>(pending.size()) > declaredLength) {
    out.resize(outPos + static_cast<std::size_t>(declaredLength));
  }
  accepted = queued();
  outSince = Clock::now();

  std::vector<std::string> strs;
  strs.reserve(2 * h.size() + 6);
  strs.emplace_back(":status");
  strs.push_back(std::to_string(status_));
  for (auto& [k, v] : h) {
    if (dropsField(plan, k)) continue;
    std::string name = k;
    for (auto& c : name) c = ascii::lower(c);
    std::string value;
    appendFieldValue(value, v);
    strs.push_back(std::move(name));
    strs.push_back(std::move(value));
  }
  if (plan.addContentLength) {
    strs.emplace_back("content-length");
    strs.push_back(std::to_string(plan.contentLength));
  }
  if (plan.addDate) {
    strs.emplace_back("date");
    strs.push_back(cachedDate());
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(strs.size() / 2);
  for (std::size_t i = 0; i + 1 < strs.size(); i += 2) nva.push_back(makeNv(strs[i], strs[i + 1]));

  if (conn.dead() || closed) return;
  if (final && queued() == 0) {
    ended = true;
    nghttp2_submit_response(conn.session(), id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider prd{};
    prd.source.ptr = nullptr;
    prd.read_callback = &H2Connection::readResponse;
    nghttp2_submit_response(conn.session(), id, nva.data(), nva.size(), &prd);
  }
  conn.kick();
}

asio::awaitable<error_code> H2Stream::write(std::string_view data) {
  if (closed || conn.dead()) co_return asio::error::connection_reset;
  if (!wroteHeader_) writeHeader(200);
  if (data.empty()) co_return error_code{};
  written_ += data.size();
  if (ended) co_return asio::error::not_connected;
  if (!headSent) {
    // Held back until there is more than fits before the head.
    auto take = std::min(data.size(), kBufferBeforeHead + 1 - queued());
    out.append(data.substr(0, take));
    data.remove_prefix(take);
    if (queued() <= kBufferBeforeHead) co_return error_code{};
    commitHead(false);
    conn.resume(id);
  }
  if (suppressBody) co_return error_code{};
  bool over = false;
  if (declaredLength >= 0 && accepted + data.size() > static_cast<std::size_t>(declaredLength)) {
    // Past the declared length: the surplus is never sent.
    data = data.substr(0, static_cast<std::size_t>(declaredLength) - std::min(accepted, static_cast<std::size_t>(declaredLength)));
    over = true;
  }
  // Queued a piece at a time: what waits for the client's window stays bounded.
  while (!data.empty()) {
    while (queued() >= kMaxQueuedPerStream && !closed && !conn.dead()) co_await spaceEv.wait();
    if (closed || conn.dead()) co_return asio::error::connection_reset;
    if (outPos > 0 && outPos >= out.size() / 2) {
      out.erase(0, outPos);
      outPos = 0;
    }
    if (queued() == 0) outSince = Clock::now();
    auto n = std::min(data.size(), kMaxQueuedPerStream - queued());
    out.append(data.substr(0, n));
    accepted += n;
    data.remove_prefix(n);
    conn.resume(id);
  }
  if (over) {
    if (!mismatchNoted) {
      mismatchNoted = true;
      conn.server().logError("response to " + req.method + " " + req.target + " declared Content-Length " +
                             std::to_string(declaredLength) + " but its handler wrote more; the surplus was dropped");
    }
    co_return asio::error::message_size;
  }
  if (closed || conn.dead()) co_return asio::error::connection_reset;
  co_return error_code{};
}

asio::awaitable<error_code> H2Stream::flush() {
  if (closed || conn.dead()) co_return asio::error::connection_reset;
  if (!headSent) commitHead(false);
  conn.resume(id);
  co_return error_code{};
}

void H2Stream::finish() {
  if (!headSent) {
    commitHead(true);
  } else {
    if (!suppressBody && declaredLength >= 0 && accepted < static_cast<std::size_t>(declaredLength)) {
      // Fewer bytes than promised: the client must not take this for a whole response.
      conn.server().logError("response to " + req.method + " " + req.target + " declared Content-Length " +
                             std::to_string(declaredLength) + " but its handler wrote " + std::to_string(accepted) +
                             " bytes; stream reset");
      // What was queued still goes out; the stream is then reset instead of ended.
      resetAtEnd = true;
      ended = true;
      conn.resume(id);
      return;
    }
  }
  ended = true;
  conn.resume(id);
}

void H2Stream::closedUnderneath() {
  if (closed) return;
  closed = true;
  if (handlerRunning) req.raiseCancel();
  dataEv.notify();
  spaceEv.notify();
}

// ------------------------------------------------------------------ stream: request body

asio::awaitable<std::size_t> H2Body::readSome(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  auto& s = s_;
  if (buf.size() == 0) co_return 0;
  auto deadline = Clock::now() + s.conn.opts().bodyTimeout;
  for (;;) {
    if (s.inPos < s.in.size()) {
      std::size_t n = std::min(buf.size(), s.in.size() - s.inPos);
      std::memcpy(buf.data(), s.in.data() + s.inPos, n);
      s.inPos += n;
      if (s.inPos == s.in.size()) {
        s.in.clear();
        s.inPos = 0;
      }
      // Opens the stream's window again for as much as was taken.
      if (!s.closed && !s.conn.dead()) {
        nghttp2_session_consume_stream(s.conn.session(), s.id, n);
        s.conn.kick();
      }
      co_return n;
    }
    if (s.inEnded) co_return 0;
    if (s.closed || s.conn.dead()) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    if (!s.continueSent && !s.headSent && headerHasToken(s.req.header, "Expect", "100-continue")) {
      s.continueSent = true;
      static const std::string status = ":status", cont = "100";
      nghttp2_nv nv = makeNv(status, cont);
      nghttp2_submit_headers(s.conn.session(), NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
      s.conn.kick();
    }
    bool woken = co_await s.dataEv.wait(deadline);
    if (!woken && Clock::now() >= deadline) {
      ec = asio::error::timed_out;
      co_return 0;
    }
  }
}

// ------------------------------------------------------------------ nghttp2 callbacks

int H2Connection::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  // A header block left open holds the whole connection: it gets the head deadline.
  bool endsBlock = (hd->flags & NGHTTP2_FLAG_END_HEADERS) != 0;
  if ((hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_PUSH_PROMISE) && !endsBlock) {
    c->blockSince_ = Clock::now();
  } else if (hd->type != NGHTTP2_CONTINUATION || endsBlock) {
    c->blockSince_ = Clock::time_point::max();
  }
  return 0;
}

int H2Connection::onInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* ud) {
  static_cast<H2Connection*>(ud)->blockSince_ = Clock::time_point::max();
  return 0;
}

int H2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>(*c, frame->hd.stream_id, c->ex_);
  c->streams_[frame->hd.stream_id] = std::move(st);
  return 0;
}

int H2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto st = c->find(frame->hd.stream_id);
  if (!st) return 0;
  // Counted as the header list size is (name, value and 32 per field), for trailers too.
  std::size_t field = namelen + valuelen + 32;
  st->headerBytes += field;
  if (st->headerBytes > c->streamHeaderLimit_) st->oversized = true;
  if (st->oversized || st->refused || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // HPACK lets a few bytes on the wire name large fields: what all open streams keep is capped.
  if (c->heldHeaderBytes_ + field > c->connHeaderLimit_) {
    st->refused = true;
    return 0;
  }
  c->heldHeaderBytes_ += field;
  st->heldHeaderBytes += field;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") st->method = v;
    else if (n == ":path") st->path = v;
    else if (n == ":authority") st->authority = v;
    else if (n == ":scheme") st->scheme = v;
    return 0;
  }
  if (n == "cookie") {
    // Cookies may arrive split into several fields; handlers see one Cookie header.
    if (!st->cookies.empty()) st->cookies += "; ";
    st->cookies += v;
    return 0;
  }
  st->req.header.addRaw(n, v);
  return 0;
}

int H2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  c->prefaceSeen_ = true;
  c->lastActive_ = Clock::now();
  c->blockSince_ = Clock::time_point::max();
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto st = c->find(frame->hd.stream_id);
      if (!st) return 0;
      if (endStream) st->inEnded = true;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) return c->startStream(st);
      st->dataEv.notify();
      return 0;
    }
    case NGHTTP2_DATA: {
      auto st = c->find(frame->hd.stream_id);
      if (st && endStream) {
        st->inEnded = true;
        st->dataEv.notify();
      }
      return 0;
    }
    default:
      return 0;
  }
}

int H2Connection::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  auto st = c->find(frame->hd.stream_id);
  if (!st) return 0;
  st->endSent = true;
  // The answer is complete while the client is still sending its body: tell it to stop.
  if (!st->inEnded && !st->closed) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                              void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  // The connection window reopens at once; each stream's only as its handler reads.
  nghttp2_session_consume_connection(session, len);
  auto st = c->find(id);
  if (!st || !st->handlerRunning || st->endSent) {
    nghttp2_session_consume_stream(session, id, len);
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->dataEv.notify();
  return 0;
}

int H2Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  auto st = c->find(id);
  if (!st) return 0;
  st->closedUnderneath();
  c->forget(*st);
  return 0;
}

ssize_t H2Connection::readResponse(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                   nghttp2_data_source*, void* ud) {
  auto* c = static_cast<H2Connection*>(ud);
  auto st = c->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = std::min(length, st->queued());
  if (n) {
    std::memcpy(buf, st->out.data() + st->outPos, n);
    st->outPos += n;
    st->outSince = Clock::now();
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
    }
    if (st->queued() < kMaxQueuedPerStream) st->spaceEv.notify();
  }
  if (st->queued() == 0) {
    if (st->ended && st->resetAtEnd) {
      // Makes nghttp2 reset the stream (INTERNAL_ERROR) once the last bytes are out.
      if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else if (st->ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// ------------------------------------------------------------------ requests

int H2Connection::startStream(const std::shared_ptr<H2Stream>& st) {
  auto& r = st->req;
  r.method = st->method;
  r.proto = "HTTP/2.0";
  r.protoMajor = 2;
  r.protoMinor = 0;
  r.remoteAddr = remote_;
  r.localAddr = local_;
  r.tls = true;
  r.body = &st->body;
  if (!st->cookies.empty()) r.header.add("Cookie", st->cookies);
  if (!st->authority.empty() && !r.header.has("Host")) r.header.add("Host", st->authority);
  if (st->inEnded) {
    r.contentLength = 0;
  } else {
    r.contentLength = -1;
    if (auto cl = r.header.find("Content-Length")) {
      int64_t v = -1;
      auto [ptr, e] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (e == std::errc() && ptr == cl->data() + cl->size() && v >= 0) r.contentLength = v;
    }
  }

  if (st->refused && !st->oversized) {
    // Not processed: the client may send it again once other streams are done.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  int errorStatus = 0;
  if (st->oversized) {
    errorStatus = 431;
  } else if (auto fault = resolveHttp2Target(r, st->path, st->authority)) {
    // The same target and host policy as HTTP/1.1, with the same answers.
    errorStatus = fault->status;
    st->errorText = fault->text;
  }
  if (errorStatus == 431) {
    // Answer, then take no further streams on this connection.
    if (!goingAway_) {
      goingAway_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    }
  }
  st->errorStatus = errorStatus;
  st->handlerRunning = true;
  ++running_;
  auto self = shared_from_this();
  async::spawn(ex_, runStream(st, self), "HTTP/2 stream");
  return 0;
}

asio::awaitable<void> H2Connection::runStream(std::shared_ptr<H2Stream> st, std::shared_ptr<H2Connection> self) {
  auto& r = st->req;
  int errorStatus = st->errorStatus;
  std::string failure;
  if (errorStatus) {
    // The same plain answers an HTTP/1.1 client gets for the same faults.
    std::string text = std::to_string(errorStatus) + " " +
                       std::string(st->errorText.empty() ? statusText(errorStatus) : st->errorText);
    st->header().set("Content-Type", "text/plain; charset=utf-8");
    st->writeHeader(errorStatus);
    co_await st->write(text);
  } else {
    try {
      co_await srv_->handler(*st, r);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
  }
  if (!failure.empty()) {
    srv_->logError("handler for " + r.method + " " + r.target + " failed: " + failure);
    if (!st->headSent) {
      st->resHeader.clear();
      st->out.clear();
      st->outPos = 0;
      st->wroteHeader_ = false;
      st->writeHeader(500);
    } else if (!st->closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      st->ended = true;
    }
  }
  if (!st->ended) st->finish();
  st->handlerRunning = false;
  forget(*st);
  --running_;
  handlersEv_.notify();
  readEv_.notify();
  kick();
}

// ------------------------------------------------------------------ connection

bool H2Connection::setUp() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &onBeginFrame);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &onInvalidFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &onFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Request bodies reopen their stream's window only as handlers read them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<std::size_t>(streamHeaderLimit_, UINT32_MAX))},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

// GOAWAY with the last stream the connection took; streams in progress finish, new ones
// are refused, and the connection closes once nothing is left.
void H2Connection::goAway(uint32_t code) {
  if (goingAway_ || dead_) return;
  goingAway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                        nullptr, 0);
  kick();
}

// The socket is gone (or unusable): every running request is cancelled.
void H2Connection::lost() {
  if (dead_) return;
  dead_ = true;
  stream_->close();
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto st = it->second;
    ++it;
    st->closedUnderneath();
    forget(*st);
  }
  kick();
  readEv_.notify();
}

asio::awaitable<void> H2Connection::reader(std::shared_ptr<H2Connection> self) {
  std::vector<uint8_t> buf(16384);
  while (!dead_) {
    if (running_ >= kMaxRunningHandlers) {
      co_await readEv_.wait();
      continue;
    }
    error_code ec;
    auto n = co_await stream_->readSome(asio::buffer(buf), ec);
    if (dead_) break;
    if (n > 0 && nghttp2_session_want_read(session_)) {
      auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        // Not HTTP/2 as it should be: say so and finish.
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        goingAway_ = true;
      }
      kick();
    }
    if (ec) {
      // The client is gone; what it asked for is cancelled.
      lost();
      break;
    }
  }
  readerDone_ = true;
  readerDoneEv_.notify();
}

Clock::time_point H2Connection::resetStalledStreams(Clock::time_point now) {
  auto next = Clock::time_point::max();
  for (auto& [id, st] : streams_) {
    if (st->closed || !st->headSent || st->endSent || st->queued() == 0) continue;
    auto until = st->outSince + opts_.writeTimeout;
    if (now < until) {
      next = std::min(next, until);
      continue;
    }
    // The client keeps this stream's window shut: the response is abandoned.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    st->closedUnderneath();
    kick();
  }
  return next;
}

asio::awaitable<void> H2Connection::watchdog(std::shared_ptr<H2Connection> self) {
  while (!dead_) {
    auto now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    if (!prefaceSeen_) {
      auto until = started_ + opts_.headTimeout;
      if (now >= until) {
        lost();
        break;
      }
      next = std::min(next, until);
    }
    if (blockSince_ != Clock::time_point::max() && !timedOut_) {
      auto until = blockSince_ + opts_.headTimeout;
      if (now >= until) {
        // Nothing else can arrive on this connection before the block ends: close it.
        timedOut_ = true;
        goingAway_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        kick();
      } else {
        next = std::min(next, until);
      }
    }
    next = std::min(next, resetStalledStreams(now));
    if (streams_.empty() && running_ == 0 && !goingAway_) {
      auto until = lastActive_ + opts_.idleTimeout;
      if (now >= until) goAway(NGHTTP2_NO_ERROR);
      else next = std::min(next, until);
    }
    watchdog_.expires_at(next);
    error_code ec;
    co_await watchdog_.async_wait(redirect_error(use_awaitable, ec));
  }
}

asio::awaitable<void> H2Connection::run() {
  auto self = shared_from_this();
  info_->idle = false;
  info_->goAway = [w = weak_from_this()] {
    if (auto c = w.lock()) c->goAway(NGHTTP2_NO_ERROR);
  };
  if (!setUp()) {
    srv_->logError("HTTP/2 session could not be set up");
    stream_->close();
    info_->goAway = nullptr;
    co_return;
  }
  async::spawn(ex_, reader(self), "HTTP/2 reader");
  async::spawn(ex_, watchdog(self), "HTTP/2 watchdog");

  // The sender: whatever nghttp2 has to say goes out in batches.
  while (!dead_) {
    outBuf_.clear();
    bool fatal = false;
    while (outBuf_.size() < kMaxWriteBatch) {
      const uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fatal = true;
        break;
      }
      if (n == 0) break;
      outBuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!outBuf_.empty()) {
      error_code ec;
      co_await stream_->write(asio::buffer(outBuf_), ec);
      if (ec) {
        lost();
        break;
      }
      lastActive_ = Clock::now();
      continue;
    }
    if (fatal) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    if (readerDone_) break;
    co_await sendEv_.wait();
  }
  info_->goAway = nullptr;

  if (!dead_) {
    // Half-close, then give the client a moment to read the end and close its side, so
    // that a last GOAWAY is not destroyed by a reset.
    co_await stream_->shutdown();
    if (!readerDone_) co_await readerDoneEv_.wait(Clock::now() + kLinger);
  }
  lost();
  watchdog_.cancel();
  while (running_ > 0) co_await handlersEv_.wait();
  if (!readerDone_) co_await readerDoneEv_.wait();
}

}  // namespace

void offerHttp2(SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn, nullptr); }

bool negotiatedHttp2(Stream& stream) {
  SSL* ssl = stream.nativeTls();
  if (!ssl) return false;
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p && std::string_view(reinterpret_cast<const char*>(p), len) == kAlpnH2;
}

asio::awaitable<void> serveHttp2Connection(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> stream,
                                           std::list<Server::Impl::ConnInfo>::iterator info) {
  auto c = std::make_shared<H2Connection>(std::move(srv), std::move(stream), info);
  co_await c->run();
}

}  // namespace kestrove::http
