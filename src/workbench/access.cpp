#include "workbench/access.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "http/cookie.hpp"
#include "http/reply.hpp"
#include "workbench/logger.hpp"

namespace kestrove::workbench {

namespace {

void addName(std::vector<std::string>& names, std::string_view name) {
  std::string n = ascii::toLower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();  // a fully qualified name's root dot
  if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
}

// Compares through digests, so the time taken says nothing about where two texts differ.
bool sameSecret(std::string_view given, std::string_view want) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a.data());
  SHA256(reinterpret_cast<const unsigned char*>(want.data()), want.size(), b.data());
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view afterScheme(std::string_view value, std::string_view scheme) {
  if (value.size() <= scheme.size() || !ascii::iequals(value.substr(0, scheme.size()), scheme) ||
      value[scheme.size()] != ' ')
    return {};
  value.remove_prefix(scheme.size() + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

// The token of a Proxy-Authorization value: Bearer TOKEN, or Basic with TOKEN as the password
// (any user name, as `curl -x http://user:TOKEN@host:port` sends it).
bool proxyCredentialsMatch(std::string_view value, std::string_view token) {
  if (auto bearer = afterScheme(value, "Bearer"); !bearer.empty()) return sameSecret(bearer, token);
  auto basic = afterScheme(value, "Basic");
  if (basic.empty()) return false;
  auto decoded = base64Decode(basic);
  if (!decoded) return false;
  auto colon = decoded->find(':');
  return colon != std::string::npos && sameSecret(std::string_view(*decoded).substr(colon + 1), token);
}

bool requestCarriesToken(const http::Request& r, std::string_view token) {
  if (const std::string* h = r.header.find(kTokenHeader); h && sameSecret(*h, token)) return true;
  if (const std::string* h = r.header.find("Authorization")) {
    if (auto bearer = afterScheme(*h, "Bearer"); !bearer.empty() && sameSecret(bearer, token)) return true;
  }
  for (auto& [name, value] : http::readCookies(r))
    if (name == kTokenCookie && sameSecret(value, token)) return true;
  return false;
}

bool isAdminOrFeed(const http::Request& r) {
  return r.path.starts_with("/mock/api/") || r.path == "/mock/api" || r.path == "/mock/ws";
}

bool isPageRequest(const http::Request& r) { return r.method != "CONNECT" && !r.path.starts_with("/api/"); }

bool namesThisMachine(const AccessPolicy& p, const http::Request& r) {
  std::string host = hostWithoutPort(r.host);
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // The whole 127.0.0.0/8 block is loopback.
  if (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos) return true;
  return std::find(p.localNames.begin(), p.localNames.end(), host) != p.localNames.end();
}

// A page opened with ?token=...: the token moves into a cookie and the address loses it, so
// that it stays out of the browser's history and of links copied from the address bar.
asio::awaitable<void> adoptTokenFromQuery(http::ResponseWriter& w, http::Request& r, bool tls) {
  http::Values q = http::parseQuery(r.rawQuery);
  q.del("token");
  std::string location = r.rawPath.empty() ? r.path : r.rawPath;
  if (!q.empty()) location += "?" + q.encode();
  http::Cookie c;
  c.name = std::string(kTokenCookie);
  c.value = http::parseQuery(r.rawQuery).get("token");
  c.path = "/";
  c.httpOnly = true;
  c.secure = tls;
  c.sameSite = http::Cookie::SameSite::Strict;
  http::setCookie(w, c);
  w.header().set("Cache-Control", "no-store");
  co_await http::redirect(w, r, location, 303);
}

struct Guard {
  AccessPolicy policy;
  http::Handler next;
};

asio::awaitable<void> guarded(std::shared_ptr<const Guard> g, http::ResponseWriter& w, http::Request& r) {
  const AccessPolicy& p = g->policy;
  if (!p.token.empty()) {
    if (r.method == "CONNECT") {
      const std::string* creds = r.header.find("Proxy-Authorization");
      if (!creds || !proxyCredentialsMatch(*creds, p.token)) {
        logger().warn("拒绝未授权的CONNECT请求", {{"remote", r.remoteAddr}});
        w.header().set("Proxy-Authenticate", "Basic realm=\"lumbra\"");
        co_await http::error(w, "需要代理认证(访问令牌)", 407);
        co_return;
      }
    } else if (!requestCarriesToken(r, p.token)) {
      if ((r.method == "GET" || r.method == "HEAD") && sameSecret(http::parseQuery(r.rawQuery).get("token"), p.token)) {
        co_await adoptTokenFromQuery(w, r, r.tls);
        co_return;
      }
      w.header().set("WWW-Authenticate", "Bearer realm=\"lumbra\"");
      co_await http::error(w, "需要访问令牌: 打开页面时在地址后加 ?token=令牌, 脚本请发送 X-Lumbra-Token 请求头", 401);
      co_return;
    }
  }
  if (isAdminOrFeed(r)) {
    if (!namesThisMachine(p, r)) {
      logger().warn("拒绝Host不属于本机的管理请求", {{"host", r.host}, {"url", r.target}});
      co_await http::error(w, "Host不属于本机, 拒绝访问管理接口", 403);
      co_return;
    }
    if (cameThroughForwarder(r)) {
      logger().warn("拒绝经由转发器的管理请求", {{"url", r.target}});
      co_await http::error(w, "管理接口不接受经由工作台转发的请求", 403);
      co_return;
    }
  }
  if (isPageRequest(r)) {
    w.header().set("X-Frame-Options", "DENY");
    w.header().set("Content-Security-Policy", "frame-ancestors 'none'");
  }
  co_await g->next(w, r);
}

}  // namespace

std::string hostWithoutPort(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    return end == std::string_view::npos ? std::string() : ascii::toLower(h.substr(1, end - 1));
  }
  auto colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) h = h.substr(0, colon);
  std::string out = ascii::toLower(h);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::vector<std::string> machineNames(std::string_view listenHost) {
  std::vector<std::string> names;
  for (std::string_view n : {"localhost", "127.0.0.1", "::1"}) addName(names, n);
  if (!listenHost.empty() && listenHost != "0.0.0.0" && listenHost != "::") addName(names, hostWithoutPort(listenHost));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) addName(names, host);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
      char buf[NI_MAXHOST] = {};
      socklen_t len = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::getnameinfo(a->ifa_addr, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      std::string_view text = buf;
      text = text.substr(0, text.find('%'));  // the zone of a link-local address
      addName(names, text);
    }
    ::freeifaddrs(list);
  }
  return names;
}

bool validAccessToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  for (unsigned char c : token)
    if (c <= ' ' || c >= 127 || c == '"' || c == '\\' || c == ',' || c == ';') return false;
  return true;
}

bool cameThroughForwarder(const http::Request& r) {
  for (auto& v : r.header.values("Via"))
    if (ascii::icontains(v, "lumbra")) return true;
  return false;
}

http::Handler accessMiddleware(AccessPolicy policy, http::Handler next) {
  auto g = std::make_shared<const Guard>(Guard{std::move(policy), std::move(next)});
  return [g](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> { return guarded(g, w, r); };
}

}  // namespace kestrove::workbench
