#include "agent/auth.hpp"

#include "agent/handlers.hpp"
#include "agent/htpasswd.hpp"
#include "agent/jwt.hpp"
#include "core/ascii.hpp"
#include "core/offload.hpp"

namespace kestrove::agent {

namespace {

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Runs of whitespace count as one separator, so "  Bearer   abc " gives {"Bearer", "abc"} and a
// blank or absent header gives an empty list.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}


// User and password of "Authorization: Basic base64(user:password)"; nullopt when absent or undecodable.
std::optional<std::pair<std::string, std::string>> basicCredentials(const http::Request& r) {
  std::string h = r.header.get("Authorization");
  constexpr std::string_view prefix = "Basic ";
  if (h.size() < prefix.size() || !ascii::istartsWith(h, prefix)) return std::nullopt;
  auto decoded = base64Decode(std::string_view(h).substr(prefix.size()));
  if (!decoded) return std::nullopt;
  // Splitting at the first colon lets a password contain colons: "bob:a:b" is user "bob" with
  // password "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace

void InitTokenSettings() { SetTokenSecret(ResolveTokenSecret()); }

namespace {

asio::awaitable<void> tokenStep(Context& c) {
  auto parts = fields(c.request.header.get("Authorization"));
  std::optional<std::string> token;
  if (parts.size() == 1) token = parts[0];
  if (parts.size() >= 2) token = parts[1];  // "Bearer <token>" or any other first word
  std::optional<Result<Token>> verified;
  if (token) verified = VerifyToken(*token);
  if (!verified || !*verified) {
    nlohmann::json denied = {{"success", false}, {"message", "无权进行此操作"}};
    co_await c.AbortWithStatusJSON(403, denied);
    co_return;
  }
  // The subject names who deployed, in the deploy journal.
  const auto& claims = (*verified)->claims;
  if (auto sub = claims.find("sub"); sub != claims.end() && sub->is_string()) c.Set(kAuthUserKey, sub->get<std::string>());
  co_await c.Next();
}

asio::awaitable<void> basicStep(Context& c) {
  auto creds = basicCredentials(c.request);
  if (!creds) {
    c.writer.header().set("WWW-Authenticate", "Basic realm=\"Restricted\"");
    nlohmann::json body = {{"error", "需要认证"}};
    co_await c.AbortWithStatusJSON(401, body);
    co_return;
  }
  // Reading the file and bcrypt checks take time: off the loop.
  auto check = [user = creds->first, pw = creds->second] { return ValidateUser(user, pw); };
  bool ok = co_await offload(std::move(check));
  if (!ok) {
    nlohmann::json body = {{"error", "认证失败"}};
    co_await c.AbortWithStatusJSON(401, body);
    co_return;
  }
  c.Set(kAuthUserKey, creds->first);
  co_await c.Next();
}

}  // namespace

HandlerFunc TokenAuthCheck() { return tokenStep; }
HandlerFunc BasicAuthCheck() { return basicStep; }

}  // namespace kestrove::agent
