// Listeners, the accept loop, TLS set-up and shutdown; the exchange itself is in connection.cpp.
#include "http/server.hpp"
#include "core/async.hpp"
#include "core/log/logger.hpp"
#include "core/log/sink.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "http/h2_connection.hpp"
#include "http/server_impl.hpp"

namespace kestrove::http {

using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Hands the message to the first sink available: the onError callback, then the default logger,
// then standard error. Callers pass temporary strings, so a callback that keeps the text must copy
// it.
void Server::Impl::logError(std::string_view msg) const {
  if (opts.onError) {
    opts.onError(msg);
    return;
  }
  // The prefix is added only for the shared sinks; onError gets the bare message.
  std::string line = "http: ";
  line.append(msg);
  if (auto lg = log::defaultLogger()) {
    lg->error(line);
    return;
  }
  // Raw output to descriptor 2 needs its own line end, which the logger path above does without.
  line.push_back('\n');
  log::writeAll(2, line);
}

void raiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    // Leaves early when the limit can't be read or the soft limit already equals the hard one.
    // With soft 1024 and hard 4096, the soft limit becomes 4096. A failed change is ignored, so
    // the server still starts with the old limit.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  });
}

// Returns null with ec set when either file can't be loaded; on success the context is ready to be
// shared by many connections.
std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::string& certFile, const std::string& keyFile,
                                                        error_code& ec) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // TLS 1.2: ECDHE key exchange with AEAD ciphers only (no static RSA, no CBC).
  SSL_CTX_set_cipher_list(native,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return nullptr;
  // Loaded after the certificate so that OpenSSL can compare the two: a key of the same type that
  // does not belong to the certificate is rejected here, not at the first handshake.
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return nullptr;
  return ctx;
}

namespace {
constexpr int kAcceptBatch = 64;
}  // namespace

asio::awaitable<void> Server::Impl::acceptLoop(Listener* l) {
  auto self = shared_from_this();
  int backoffMs = 0;
  // Synchronous accepts below return would_block instead of waiting.
  error_code nbec;
  l->acceptor.non_blocking(true, nbec);
  auto admit = [&](tcp::socket sock) {
    error_code ec;
    if (l->open >= opts.maxConnections) {
      // Over the cap: accepted only to be closed, so the backlog does not fill up.
      sock.close(ec);
      auto now = Clock::now();
      if (now - lastCapLog >= std::chrono::seconds(1)) {
        lastCapLog = now;
        logError("connection limit of " + std::to_string(opts.maxConnections) + " reached; closing new connections");
      }
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    ++l->open;
    async::spawn(io, serveConn(l, std::move(sock)), "connection");
  };
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await l->acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (ec) {
      if (!l->acceptor.is_open() || ec == asio::error::operation_aborted || shuttingDown) break;
      // Out of descriptors and similar: wait a little and try again.
      backoffMs = backoffMs ? std::min(backoffMs * 2, 1000) : 5;
      asio::steady_timer t(io, std::chrono::milliseconds(backoffMs));
      co_await t.async_wait(redirect_error(use_awaitable, ec));
      continue;
    }
    backoffMs = 0;
    admit(std::move(sock));
    // The connections that queued up meanwhile are taken now, a batch per turn: accepting one
    // per turn of a busy loop leaves a burst of new clients waiting for seconds.
    for (int i = 0; i < kAcceptBatch && !nbec && !shuttingDown; ++i) {
      tcp::socket more(io);
      l->acceptor.accept(more, ec);
      if (ec) break;  // nothing more queued (an error shows again at the next accept)
      admit(std::move(more));
    }
  }
  if (--runningAcceptors == 0) stopTimer.cancel();
}

namespace {

// Waits until the socket is readable or the deadline passes; false on timeout or error.
asio::awaitable<bool> waitReadable(tcp::socket& s, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(s.get_executor(), deadline);
  error_code e1, e2;
  auto r = co_await (s.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, e1)) ||
                     t.async_wait(redirect_error(use_awaitable, e2)));
  // Index 0 means the socket's wait ended first. An end of stream also counts as readable, so the
  // caller still has to look at what arrived.
  co_return r.index() == 0 && !e1;
}

// The server side of a TLS handshake, raced against the deadline in this frame: whichever
// ends first cancels the other, and a handshake cut short leaves its socket closed.
asio::awaitable<error_code> handshakeUntil(asio::ssl::stream<tcp::socket>& s, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(s.get_executor(), deadline);
  error_code ec, tec;
  auto r = co_await (s.async_handshake(asio::ssl::stream_base::server, redirect_error(use_awaitable, ec)) ||
                     t.async_wait(redirect_error(use_awaitable, tec)));
  if (r.index() == 1) {
    // tec is only a place to put errors here. The cancelled handshake's own error is replaced by
    // timed_out.
    s.next_layer().close(tec);
    co_return asio::error::timed_out;
  }
  co_return ec;
}

}  // namespace

