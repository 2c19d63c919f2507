/*
 * Turns "host:port" into an endpoint, reporting failure through ec; for example, ":8080" gives the
 * IPv6 wildcard address with port 8080, and an empty port means 0.
 */
#include <charconv>

#include "http/server.hpp"

namespace kestrove::http {

tcp::endpoint parseListenAddress(const std::string& address, error_code& ec) {
  ec = {};
  // The last colon separates the port, so "[::1]:80" splits after the bracket.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    ec = asio::error::invalid_argument;
    return {};
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  unsigned p = 0;
  if (port.empty()) {
    p = 0;
  } else {
    auto [ptr, e] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole port text must be consumed, which rejects "80a" as well as 70000.
    if (e != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      ec = asio::error::invalid_argument;
      return {};
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  // Fixed to IPv4 loopback, so this name never reaches the resolver.
  if (host == "localhost") host = "127.0.0.1";
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    // A host name: resolve it once, synchronously (only at start-up).
    asio::io_context tmp;
    tcp::resolver res(tmp);
    auto r = res.resolve(host, port, ec);
    if (ec || r.empty()) {
      if (!ec) ec = asio::error::host_not_found;
      return {};
    }
    return r.begin()->endpoint();
  }
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

}  // namespace kestrove::http
