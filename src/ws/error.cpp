/*
 * Builds the messages of WebSocket errors, maps them to the program-wide error type and defines
 * the shared error constants. A close frame's code and text are turned into a message once, when
 * the Error is made, and equality, which looks at kind and message, rests on that text. Two
 * predicates sort errors by close code.
 */
#include "ws/error.hpp"

namespace kestrove::ws {

namespace {
// Codes without an entry, such as 1012 or 4000, give an empty string, so the message shows the
// bare number.
const char* closeDescription(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}
}  // namespace

// Code 1001 with text "bye" gives "websocket: close 1001 (going away): bye"; an empty text drops
// the colon and what follows.
std::string CloseError::message() const {
  std::string s = "websocket: close " + std::to_string(code) + closeDescription(code);
  if (!text.empty()) {
    s += ": ";
    s += text;
  }
  return s;
}

Error Error::fromClose(int code, std::string text) {
  Error e;
  e.kind_ = Kind::Close;
  e.close_ = CloseError{code, std::move(text)};
  e.message_ = e.close_.message();
  return e;
}

// The table is positional: a new Kind needs its text at the same place. The static gives one
// object for the whole program, which matters because std::error_category compares by address.
const std::error_category& errorCategory() {
  // In the order of Error::Kind.
  static const TableCategory c("websocket", {"websocket error", "close sent", "read limit exceeded", "bad write message type",
                                             "invalid control frame", "write closed", "write timeout", "closed by the peer",
                                             "protocol error", "stream failed", "handshake refused", "bad handshake",
                                             "malformed URL", "invalid compression negotiation", "invalid JSON"});
  return c;
}

kestrove::Error Error::toError() const {
  // One is added because the value 0 means success in std::error_code: Kind::Close is 7 and
  // becomes 8, "closed by the peer". An Io error without a system code takes this path too and
  // becomes 10, "stream failed".
  std::error_code code = kind_ == Kind::Io && ec_ ? std::error_code(ec_) : std::error_code(static_cast<int>(kind_) + 1, errorCategory());
  return kestrove::Error(code, message_);
}

// Changing a text here also changes which errors compare equal to the constant.
const Error ErrCloseSent{Error::Kind::CloseSent, "websocket: close sent"};
const Error ErrReadLimit{Error::Kind::ReadLimit, "websocket: read limit exceeded"};
const Error ErrBadHandshake{Error::Kind::BadHandshake, "websocket: bad handshake"};
const Error errBadWriteOpCode{Error::Kind::BadWriteOpCode, "websocket: bad write message type"};
const Error errInvalidControlFrame{Error::Kind::InvalidControlFrame, "websocket: invalid control frame"};
const Error errWriteClosed{Error::Kind::WriteClosed, "websocket: write closed"};
const Error errWriteTimeout{Error::Kind::WriteTimeout, "websocket: write timeout", true, true};
// Has Kind::Close, so closeError() is set and IsCloseError with 1006 matches it.
const Error errUnexpectedEOF = Error::fromClose(CloseAbnormalClosure, "unexpected EOF");
const Error errMalformedURL{Error::Kind::MalformedURL, "malformed ws or wss URL"};
const Error errInvalidCompression{Error::Kind::InvalidCompression, "websocket: invalid compression negotiation"};

bool IsCloseError(const Error& err, std::initializer_list<int> codes) {
  const CloseError* ce = err.closeError();
  if (!ce) return false;
  for (int c : codes)
    if (ce->code == c) return true;
  return false;
}

// Not the negation of IsCloseError: an error that is no close gives false in both. With an empty
// list, every close error counts as unexpected.
bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> expectedCodes) {
  const CloseError* ce = err.closeError();
  if (!ce) return false;
  for (int c : expectedCodes)
    if (ce->code == c) return false;
  return true;
}

}  // namespace kestrove::ws