asio::awaitable<void> Server::Impl::serveConn(Listener* l, tcp::socket raw) {
  auto self = shared_from_this();
  conns.push_back({});
  auto it = std::prev(conns.end());
  it->socket = &raw;
  std::unique_ptr<Stream> stream;
  if (l->tls) {
    auto deadline = Clock::now() + opts.tlsHandshakeTimeout;
    bool ok = co_await waitReadable(raw, deadline);
    if (ok && !shuttingDown) {
      // A plain HTTP request on the TLS port gets a readable answer instead of a TLS alert.
      unsigned char first = 0;
      ssize_t n = ::recv(raw.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 1 && first >= 'A' && first <= 'Z') {
        static constexpr std::string_view reply =
            "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "Client sent an HTTP request to an HTTPS server.\n";
        error_code ec;
        co_await asio::async_write(raw, asio::buffer(reply), redirect_error(use_awaitable, ec));
        raw.shutdown(tcp::socket::shutdown_send, ec);
        ok = false;
      } else if (n <= 0) {
        ok = false;
      }
    }
    if (ok && !shuttingDown) {
      asio::ssl::stream<tcp::socket> s(std::move(raw), *l->tls);
      it->socket = &s.next_layer();
      // The handshake shares the deadline.
      error_code ec = co_await handshakeUntil(s, deadline);
      if (!ec && !shuttingDown && s.next_layer().is_open()) stream = makeTlsStream(std::move(s));
      else s.next_layer().close(ec);
    }
    if (!stream && raw.is_open()) {  // NOLINT(bugprone-use-after-move): a moved-from socket reports closed
      error_code ec;
      raw.close(ec);
    }
  } else {
    stream = makeTcpStream(std::move(raw));
  }
  if (stream) {
    it->socket = &stream->socket();
    try {
      auto serve = opts.http2 && negotiatedHttp2(*stream) ? &serveHttp2Connection : &serveConnection;
      co_await serve(self, std::move(stream), it);
    } catch (const std::exception& e) {
      logError(std::string("connection failed: ") + e.what());
    } catch (...) {
      logError("connection failed");
    }
  }
  conns.erase(it);
  --l->open;
  connectionChanged();
}

Server::Server(asio::io_context& io, Handler handler, ServerOptions opts)
    : io_(io), impl_(std::make_shared<Impl>(io, std::move(handler), std::move(opts))) {
  raiseOpenFileLimit();
}

// Stops accepting only. Running connections hold their own reference to Impl and go on.
Server::~Server() {
  if (impl_) impl_->closeListeners();
}

tcp::endpoint Server::listen(const std::string& address, error_code& ec) {
  return listenTls(address, std::shared_ptr<asio::ssl::context>(), ec);
}

tcp::endpoint Server::listenTls(const std::string& address, const std::string& certFile, const std::string& keyFile,
                                error_code& ec) {
  auto ctx = makeServerTlsContext(certFile, keyFile, ec);
  if (ec) return {};
  return listenTls(address, ctx, ec);
}

tcp::endpoint Server::listenTls(const std::string& address, std::shared_ptr<asio::ssl::context> ctx, error_code& ec) {
  auto ep = parseListenAddress(address, ec);
  if (ec) return {};
  // This changes the caller's context, also when one context is shared between listeners.
  if (ctx && impl_->opts.http2) offerHttp2(ctx->native_handle());
  auto l = std::make_unique<Impl::Listener>(Impl::Listener{tcp::acceptor(io_), std::move(ctx)});
  auto& acc = l->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return {};
  // Lets an IPv6 socket accept IPv4 clients too.
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return {};
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {};
  // Reports the port the system chose when port 0 was asked for.
  auto bound = acc.local_endpoint(ec);
  // Registered only once it is listening; on the earlier returns the acceptor closes with its
  // owner.
  impl_->listeners.push_back(std::move(l));
  if (impl_->started) {
    ++impl_->runningAcceptors;
    async::spawn(io_, impl_->acceptLoop(impl_->listeners.back().get()), "accept loop");
  }
  return bound;
}

void Server::start() {
  if (impl_->started) return;
  impl_->started = true;
  for (auto& l : impl_->listeners) {
    ++impl_->runningAcceptors;
    async::spawn(io_, impl_->acceptLoop(l.get()), "accept loop");
  }
}

asio::awaitable<void> Server::serve() {
  start();
  auto impl = impl_;
  // Without a running loop nobody would cancel the timer, which never expires by itself, and the
  // wait would not end.
  if (impl->runningAcceptors == 0) co_return;
  error_code ec;
  co_await impl->stopTimer.async_wait(redirect_error(use_awaitable, ec));
}

asio::awaitable<bool> Server::shutdown(std::chrono::steady_clock::duration deadline) {
  auto impl = impl_;
  impl->shuttingDown = true;
  impl->closeListeners();
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Idle connections (and those still in their TLS handshake) go at once; busy ones
    // close after their current response.
    for (auto& c : impl->conns) {
      if (c.goAway) c.goAway();
      if (c.idle && c.socket) {
        error_code ec;
        c.socket->close(ec);
      }
    }
    if (impl->conns.empty()) co_return true;
    if (std::chrono::steady_clock::now() >= until) break;
    co_await impl->connChanged.wait(until);
  }
  close();
  co_return false;
}

void Server::close() {
  impl_->shuttingDown = true;
  impl_->closeListeners();
  for (auto& c : impl_->conns) {
    // The request is cancelled before its socket closes.
    if (c.active) c.active->raiseCancel();
    if (c.socket) {
      error_code ec;
      c.socket->close(ec);
    }
  }
}

// Counts connections of all listeners, including those still in their TLS handshake.
std::size_t Server::activeConnections() const { return impl_->conns.size(); }

}  // namespace kestrove::http
