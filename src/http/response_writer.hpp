#pragma once
#include <boost/asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/stream.hpp"

namespace kestrove::http {

// What hijack() hands over: the connection and any bytes the server had already read
// past the request head (a WebSocket client's first frame, a tunnelled TLS hello).
struct Hijacked {
  std::unique_ptr<Stream> stream;
  std::string buffered;
};

// Writes one response. Status line and headers go out with the first body bytes, on
// flush(), or when the handler returns. Write errors are returned, never thrown.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status with the current headers on the next write. Only the first call counts.
  virtual void writeHeader(int status) = 0;
  virtual asio::awaitable<error_code> write(std::string_view data) = 0;
  virtual asio::awaitable<error_code> flush() = 0;
  // Takes the connection over; the server forgets it. Fails (ec set) after headers were sent.
  virtual asio::awaitable<Hijacked> hijack(error_code& ec) = 0;

  virtual int status() const = 0;           // status written or to be written (200 if none yet)
  virtual bool wroteHeader() const = 0;     // writeHeader was called (or a write implied it)
  virtual bool headersSent() const = 0;     // the head has left the buffer
  virtual std::size_t bytesWritten() const = 0;  // body bytes handed to write()
  virtual bool hijacked() const = 0;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace kestrove::http
