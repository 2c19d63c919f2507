#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/response_writer.hpp"
#include "ws/conn.hpp"

namespace kestrove::ws {

// Accepts WebSocket handshakes on the HTTP server.
struct Upgrader {
  // When above zero, bounds the writing of the 101 reply.
  std::chrono::milliseconds HandshakeTimeout{0};
  std::size_t ReadBufferSize = 0, WriteBufferSize = 0;  // 0: defaults
  BufferPool* WriteBufferPool = nullptr;
  // Server subprotocols in order of preference; empty: the reply headers decide.
  std::vector<std::string> Subprotocols;
  // Writes a failure reply; empty: a plain-text reply with the status text.
  std::function<asio::awaitable<void>(http::ResponseWriter&, http::Request&, int status, const ws::Error& reason)> Error;
  // Empty: checkSameOrigin.
  std::function<bool(const http::Request&)> CheckOrigin;
  // Offer permessage-deflate when the client asks for it.
  bool EnableCompression = false;

  // Checks the handshake, takes the connection over from the HTTP server and writes the
  // 101 reply. Failures have already been answered; they return a HandshakeError (or the
  // stream's error once the connection was taken over).
  asio::awaitable<Result<ConnPtr>> Upgrade(http::ResponseWriter& w, http::Request& r,
                                           const http::Headers* responseHeader = nullptr) const;

 private:
  std::pair<int, std::string> check(http::ResponseWriter& w, const http::Request& r, const http::Headers* responseHeader) const;
};

}  // namespace kestrove::ws
