#include "http/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace kestrove::http::detail {

// One buffer to read a TCP socket into, whose reads tell the event loop when they emptied
// the socket (see below).
struct EmptyingRead {
  asio::mutable_buffer buf;
  const asio::mutable_buffer* begin() const { return &buf; }
  const asio::mutable_buffer* end() const { return &buf + 1; }
};

}  // namespace kestrove::http::detail

#if defined(TCP_INQ) && BOOST_VERSION >= 108100 && BOOST_VERSION < 108400 && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// The event loop tries a read at once when a new one starts, unless the last read reported
// that it emptied the socket; then it waits for the next readiness event. Asio reports that
// only for a read of no bytes, so a connection that is read ahead would pay one failed read
// per request. A short read is not proof enough (the peer's end of stream may sit right
// behind the bytes, its readiness event already taken), so the socket is asked: with TCP_INQ
// on, each read returns how much is left, and a pending end of stream counts as something
// left. A read that leaves nothing is reported as emptying; bytes that arrive afterwards
// raise a new readiness event, which turns the tries back on.
namespace boost::asio::detail {
template <>
inline reactor_op::status reactive_socket_recv_op_base<kestrove::http::detail::EmptyingRead>::do_perform(
    reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  const std::size_t size = o->buffers_.buf.size();
  for (;;) {
    iovec iov{o->buffers_.buf.data(), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
    if (n < 0) {
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    o->ec_ = boost::system::error_code();
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      if (left == 0) return done_and_exhausted;
    }
    return done;
  }
}
}  // namespace boost::asio::detail
#define KESTROVE_EMPTYING_READ 1
#endif

namespace kestrove::http {

namespace {

using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Sends what the socket takes at once, without waiting. Returns the bytes sent; ec is set
// only for a failure other than a full send buffer.
std::size_t sendNow(tcp::socket& s, std::span<const asio::const_buffer> bufs, error_code& ec) {
  std::array<iovec, 16> iov{};
  // Buffers beyond the sixteenth are simply not sent in this call; the byte count returned lets
  // the caller pick them up.
  std::size_t count = std::min(bufs.size(), iov.size());
  // iovec wants a non-const pointer, but sendmsg only reads through it.
  for (std::size_t i = 0; i < count; ++i) iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer leaves ec untouched and returns 0, so callers must clear ec beforehand.
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

// The buffers that remain after the first n bytes.
std::vector<asio::const_buffer> remainder(std::span<const asio::const_buffer> bufs, std::size_t n) {
  // With buffers of 100, 50 and 30 bytes and n = 120, the first is skipped, the second loses 20
  // bytes and the third stays whole. The results point into the caller's memory, which must
  // outlive them.
  std::vector<asio::const_buffer> out;
  for (auto& b : bufs) {
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    out.push_back(b + n);
    n = 0;
  }
  return out;
}

// Writes every byte of bufs while the peer keeps taking them: a stretch of timeout without
// progress ends the write with timed_out. The write and the deadline race in this frame, so
// neither outlives the other.
template <class S>
asio::awaitable<std::size_t> writeWhileProgressing(S& s, std::span<const asio::const_buffer> bufs,
                                                   Clock::duration timeout, error_code& ec) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t total = 0;
  auto lastProgress = Clock::now();
  // Asio calls this before each partial write with the bytes sent so far. Returning 0 ends the
  // operation; otherwise the next step takes at most 64 KiB, so a large body shows progress piece
  // by piece.
  auto noteProgress = [&](const error_code& e, std::size_t n) -> std::size_t {
    if (n > total) {
      total = n;
      lastProgress = Clock::now();
    }
    return e ? 0 : std::size_t(64 * 1024);
  };
  bool timedOut = false;
  asio::steady_timer t(s.get_executor());
  // Both lambdas are named locals because their coroutines reach the captures through the closure
  // object, which has to live until the race is over.
  auto writer = [&]() -> asio::awaitable<void> {
    total = co_await asio::async_write(s, bufs, noteProgress, redirect_error(use_awaitable, ec));
  };
  auto deadline = [&]() -> asio::awaitable<void> {
    for (;;) {
      // The timer isn't touched on progress; it is re-armed when it fires. With a timeout of 60 s
      // and progress at 40 s, it wakes at 60 s, finds the limit is now 100 s and sleeps on.
      t.expires_at(lastProgress + timeout);
      error_code tec;
      co_await t.async_wait(redirect_error(use_awaitable, tec));
      if (tec) co_return;  // the write ended first
      if (Clock::now() >= lastProgress + timeout) {
        timedOut = true;
        co_return;
      }
    }
  };
  // The operator cancels the loser and waits for it to finish, so no reference to this frame is
  // left in use.
  co_await (writer() || deadline());
  // Replaces the operation_aborted that the cancelled write leaves in ec, so callers can tell a
  // stalled peer from other failures.
  if (timedOut) ec = asio::error::timed_out;
  co_return total;
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : sock_(std::move(s)) {
#ifdef KESTROVE_EMPTYING_READ
    // Reads then say how many bytes they left (see above); without it they never report emptying.
    int on = 1;
    (void)::setsockopt(sock_.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
#endif
  }
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
#ifdef KESTROVE_EMPTYING_READ
    co_return co_await sock_.async_read_some(detail::EmptyingRead{buf}, redirect_error(use_awaitable, ec));
#else
    co_return co_await sock_.async_read_some(buf, redirect_error(use_awaitable, ec));
#endif
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf, error_code& ec) override {
    ec = {};
    if (writeTimeout_ <= Clock::duration::zero())
      co_return co_await asio::async_write(sock_, buf, redirect_error(use_awaitable, ec));
    std::span<const asio::const_buffer> one(&buf, 1);
    co_return co_await writeAll(one, ec);
  }
  asio::awaitable<std::size_t> write(const std::vector<asio::const_buffer>& bufs, error_code& ec) override {
    ec = {};
    if (writeTimeout_ <= Clock::duration::zero())
      co_return co_await asio::async_write(sock_, bufs, redirect_error(use_awaitable, ec));
    std::span<const asio::const_buffer> all(bufs);
    co_return co_await writeAll(all, ec);
  }
  asio::awaitable<void> shutdown() override {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    sock_.close(ec);
  }
  tcp::socket& socket() override { return sock_; }
  bool isTls() const override { return false; }

 private:
  // Under a write timeout: what the socket takes at once goes without a wait; the rest
  // waits while the peer keeps reading.
  asio::awaitable<std::size_t> writeAll(std::span<const asio::const_buffer> bufs, error_code& ec) {
    std::size_t size = asio::buffer_size(bufs);
    std::size_t n = sendNow(sock_, bufs, ec);
    // The usual short response ends here without a timer or a second coroutine.
    if (ec || n == size) co_return n;
    auto rest = remainder(bufs, n);
    std::span<const asio::const_buffer> restSpan(rest);
    n += co_await writeWhileProgressing(sock_, restSpan, writeTimeout_, ec);
    // Part of the data may already be out, so the connection can't carry another message; closing
    // also ends a read waiting on it.
    if (ec == asio::error::timed_out) close();
    co_return n;
  }

  tcp::socket sock_;
};

class TlsStream final : public Stream {
 public:
  explicit TlsStream(asio::ssl::stream<tcp::socket> s) : s_(std::move(s)) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    auto n = co_await s_.async_read_some(buf, redirect_error(use_awaitable, ec));
    // A peer that closes without close_notify is an ordinary end of stream for HTTP.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf, error_code& ec) override {
    ec = {};
    if (writeTimeout_ <= Clock::duration::zero())
      co_return co_await asio::async_write(s_, buf, redirect_error(use_awaitable, ec));
    std::span<const asio::const_buffer> one(&buf, 1);
    co_return co_await writeAll(one, ec);
  }
  asio::awaitable<std::size_t> write(const std::vector<asio::const_buffer>& bufs, error_code& ec) override {
    ec = {};
    if (writeTimeout_ <= Clock::duration::zero())
      co_return co_await asio::async_write(s_, bufs, redirect_error(use_awaitable, ec));
    std::span<const asio::const_buffer> all(bufs);
    co_return co_await writeAll(all, ec);
  }
  asio::awaitable<void> shutdown() override {
    // The TCP half-close is enough for HTTP; waiting for the peer's close_notify could hang.
    error_code ec;
    // Errors are ignored, as the peer may have closed already.
    s_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    s_.next_layer().close(ec);
  }
  tcp::socket& socket() override { return s_.next_layer(); }
  bool isTls() const override { return true; }
  // The pointer remains owned by the stream and must not be freed by the caller.
  SSL* nativeTls() override { return s_.native_handle(); }

