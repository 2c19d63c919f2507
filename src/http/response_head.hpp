#pragma once
// How a response is framed, decided once for HTTP/1.0, HTTP/1.1 and HTTP/2 from what is
// known when its head goes out: Content-Length or chunks or the connection's end, whether
// a body is sent at all, whether the connection stays, which of the handler's fields go
// out and which the server adds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/headers.hpp"

namespace kestrove::http {

enum class HttpVersion : unsigned char { Http10, Http11, Http2 };

// What is known of the body when the head is committed.
enum class BodyKnown : unsigned char {
  Known,    // the handler has returned: the body is exactly the bytes held back
  Unknown,  // more may follow (the handler flushed, or wrote past what is held back)
  NoneYet,  // the handler has returned without writing a byte
};

struct BodySoFar {
  BodyKnown known = BodyKnown::NoneYet;
  std::size_t bytes = 0;  // body bytes held back so far (the whole body when Known)
};

struct ResponseHead {
  bool omitBody = false;   // HEAD, 1xx, 204, 304: no body byte is sent, whatever the handler writes
  bool sniffType = false;  // the server sets Content-Type from the first body bytes
  bool chunked = false;    // the body goes in chunks, ended by a last empty chunk (HTTP/1.1)
  bool close = false;      // the connection ends after this response (HTTP/1.x)
  // The length the response announces (the handler's valid Content-Length, else the whole
  // body's when known); -1: none. Body bytes past it are never sent.
  int64_t contentLength = -1;
  bool addContentLength = false;  // the server writes the Content-Length field itself
  // Handler fields that do not go out.
  bool dropContentLength = false;     // every Content-Length field
  bool dropTransferEncoding = false;  // every Transfer-Encoding field
  bool dropHopByHop = false;          // Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade
  // Fields the server adds besides Content-Length.
  std::string_view connection;  // the Connection field's value ("close", "keep-alive"), or none
  bool addDate = false;         // no Date field was set
};

// The framing of a response with this status (already a final one, 100-999), the handler's
// header fields, the request's method, what is known of the body and the protocol version.
// closing: the connection already ends after this exchange (the request asked for it, the
// server shuts down, the request body broke its framing).
//
// The handler's Content-Length counts when it is one field holding a non-negative decimal
// number; otherwise it is dropped. HTTP/1.x: a Transfer-Encoding set by the handler never
// goes out as set; a body of unknown length is chunked on HTTP/1.1 and ends with the
// connection on HTTP/1.0; HEAD gets the length only of a body the handler wrote whole; a
// handler's "Connection: close" and a CONNECT (refused, since a handler answered it) end
// the connection; HTTP/1.0 is told "keep-alive" when its connection stays. HTTP/2 carries
// no connection-specific field and never chunks or closes.
ResponseHead planResponseHead(int status, const Headers& fields, std::string_view method, BodySoFar body,
                              HttpVersion version, bool closing);

// Whether a request lets its connection carry the next one: HTTP/1.0 only when it asks
// with "Connection: keep-alive", HTTP/1.1 unless it says "Connection: close".
bool requestKeepsConnection(HttpVersion version, const Headers& requestFields);

// The connection-specific fields that HTTP/2 must not carry.
bool isHopByHopField(std::string_view name);

// Whether a handler's field of this name stays out of the response under plan.
bool dropsField(const ResponseHead& plan, std::string_view name);

}  // namespace kestrove::http
