#include "http/stream.hpp"

namespace kestrove::http {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : sock_(std::move(s)) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    co_return co_await sock_.async_read_some(buf, redirect_error(use_awaitable, ec));
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf, error_code& ec) override {
    ec = {};
    co_return co_await asio::async_write(sock_, buf, redirect_error(use_awaitable, ec));
  }
  asio::awaitable<std::size_t> write(const std::vector<asio::const_buffer>& bufs, error_code& ec) override {
    ec = {};
    co_return co_await asio::async_write(sock_, bufs, redirect_error(use_awaitable, ec));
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
    co_return co_await asio::async_write(s_, buf, redirect_error(use_awaitable, ec));
  }
  asio::awaitable<std::size_t> write(const std::vector<asio::const_buffer>& bufs, error_code& ec) override {
    ec = {};
    co_return co_await asio::async_write(s_, bufs, redirect_error(use_awaitable, ec));
  }
  asio::awaitable<void> shutdown() override {
    // The TCP half-close is enough for HTTP; waiting for the peer's close_notify could hang.
    error_code ec;
    s_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    s_.next_layer().close(ec);
  }
  tcp::socket& socket() override { return s_.next_layer(); }
  bool isTls() const override { return true; }
  SSL* nativeTls() override { return s_.native_handle(); }

 private:
  asio::ssl::stream<tcp::socket> s_;
};

}  // namespace

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string Stream::remoteAddress() {
  error_code ec;
  auto ep = socket().remote_endpoint(ec);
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
