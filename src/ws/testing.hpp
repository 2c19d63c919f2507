#pragma once
// Helpers for tests of the WebSocket layer: connected TCP pairs, raw frame building and reading.
#include <boost/asio.hpp>
#include <array>
#include <cstdint>
#include <optional>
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

// One frame as sent: its first byte, whether it was masked, and its payload.
struct RawFrame {
  std::uint8_t b0 = 0;
  bool masked = false;
  std::string payload;
  int opcode() const { return b0 & 0x0f; }
};

// Reads one frame as it appears on the wire, payload unmasked; nothing at the end of the stream.
inline asio::awaitable<std::optional<RawFrame>> readRawFrame(http::tcp::socket& s) {
  boost::system::error_code ec;
  std::uint8_t h[2];
  co_await asio::async_read(s, asio::buffer(h), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  std::uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    std::uint8_t e[2];
    co_await asio::async_read(s, asio::buffer(e), asio::use_awaitable);
    n = (e[0] << 8) | e[1];
  } else if (n == 127) {
    std::uint8_t e[8];
    co_await asio::async_read(s, asio::buffer(e), asio::use_awaitable);
    n = 0;
    for (auto c : e) n = (n << 8) | c;
  }
  RawFrame f;
  f.b0 = h[0];
  f.masked = h[1] & 0x80;
  std::array<std::uint8_t, 4> key{};
  if (f.masked) co_await asio::async_read(s, asio::buffer(key), asio::use_awaitable);
  f.payload.assign(n, '\0');
  co_await asio::async_read(s, asio::buffer(f.payload), asio::use_awaitable);
  if (f.masked) maskBytes(key, 0, f.payload.data(), f.payload.size());
  co_return f;
}

}  // namespace kestrove::ws::wstest
