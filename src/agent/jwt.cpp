/*
 * Verifies HMAC-signed tokens against a secret held for the whole process. VerifyToken takes a
 * copy of the secret and passes it to VerifyTokenWithSecret, which splits and decodes the text,
 * checks the signature and then the time claims, stopping at the first failure. ResolveTokenSecret
 * only picks a value; it takes effect once it is given to SetTokenSecret.
 */
#include "agent/jwt.hpp"

#include "core/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <mutex>

namespace kestrove::agent {

namespace {

// Guards gJwt. TokenSecret returns a copy, so a check already running keeps its secret when
// SetTokenSecret is called.
std::mutex gJwtMu;
Jwt gJwt{kDefaultTokenSecret};

// Names are matched exactly, case included. Null means the algorithm is refused.
const EVP_MD* hmacDigest(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Checks one time claim; fails when present, non-zero and violated by now.
Result<void> checkTime(const nlohmann::json& claims, const char* name, int64_t now) {
  auto it = claims.find(name);
  if (it == claims.end()) return {};
  if (!it->is_number()) return fail(std::string("token claim ") + name + " is not a number");
  double v = it->get<double>();
  if (v == 0) return {};
  // Casting a double outside the int64_t range is undefined, so such values are clamped: 1e30
  // becomes INT64_MAX. Fractions are cut off.
  int64_t t = v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(v);
  std::string n(name);
  // The limits are inclusive and there is no leeway: with "exp" 1000 the token passes at 1000 and
  // fails at 1001.
  if (n == "exp" && now > t) return fail("token is expired");
  if (n == "iat" && now < t) return fail("token used before issued");
  if (n == "nbf" && now < t) return fail("token is not valid yet");
  return {};
}

}  // namespace

void SetTokenSecret(std::string secret) {
  std::lock_guard lk(gJwtMu);
  gJwt.Secret = std::move(secret);
}

std::string ResolveTokenSecret() {
  if (!TokenSecretFlag.empty()) return TokenSecretFlag;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv(kTokenSecretEnv); env && *env) return env;
  return kDefaultTokenSecret;
}

std::string TokenSecret() {
  std::lock_guard lk(gJwtMu);
  return gJwt.Secret;
}

std::optional<std::string> base64UrlDecode(std::string_view s, bool canonical) {
  return kestrove::base64UrlDecode(s, canonical);
}

Result<Token> VerifyTokenWithSecret(std::string text, const std::string& secret) {
  for (std::size_t p; (p = text.find("Bearer ")) != std::string::npos;) text.erase(p, 7);

  auto d1 = text.find('.');
  // npos + 1 would wrap to 0 and search from the start, so a missing first dot is carried over as
  // it is.
  auto d2 = d1 == std::string::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string::npos || text.find('.', d2 + 1) != std::string::npos)
    return fail("token contains an invalid number of segments");
  // The parts are views into text, which must stay unchanged from here on.
  std::string_view all(text);
  auto headerPart = all.substr(0, d1), claimsPart = all.substr(d1 + 1, d2 - d1 - 1), sigPart = all.substr(d2 + 1);

  Token tok;
  auto headerJson = base64UrlDecode(headerPart);
  auto claimsJson = base64UrlDecode(claimsPart);
  if (!headerJson || !claimsJson) return fail("token is malformed: bad base64url");
  try {
    tok.header = nlohmann::json::parse(*headerJson);
    tok.claims = nlohmann::json::parse(*claimsJson);
  } catch (const nlohmann::json::exception&) {
    return fail("token is malformed: bad JSON");
  }
  if (!tok.header.is_object() || !tok.claims.is_object())
    return fail("token is malformed: header and claims must be objects");
  auto alg = tok.header.find("alg");
  if (alg == tok.header.end() || !alg->is_string()) return fail("token names no algorithm");
  tok.alg = alg->get<std::string>();

  const EVP_MD* md = hmacDigest(tok.alg);
  if (!md) return fail("signing method " + tok.alg + " is not accepted");
  // An HS256 signature of 32 bytes takes 43 characters, which hold 258 bits; the two spare bits
  // must be zero here.
  auto sig = base64UrlDecode(sigPart, true);
  if (!sig) return fail("token is malformed: bad signature encoding");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The signature covers the encoded text as received, "header.claims", not the parsed JSON.
  std::string_view signingInput = all.substr(0, d2);
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signingInput.data()),
            signingInput.size(), mac, &macLen))
    return fail("signing failed");
  // The length is compared first because CRYPTO_memcmp reads macLen bytes from both sides.
  if (sig->size() != macLen || CRYPTO_memcmp(sig->data(), mac, macLen) != 0)
    return fail("signature is invalid");

  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* name : {"exp", "iat", "nbf"}) {
    auto r = checkTime(tok.claims, name, now);
    if (!r) return std::unexpected(r.error());
  }
  return tok;
}

Result<Token> VerifyToken(const std::string& token) { return VerifyTokenWithSecret(token, TokenSecret()); }

}  // namespace kestrove::agent
