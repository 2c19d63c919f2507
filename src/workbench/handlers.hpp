#pragma once
// Handlers of the workbench listener.
#include "http/response_writer.hpp"

namespace kestrove::workbench {

namespace asio = boost::asio;

// Pages and diagnostics.
asio::awaitable<void> handleRoot(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleMode(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleDoc(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleFavicon(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleTestPanic(http::ResponseWriter& w, http::Request& r);

// Forwarder.
asio::awaitable<void> handleForward(http::ResponseWriter& w, http::Request& r);
// Streaming forwarders: open the session prepared through /api/forward and relay it.
asio::awaitable<void> handleForwardWS(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleForwardSSE(http::ResponseWriter& w, http::Request& r);

// Echo endpoints (handleEchoRequest is in echo.hpp).
asio::awaitable<void> handleSSEEchoRequest(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleSSESet(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleWSSet(http::ResponseWriter& w, http::Request& r);
asio::awaitable<void> handleWebSocketEchoRequest(http::ResponseWriter& w, http::Request& r);

// CONNECT tunnel.
asio::awaitable<void> handleConnect(http::ResponseWriter& w, http::Request& r);

// The outermost wrapper: CONNECT requests in authority form go to the tunnel, everything
// else to next; a failure escaping either is logged and answered 500.
http::Handler recoverMiddleware(http::Handler next);

}  // namespace kestrove::workbench
