#pragma once
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace kestrove::http {

// Limits and deadlines of a server. Every one has a default that is safe on an open network.
struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;

  // Request line plus header fields; a longer request line gets 414, longer fields 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // One chunk-size line of a chunked body, extensions included; 400 and close beyond.
  std::size_t maxChunkLineBytes = 64 << 10;
  // All trailer fields of one chunked body; 400 and close beyond.
  std::size_t maxTrailerBytes = 64 << 10;
  // Open connections per listener; further ones are accepted and closed at once.
  std::size_t maxConnections = 10000;
  // HTTP/2: the header list of one stream (the lower of this and maxHeaderBytes; 431 beyond),
  // and the header lists held by one connection's open streams together (at least one
  // stream's worth; a stream beyond it is refused, and the client may retry it later).
  std::size_t maxHttp2HeaderBytes = 64 << 10;
  std::size_t maxHttp2ConnectionHeaderBytes = 256 << 10;
  // Unread request body read and dropped after an answer to keep the connection; a longer
  // one (or one still arriving after drainTimeout) closes it instead, after reading and
  // dropping at most as much again so that the answer is not lost to a reset.
  std::size_t maxDrainBytes = 256 << 10;

  // The request head must be complete within this time of its first byte (or of the
  // connection's start); on HTTP/2, the preface and every header block likewise.
  Duration headTimeout = std::chrono::seconds(30);
  // A kept-alive connection with no new request is closed after this time.
  Duration idleTimeout = std::chrono::seconds(120);
  // A TLS handshake must finish within this time.
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // A handler waiting for request body bytes gives up after this long without any.
  Duration bodyTimeout = std::chrono::seconds(120);
  // A response the client takes no bytes of for this long is abandoned: HTTP/1.1 closes the
  // connection, HTTP/2 resets the stream (and closes the connection when nothing leaves it).
  Duration writeTimeout = std::chrono::seconds(60);
  // See maxDrainBytes.
  Duration drainTimeout = std::chrono::seconds(2);

  // TLS listeners also offer HTTP/2 (ALPN "h2", preferred over "http/1.1"). Clients that
  // choose http/1.1 or send no ALPN are served as before; plain listeners stay HTTP/1.1.
  bool http2 = false;

  // Every failure the server cannot hand to a handler (a handler's escaped exception, a
  // response that broke its own framing, connections refused at the cap) ends up here.
  // Empty: written to standard error.
  std::function<void(std::string_view)> onError;
};

// An HTTP/1.1 (and, on TLS listeners when enabled, HTTP/2) server: one handler, any number of plain or TLS listeners, all on the
// io_context it was created with. Each connection is one coroutine.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, Handler handler, ServerOptions opts = {});
  ~Server();

  // Binds "host:port" (":port" or "0.0.0.0:port" for all interfaces, "[::1]:port").
  // Returns the bound endpoint; fails with the system error (address in use, ...).
  tcp::endpoint listen(const std::string& address, error_code& ec);
  // TLS 1.2 and 1.3 with the certificate chain and key of two PEM files (see makeServerTlsContext).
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

// A server TLS context: TLS 1.2 and 1.3 only, the server's cipher order, and on TLS 1.2
// only forward-secret AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305).
std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::string& certFile, const std::string& keyFile,
                                                        error_code& ec);

// Raises the soft limit of open files to the hard limit (once per process); a server
// holding thousands of connections needs more than the usual 1024.
void raiseOpenFileLimit();

// Parses "host:port"; an empty host means all interfaces. Fails with invalid_argument.
tcp::endpoint parseListenAddress(const std::string& address, error_code& ec);

// Canonical reason phrase ("OK", "Not Found"); "" for an unknown code.
std::string_view statusText(int status);

}  // namespace kestrove::http
