#pragma once
// The agent's HTTP service: start sequence, request pipeline and route table.
#include <string>

#include "agent/engine.hpp"
#include "core/error.hpp"

namespace kestrove::agent {

// Cross-origin step: sets the Access-Control-* headers on every answer and answers OPTIONS
// requests itself with 204 and no body.
HandlerFunc CrossOriginStep();

// Refuses with 403 a request whose Origin header is not in the configuration's
// "allowedOrigins" list (when there is one); requests without Origin pass.
HandlerFunc OriginCheck();

// Adds the request log, the recovery with stack texts, the cross-origin step and the origin
// check to an engine that already has the access line and the outer recovery.
void ApplyRequestSteps(Engine& e);

// Registers the route table; with authType "basic" or "token" every route sits behind the
// matching access check. withReleases adds POST /rollback and GET /deploys, which answer
// like unknown paths while the configuration keeps no versions and writes no journal.
void RegisterRoutes(Engine& e, const std::string& authType, bool withReleases = false);

// Loads the page templates ("public/*.html" of the embedded set) into Templates().
Result<void> loadTemplate();

// Whether the access mode is one of "none", "basic", "token".
bool validAuthType(const std::string& authType);

// Runs "kestrove server": banner, logger, engine, routes, listener on common::Host and
// common::Port; SIGHUP reloads the configuration. Returns the exit status: 0 after SIGINT
// or SIGTERM, 1 when the listener cannot be opened.
int RunServer();

}  // namespace kestrove::agent
