// The CONNECT tunnel: a raw TCP connection to host:port relayed in both directions.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <memory>

#include "core/async.hpp"
#include "core/ascii.hpp"
#include "http/reply.hpp"
#include "workbench/handlers.hpp"
#include "core/error.hpp"
#include "core/log/sink.hpp"
#include "workbench/logger.hpp"

namespace kestrove::workbench {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// True when s is "host:port" with a non-empty port (IPv6 hosts in brackets).
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (s.empty()) return false;
  if (s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
  } else {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
  }
  return port.find_first_of("[]") == std::string::npos;
}

std::string lower(std::string_view s) { return ascii::toLower(s); }

// host:port as a tunnel may dial it: a name or address without user information or
// blanks (an IPv6 address in brackets) and a decimal port from 1 to 65535.
bool validTunnelTarget(std::string_view target) {
  std::string host, port;
  if (!splitHostPort(target, host, port) || host.empty() || port.empty() || port.size() > 5) return false;
  if (port.find_first_not_of("0123456789") != std::string::npos) return false;
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return false;
  bool bracketed = target[0] == '[';
  for (unsigned char c : host) {
    bool ok = bracketed ? (std::isxdigit(c) || c == ':' || c == '.')
                        : (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~');
    if (!ok) return false;
  }
  return true;
}

// Dials target within limit.
asio::awaitable<Result<tcp::socket>> dial(const std::string& target, std::chrono::seconds limit, http::Request& r) {
  std::string err;
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  splitHostPort(target, host, port);
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  bool timedOut = false, cancelled = false;

  // Whichever comes first of the time limit and the client going away aborts the dial.
  r.cancelSlot().assign([&](asio::cancellation_type) {
    cancelled = true;
    resolver.cancel();
    error_code ec;
    sock.close(ec);
  });
  auto attempt = [&]() -> asio::awaitable<error_code> {
    error_code ec;
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      err = "lookup " + host + ": " + lower(ec.message());
      co_return ec;
    }
    co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) err = "connect: " + lower(ec.message());
    co_return ec;
  };
  auto waitLimit = [&]() -> asio::awaitable<void> {
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) timedOut = true;
  };
  auto result = co_await (attempt() || waitLimit());
  r.cancelSlot().clear();
  if (timedOut || result.index() == 1) {
    co_return fail("dial tcp " + target + ": i/o timeout", std::make_error_code(std::errc::timed_out));
  }
  error_code ec = std::get<0>(result);
  if (cancelled)
    co_return fail("dial tcp " + target + ": operation was canceled", std::make_error_code(std::errc::operation_canceled));
  if (ec) {
    std::error_code code;
    if (ec.category() == boost::system::system_category()) code = std::error_code(ec.value(), std::system_category());
    co_return fail("dial tcp " + target + ": " + err, code);
  }
  co_return std::move(sock);
}

struct Tunnel {
  std::unique_ptr<http::Stream> client;
  tcp::socket target;
  async::Latch ended;
  bool done = false;

  Tunnel(std::unique_ptr<http::Stream> c, tcp::socket t)
      : client(std::move(c)), target(std::move(t)), ended(target.get_executor()) {}
  void finish() {
    done = true;
    ended.set();
  }
  void closeAll() {
    client->close();
    error_code ec;
    target.close(ec);
  }
};

// Per direction; a tunnel's memory stays small however many are open.
constexpr std::size_t kCopyBuffer = std::size_t{64} * 1024;
// How long a side may take no bytes at all before the tunnel is given up. Idle tunnels (no
// bytes to move) are not limited.
constexpr std::chrono::seconds kTunnelWriteWait{60};

asio::awaitable<void> clientToTarget(std::shared_ptr<Tunnel> t) {
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    error_code ec;
    std::size_t n = co_await t->client->readSome(asio::buffer(buf), ec);
    if (n > 0) {
      co_await asio::async_write(t->target, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (ec || n == 0) break;
  }
  t->finish();
}

asio::awaitable<void> targetToClient(std::shared_ptr<Tunnel> t) {
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    error_code ec;
    std::size_t n = co_await t->target.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      error_code wec;
      co_await t->client->write(asio::buffer(buf.data(), n), wec);
      if (wec) break;
      continue;
    }
    if (ec || n == 0) break;
  }
  t->finish();
}

