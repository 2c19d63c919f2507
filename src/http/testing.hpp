#pragma once
// In-memory request and response for unit tests of handlers and steps, without a socket.
#include <string>

#include "http/response_writer.hpp"

namespace kestrove::http {

// Records what a handler writes. hijack() fails.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return pending_; }
  void writeHeader(int status) override;
  asio::awaitable<error_code> write(std::string_view data) override;
  asio::awaitable<error_code> flush() override;
  asio::awaitable<Hijacked> hijack(error_code& ec) override;
  int status() const override { return code; }
  bool wroteHeader() const override { return wrote_; }
  bool headersSent() const override { return wrote_; }
  std::size_t bytesWritten() const override { return body.size(); }
  bool hijacked() const override { return false; }

  int code = 200;
  Headers headers;    // snapshot taken when the header was written
  std::string body;
  bool flushed = false;

 private:
  Headers pending_;
  bool wrote_ = false;
};

// A body served from a string.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Builds a request from a method and target ("/a/b?x=1", "http://host/a?x=1", "*" for
// OPTIONS, "host:443" for CONNECT) as an HTTP/1.1 server connection would have parsed it:
// the same target policy fills path, raw path, query and host; the target stays as sent.
// The Host field is the target's authority, else "example.com"; an https target marks the
// request as TLS. A target the server refuses throws std::invalid_argument. The body (if
// any) is owned by the returned object.
struct TestRequest {
  Request req;
  std::unique_ptr<StringBody> bodyHolder;
};
std::unique_ptr<TestRequest> newTestRequest(std::string method, std::string target, std::string body = "");

// Runs an awaitable to completion on a private io_context (for tests).
template <class T>
T runSync(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr ep;
  asio::co_spawn(io, std::move(a), [&](const std::exception_ptr& e, T v) { ep = e; if (!e) out.emplace(std::move(v)); });
  io.run();
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}
inline void runSync(asio::awaitable<void> a) {
  asio::io_context io;
  std::exception_ptr ep;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { ep = std::move(e); });
  io.run();
  if (ep) std::rethrow_exception(ep);
}

}  // namespace kestrove::http
