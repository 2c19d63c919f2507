/*
 * Checks token verification against tokens signed by an independent implementation, PyJWT. pyjwt()
 * writes a small Python script, runs it and returns the token it prints; the tests then verify
 * that token as it is or after altering it. VerifyTokenWithSecret gets its secret as an argument,
 * while VerifyToken uses one secret shared by the whole process, so the test that changes it has
 * to put the default back.
 */
#include "agent/jwt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <unistd.h>

using namespace kestrove::agent;

namespace {

// A token made by PyJWT: python expression for the claims, algorithm, key expression.
std::string pyjwt(const std::string& claims, const std::string& alg, const std::string& key = "'774201'",
                  const std::string& headers = "None") {
  // Claims, key and headers are pasted in as Python source, not as values. A text key therefore
  // brings its own quotes, and expressions such as "now + 600" or "rsakey()" work. Only the
  // algorithm is quoted here, except for None, which asks for an unsigned token.
  std::string script =
      "import jwt, time, sys\n"
      "from cryptography.hazmat.primitives.asymmetric import rsa\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "now = int(time.time())\n"
      "def rsakey():\n"
      "    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)\n"
      "    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())\n"
      "t = jwt.encode(" + claims + ", " + key + ", algorithm=" + (alg == "None" ? "None" : "'" + alg + "'") +
      ", headers=" + headers + ")\n"
      "sys.stdout.write(t if isinstance(t, str) else t.decode())\n";
  // One script file per process: test cases may run as parallel processes.
  std::string file = "/tmp/kestrove-jwt-test-" + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(script.c_str(), f);
  // Closing flushes the buffered script to disk; Python is started only after that.
  std::fclose(f);
  std::string out;
  FILE* p = ::popen(("/usr/bin/python3 " + file).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // pclose has waited for Python to end, so the script is no longer needed. If Python failed, the
  // result is empty.
  std::remove(file.c_str());
  return out;
}

}  // namespace

TEST(Jwt, VerifiesTokensMadeByPyJwt) {
  // An exp of 0 counts as no expiry, while a real past time is refused. A fraction is accepted as
  // a time; text and null are not. RS256 is refused although its signature is genuine. The
  // 600-second offsets leave plenty of room for a slow Python start.
  struct Case {
    std::string label, claims, alg, key;
    bool ok;
  } cases[] = {
      {"HS256", "{'sub': 'ci'}", "HS256", "'774201'", true},
      {"HS384", "{'sub': 'ci'}", "HS384", "'774201'", true},
      {"HS512", "{'sub': 'ci'}", "HS512", "'774201'", true},
      {"wrong secret", "{'sub': 'ci'}", "HS256", "'774202'", false},
      {"alg none", "{'sub': 'ci'}", "None", "None", false},
      {"RS256", "{'sub': 'ci'}", "RS256", "rsakey()", false},
      {"exp future", "{'exp': now + 600}", "HS256", "'774201'", true},
      {"exp past", "{'exp': now - 600}", "HS256", "'774201'", false},
      {"exp zero", "{'exp': 0}", "HS256", "'774201'", true},
      {"exp fraction", "{'exp': now + 600.5}", "HS256", "'774201'", true},
      {"exp as text", "{'exp': str(now + 600)}", "HS256", "'774201'", false},
      {"exp null", "{'exp': None}", "HS256", "'774201'", false},
      {"nbf past", "{'nbf': now - 600}", "HS256", "'774201'", true},
      {"nbf future", "{'nbf': now + 600}", "HS256", "'774201'", false},
      {"iat past", "{'iat': now - 600}", "HS256", "'774201'", true},
      {"iat future", "{'iat': now + 600}", "HS256", "'774201'", false},
      {"all good", "{'iat': now - 5, 'nbf': now - 5, 'exp': now + 60, 'aud': 'x', 'iss': 'y'}", "HS512", "'774201'", true},
  };
  for (auto& c : cases) {
    std::string tok = pyjwt(c.claims, c.alg, c.key);
    // An empty token would also be refused, so without this check the cases that expect a failure
    // would pass with no token made.
    ASSERT_FALSE(tok.empty()) << c.label;
    auto r = VerifyTokenWithSecret(tok, "774201");
    EXPECT_EQ(r.has_value(), c.ok) << c.label << ": " << (r ? "" : r.error().text);
    if (r) {
      // The accepted token reports the algorithm it was signed with, which tells the three HMAC
      // sizes apart.
      EXPECT_EQ(r->alg, c.alg);
    }
  }
}

TEST(Jwt, TamperingAndShapeErrorsFail) {
  std::string tok = pyjwt("{'sub': 'ci'}", "HS256");
  ASSERT_TRUE(VerifyTokenWithSecret(tok, "774201"));
  // Every "Bearer " is removed before parsing.
  EXPECT_TRUE(VerifyTokenWithSecret("Bearer " + tok, "774201"));
  // The first and last dot separate header, claims and signature, so each part can be replaced or
  // cut on its own.
  auto d1 = tok.find('.'), d2 = tok.rfind('.');
  std::string flippedSig = tok;
  // Picks "A", or "B" if the last character already is "A", so that the text is certain to change.
  flippedSig.back() = flippedSig.back() == 'A' ? 'B' : 'A';
  // Header and signature stay as they were and only the claims are swapped, so the old signature
  // must no longer fit.
  std::string otherClaims = tok.substr(0, d1) + ".eyJzdWIiOiJhZG1pbiJ9" + tok.substr(d2);  // {"sub":"admin"}
  // The other shapes are two parts, four parts, no text, three parts that aren't valid JSON, and a
  // signature that is empty after its dot.
  for (const std::string& bad : {flippedSig, otherClaims, tok.substr(0, d2), tok + ".x", std::string(""),
                                 std::string("a.b.c"), tok.substr(0, d2 + 1)})
    EXPECT_FALSE(VerifyTokenWithSecret(bad, "774201")) << bad;
}

TEST(Jwt, ConfiguredSecretIsUsed) {
  // Holds only while no earlier test in this process has left another secret behind.
  EXPECT_EQ(TokenSecret(), "774201");
  std::string tok = pyjwt("{'sub': 'ci'}", "HS256", "'another secret'");
  // The same token fails before the secret is set and passes after it, so VerifyToken must look
  // the secret up on each call.
  EXPECT_FALSE(VerifyToken(tok));
  SetTokenSecret("another secret");
  EXPECT_TRUE(VerifyToken(tok));
  // The setting outlives this test, so the default is restored for the others.
  SetTokenSecret(kDefaultTokenSecret);
}

TEST(Jwt, SignatureSpellingsOtherThanTheCanonicalOneAreRefused) {
  std::string tok = pyjwt("{'sub': 'x'}", "HS256");
  ASSERT_TRUE(VerifyTokenWithSecret(tok, "774201"));
  // A 32-byte HMAC is 43 base64url characters whose last one carries 2 unused bits: flipping
  // them keeps the decoded bytes but changes the spelling.
  std::string alt = tok;
  char& last = alt.back();
  const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 43 characters carry 43 * 6 = 258 bits for 256 bits of digest, so the lowest 2 bits of the last
  // index are unused. XOR with 1 flips one of them: index 0 ("A") becomes 1 ("B") and the reverse.
  last = abc[abc.find(last) ^ 1];
  EXPECT_FALSE(VerifyTokenWithSecret(alt, "774201"));
  // Padding would also decode to the same bytes, and is refused for the same reason.
  EXPECT_FALSE(VerifyTokenWithSecret(tok + "=", "774201"));
  EXPECT_FALSE(VerifyTokenWithSecret(tok + "==", "774201"));
}