// Plain TCP on both sides, target to client: the kernel moves the bytes through a pipe
// without copying them into this process. The pipe is made when the first bytes arrive, so
// an idle tunnel holds none, and a tunnel never holds more than this one.
asio::awaitable<void> spliceRelay(std::shared_ptr<Tunnel> t, tcp::socket& src, tcp::socket& dst) {
  using namespace asio::experimental::awaitable_operators;
  int p[2] = {-1, -1};
  std::size_t inPipe = 0;
  bool ok = true;
  while (ok && !t->done) {
    if (inPipe == 0) {
      if (p[0] < 0) {
        error_code ec;
        co_await src.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || t->done) break;
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
          logger().error("Connect Proxy pipe", {{"err", errnoText(errno)}});
          break;
        }
        ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
      }
      ssize_t n = ::splice(src.native_handle(), nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        error_code ec;
        co_await src.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      } else {  // the end of the stream, or a failure
        break;
      }
    }
    while (inPipe > 0) {
      ssize_t n = ::splice(p[0], nullptr, dst.native_handle(), nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe -= static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // A peer that takes nothing for kTunnelWriteWait has stopped reading: the tunnel ends.
        error_code ec, tec;
        asio::steady_timer limit(dst.get_executor(), kTunnelWriteWait);
        auto which = co_await (dst.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec)) ||
                               limit.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
        if (ec || which.index() == 1) {
          ok = false;
          break;
        }
      } else {
        ok = false;
        break;
      }
    }
  }
  if (p[0] >= 0) {
    ::close(p[0]);
    ::close(p[1]);
  }
  t->finish();
}

}  // namespace

asio::awaitable<void> handleConnect(http::ResponseWriter& w, http::Request& r) {
  std::string target = r.host.empty() ? r.target : r.host;
  logger().info("Connect Proxy:", {{"target", target}});
  std::string host, port;
  if (!splitHostPort(target, host, port)) {
    if (target.find(':') == std::string::npos) {
      target += ":80";
      logger().info("Connect Proxy Http:", {{"target", target}});
    } else {
      target = "[" + target + "]:443";
      logger().info("Connect Proxy Https:", {{"target", target}});
      log::writeAll(1, "target-A->: " + target + "\n");
    }
  }

  if (!validTunnelTarget(target)) {
    // The connection closes after this answer: bytes sent behind the CONNECT were meant
    // for a tunnel and must not be read as requests.
    w.header().set("Connection", "close");
    co_await http::error(w, "Invalid target: " + target, 400);
    co_return;
  }

  auto sock = co_await dial(target, std::chrono::seconds(10), r);
  if (!sock) {
    w.header().set("Connection", "close");
    co_await http::error(w, "Failed to connect to target: " + sock.error().text, 503);
    co_return;
  }

  error_code ec;
  http::Hijacked h = co_await w.hijack(ec);
  if (ec || !h.stream) {
    error_code cec;
    sock->close(cec);
    std::string reason = ec ? ec.message() : std::string("no connection");
    if (!w.headersSent()) co_await http::error(w, "Hijack failed: " + reason, 500);
    co_return;
  }

  static constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  co_await h.stream->write(asio::buffer(established.data(), established.size()), ec);
  if (ec) {
    h.stream->close();
    error_code cec;
    sock->close(cec);
    co_return;
  }
  logger().info("Connection established", {{"target", target}});

  // Bytes the client sent right behind its request (an eager TLS hello, say) belong to the
  // target: hand them on before relaying.
  if (!h.buffered.empty()) {
    co_await asio::async_write(*sock, asio::buffer(h.buffered), asio::redirect_error(asio::use_awaitable, ec));
  }

  auto ex = co_await asio::this_coro::executor;
  h.stream->setWriteTimeout(kTunnelWriteWait);
  bool plain = !h.stream->isTls();
  auto t = std::make_shared<Tunnel>(std::move(h.stream), std::move(*sock));
  if (!ec) {
    if (plain) {
      t->client->socket().native_non_blocking(true, ec);
      t->target.native_non_blocking(true, ec);
      async::spawn(ex, clientToTarget(t), "tunnel client to target");
      async::spawn(ex, spliceRelay(t, t->target, t->client->socket()), "tunnel target to client");
    } else {
      async::spawn(ex, clientToTarget(t), "tunnel client to target");
      async::spawn(ex, targetToClient(t), "tunnel target to client");
    }
    (void)co_await t->ended.wait();
  }
  logger().info("Connection closed", {{"target", target}});
  t->closeAll();
}

}  // namespace kestrove::workbench
