#pragma once
// The agent's HTTP service: start sequence, request pipeline and route table.
#include <string>

#include "agent/engine.hpp"

namespace kestrove::agent {

// Cross-origin step: sets the Access-Control-* headers on every answer and answers OPTIONS
// requests itself with 204 and no body.
HandlerFunc Core();

// Adds the request log, the recovery with stack texts and the cross-origin step to an
// engine that already has the access line and the outer recovery.
void FormatGin(Engine& e);

// Registers the route table; with authType "basic" or "token" every route sits behind the
// matching access check.
void RegisterRoutes(Engine& e, const std::string& authType);

// Loads the page templates ("public/*.html" of the embedded set) into Templates().
// False (with err) when a template cannot be used.
bool loadTemplate(std::string* err);

// Runs "kestrove server": banner, logger, engine, routes, listener on ":" + common::Port;
// returns after SIGINT or SIGTERM, once requests in progress have finished (at most 30 s).
int RunServer();

}  // namespace kestrove::agent
