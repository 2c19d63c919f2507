#pragma once
// Helpers for tests of the WebSocket layer: connected TCP pairs and raw frame building.
#include <boost/asio.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "ws/conn.hpp"
#include "ws/mask.hpp"

namespace kestrove::ws::wstest {

// Two connected loopback sockets: (accepted, connected).
inline asio::awaitable<std::pair<http::tcp::socket, http::tcp::socket>> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  http::tcp::acceptor acc(ex, http::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  http::tcp::socket client(ex);
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto server = co_await acc.async_accept(asio::use_awaitable);
  server.set_option(http::tcp::no_delay(true));
  client.set_option(http::tcp::no_delay(true));
  co_return std::pair{std::move(server), std::move(client)};
}

// One frame as bytes. mask: the key to mask with (client frames), or none.
inline std::string frame(std::uint8_t b0, std::string_view payload, bool masked,
                         std::array<std::uint8_t, 4> key = {1, 2, 3, 4}) {
  std::string f;
  f += static_cast<char>(b0);
  std::uint8_t mb = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(mb | n);
  } else if (n <= 65535) {
    f += static_cast<char>(mb | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(mb | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  std::string p(payload);
  if (masked) {
    f.append(reinterpret_cast<const char*>(key.data()), 4);
    maskBytes(key, 0, p.data(), p.size());
  }
  return f + p;
}

}  // namespace kestrove::ws::wstest
