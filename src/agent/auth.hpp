#pragma once
// Access checks placed in front of every route when the server runs with --auth basic or
// --auth token.
#include "agent/engine.hpp"

namespace kestrove::agent {

// HTTP Basic check against ./.htpasswd: 401 {"error":"需要认证"} with
// WWW-Authenticate: Basic realm="Restricted" without credentials, 401 {"error":"认证失败"}
// for wrong ones; otherwise the request goes on.
HandlerFunc BasicAuthCheck();
// Signed-token check of the Authorization header: 403 {"success":false,"message":"无权进行此操作"}
// when the token is missing or fails; otherwise the request goes on.
HandlerFunc TokenAuthCheck();
// Puts the token settings (the shared secret) in place; called in token mode before the
// routes are registered.
void InitTokenSettings();

}  // namespace kestrove::agent
