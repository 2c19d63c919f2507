#pragma once
#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/stream.hpp"
#include "core/async.hpp"
#include "ws/compression.hpp"
#include "ws/error.hpp"

namespace kestrove::ws {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;  // TimePoint{} means "no deadline"

inline constexpr std::size_t maxFrameHeaderSize = 2 + 8 + 4;
inline constexpr std::size_t maxControlFramePayloadSize = 125;
inline constexpr std::size_t defaultReadBufferSize = 4096;
inline constexpr std::size_t defaultWriteBufferSize = 4096;
// Deadline for the frames the connection sends by itself (pong and close answers,
// protocol-error and read-limit closes).
inline constexpr std::chrono::seconds writeWait{1};
inline constexpr int maxRepeatedFailedReads = 1000;

bool isControl(int frameType);
bool isData(int frameType);
// Close codes a peer may send.
bool isValidReceivedCloseCode(int code);

// Close frame payload: code (big-endian) and text; empty for 1005.
std::string FormatCloseMessage(int code, std::string_view text);

// Lends write buffers per message (shared by connections; implementations must be
// safe for concurrent use).
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  // An empty vector when no buffer is free.
  virtual std::vector<char> Get() = 0;
  virtual void Put(std::vector<char> buf) = 0;
};

// A simple BufferPool that keeps returned buffers.
class SimpleBufferPool : public BufferPool {
 public:
  std::vector<char> Get() override;
  void Put(std::vector<char> buf) override;

 private:
  std::mutex mu_;
  std::vector<std::vector<char>> free_;
};

// The payload of one message, read incrementally.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() (> 0) bytes; 0 means the end of the message.
  virtual asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buf) = 0;
  // The rest of the message.
  asio::awaitable<Result<std::string>> ReadAll();
};

// One outgoing message; Close sends the final frame.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual asio::awaitable<Result<std::size_t>> Write(std::string_view data) = 0;
  virtual asio::awaitable<Result<>> Close() = 0;
};

struct Message {
  int type = -1;
  std::string data;
};

class Conn;
using ConnPtr = std::shared_ptr<Conn>;

// Control-frame handlers. They run on the reading task; an error they return becomes the
// read error. A handler that needs the connection should capture a plain pointer to it
// (the connection owns its handlers).
using PingHandlerFunc = std::function<asio::awaitable<Result<>>(std::string appData)>;
using PongHandlerFunc = PingHandlerFunc;
using CloseHandlerFunc = std::function<asio::awaitable<Result<>>(int code, std::string text)>;

