#pragma once
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/response_writer.hpp"

namespace kestrove::http {

struct ServerOptions {
  std::size_t maxHeaderBytes = 1 << 20;  // request line + header fields; more gets 431
};

// An HTTP/1.1 server: one handler, any number of plain or TLS listeners, all on the
// io_context it was created with. Each connection is one coroutine.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, Handler handler, ServerOptions opts = {});
  ~Server();

  // Binds "host:port" (":port" or "0.0.0.0:port" for all interfaces, "[::1]:port").
  // Returns the bound endpoint; fails with the system error (address in use, ...).
  tcp::endpoint listen(const std::string& address, error_code& ec);
  tcp::endpoint listenTls(const std::string& address, const std::string& certFile,
                          const std::string& keyFile, error_code& ec);
  // Same with an already configured TLS context.
  tcp::endpoint listenTls(const std::string& address, std::shared_ptr<asio::ssl::context> ctx, error_code& ec);

  // Starts accepting on every listener (spawned on the io_context).
  void start();
  // Serves until shutdown; completes when every listener has stopped.
  asio::awaitable<void> serve();

  // Graceful shutdown: stop accepting, close idle connections, wait for busy ones to
  // finish until the deadline, then close what remains. Returns false when the deadline passed.
  asio::awaitable<bool> shutdown(std::chrono::steady_clock::duration deadline);
  // Closes listeners and every connection at once.
  void close();

  std::size_t activeConnections() const;
  asio::io_context& context() { return io_; }

  struct Impl;

 private:
  asio::io_context& io_;
  std::shared_ptr<Impl> impl_;
};

// Parses "host:port"; an empty host means all interfaces. Fails with invalid_argument.
tcp::endpoint parseListenAddress(const std::string& address, error_code& ec);

// Canonical reason phrase ("OK", "Not Found"); "" for an unknown code.
std::string_view statusText(int status);

}  // namespace kestrove::http
