#pragma once
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace kestrove::ws {

// Message types (RFC 6455 opcodes).
inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;
inline constexpr int CloseMessage = 8;
inline constexpr int PingMessage = 9;
inline constexpr int PongMessage = 10;

// Close codes (RFC 6455).
inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseUnsupportedData = 1003;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;
inline constexpr int CloseInvalidFramePayloadData = 1007;
inline constexpr int ClosePolicyViolation = 1008;
inline constexpr int CloseMessageTooBig = 1009;
inline constexpr int CloseMandatoryExtension = 1010;
inline constexpr int CloseInternalServerErr = 1011;
inline constexpr int CloseServiceRestart = 1012;
inline constexpr int CloseTryAgainLater = 1013;
inline constexpr int CloseTLSHandshake = 1015;

// The close frame that the peer sent.
struct CloseError {
  int code = 0;
  std::string text;
  // "websocket: close 1000 (normal): bye"
  std::string message() const;
};

// An error of the WebSocket layer. Errors are values: the well-known ones below compare
// equal to themselves (err == ErrCloseSent), a close frame from the peer carries its
// CloseError, and stream failures keep the system error code and timeout flag.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Other,
    CloseSent,
    ReadLimit,
    BadWriteOpCode,
    InvalidControlFrame,
    WriteClosed,
    WriteTimeout,
    Close,          // the peer's close frame (or 1006 on an unexpected end of stream)
    Protocol,       // the peer broke the protocol; a 1002 close was sent
    Io,             // the byte stream failed (see code(), timeout())
    Handshake,      // server-side handshake refused (HandshakeError)
    BadHandshake,
    MalformedURL,
    InvalidCompression,
    Json,
  };

  Error() = default;
  Error(Kind kind, std::string message, bool timeout = false, bool temporary = false,
        boost::system::error_code ec = {})
      : kind_(kind), message_(std::move(message)), timeout_(timeout), temporary_(temporary), ec_(ec) {}
  static Error fromClose(int code, std::string text);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // True for deadline expiries (the stream's and WriteControl's lock wait).
  bool timeout() const { return timeout_; }
  bool temporary() const { return temporary_; }
  // The underlying system error for stream failures.
  boost::system::error_code code() const { return ec_; }
  // The close frame received, for Kind::Close; null otherwise.
  const CloseError* closeError() const { return kind_ == Kind::Close ? &close_ : nullptr; }

  // The program-wide error for this one, at the module's edge: a failed byte stream keeps
  // its system code, every other kind becomes a code of errorCategory(); the text is message().
  kestrove::Error toError() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  Kind kind_ = Kind::Other;
  std::string message_;
  bool timeout_ = false, temporary_ = false;
  boost::system::error_code ec_;
  CloseError close_;
};

// The category of WebSocket error kinds ("websocket"); a code's value is its Error::Kind plus one.
const std::error_category& errorCategory();

// A value or a WebSocket Error; dropping one unread is a compile error.
template <class T = void>
using Result = kestrove::BasicResult<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

extern const Error ErrCloseSent;           // "websocket: close sent"
extern const Error ErrReadLimit;           // "websocket: read limit exceeded"
extern const Error ErrBadHandshake;        // "websocket: bad handshake"
extern const Error errBadWriteOpCode;      // "websocket: bad write message type"
extern const Error errInvalidControlFrame; // "websocket: invalid control frame"
extern const Error errWriteClosed;         // "websocket: write closed"
extern const Error errWriteTimeout;        // "websocket: write timeout" (timeout and temporary)
extern const Error errUnexpectedEOF;       // close 1006 "unexpected EOF"
extern const Error errMalformedURL;        // "malformed ws or wss URL"
extern const Error errInvalidCompression;  // "websocket: invalid compression negotiation"

// True when err is a close frame from the peer with one of the codes.
bool IsCloseError(const Error& err, std::initializer_list<int> codes);
// True when err is a close frame from the peer with none of the expected codes.
bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> expectedCodes);

}  // namespace kestrove::ws