// A message-oriented WebSocket connection over a byte stream.
//
// One task may read at a time (NextReader, ReadMessage, ReadJSON and the reader handed
// out) and one task may write data at a time (NextWriter, WriteMessage, WriteJSON and the
// writer handed out); WriteControl and Close may be used from any task on the same event
// loop at any time. A control frame waits for the write lock between data frames.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Options {
    std::size_t readBufferSize = 0;   // 0: default
    std::size_t writeBufferSize = 0;  // payload bytes; 0: default
    BufferPool* writeBufferPool = nullptr;
    std::string_view buffered;        // bytes already read from the stream, handed out first
  };

  Conn(std::unique_ptr<http::Stream> stream, bool isServer, const Options& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reading.
  asio::awaitable<Result<std::pair<int, std::shared_ptr<Reader>>>> NextReader();
  asio::awaitable<Result<Message>> ReadMessage();
  // Reads the next message as JSON; an empty message gives "unexpected EOF".
  asio::awaitable<Result<>> ReadJSON(nlohmann::json& value);

  // Writing.
  asio::awaitable<Result<std::shared_ptr<Writer>>> NextWriter(int messageType);
  asio::awaitable<Result<>> WriteMessage(int messageType, std::string_view data);
  // One text message: compact JSON with <, > and & escaped, then a line feed.
  asio::awaitable<Result<>> WriteJSON(const nlohmann::json& value);
  asio::awaitable<Result<>> WriteControl(int messageType, std::string_view data, TimePoint deadline);

  // Deadlines apply to stream operations started after they are set.
  void SetReadDeadline(TimePoint t) { readDeadline_ = t; }
  void SetWriteDeadline(TimePoint t) { writeDeadline_ = t; }
  void SetReadLimit(std::int64_t limit) { readLimit_ = limit; }

  // An empty handler restores the default.
  void SetPingHandler(PingHandlerFunc h);
  void SetPongHandler(PongHandlerFunc h);
  void SetCloseHandler(CloseHandlerFunc h);
  PingHandlerFunc PingHandler() const { return handlePing_; }
  PongHandlerFunc PongHandler() const { return handlePong_; }
  CloseHandlerFunc CloseHandler() const { return handleClose_; }

  // Closes the stream at once, without a close frame. Safe to repeat.
  void Close();

  const std::string& Subprotocol() const { return subprotocol_; }
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  http::Stream& NetConn() { return *stream_; }
  http::Stream& UnderlyingConn() { return *stream_; }
  void EnableWriteCompression(bool enable) { enableWriteCompression_ = enable; }
  // For a task that answers what it reads (an echo): while further whole frames from the
  // peer already sit in the read buffer, written frames wait in memory and leave together
  // with the next write, at the latest before the connection reads from its stream again or
  // sends a control frame. A failed gathered write is the connection's write error, which
  // the writer's next call reports. Only for tasks that read again after they write: Close
  // drops frames still waiting.
  void EnableWriteCoalescing(bool enable) { coalesceWrites_ = enable; }
  Result<> SetCompressionLevel(int level);
  bool IsServer() const { return isServer_; }

  // Set up by the handshake.
  void setSubprotocol(std::string p) { subprotocol_ = std::move(p); }
  void enableCompression() { compressionNegotiated_ = true; }
  bool compressionNegotiated() const { return compressionNegotiated_; }

 private:
  friend class MessageReaderHandle;
  friend class MessageWriterHandle;
  friend struct Upgrader;
  friend struct Dialer;

  // Buffered reading.
  std::size_t buffered() const { return rend_ - rpos_; }
  asio::awaitable<Result<>> fill(std::size_t n);
  asio::awaitable<Result<std::size_t>> readInto(char* dst, std::size_t n);
  asio::awaitable<Result<>> discard(std::int64_t n);
  // Reads more bytes into the buffer, growing it up to maxSize when full. 0 bytes = EOF.
  asio::awaitable<Result<std::size_t>> readMore(std::size_t maxSize);
  asio::awaitable<std::size_t> streamRead(asio::mutable_buffer buf, boost::system::error_code& ec, bool& timedOut);
  asio::awaitable<bool> streamWrite(const std::vector<asio::const_buffer>& bufs, TimePoint deadline, Error& err);
  Error streamError(const char* op, boost::system::error_code ec, bool timedOut) const;

  // Frames.
  asio::awaitable<Result<int>> advanceFrame();
  asio::awaitable<Error> handleProtocolError(const std::string& message);
  asio::awaitable<Result<int>> nextMessage();
  asio::awaitable<Result<std::size_t>> readMessageData(std::uint64_t gen, char* dst, std::size_t n);
  asio::awaitable<Result<std::size_t>> readDecompressed(std::uint64_t gen, char* dst, std::size_t n);
  void closeFlateReader();

  asio::awaitable<Result<>> beginMessage(int messageType);
  asio::awaitable<Result<>> flushFrame(bool final, std::string_view extra);
  void endMessage(const Error& err);
  asio::awaitable<Result<>> writerWrite(std::string_view data);
  asio::awaitable<Result<>> writerWriteRaw(std::string_view data);
  asio::awaitable<Result<>> writerClose();
  asio::awaitable<Result<>> deflateTo(int flush, const char* in, std::size_t n);
  asio::awaitable<Result<>> writeFrame(int frameType, TimePoint deadline, std::string_view buf0, std::string_view buf1);
  Error writeFatal(Error err);
  // True when the read buffer holds at least one whole frame, at a frame boundary.
  bool wholeFrameBuffered() const;
  // Writes the frames waiting in coalesced_ (the write lock is held by the caller).
  asio::awaitable<Result<>> flushCoalescedLocked();
  std::optional<Error> currentWriteErr();

  void installDefaultHandlers();

  // Fields, in the order of their roles.
  std::unique_ptr<http::Stream> stream_;
  bool isServer_;
  std::string subprotocol_;
  async::AsyncMutex mu_;  // the write lock
  std::vector<asio::const_buffer> frameBufs_;
  bool coalesceWrites_ = false;
  std::string coalesced_;           // frames written but not yet sent
  TimePoint coalescedDeadline_{};   // the earliest deadline among them
  std::vector<char> writeBuf_;
  BufferPool* writePool_ = nullptr;
  std::size_t writeBufSize_;
  TimePoint writeDeadline_{};
  // The message writer in progress.
  bool writerActive_ = false;
  int writerFrameType_ = 0;
  std::size_t writerPos_ = 0;
  bool writerCompress_ = false;  // RSV1 on the next frame
  bool writerCompressing_ = false;
  std::uint64_t writerGen_ = 0;
  DeflaterPtr deflater_;
  std::array<std::uint8_t, 4> trunc_{};
  std::size_t truncN_ = 0;
  bool isWriting_ = false;
  std::mutex writeErrMu_;
  std::optional<Error> writeErr_;
  bool enableWriteCompression_ = true;
  int compressionLevel_ = defaultCompressionLevel;
  bool compressionNegotiated_ = false;

  std::optional<Error> readErr_;
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::int64_t readRemaining_ = 0;
  bool readFinal_ = true;
  std::int64_t readLength_ = 0;
  std::int64_t readLimit_ = 0;
  std::size_t readMaskPos_ = 0;
  std::array<std::uint8_t, 4> readMaskKey_{};
  TimePoint readDeadline_{};
  PongHandlerFunc handlePong_;
  PingHandlerFunc handlePing_;
  CloseHandlerFunc handleClose_;
  int readErrCount_ = 0;
  std::uint64_t messageGen_ = 0;  // identifies the current message reader
  bool messageActive_ = false;
  bool readDecompress_ = false;
  // Decompression of the current message.
  InflaterPtr inflater_;
  std::uint64_t flateGen_ = 0;
  bool flateActive_ = false, flateTailFed_ = false, flateDone_ = false;
  std::vector<char> flateIn_;
  std::int64_t flateOut_ = 0;

  bool closed_ = false;
  mutable std::string localAddr_, remoteAddr_;
};

// Creates a connection over a stream (server side after Upgrade, client side after a dial).
ConnPtr newConn(std::unique_ptr<http::Stream> stream, bool isServer, std::size_t readBufferSize,
                std::size_t writeBufferSize, BufferPool* writeBufferPool, std::string_view buffered = {});

}  // namespace kestrove::ws
