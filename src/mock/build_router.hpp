#pragma once
// Turns a mock configuration into the route table every mock listener serves.
#include <functional>
#include <memory>

#include "mock/config.hpp"
#include "mock/journal.hpp"
#include "mux/router.hpp"

namespace kestrove::mock {

namespace asio = boost::asio;

// Routes first, then static mounts, WebSocket and SSE entries, then the CORS preflight
// answer for OPTIONS requests no earlier route took. Never fails: a route whose template
// the router refuses never matches (and is logged once here). The routes' records go to
// the journal too, when one is given.
std::shared_ptr<mux::Router> BuildRouter(const MockConfig& cfg, const std::shared_ptr<Journal>& journal = nullptr);

// The answer to a CORS preflight request (204 with the Access-Control-* headers).
asio::awaitable<void> preflightHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace kestrove::mock
