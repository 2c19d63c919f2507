/*
 * Turns an HTTP request into a WebSocket connection. The request is checked first, while a refusal
 * can still be answered through the ResponseWriter; then the subprotocol and compression are
 * chosen, the stream is taken from the HTTP server, and the 101 reply is written straight to it.
 * The order matters: once the stream has been taken over, a failure can only close the connection
 * and be returned.
 */
#include "ws/upgrader.hpp"

#include "core/ascii.hpp"

#include <algorithm>

#include "http/reply.hpp"
#include "http/server.hpp"
#include "ws/handshake.hpp"

namespace kestrove::ws {

namespace {

asio::awaitable<ws::Error> returnError(const Upgrader& u, http::ResponseWriter& w, http::Request& r, int status,
                                       const std::string& reason) {
  // The reason goes to the Error hook, when one is set, and to the caller of Upgrade in either
  // case.
  ws::Error err(ws::Error::Kind::Handshake, reason);
  if (u.Error) {
    co_await u.Error(w, r, status, err);
  } else {
    // The details stay with the caller; the client only sees the status.
    w.header().set("Sec-Websocket-Version", "13");
    co_await http::error(w, http::statusText(status), status);
  }
  co_return err;
}


}  // namespace

// The first failed check as (status, reason); status 0 when every check passes.
std::pair<int, std::string> Upgrader::check(http::ResponseWriter& w, const http::Request& r, const http::Headers* responseHeader) const {
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  if (!tokenListContainsValue(r.header, "Connection", "upgrade"))
    return {400, notWs + "'upgrade' token not found in 'Connection' header"};
  if (!tokenListContainsValue(r.header, "Upgrade", "websocket")) {
    // The header is set here because the caller gets just a status and a reason, and a 426 reply
    // has to name the protocol to switch to.
    w.header().set("Upgrade", "websocket");
    return {426, notWs + "'websocket' token not found in 'Upgrade' header"};
  }
  if (r.method != "GET") return {405, notWs + "request method is not GET"};
  if (!tokenListContainsValue(r.header, "Sec-Websocket-Version", "13"))
    return {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  // Upgrade writes the extensions line itself, from what was negotiated. A line from the
  // application could contradict the connection's compression setting, so it counts as a server
  // error.
  if (responseHeader && responseHeader->has("Sec-Websocket-Extensions"))
    return {500, "websocket: application specific 'Sec-WebSocket-Extensions' headers are unsupported"};
  // A CheckOrigin hook replaces the same-origin check; the two are not combined.
  if (!(CheckOrigin ? CheckOrigin(r) : checkSameOrigin(r))) return {403, "websocket: request origin not allowed by Upgrader.CheckOrigin"};
  if (!isValidChallengeKey(r.header.get("Sec-Websocket-Key")))
    return {400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"};
  return {0, {}};
}

asio::awaitable<Result<ConnPtr>> Upgrader::Upgrade(http::ResponseWriter& w, http::Request& r,
                                                   const http::Headers* responseHeader) const {
  auto refused = check(w, r, responseHeader);
  if (refused.first != 0) {
    ws::Error e = co_await returnError(*this, w, r, refused.first, refused.second);
    co_return fail(e);
  }
  const std::string challengeKey = r.header.get("Sec-Websocket-Key");

  std::string subprotocol;
  if (!Subprotocols.empty()) {
    for (const auto& clientProto : ws::Subprotocols(r)) {
      if (std::find(Subprotocols.begin(), Subprotocols.end(), clientProto) != Subprotocols.end()) {
        subprotocol = clientProto;
        break;
      }
    }
  } else if (responseHeader) {
    subprotocol = responseHeader->get("Sec-Websocket-Protocol");
  }

  bool compress = false;
  if (EnableCompression) {
    for (const auto& ext : parseExtensions(r.header)) {
      // The lookup can't throw, since parseExtensions stores the name of each extension under the
      // empty key.
      if (ext.at("") == "permessage-deflate") {
        compress = true;
        break;
      }
    }
  }

  http::error_code ec;
  http::Hijacked h = co_await w.hijack(ec);
  // A failed takeover is still answered through the ResponseWriter, as a 500. Past this block w is
  // no longer used.
  if (ec || !h.stream) {
    std::string reason = "websocket: hijack: " + (ec ? ec.message() : std::string("no connection"));
    ws::Error e = co_await returnError(*this, w, r, 500, reason);
    co_return fail(e);
  }

  // Bytes the client sent behind its request (its first frames) are read first.
  ConnPtr c = newConn(std::move(h.stream), true, ReadBufferSize, WriteBufferSize, WriteBufferPool, h.buffered);
  c->setSubprotocol(subprotocol);
  if (compress) c->enableCompression();

  std::string p;
  p.reserve(256);
  p += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  p += computeAcceptKey(challengeKey);
  p += "\r\n";
  // An empty name means that nothing was agreed on, and the reply then carries no protocol line.
  if (!subprotocol.empty()) {
    p += "Sec-WebSocket-Protocol: ";
    p += subprotocol;
    p += "\r\n";
  }
  if (compress) p += "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
  if (responseHeader) {
    for (const auto& [name, value] : responseHeader->fields()) {
      // The protocol line has already been written from the chosen name; copying this one too
      // could repeat or contradict it.
      if (ascii::iequals(name, "Sec-Websocket-Protocol")) continue;
      p += name;
      p += ": ";
      // Control characters become spaces, so a value can't end its header line early: "a\r\nb" is
      // sent as "a  b".
      for (char ch : value) p += static_cast<unsigned char>(ch) <= 31 ? ' ' : ch;
      p += "\r\n";
    }
  }
  // The empty line ends the reply head; what follows on the stream is WebSocket frames.
  p += "\r\n";

  TimePoint deadline{};
  // The time runs from here, so the checks and the takeover don't use it up. With a timeout of
  // zero the deadline keeps its default value.
  if (HandshakeTimeout.count() > 0) deadline = Clock::now() + HandshakeTimeout;
  ws::Error err;
  // The buffer only points into p, so p must stay alive and unchanged until the write has
  // finished.
  std::vector<asio::const_buffer> bufs{asio::const_buffer(p.data(), p.size())};
  if (!co_await c->streamWrite(bufs, deadline, err)) {
    // The stream no longer belongs to the HTTP server, so it has to be closed here.
    c->Close();
    co_return fail(err);
  }
  co_return c;
}

}  // namespace kestrove::ws
