/*
 * Runs one end of a WebSocket connection over a byte stream, turning buffered input into frames
 * and messages, and messages into frames. Reading goes from streamRead through fill or readInto to
 * advanceFrame, which answers control frames itself and leaves data payloads to readMessageData
 * and, for compressed messages, readDecompressed. Writing goes from beginMessage through
 * writerWrite to flushFrame and writeFrame, where mu_ keeps data and control frames from mixing.
 * One message is read and one written at a time; generation counters make handles of earlier
 * messages stale. The first read error and the first write error stick and end their direction.
 */
#include "ws/conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/json_text.hpp"
#include "ws/mask.hpp"

namespace kestrove::ws {

using boost::system::error_code;

namespace {

// These bits sit in the first header byte, while maskBit, though equal to finalBit, belongs to the
// second byte, next to the 7-bit length.
constexpr std::uint8_t finalBit = 0x80;
constexpr std::uint8_t rsv1Bit = 0x40;
constexpr std::uint8_t rsv2Bit = 0x20;
constexpr std::uint8_t rsv3Bit = 0x10;
constexpr std::uint8_t maskBit = 0x80;
constexpr int continuationFrame = 0;
constexpr int noFrame = -1;

// Compressed output is staged in pieces of this size before going to the message writer.
constexpr std::size_t kDeflateChunk = std::size_t{16} * 1024;
// The message reader never grows its buffer by more than this ahead of the bytes that
// actually arrived, whatever length a frame header announces.
constexpr std::size_t kMaxReadAhead = 1 << 20;

// Decodes each sequence into cp while checking its continuation bytes. E2 82 AC, for example, goes
// 0x2, 0x82, 0x20AC. The text of a received close frame must pass this before the close handler
// sees it. Empty text is valid.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, so the range begins at C2 and
    // the later check needs no case for length 2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
    // below inside the string.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A peer that drops the TCP connection without a TLS shutdown shows up as stream_truncated; it
// counts as the same end of stream as a plain eof.
bool isEof(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

bool isControl(int t) { return t == CloseMessage || t == PingMessage || t == PongMessage; }
bool isData(int t) { return t == TextMessage || t == BinaryMessage; }

// Codes 1004 to 1006 and 1014 to 2999 fall between the ranges and are refused; advanceFrame then
// answers with a protocol error instead of calling the close handler.
bool isValidReceivedCloseCode(int code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// Builds the close payload: the code in two bytes, high byte first, then the text. Code 1000 gives
// 03 E8. The length is not checked here; WriteControl refuses a payload above the control frame
// limit.
std::string FormatCloseMessage(int code, std::string_view text) {
  // This code only reports that a close frame carried no status and must not travel itself, so the
  // answer to such a frame has an empty payload.
  if (code == CloseNoStatusReceived) return {};
  std::string b;
  b.reserve(2 + text.size());
  b.push_back(static_cast<char>((code >> 8) & 0xff));
  b.push_back(static_cast<char>(code & 0xff));
  b.append(text);
  return b;
}

// Hands out the buffer returned last, or an empty vector when none is free. The size is not
// promised, so beginMessage checks it and allocates when it does not fit.
std::vector<char> SimpleBufferPool::Get() {
  std::lock_guard lk(mu_);
  if (free_.empty()) return {};
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void SimpleBufferPool::Put(std::vector<char> buf) {
  std::lock_guard lk(mu_);
  free_.push_back(std::move(buf));
}

// Reads until the reader reports 0 bytes, which stands for the end of the message. On an error the
// bytes gathered so far are dropped.
asio::awaitable<Result<std::string>> Reader::ReadAll() {
  std::string out;
  for (;;) {
    // Keeps at least 512 bytes of room before each read. A read into no room would return 0 and be
    // mistaken for the end.
    if (out.size() == out.capacity() || out.capacity() - out.size() < 512) out.reserve(std::max<std::size_t>(out.capacity() * 2, 4096));
    std::size_t have = out.size();
    out.resize(out.capacity());
    auto r = co_await Read(asio::buffer(out.data() + have, out.size() - have));
    if (!r) co_return fail(r.error());
    out.resize(have + *r);
    if (*r == 0) co_return out;
  }
}

// ---- reader and writer handles --------------------------------------------------------

class MessageReaderHandle : public Reader {
 public:
  // The handle shares ownership of the connection, so it stays valid after the caller lets go of
  // its own pointer. gen ties it to one message, and decompress is fixed here because the
  // connection's flag changes with each frame header.
  MessageReaderHandle(ConnPtr c, std::uint64_t gen, bool decompress) : c_(std::move(c)), gen_(gen), decompress_(decompress) {}
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return std::size_t{0};
    if (decompress_) co_return co_await c_->readDecompressed(gen_, static_cast<char*>(buf.data()), buf.size());
    co_return co_await c_->readMessageData(gen_, static_cast<char*>(buf.data()), buf.size());
  }

 private:
  ConnPtr c_;
  std::uint64_t gen_;
  bool decompress_;
};

class MessageWriterHandle : public Writer {
 public:
  MessageWriterHandle(ConnPtr c, std::uint64_t gen) : c_(std::move(c)), gen_(gen) {}
  asio::awaitable<Result<std::size_t>> Write(std::string_view data) override {
    // The first failure stays with the handle and is returned by each later call, even after the
    // connection has begun another message.
    if (err_) co_return fail(*err_);
    if (!current()) co_return fail(errWriteClosed);
    auto r = co_await c_->writerWrite(data);
    if (!r) {
      err_ = r.error();
      co_return fail(r.error());
    }
    co_return data.size();
  }
  asio::awaitable<Result<>> Close() override {
    if (err_) co_return fail(*err_);
    if (!current()) co_return fail(errWriteClosed);
    auto r = co_await c_->writerClose();
    // A successful close also leaves an error behind, so a second Close or a late Write reports
    // errWriteClosed instead of touching the next message.
    err_ = r ? errWriteClosed : r.error();
    co_return r;
  }

 private:
  // beginMessage raises writerGen_, so a handle kept from an earlier message no longer matches and
  // cannot write into the current one.
  bool current() const { return c_->writerActive_ && c_->writerGen_ == gen_; }
  ConnPtr c_;
  std::uint64_t gen_;
  std::optional<Error> err_;
};

// ---- construction ---------------------------------------------------------------------

Conn::Conn(std::unique_ptr<http::Stream> stream, bool isServer, const Options& opts)
    : stream_(std::move(stream)), isServer_(isServer) {
  std::size_t rsize = opts.readBufferSize == 0 ? defaultReadBufferSize : opts.readBufferSize;
  // fill needs a whole control payload in the buffer at once, so the buffer may not be smaller
  // than the largest one. Bytes that were already read from the stream and are passed in must fit
  // as well.
  if (rsize < maxControlFramePayloadSize) rsize = maxControlFramePayloadSize;
  rsize = std::max(rsize, opts.buffered.size());
  rbuf_.resize(rsize);
  if (!opts.buffered.empty()) {
    std::memcpy(rbuf_.data(), opts.buffered.data(), opts.buffered.size());
    rend_ = opts.buffered.size();
  }
  std::size_t wsize = opts.writeBufferSize == 0 ? defaultWriteBufferSize : opts.writeBufferSize;
  // The extra room in front of the payload lets flushFrame put the header next to the data without
  // moving it.
  writeBufSize_ = wsize + maxFrameHeaderSize;
  writePool_ = opts.writeBufferPool;
  // Without a pool the connection owns its write buffer for life. With one, beginMessage borrows a
  // buffer and endMessage gives it back, so an idle connection holds none.
  if (!writePool_) writeBuf_.resize(writeBufSize_);
  installDefaultHandlers();
}

Conn::~Conn() = default;

ConnPtr newConn(std::unique_ptr<http::Stream> stream, bool isServer, std::size_t readBufferSize,
                std::size_t writeBufferSize, BufferPool* writeBufferPool, std::string_view buffered) {
  Conn::Options o;
  o.readBufferSize = readBufferSize;
  o.writeBufferSize = writeBufferSize;
  o.writeBufferPool = writeBufferPool;
  o.buffered = buffered;
  return std::make_shared<Conn>(std::move(stream), isServer, o);
}

void Conn::installDefaultHandlers() {
  SetPingHandler(nullptr);
  SetPongHandler(nullptr);
  SetCloseHandler(nullptr);
}

void Conn::SetPingHandler(PingHandlerFunc h) {
  if (!h) {
    // A plain pointer is enough because the handler is stored in this very object; a shared
    // pointer here would make the connection keep itself alive.
    Conn* self = this;
    h = [self](std::string appData) -> asio::awaitable<Result<>> {
      // A pong that cannot be sent is of no consequence to the reader.
      (void)co_await self->WriteControl(PongMessage, appData, Clock::now() + writeWait);
      co_return Result<>{};
    };
  }
  handlePing_ = std::move(h);
}

void Conn::SetPongHandler(PongHandlerFunc h) {
  if (!h) h = [](std::string) -> asio::awaitable<Result<>> { co_return Result<>{}; };
  handlePong_ = std::move(h);
}

void Conn::SetCloseHandler(CloseHandlerFunc h) {
  if (!h) {
    Conn* self = this;
    // Echoes the peer's code without its text. The result of sending is ignored, since
    // advanceFrame ends reading with the peer's close error in either case.
    h = [self](int code, std::string) -> asio::awaitable<Result<>> {
      const std::string answer = FormatCloseMessage(code, "");
      (void)co_await self->WriteControl(CloseMessage, answer, Clock::now() + writeWait);
      co_return Result<>{};
    };
  }
  handleClose_ = std::move(h);
}

// Closes the stream at once and sends no close frame. closed_ is set first, so later reads and
// writes stop before they reach the stream and streamError can tell a local close from a network
// failure. Further calls do nothing.
void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  if (stream_) stream_->close();
}

std::string Conn::LocalAddr() const {
  // The address is kept from the first successful lookup, so error texts can still name it later
  // without asking the stream again.
  if (localAddr_.empty()) localAddr_ = stream_->localAddress();
  return localAddr_;
}

std::string Conn::RemoteAddr() const {
  if (remoteAddr_.empty()) remoteAddr_ = stream_->remoteAddress();
  return remoteAddr_;
}

Result<> Conn::SetCompressionLevel(int level) {
  if (!isValidCompressionLevel(level)) return fail(Error(Error::Kind::Other, "websocket: invalid compression level"));
  compressionLevel_ = level;
  return {};
}

// ---- stream access with deadlines -------------------------------------------------------

Error Conn::streamError(const char* op, error_code ec, bool timedOut) const {
  // A WebSocket peer should end with a close frame, so a bare end of stream becomes
  // errUnexpectedEOF. A timeout takes precedence over this.
  if (!timedOut && isEof(ec)) return errUnexpectedEOF;
  std::string where;
  try {
    where = std::string(op) + " tcp " + LocalAddr() + "->" + RemoteAddr() + ": ";
  } catch (...) {
    where = std::string(op) + ": ";
  }
  if (timedOut) return Error(Error::Kind::Io, where + "i/o timeout", true, true, asio::error::timed_out);
  if (closed_ && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor))
    return Error(Error::Kind::Io, where + "use of closed network connection", false, false, ec);
  return Error(Error::Kind::Io, where + ec.message(), false, false, ec);
}

namespace {
// Sets fired only when the deadline really passed. When the other branch wins, the wait is
// cancelled, ec is set and fired stays false.
asio::awaitable<void> waitUntil(asio::steady_timer& t, bool& fired) {
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) fired = true;
}
}  // namespace

// The single way to the stream for reading. Reports the byte count, with ec and timedOut as
// out-parameters; bytes can arrive together with an error, so callers look at the count first.
asio::awaitable<std::size_t> Conn::streamRead(asio::mutable_buffer buf, error_code& ec, bool& timedOut) {
  timedOut = false;
  if (closed_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  // The peer may be waiting for exactly the answers that are still held back. If this read began
  // first, both sides could wait for each other.
  if (!coalesced_.empty()) {
    // Frames waiting for company go out before this task waits for the peer.
    async::Lock held = mu_.tryLock();
    if (!held) held = co_await mu_.lock();
    (void)co_await flushCoalescedLocked();  // a failure is the write error the writer sees next
  }
  if (readDeadline_ == TimePoint{}) co_return co_await stream_->readSome(buf, ec);
  if (Clock::now() >= readDeadline_) {
    timedOut = true;
    ec = asio::error::timed_out;
    co_return 0;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, readDeadline_);
  bool fired = false;
  std::size_t n = 0;
  auto reader = [&]() -> asio::awaitable<void> { n = co_await stream_->readSome(buf, ec); };
  co_await (reader() || waitUntil(timer, fired));
  // Data wins when it arrives just as the deadline fires; treating that as a timeout would lose
  // bytes already taken from the stream and put the frame parser out of step.
  if (fired && n == 0) {
    timedOut = true;
    ec = asio::error::timed_out;
  }
  co_return n;
}

// Sends the buffers in order as one write, bounded by the deadline. On false, part of the bytes
// may already have left, so callers record the error through writeFatal and nothing more is sent
// into a broken frame.
asio::awaitable<bool> Conn::streamWrite(const std::vector<asio::const_buffer>& bufs, TimePoint deadline, Error& err) {
  error_code ec;
  if (closed_) {
    err = streamError("write", asio::error::operation_aborted, false);
    co_return false;
  }
  if (deadline == TimePoint{}) {
    if (bufs.size() == 1)
      co_await stream_->write(bufs[0], ec);
    else
      co_await stream_->write(bufs, ec);
    if (ec) {
      err = streamError("write", ec, false);
      co_return false;
    }
    co_return true;
  }
  if (Clock::now() >= deadline) {
    err = streamError("write", asio::error::timed_out, true);
    co_return false;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  bool fired = false, done = false;
  auto writer = [&]() -> asio::awaitable<void> {
    co_await stream_->write(bufs, ec);
    done = true;
  };
  co_await (writer() || waitUntil(timer, fired));
  // A write that finished without error counts as a success even if the timer fired at the same
  // moment.
  if (fired && !(done && !ec)) {
    err = streamError("write", asio::error::timed_out, true);
    co_return false;
  }
  if (ec) {
    err = streamError("write", ec, false);
    co_return false;
  }
  co_return true;
}

// ---- buffered reading -------------------------------------------------------------------

asio::awaitable<Result<>> Conn::fill(std::size_t n) {
  // n never exceeds the buffer (at least 125 bytes; frame headers need 14).
  while (buffered() < n) {
    // Moves the unread bytes to the front only when n would run past the end. Afterwards rpos_ + n
    // fits, so while bytes are lacking, the read below has room for at least one.
    if (rpos_ > 0 && rpos_ + n > rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, buffered());
      rend_ -= rpos_;
      rpos_ = 0;
    }
    error_code ec;
    bool timedOut;
    std::size_t got = co_await streamRead(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), ec, timedOut);
    rend_ += got;
    // Checked before the error: if the bytes that came with an error complete the request, they
    // are used.
    if (buffered() >= n) break;
    if (ec || got == 0) co_return fail(streamError("read", ec ? ec : asio::error::eof, timedOut));
  }
  co_return Result<>{};
}

// Copies up to n payload bytes and may return fewer; readMessageData subtracts what it got and is
// called again. Buffered bytes go first, which keeps the stream in order. A result of 0 happens
// only for n of 0, since the end of the stream is an error here.
asio::awaitable<Result<std::size_t>> Conn::readInto(char* dst, std::size_t n) {
  if (n == 0) co_return std::size_t{0};
  if (buffered() > 0) {
    std::size_t m = std::min(n, buffered());
    std::memcpy(dst, rbuf_.data() + rpos_, m);
    rpos_ += m;
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    co_return m;
  }
  error_code ec;
  bool timedOut;
  // The buffer is empty at this point, so skipping it cannot overtake older bytes.
  if (n >= rbuf_.size()) {
    // Large reads go straight into the caller's memory.
    std::size_t got = co_await streamRead(asio::buffer(dst, n), ec, timedOut);
    if (got > 0) co_return got;
    co_return fail(streamError("read", ec ? ec : asio::error::eof, timedOut));
  }
  rpos_ = rend_ = 0;
  std::size_t got = co_await streamRead(asio::buffer(rbuf_.data(), rbuf_.size()), ec, timedOut);
  if (got == 0) co_return fail(streamError("read", ec ? ec : asio::error::eof, timedOut));
  rend_ = got;
  std::size_t m = std::min(n, got);
  std::memcpy(dst, rbuf_.data(), m);
  rpos_ = m;
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  co_return m;
}

// Drops n payload bytes without unmasking them. With n of 10 and 4 bytes buffered, it drops the 4,
// reads again and drops 6 more; the rest of that read stays for the next header.
asio::awaitable<Result<>> Conn::discard(std::int64_t n) {
  while (n > 0) {
    if (buffered() > 0) {
      std::size_t m = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(buffered())));
      rpos_ += m;
      n -= static_cast<std::int64_t>(m);
      if (rpos_ == rend_) rpos_ = rend_ = 0;
      continue;
    }
    rpos_ = rend_ = 0;
    error_code ec;
    bool timedOut;
    std::size_t got = co_await streamRead(asio::buffer(rbuf_.data(), rbuf_.size()), ec, timedOut);
    if (got == 0) co_return fail(streamError("read", ec ? ec : asio::error::eof, timedOut));
    rend_ = got;
  }
  co_return Result<>{};
}

