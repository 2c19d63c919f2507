#pragma once
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kestrove::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A byte stream over TCP, plain or TLS. One read and one write may be outstanding at a
// time (the WebSocket layer relies on that). Errors are reported through ec, never thrown.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) = 0;
  // Writes all of buf (or fails). With a write timeout set, a write during which the peer
  // takes no bytes for that long fails with timed_out and closes the stream.
  virtual asio::awaitable<std::size_t> write(asio::const_buffer buf, error_code& ec) = 0;
  virtual asio::awaitable<std::size_t> write(const std::vector<asio::const_buffer>& bufs, error_code& ec) = 0;
  // Orderly close: TLS close_notify where applicable, then shutdown of the socket.
  virtual asio::awaitable<void> shutdown() = 0;
  // Immediate close; pending operations complete with operation_aborted.
  virtual void close() = 0;
  virtual tcp::socket& socket() = 0;
  virtual bool isTls() const = 0;
  // The TLS object for callers that need it (e.g. the negotiated protocol); null when plain.
  virtual SSL* nativeTls() { return nullptr; }
  asio::any_io_executor executor() { return socket().get_executor(); }
  // Zero (the default): writes wait for the peer as long as it takes.
  void setWriteTimeout(std::chrono::steady_clock::duration d) { writeTimeout_ = d; }
  std::string remoteAddress();  // "ip:port", IPv6 in brackets
  std::string localAddress();

 protected:
  std::chrono::steady_clock::duration writeTimeout_{};
};

std::unique_ptr<Stream> makeTcpStream(tcp::socket sock);
std::unique_ptr<Stream> makeTlsStream(asio::ssl::stream<tcp::socket> s);

// "ip:port" with IPv6 addresses in brackets.
std::string formatEndpoint(const tcp::endpoint& ep);

}  // namespace kestrove::http
