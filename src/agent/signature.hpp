#pragma once
// Signed deliveries: with a shared secret set, every state-changing request must carry
// "X-Kestrove-Signature-256: sha256=<hex HMAC-SHA256 of the exact body>". The body is hashed
// while it is read, so an upload is never read twice nor kept in memory. A GET without a body
// (/start, /stop) signs its request target as sent ("/start?appName=api") instead.
#include <string>

#include "agent/engine.hpp"

namespace kestrove::agent {

inline constexpr const char* kSigningSecretEnv = "KESTROVE_SIGNING_SECRET";
inline constexpr const char* kSignatureHeader = "X-Kestrove-Signature-256";

// Reads the secret from the environment (once, at start; the variable is then hidden from
// children).
void InitSigning();
// The secret in force: the environment's, else the configuration's "signingSecretFile";
// "" when requests need no signature.
std::string SigningSecret();

// The check in front of a state-changing route. streaming: the handler reads the body itself
// and calls verifySignature once it has; otherwise the step reads the body (at most 1 MiB),
// checks it and hands it on unchanged.
HandlerFunc SignatureStep(bool streaming);

// For streaming routes, after the body was read: true when no signature is required or the
// one sent matches. The rest of the body is read (and hashed) first. On false the reply
// (401) has been written.
asio::awaitable<bool> verifySignature(Context& c);

}  // namespace kestrove::agent
