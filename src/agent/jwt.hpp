#pragma once
// Verification of JSON Web Tokens signed with HMAC (HS256, HS384, HS512) and a shared secret.
#include <optional>

#include "core/error.hpp"
#include <nlohmann/json.hpp>
#include <string>

namespace kestrove::agent {

// Token settings. The secret is set when token checks are on; its default is "774201".
struct Jwt {
  std::string Secret;
};
inline constexpr const char* kDefaultTokenSecret = "774201";
// Where the secret comes from, first found wins: the server's --token-secret flag, the
// environment variable KESTROVE_TOKEN_SECRET, the default.
inline constexpr const char* kTokenSecretEnv = "KESTROVE_TOKEN_SECRET";
inline std::string TokenSecretFlag;  // filled by the command line
std::string ResolveTokenSecret();
void SetTokenSecret(std::string secret);
std::string TokenSecret();

struct Token {
  nlohmann::json header;
  nlohmann::json claims;
  std::string alg;
};

// Parses and verifies a compact token: signature with the algorithm the header names (HMAC
// only; "none" and every public-key algorithm are refused), then the time claims "exp",
// "iat" and "nbf" when present and non-zero. Every "Bearer " in the text is removed first.
Result<Token> VerifyTokenWithSecret(std::string token, const std::string& secret);
Result<Token> VerifyToken(const std::string& token);

// Unpadded base64url; nullopt on bad input. Canonical: also nullopt when the unused low
// bits of the last character are not zero (so each value has exactly one spelling).
std::optional<std::string> base64UrlDecode(std::string_view s, bool canonical = false);

}  // namespace kestrove::agent
