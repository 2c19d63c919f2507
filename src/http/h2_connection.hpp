// HTTP/2 over TLS: protocol selection during the handshake and the connection driver that
// serves each stream with the server's handler. Internal to src/http.
#pragma once
#include <openssl/ssl.h>

#include "http/server_impl.hpp"

namespace kestrove::http {

// Makes the TLS context offer "h2" and "http/1.1" by ALPN, preferring h2. Clients that
// offer neither (or send no ALPN at all) complete the handshake without a protocol.
void offerHttp2(SSL_CTX* ctx);

// True when the handshake on this stream chose "h2".
bool negotiatedHttp2(Stream& stream);

// Serves one HTTP/2 connection (after the TLS handshake) until it ends; every stream runs
// the server's handler as its own coroutine.
asio::awaitable<void> serveHttp2Connection(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Stream> stream,
                                           std::list<Server::Impl::ConnInfo>::iterator info);

}  // namespace kestrove::http