// Adds whatever the stream delivers to the unread bytes, doubling a full buffer up to maxSize.
// Unlike the other read helpers it returns 0 for an orderly end of stream and leaves the judgement
// to the caller.
asio::awaitable<Result<std::size_t>> Conn::readMore(std::size_t maxSize) {
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, buffered());
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rend_ == rbuf_.size()) {
    if (rbuf_.size() >= maxSize) co_return fail(Error(Error::Kind::Other, "websocket: response header too large"));
    rbuf_.resize(std::min(maxSize, rbuf_.size() * 2));
  }
  error_code ec;
  bool timedOut;
  std::size_t got = co_await streamRead(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), ec, timedOut);
  rend_ += got;
  if (got > 0) co_return got;
  if (!timedOut && isEof(ec)) co_return std::size_t{0};
  co_return fail(streamError("read", ec ? ec : asio::error::eof, timedOut));
}

// ---- reading frames -----------------------------------------------------------------------

// (Coroutines here take class-type arguments by reference: g++ 12 can destroy a
// by-value argument made from a temporary twice.)
asio::awaitable<Error> Conn::handleProtocolError(const std::string& message) {
  std::string data = FormatCloseMessage(CloseProtocolError, message);
  // The code takes 2 of the 125 bytes, so at most 123 bytes of the message travel. Without the cut
  // WriteControl would refuse the frame and the peer would get no reason; the returned error keeps
  // the full text.
  if (data.size() > maxControlFramePayloadSize) data.resize(maxControlFramePayloadSize);
  (void)co_await WriteControl(CloseMessage, data, Clock::now() + writeWait);
  co_return Error(Error::Kind::Protocol, "websocket: " + message);
}

