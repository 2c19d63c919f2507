// Internals shared by the server and its connections; not for use outside src/http.
#pragma once
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string_view>

#include "core/async.hpp"
#include "http/server.hpp"

namespace kestrove::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Listener {
    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    std::size_t open = 0;  // connections accepted here and not yet closed
  };
  // What shutdown needs to see of each connection, from the TLS handshake on.
  struct ConnInfo {
    tcp::socket* socket = nullptr;  // lowest layer; closing it ends every wait on it
    Request* active = nullptr;      // the request being served, if any
    bool idle = true;               // waiting for a request with nothing of it received
    // Set by connections that close themselves gracefully at shutdown (HTTP/2 sends
    // GOAWAY and finishes its streams); called on every pass of the shutdown loop, which
    // runs whenever a connection ends or becomes idle.
    std::function<void()> goAway;
  };

  Impl(asio::io_context& io, Handler h, ServerOptions o)
      : io(io),
        handler(std::move(h)),
        opts(std::move(o)),
        stopTimer(io, std::chrono::steady_clock::time_point::max()),
        connChanged(io.get_executor()) {}

  asio::io_context& io;
  Handler handler;
  ServerOptions opts;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::list<ConnInfo> conns;
  bool shuttingDown = false;
  int runningAcceptors = 0;
  bool started = false;
  asio::steady_timer stopTimer;
  // Notified while shutting down when a connection ends or becomes idle.
  async::Signal connChanged;
  std::chrono::steady_clock::time_point lastCapLog{};

  void logError(std::string_view msg) const;
  asio::awaitable<void> acceptLoop(Listener* l);
  asio::awaitable<void> serveConn(Listener* l, tcp::socket raw);
  void connectionChanged() {
    if (shuttingDown) connChanged.notify();
  }
  void closeListeners() {
    for (auto& l : listeners) {
      error_code ec;
      l->acceptor.close(ec);
    }
  }
};

// Serves one accepted (and, for TLS, handshaken) connection until it ends or is taken over.
asio::awaitable<void> serveConnection(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> stream,
                                      std::list<Server::Impl::ConnInfo>::iterator info);

// The Date field's value for now (formatted once a second per thread).
const std::string& cachedDate();
// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool bodyAllowed(int status);

}  // namespace kestrove::http