 private:
  // There is no direct send as in the TCP class, because the bytes must pass through the TLS layer
  // first.
  asio::awaitable<std::size_t> writeAll(std::span<const asio::const_buffer> bufs, error_code& ec) {
    auto n = co_await writeWhileProgressing(s_, bufs, writeTimeout_, ec);
    if (ec == asio::error::timed_out) close();
    co_return n;
  }

  asio::ssl::stream<tcp::socket> s_;
};

}  // namespace

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // IPv4 clients of a dual-stack listener appear as mapped IPv6 addresses and are shown in plain
  // IPv4 form. The check is needed because the conversion throws for other addresses.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  // Brackets separate the address's own colons from the port.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string Stream::remoteAddress() {
  error_code ec;
  auto ep = socket().remote_endpoint(ec);
  // An empty string means the endpoint could not be read, for example after the socket was closed.
  return ec ? std::string() : formatEndpoint(ep);
}

std::string Stream::localAddress() {
  error_code ec;
  auto ep = socket().local_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

std::unique_ptr<Stream> makeTcpStream(tcp::socket sock) { return std::make_unique<TcpStream>(std::move(sock)); }
std::unique_ptr<Stream> makeTlsStream(asio::ssl::stream<tcp::socket> s) { return std::make_unique<TlsStream>(std::move(s)); }

}  // namespace kestrove::http