// Reads one frame header and returns the frame type. For data and continuation frames it leaves
// the payload in the stream and its length in readRemaining_. Control frames are read whole and
// passed to their handler first; a close frame always ends in an error. The callers store errors
// in readErr_, so this is not called again after a failure.
asio::awaitable<Result<int>> Conn::advanceFrame() {
  // 1. Skip the unread rest of the previous frame.
  if (readRemaining_ > 0) {
    auto r = co_await discard(readRemaining_);
    if (!r) co_return fail(r.error());
    readRemaining_ = 0;
  }

  // 2. The two fixed header bytes.
  if (auto r = co_await fill(2); !r) co_return fail(r.error());
  auto b0 = static_cast<std::uint8_t>(rbuf_[rpos_]);
  auto b1 = static_cast<std::uint8_t>(rbuf_[rpos_ + 1]);
  rpos_ += 2;
  bool final = b0 & finalBit;
  int frameType = b0 & 0x0f;
  bool mask = b1 & maskBit;
  std::int64_t length = b1 & 0x7f;

  // Faults in the two fixed bytes are gathered, so the peer gets them in one close frame, such as
  // "RSV2 set, bad MASK".
  std::string problems;
  auto problem = [&](std::string_view p) {
    if (!problems.empty()) problems += ", ";
    problems += p;
  };
  // Set anew by every header, control frames included, so it describes the message only right
  // after its first frame. Readers copy it then.
  readDecompress_ = false;
  if (b0 & rsv1Bit) {
    if (compressionNegotiated_)
      readDecompress_ = true;
    else
      problem("RSV1 set");
  }
  if (b0 & rsv2Bit) problem("RSV2 set");
  if (b0 & rsv3Bit) problem("RSV3 set");
  switch (frameType) {
    case CloseMessage:
    case PingMessage:
    case PongMessage:
      if (length > static_cast<std::int64_t>(maxControlFramePayloadSize)) problem("len > 125 for control");
      if (!final) problem("FIN not set on control");
      break;
    case TextMessage:
    case BinaryMessage:
      // readFinal_ tells whether the last data frame ended its message. A new message may start
      // only when it is true and a continuation may follow only when it is false. Control frames
      // leave it alone, so they may come between fragments.
      if (!readFinal_) problem("data before FIN");
      readFinal_ = final;
      break;
    case continuationFrame:
      if (readFinal_) problem("continuation after FIN");
      readFinal_ = final;
      break;
    default:
      problem("bad opcode " + std::to_string(frameType));
      break;
  }
  // Clients must mask and servers must not, so a server expects the bit set and a client expects
  // it clear.
  if (mask != isServer_) problem("bad MASK");
  if (!problems.empty()) {
    Error e = co_await handleProtocolError(problems);
    co_return fail(e);
  }

  // 3. Extended length.
  if (length == 126) {
    if (auto r = co_await fill(2); !r) co_return fail(r.error());
    auto* p = reinterpret_cast<const std::uint8_t*>(rbuf_.data() + rpos_);
    // The length comes high byte first: 01 2C gives 300.
    length = (std::int64_t{p[0]} << 8) | p[1];
    rpos_ += 2;
  } else if (length == 127) {
    if (auto r = co_await fill(8); !r) co_return fail(r.error());
    auto* p = reinterpret_cast<const std::uint8_t*>(rbuf_.data() + rpos_);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    rpos_ += 8;
    // With the top bit set the value would turn negative as a signed length.
    if (v >> 63) co_return fail(ErrReadLimit);
    length = static_cast<std::int64_t>(v);
  }
  readRemaining_ = length;

  // 4. Mask key.
  if (mask) {
    if (auto r = co_await fill(4); !r) co_return fail(r.error());
    std::memcpy(readMaskKey_.data(), rbuf_.data() + rpos_, 4);
    rpos_ += 4;
    // The mask key starts over with each frame, so its position does too.
    readMaskPos_ = 0;
  }
  if (rpos_ == rend_) rpos_ = rend_ = 0;

  // 5. Data frames: enforce the size limit; the payload stays for the message reader.
  if (frameType == continuationFrame || isData(frameType)) {
    // Compares by subtraction because the sum itself could overflow. readLength_ adds up the
    // frames of a message: with a limit of 1000, frames of 600 and 500 bytes are refused at the
    // second header, before its payload is read. A limit of 0 means none.
    bool overflow = readLength_ > INT64_MAX - readRemaining_;
    if (!overflow) readLength_ += readRemaining_;
    if (overflow || (readLimit_ > 0 && readLength_ > readLimit_)) {
      const std::string tooBig = FormatCloseMessage(CloseMessageTooBig, "");
      (void)co_await WriteControl(CloseMessage, tooBig, Clock::now() + writeWait);
      co_return fail(ErrReadLimit);
    }
    co_return frameType;
  }

  // 6. Control frames: read the whole payload.
  std::string payload;
  if (readRemaining_ > 0) {
    auto n = static_cast<std::size_t>(readRemaining_);
    // The length was checked against the control limit above and the constructor made the buffer
    // at least that large, so the whole payload fits.
    if (auto r = co_await fill(n); !r) co_return fail(r.error());
    payload.assign(rbuf_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    readRemaining_ = 0;
    if (isServer_) maskBytes(readMaskKey_, 0, payload.data(), payload.size());
  }

  switch (frameType) {
    case PongMessage: {
      // Calls a copy, because a handler may install another one while it runs; a coroutine lambda
      // needs its captures until it finishes. The other two handlers are treated alike.
      auto h = handlePong_;
      if (auto r = co_await h(std::move(payload)); !r) co_return fail(r.error());
      break;
    }
    case PingMessage: {
      auto h = handlePing_;
      if (auto r = co_await h(std::move(payload)); !r) co_return fail(r.error());
      break;
    }
    case CloseMessage: {
      // Reported when the close frame has an empty payload.
      int code = CloseNoStatusReceived;
      std::string text;
      if (payload.size() >= 2) {
        code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        if (!isValidReceivedCloseCode(code))
        {
          std::string reason = "bad close code " + std::to_string(code);
          Error e = co_await handleProtocolError(reason);
          co_return fail(e);
        }
        text = payload.substr(2);
        if (!validUtf8(text)) {
          std::string reason = "invalid utf8 payload in close frame";
          Error e = co_await handleProtocolError(reason);
          co_return fail(e);
        }
      }
      auto h = handleClose_;
      if (auto r = co_await h(code, text); !r) co_return fail(r.error());
      // Even after a handler that succeeded, reading ends here: the peer's code and text come back
      // as an error, which the callers make permanent.
      co_return fail(Error::fromClose(code, std::move(text)));
    }
  }
  co_return frameType;
}

// Gives the inflate stream back to the pool. A decompressing handle that is still held finds
// flateActive_ false and gets an error.
void Conn::closeFlateReader() {
  if (flateActive_) {
    inflater_.reset();
    flateActive_ = false;
  }
}

// Moves on to the next text or binary message and returns its type. What the caller left unread is
// skipped: advanceFrame discards the rest of the current frame, and remaining continuation frames
// do not count as data, so the loop passes over them. Control frames are answered on the way.
asio::awaitable<Result<int>> Conn::nextMessage() {
  closeFlateReader();
  messageActive_ = false;
  readLength_ = 0;
  while (!readErr_) {
    auto ft = co_await advanceFrame();
    if (!ft) {
      readErr_ = ft.error();
      break;
    }
    if (isData(*ft)) {
      // Makes reader handles of earlier messages stale before the new one can be read.
      ++messageGen_;
      messageActive_ = true;
      if (readDecompress_) {
        flateActive_ = true;
        flateGen_ = messageGen_;
        flateTailFed_ = flateDone_ = false;
        flateOut_ = 0;
        inflater_ = acquireInflater();
        if (flateIn_.empty()) flateIn_.resize(4096);
        // A stream from the pool must not start on input left by its last user; with no input set,
        // readDecompressed fetches the first bytes itself.
        inflater_->zs.avail_in = 0;
        inflater_->zs.next_in = nullptr;
      }
      co_return *ft;
    }
  }
  // A caller that ignores read errors would spin here for ever; make that fault loud.
  if (++readErrCount_ >= maxRepeatedFailedReads) throw std::logic_error("repeated read on failed websocket connection");
  co_return fail(*readErr_);
}

asio::awaitable<Result<std::pair<int, std::shared_ptr<Reader>>>> Conn::NextReader() {
  auto t = co_await nextMessage();
  if (!t) co_return fail(t.error());
  std::shared_ptr<Reader> r = std::make_shared<MessageReaderHandle>(shared_from_this(), messageGen_, readDecompress_);
  co_return std::pair<int, std::shared_ptr<Reader>>{*t, std::move(r)};
}

// Returns the next unmasked payload bytes of message gen, crossing frame borders, and 0 at its
// end. A stale handle also gets 0, so it looks finished and cannot take bytes of a later message.
asio::awaitable<Result<std::size_t>> Conn::readMessageData(std::uint64_t gen, char* dst, std::size_t n) {
  if (gen != messageGen_ || !messageActive_) co_return std::size_t{0};
  while (!readErr_) {
    if (readRemaining_ > 0) {
      // Stops at the frame's end, since the next bytes are a header and not payload.
      std::size_t m = static_cast<std::size_t>(std::min<std::int64_t>(readRemaining_, static_cast<std::int64_t>(n)));
      auto r = co_await readInto(dst, m);
      if (!r) {
        readErr_ = r.error();
        co_return fail(r.error());
      }
      // The key repeats every 4 bytes and a read can stop in the middle of it, so the position
      // carries over to the next read of the same frame.
      if (isServer_) readMaskPos_ = maskBytes(readMaskKey_, readMaskPos_, dst, *r);
      readRemaining_ -= static_cast<std::int64_t>(*r);
      co_return *r;
    }
    if (readFinal_) {
      messageActive_ = false;
      co_return std::size_t{0};
    }
    // Fetches the next fragment. If a ping or an empty fragment comes instead, nothing remains to
    // be read and the loop goes round again.
    auto ft = co_await advanceFrame();
    if (!ft)
      readErr_ = ft.error();
    else if (isData(*ft))
      readErr_ = Error(Error::Kind::Other, "websocket: internal error, unexpected text or binary in Reader");
  }
  co_return fail(*readErr_);  // NOLINT(bugprone-unchecked-optional-access): the loop ends only with an error set
}

// Inflates the payload from readMessageData into dst and returns as soon as some output exists; 0
// means the message is complete. Input that inflate has not consumed stays in flateIn_ for the
// next call, which must not be refilled before avail_in is 0.
asio::awaitable<Result<std::size_t>> Conn::readDecompressed(std::uint64_t gen, char* dst, std::size_t n) {
  if (!flateActive_ || flateGen_ != gen) co_return fail(Error(Error::Kind::Other, "io: read/write on closed pipe"));
  if (flateDone_) co_return std::size_t{0};
  z_stream& zs = inflater_->zs;
  for (;;) {
    if (zs.avail_in == 0 && !flateTailFed_) {
      auto r = co_await readMessageData(gen, flateIn_.data(), flateIn_.size());
      if (!r) co_return fail(r.error());
      // The sender cut the sync flush marker from the end, so it is put back here. The empty final
      // block behind it makes inflate report Z_STREAM_END, which is how the end is recognised.
      if (*r == 0) {
        zs.next_in = const_cast<Bytef*>(kInflateTail);
        zs.avail_in = sizeof(kInflateTail);
        flateTailFed_ = true;
      } else {
        zs.next_in = reinterpret_cast<Bytef*>(flateIn_.data());
        zs.avail_in = static_cast<uInt>(*r);
      }
    }
    // zlib counts in 32-bit uInt, so a larger destination is served in pieces.
    std::size_t chunk = std::min<std::size_t>(n, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    zs.avail_out = static_cast<uInt>(chunk);
    int ret = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = chunk - zs.avail_out;
    flateOut_ += static_cast<std::int64_t>(produced);
    if (readLimit_ > 0 && flateOut_ > readLimit_) {
      // The limit bounds what a message expands to, not only what it weighs on the wire.
      closeFlateReader();
      // The rest of the message is still unread, so the error is made permanent and no further
      // read is tried on this connection.
      readErr_ = ErrReadLimit;
      const std::string tooBig = FormatCloseMessage(CloseMessageTooBig, "");
      (void)co_await WriteControl(CloseMessage, tooBig, Clock::now() + writeWait);
      co_return fail(ErrReadLimit);
    }
    if (ret == Z_STREAM_END) {
      flateDone_ = true;
      inflater_.reset();  // back to the pool
      co_return produced;
    }
    if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
      std::string msg = zs.msg ? zs.msg : "corrupt input";
      // readErr_ is not set in this branch: the message is lost, but nextMessage can skip its
      // remaining bytes and go on.
      closeFlateReader();
      co_return fail(Error(Error::Kind::Other, "flate: " + msg));
    }
    if (produced > 0) co_return produced;
    // All input and the added tail are used up and the final block was not reached, so the
    // compressed data was cut short.
    if (ret == Z_BUF_ERROR && flateTailFed_ && zs.avail_in == 0) {
      closeFlateReader();
      co_return fail(Error(Error::Kind::Other, "unexpected EOF"));
    }
  }
}

// Gathers a whole message without a reader handle. Every read gets room for at least one byte,
// because a result of 0 is taken as the end of the message.
asio::awaitable<Result<Message>> Conn::ReadMessage() {
  auto t = co_await nextMessage();
  if (!t) co_return fail(t.error());
  Message m;
  m.type = *t;
  std::uint64_t gen = messageGen_;
  const bool decompress = readDecompress_;  // decided by the first frame
  std::string& d = m.data;
  std::size_t len = 0;
  for (;;) {
    std::size_t want;
    if (!decompress && readRemaining_ > 0) {
      // Room for the announced rest of the frame at once, but never more than a bounded
      // amount ahead of what actually arrived.
      want = static_cast<std::size_t>(
          std::min<std::int64_t>(readRemaining_, static_cast<std::int64_t>(std::max(len, kMaxReadAhead))));
    } else {
      // Used when the size is unknown. The room doubles with the data, 4096, then 4096 more, then
      // 8192, until the steps reach kMaxReadAhead.
      want = std::min(std::max<std::size_t>(len, 4096), kMaxReadAhead);
    }
    if (d.size() < len + want) {
      // The new bytes are overwritten by the read; there is no point in zeroing them first.
      d.resize_and_overwrite(len + want, [](char*, std::size_t n) { return n; });
    }
    // (Two separate statements: a conditional over two co_awaits miscompiles with g++ 12.)
    Result<std::size_t> r;
    if (decompress)
      r = co_await readDecompressed(gen, d.data() + len, d.size() - len);
    else
      r = co_await readMessageData(gen, d.data() + len, d.size() - len);
    if (!r) co_return fail(r.error());
    if (*r == 0) break;
    len += *r;
  }
  // The string was grown ahead of the data; this cuts off the part no read has filled.
  d.resize(len);
  co_return m;
}

asio::awaitable<Result<>> Conn::ReadJSON(nlohmann::json& value) {
  auto m = co_await ReadMessage();
  if (!m) co_return fail(m.error());
  // An empty message also counts as blank. In both failure cases value keeps its old content,
  // since it is assigned only after a successful parse.
  bool blank = std::all_of(m->data.begin(), m->data.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  if (blank) co_return fail(Error(Error::Kind::Json, "unexpected EOF"));
  try {
    value = nlohmann::json::parse(m->data);
  } catch (const std::exception& e) {
    co_return fail(Error(Error::Kind::Json, e.what()));
  }
  co_return Result<>{};
}

// ---- writing --------------------------------------------------------------------------------

std::optional<Error> Conn::currentWriteErr() {
  std::lock_guard lk(writeErrMu_);
  return writeErr_;
}

// Keeps only the first failure as the lasting one but returns the error it was given. After a
// close frame the stored error is ErrCloseSent, which is what later writes then report.
Error Conn::writeFatal(Error err) {
  std::lock_guard lk(writeErrMu_);
  if (!writeErr_) writeErr_ = err;
  return err;
}

// Looks ahead without consuming anything: true when the next frame is complete in the buffer. The
// reader can then go on without waiting for the peer, so an answer may be held back for a moment.
// A masked frame of 300 bytes needs 4 header bytes, 4 key bytes and the 300.
bool Conn::wholeFrameBuffered() const {
  if (messageActive_ || readRemaining_ != 0) return false;
  std::size_t n = buffered();
  if (n < 2) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(rbuf_.data() + rpos_);
  std::uint64_t len = p[1] & 0x7f;
  std::size_t head = 2;
  if (len == 126) {
    if (n < 4) return false;
    len = (std::uint64_t{p[2]} << 8) | p[3];
    head = 4;
  } else if (len == 127) {
    if (n < 10) return false;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    head = 10;
  }
  if (p[1] & maskBit) head += 4;
  return n >= head && n - head >= len;
}

// The caller must hold mu_. Held frames were already reported as written, so a failure here
// reaches their sender only as the stored write error of a later call.
asio::awaitable<Result<>> Conn::flushCoalescedLocked() {
  if (coalesced_.empty()) co_return Result<>{};
  if (auto e = currentWriteErr()) {
    coalesced_.clear();
    co_return fail(*e);
  }
  std::vector<asio::const_buffer> bufs{asio::const_buffer(coalesced_.data(), coalesced_.size())};
  Error err;
  bool ok = co_await streamWrite(bufs, coalescedDeadline_, err);
  coalesced_.clear();
  coalescedDeadline_ = {};
  if (!ok) co_return fail(writeFatal(err));
  co_return Result<>{};
}

namespace {
// Frames waiting to leave together stop growing here and go out.
constexpr std::size_t kCoalesceLimit = std::size_t{256} * 1024;
}  // namespace

// Sends one finished frame, whose header and first bytes are in buf0 and the rest in buf1, or
// holds it back to leave together with later ones. mu_ keeps frames whole when a control frame is
// sent from another task.
asio::awaitable<Result<>> Conn::writeFrame(int frameType, TimePoint deadline, std::string_view buf0, std::string_view buf1) {
  async::Lock held = mu_.tryLock();
  if (!held) held = co_await mu_.lock();
  if (auto e = currentWriteErr()) co_return fail(*e);
  // Holding back is allowed only while another complete frame waits to be read. streamRead sends
  // the held frames before it waits, and the next frame that is not held takes them along. A close
  // frame goes out at once.
  if (coalesceWrites_ && frameType != CloseMessage && !closed_ && wholeFrameBuffered() &&
      coalesced_.size() + buf0.size() + buf1.size() <= kCoalesceLimit) {
    // The bytes are copied, so the caller may reuse its buffers although nothing has been sent
    // yet.
    coalesced_.append(buf0);
    coalesced_.append(buf1);
    // The group leaves in one write, so the earliest deadline among its frames applies to all of
    // them.
    if (deadline != TimePoint{} && (coalescedDeadline_ == TimePoint{} || deadline < coalescedDeadline_))
      coalescedDeadline_ = deadline;
    co_return Result<>{};
  }
  // The buffer list is reused: it is only touched while the write lock is held.
  auto& bufs = frameBufs_;
  bufs.clear();
  if (!coalesced_.empty()) {
    // Held frames go in front within the same write, which keeps the order in which they were
    // written.
    bufs.emplace_back(coalesced_.data(), coalesced_.size());
    if (coalescedDeadline_ != TimePoint{} && (deadline == TimePoint{} || coalescedDeadline_ < deadline))
      deadline = coalescedDeadline_;
  }
  bufs.emplace_back(buf0.data(), buf0.size());
  if (!buf1.empty()) bufs.emplace_back(buf1.data(), buf1.size());
  Error err;
  bool ok = co_await streamWrite(bufs, deadline, err);
  coalesced_.clear();
  coalescedDeadline_ = {};
  if (!ok) co_return fail(writeFatal(err));
  // The error is stored although the write succeeded: no frame may follow a close frame.
  if (frameType == CloseMessage) writeFatal(ErrCloseSent);
  co_return Result<>{};
}

// Builds a complete control frame in its own buffer, so it can be sent between the frames of an
// open message without disturbing writeBuf_.
asio::awaitable<Result<>> Conn::WriteControl(int messageType, std::string_view data, TimePoint deadline) {
  if (!isControl(messageType)) co_return fail(errBadWriteOpCode);
  if (data.size() > maxControlFramePayloadSize) co_return fail(errInvalidControlFrame);

  std::string frame(2 + 4 + maxControlFramePayloadSize, '\0');
  std::size_t len = 0;
  frame[len++] = static_cast<char>(messageType | finalBit);
  std::uint8_t b1 = static_cast<std::uint8_t>(data.size());
  if (!isServer_) b1 |= maskBit;
  frame[len++] = static_cast<char>(b1);
  if (isServer_) {
    std::memcpy(frame.data() + len, data.data(), data.size());
    len += data.size();
  } else {
    auto key = newMaskKey();
    std::memcpy(frame.data() + len, key.data(), 4);
    len += 4;
    std::memcpy(frame.data() + len, data.data(), data.size());
    // Masks the copy in the frame; the caller's data stays unchanged.
    maskBytes(key, 0, frame.data() + len, data.size());
    len += data.size();
  }

  if (deadline != TimePoint{} && Clock::now() >= deadline) co_return fail(errWriteTimeout);
  async::Lock held = mu_.tryLock();
  if (!held) held = co_await mu_.lock(deadline == TimePoint{} ? TimePoint::max() : deadline);
  // Nothing has been sent at this point, so this timeout is not stored and the connection remains
  // writable. A timeout inside streamWrite is stored, because part of a frame may be out.
  if (!held) co_return fail(errWriteTimeout);
  if (auto e = currentWriteErr()) co_return fail(*e);
  // Data frames still waiting go first.
  if (auto r = co_await flushCoalescedLocked(); !r) co_return r;
  Error err;
  std::vector<asio::const_buffer> bufs{asio::const_buffer(frame.data(), len)};
  if (!co_await streamWrite(bufs, deadline, err)) co_return fail(writeFatal(err));
  if (messageType == CloseMessage) writeFatal(ErrCloseSent);
  co_return Result<>{};
}

asio::awaitable<Result<>> Conn::beginMessage(int messageType) {
  // Finish a message the caller left open.
  if (writerActive_) (void)co_await writerClose();
  if (!isControl(messageType) && !isData(messageType)) co_return fail(errBadWriteOpCode);
  if (auto e = currentWriteErr()) co_return fail(*e);
  writerActive_ = true;
  ++writerGen_;
  writerFrameType_ = messageType;
  // Payload starts behind the room for the largest header. flushFrame fills that room once the
  // length is known.
  writerPos_ = maxFrameHeaderSize;
  writerCompress_ = writerCompressing_ = false;
  if (writeBuf_.empty()) {
    if (writePool_) writeBuf_ = writePool_->Get();
    // Covers an empty buffer from the pool as well as one made for a connection with another
    // buffer size.
    if (writeBuf_.size() != writeBufSize_) writeBuf_.assign(writeBufSize_, 0);
  }
  co_return Result<>{};
}

// Returns the borrowed deflate stream and pool buffer and makes the writer handle stale. It runs
// after the final frame and on failures; a second call finds nothing left to return.
void Conn::endMessage(const Error&) {
  writerActive_ = false;
  writerCompressing_ = false;
  deflater_.reset();
  if (writePool_ && !writeBuf_.empty()) {
    writePool_->Put(std::move(writeBuf_));
    writeBuf_.clear();
  }
}

// Sends the buffered payload, followed by extra, as one frame. After a final frame the message is
// over; otherwise the buffer is emptied for the next fragment. extra stays in the caller's memory
// and must remain valid until this returns.
asio::awaitable<Result<>> Conn::flushFrame(bool final, std::string_view extra) {
  std::size_t length = writerPos_ - maxFrameHeaderSize + extra.size();
  // Control frames may not be fragmented, so a payload that does not fit one frame ends the
  // message with an error.
  if (isControl(writerFrameType_) && (!final || length > maxControlFramePayloadSize)) {
    endMessage(errInvalidControlFrame);
    co_return fail(errInvalidControlFrame);
  }
  std::uint8_t b0 = static_cast<std::uint8_t>(writerFrameType_);
  if (final) b0 |= finalBit;
  if (writerCompress_) b0 |= rsv1Bit;
  // The compression bit belongs to the first frame of a message only; continuation frames go
  // without it.
  writerCompress_ = false;
  std::uint8_t b1 = isServer_ ? 0 : maskBit;

  // The header goes backwards into the room in front of the payload; the server leaves
  // out the 4 mask bytes.
  auto* buf = reinterpret_cast<std::uint8_t*>(writeBuf_.data());
  // Each header ends right before the payload at offset 14. For 200 bytes a server starts at 4 + 6
  // = 10 and fills 10 to 13; a client starts at 6, fills 6 to 9 and puts the key at 10 to 13.
  std::size_t framePos = isServer_ ? 4 : 0;
  if (length >= 65536) {
    buf[framePos] = b0;
    buf[framePos + 1] = b1 | 127;
    auto v = static_cast<std::uint64_t>(length);
    for (int i = 0; i < 8; ++i) buf[framePos + 2 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  } else if (length > 125) {
    framePos += 6;
    buf[framePos] = b0;
    buf[framePos + 1] = b1 | 126;
    buf[framePos + 2] = static_cast<std::uint8_t>(length >> 8);
    buf[framePos + 3] = static_cast<std::uint8_t>(length);
  } else {
    framePos += 8;
    buf[framePos] = b0;
    buf[framePos + 1] = b1 | static_cast<std::uint8_t>(length);
  }
  if (!isServer_) {
    auto key = newMaskKey();
    std::memcpy(buf + maxFrameHeaderSize - 4, key.data(), 4);
    // The payload is masked in place, which is possible because writeBuf_ holds a copy. extra is
    // the caller's memory and cannot be changed, so only servers pass it.
    maskBytes(key, 0, buf + maxFrameHeaderSize, writerPos_ - maxFrameHeaderSize);
    if (!extra.empty()) {
      Error e = writeFatal(Error(Error::Kind::Other, "websocket: internal error, extra used in client mode"));
      endMessage(e);
      co_return fail(e);
    }
  }

  // The flag stays set while writeFrame is suspended. A second task writing a message at that time
  // would corrupt the shared buffer, so it is stopped by an exception.
  if (isWriting_) throw std::logic_error("concurrent write to websocket connection");
  isWriting_ = true;
  auto r = co_await writeFrame(writerFrameType_,
                               writeDeadline_,
                               std::string_view(writeBuf_.data() + framePos, writerPos_ - framePos), extra);
  if (!isWriting_) throw std::logic_error("concurrent write to websocket connection");
  isWriting_ = false;
  if (!r) {
    endMessage(r.error());
    co_return r;
  }
  if (final) {
    endMessage(errWriteClosed);
    co_return Result<>{};
  }
  writerPos_ = maxFrameHeaderSize;
  // Further fragments of the same message carry the continuation opcode; only the first names the
  // type.
  writerFrameType_ = continuationFrame;
  co_return Result<>{};
}

// Puts bytes into the frame buffer as they are, after compression if there is any. The buffer is
// flushed only when it is full and more bytes follow, so the last bytes always remain for the
// final frame.
asio::awaitable<Result<>> Conn::writerWriteRaw(std::string_view p) {
  if (!writerActive_) co_return fail(errWriteClosed);
  // Takes the direct way only when the data is more than twice the buffer, for instance above 8220
  // bytes with a writeBufSize_ of 4110. Clients always copy because they must mask.
  if (isServer_ && p.size() > 2 * writeBufSize_) {
    // Large writes leave from the caller's memory, behind whatever is buffered.
    co_return co_await flushFrame(false, p);
  }
  while (!p.empty()) {
    std::size_t room = writeBufSize_ - writerPos_;
    if (room == 0) {
      if (auto r = co_await flushFrame(false, {}); !r) co_return r;
      room = writeBufSize_ - writerPos_;
    }
    std::size_t n = std::min(room, p.size());
    std::memcpy(writeBuf_.data() + writerPos_, p.data(), n);
    writerPos_ += n;
    p.remove_prefix(n);
  }
  co_return Result<>{};
}

// Runs n bytes through the deflate stream and passes the output on, except for the last 4 bytes,
// which stay in trunc_ until newer output pushes them out.
asio::awaitable<Result<>> Conn::deflateTo(int flush, const char* in, std::size_t n) {
  // Output passes through a 4-byte hold-back, so that the flush marker at the very end
  // of the message never reaches the wire.
  z_stream& zs = deflater_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  zs.avail_in = static_cast<uInt>(n);
  char out[kDeflateChunk];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof(out);
    int ret = deflate(&zs, flush);
    if (ret == Z_STREAM_ERROR) co_return fail(Error(Error::Kind::Other, "websocket: compression failed"));
    std::size_t produced = sizeof(out) - zs.avail_out;
    if (produced > 0) {
      std::string_view p(out, produced);
      // Refill the hold-back; everything older than the last 4 bytes goes out.
      std::size_t total = truncN_ + p.size();
      if (total <= 4) {
        std::memcpy(trunc_.data() + truncN_, p.data(), p.size());
        truncN_ = total;
      } else {
        // With 4 bytes held and 10 new ones, 10 go out: the 4 held, then 6 new, and the last 4 are
        // kept. With 4 held and 2 new, 2 held bytes go out and the other 2 are kept together with
        // the new ones.
        std::size_t emit = total - 4;
        std::size_t fromHold = std::min(emit, truncN_);
        if (fromHold > 0) {
          if (auto r = co_await writerWriteRaw(std::string_view(reinterpret_cast<char*>(trunc_.data()), fromHold)); !r)
            co_return r;
        }
        std::array<std::uint8_t, 4> keep{};
        std::size_t keepN = 0;
        for (std::size_t i = fromHold; i < truncN_; ++i) keep[keepN++] = trunc_[i];
        std::size_t fromP = emit - fromHold;
        if (fromP > 0) {
          if (auto r = co_await writerWriteRaw(p.substr(0, fromP)); !r) co_return r;
        }
        for (std::size_t i = fromP; i < p.size(); ++i) keep[keepN++] = static_cast<std::uint8_t>(p[i]);
        // Replaced only after the older bytes were passed on, since the write above reads from
        // trunc_ itself.
        trunc_ = keep;
        truncN_ = keepN;
      }
    }
    // Output that fills the buffer exactly may have more behind it, so deflate is called again.
    // Such a call may find nothing to do and return Z_BUF_ERROR, which is harmless and not treated
    // as a failure.
    if (zs.avail_out != 0 && zs.avail_in == 0) break;
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> Conn::writerWrite(std::string_view data) {
  if (!writerActive_) co_return fail(errWriteClosed);
  if (!writerCompressing_) co_return co_await writerWriteRaw(data);
  while (!data.empty()) {
    // avail_in is a 32-bit count, so larger input is compressed in steps of at most 1 GiB.
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    if (auto r = co_await deflateTo(Z_NO_FLUSH, data.data(), n); !r) {
      endMessage(r.error());
      co_return r;
    }
    data.remove_prefix(n);
  }
  co_return Result<>{};
}

asio::awaitable<Result<>> Conn::writerClose() {
  if (!writerActive_) co_return fail(errWriteClosed);
  if (writerCompressing_) {
    // The sync flush brings out all pending data on a byte boundary and ends it with 00 00 FF FF,
    // the 4 bytes that deflateTo is then still holding back.
    auto r = co_await deflateTo(Z_SYNC_FLUSH, nullptr, 0);
    if (!r) {
      endMessage(r.error());
      co_return r;
    }
    writerCompressing_ = false;
    // The stream is reset when it goes back to the pool, so each message is compressed without
    // reference to earlier ones.
    deflater_.reset();
    bool marker = truncN_ == 4 && std::memcmp(trunc_.data(), kFlushMarker, 4) == 0;
    truncN_ = 0;
    if (!marker) {
      Error e(Error::Kind::Other, "websocket: internal error, unexpected bytes at end of flate stream");
      endMessage(e);
      co_return fail(e);
    }
  }
  // The final frame goes out even when the buffer is empty; it is what tells the peer that the
  // message is complete.
  co_return co_await flushFrame(true, {});
}

// Opens a message that is written in pieces through the returned handle. The message ends with the
// handle's Close; if that is left out, the next beginMessage closes it.
asio::awaitable<Result<std::shared_ptr<Writer>>> Conn::NextWriter(int messageType) {
  if (auto r = co_await beginMessage(messageType); !r) co_return fail(r.error());
  // Control frames are not compressed, even when compression was negotiated.
  if (compressionNegotiated_ && enableWriteCompression_ && isData(messageType)) {
    writerCompress_ = writerCompressing_ = true;
    deflater_ = acquireDeflater(compressionLevel_);
    truncN_ = 0;
  }
  std::shared_ptr<Writer> w = std::make_shared<MessageWriterHandle>(shared_from_this(), writerGen_);
  co_return w;
}

asio::awaitable<Result<>> Conn::WriteMessage(int messageType, std::string_view data) {
  if (isServer_ && !(compressionNegotiated_ && enableWriteCompression_)) {
    // One final frame: what fits is copied behind the header, the rest leaves from the
    // caller's memory in the same write.
    if (auto r = co_await beginMessage(messageType); !r) co_return r;
    // writerPos_ is at the header room here, so n is at most the payload capacity. With room for
    // 4096 bytes, a message of 10000 copies 4096 and sends the other 5904 from data, which must
    // stay valid until the call returns.
    std::size_t n = std::min(data.size(), writeBufSize_ - writerPos_);
    std::memcpy(writeBuf_.data() + writerPos_, data.data(), n);
    writerPos_ += n;
    co_return co_await flushFrame(true, data.substr(n));
  }
  if (auto r = co_await beginMessage(messageType); !r) co_return r;
  if (compressionNegotiated_ && enableWriteCompression_ && isData(messageType)) {
    writerCompress_ = writerCompressing_ = true;
    deflater_ = acquireDeflater(compressionLevel_);
    truncN_ = 0;
  }
  // A client, or a connection that compresses, copies through the frame buffer, so a long message
  // may leave as several fragments.
  if (auto r = co_await writerWrite(data); !r) co_return r;
  co_return co_await writerClose();
}

asio::awaitable<Result<>> Conn::WriteJSON(const nlohmann::json& value) {
  // Page-safe JSON (<, >, & escaped), one value per message, ending with a line feed.
  std::string s = safejson::toJson(value);
  s.push_back('\n');
  co_return co_await WriteMessage(TextMessage, s);
}

}  // namespace kestrove::ws
