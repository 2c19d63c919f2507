/*
 * Holds the text processing and key arithmetic of the WebSocket opening handshake. The header
 * readers share a small scanner: skipSpace and nextToken cut a view of the value piece by piece,
 * and each caller decides from the next character whether to go on. The key functions create a
 * challenge, check one and derive the answer to it. Nothing here keeps state between calls, and
 * bad header text is reported through the results, not by exceptions.
 */
#include "ws/handshake.hpp"

#include "core/ascii.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <stdexcept>

namespace kestrove::ws {

namespace {


// Separators such as comma, semicolon, equals sign, quote and space are refused, as are control
// characters and bytes above 127; nextToken stops at the first of them.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view skipSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Splits off a leading token; the token is empty when s doesn't start with one.
std::pair<std::string_view, std::string_view> nextToken(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// A token or a quoted string (backslash escapes the next character). An unterminated
// quoted string is a syntax error (nullopt).
std::optional<std::pair<std::string, std::string_view>> nextTokenOrQuoted(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [t, rest] = nextToken(s);
    return std::pair<std::string, std::string_view>{std::string(t), rest};
  }
  std::string out;
  bool escape = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (escape) {
      out += c;
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      // The rest starts behind the closing quote, so the caller can check which separator follows.
      return std::pair<std::string, std::string_view>{out, s.substr(i + 1)};
    } else {
      out += c;
    }
  }
  return std::nullopt;
}


}  // namespace

std::string computeAcceptKey(std::string_view challengeKey) {
  // The hash covers the key's text as it was sent, not the 16 bytes it decodes to. The 20-byte
  // digest becomes 28 base64 characters.
  std::string in(challengeKey);
  in += keyGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof(digest)));
}

std::string generateChallengeKey() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) throw std::runtime_error("websocket: random source failed");
  return base64Encode(std::string_view(reinterpret_cast<char*>(b), sizeof(b)));
}

bool isValidChallengeKey(std::string_view key) {
  if (key.empty()) return false;
  auto d = base64Decode(key);
  return d && d->size() == 16;
}

bool tokenListContainsValue(const http::Headers& h, std::string_view name, std::string_view value) {
  for (const auto& v : h.values(name)) {
    std::string_view s = v;
    for (;;) {
      auto [t, rest] = nextToken(skipSpace(s));
      if (t.empty()) break;
      s = skipSpace(rest);
      // What follows the token is checked before the token is compared, so "upgrade x" doesn't
      // match "upgrade". In "keep-alive, Upgrade" the first token is followed by a comma, and the
      // second matches at the end of the value.
      if (!s.empty() && s[0] != ',') break;
      if (ascii::iequals(t, value)) return true;
      if (s.empty()) break;
      s.remove_prefix(1);
    }
  }
  return false;
}

std::vector<Extension> parseExtensions(const http::Headers& h) {
  std::vector<Extension> result;
  for (const auto& v : h.values("Sec-Websocket-Extensions")) {
    std::string_view s = v;
    for (;;) {
      auto [t, rest] = nextToken(skipSpace(s));
      if (t.empty()) break;
      s = rest;
      // The name can share the map with the parameters because a parameter name is never empty.
      // "permessage-deflate; a=10" becomes {"": "permessage-deflate", "a": "10"}.
      Extension ext{{"", std::string(t)}};
      bool broken = false;
      for (;;) {
        s = skipSpace(s);
        if (s.empty() || s[0] != ';') break;
        auto [k, r2] = nextToken(skipSpace(s.substr(1)));
        if (k.empty()) {
          // A break leaves just the parameter loop; the flag then ends the loop over this header
          // value before the half-read extension is stored. Extensions stored earlier stay in the
          // result.
          broken = true;
          break;
        }
        s = skipSpace(r2);
        std::string val;
        if (!s.empty() && s[0] == '=') {
          auto tq = nextTokenOrQuoted(skipSpace(s.substr(1)));
          if (!tq) {
            broken = true;
            break;
          }
          val = std::move(tq->first);
          s = skipSpace(tq->second);
        }
        if (!s.empty() && s[0] != ',' && s[0] != ';') {
          broken = true;
          break;
        }
        // A parameter without "=" is kept with an empty value, and a repeated one keeps its last
        // value.
        ext[std::string(k)] = std::move(val);
      }
      if (broken) break;
      if (!s.empty() && s[0] != ',') break;
      result.push_back(std::move(ext));
      if (s.empty()) break;
      s.remove_prefix(1);
    }
  }
  return result;
}

std::vector<std::string> Subprotocols(const http::Request& r) {
  auto trim = [](std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view{};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  };
  const std::string value = r.header.get("Sec-Websocket-Protocol");
  std::string_view h = trim(value);
  std::vector<std::string> out;
  if (h.empty()) return out;
  for (;;) {
    auto comma = h.find(',');
    // Empty items between commas are kept: "a,,b" gives "a", "" and "b". Without a further comma,
    // substr takes the whole remainder.
    out.emplace_back(trim(h.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  return out;
}

bool checkSameOrigin(const http::Request& r) {
  const std::string* origin = r.header.find("Origin");
  if (!origin) return true;
  auto u = boost::urls::parse_uri_reference(*origin);
  if (!u) return false;
  std::string host = u->has_authority() ? std::string(u->encoded_host_and_port()) : std::string();
  return ascii::iequals(host, r.host);
}

std::pair<std::string, std::string> hostPortNoPort(std::string_view scheme, std::string_view host) {
  std::string hostPort(host), hostNoPort(host);
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  // A colon inside brackets belongs to an IPv6 address. In "[::1]" the last colon lies before the
  // bracket, so a port is added; in "[::1]:8080" it lies after, so the host part is "[::1]",
  // brackets included.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    hostNoPort = std::string(host.substr(0, colon));
  } else if (scheme == "wss" || scheme == "https") {
    hostPort += ":443";
  } else {
    hostPort += ":80";
  }
  return {hostPort, hostNoPort};
}

}  // namespace kestrove::ws
