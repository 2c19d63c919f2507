/*
 * Chooses a proxy by scheme first, then drops it when the host is loopback or matches the no-proxy
 * list. The variables are read anew on each call, and an empty string stands for no proxy
 * throughout.
 */
#include "core/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "core/ascii.hpp"

namespace kestrove {

namespace {

// A variable set to an empty text counts as unset, so the lower-case name still gets its turn.
std::string envEither(const char* upper, const char* lower) {
  // The program never changes these variables, so reading them from any thread is safe.
  if (const char* v = std::getenv(upper); v && *v) return v;  // NOLINT(concurrency-mt-unsafe)
  if (const char* v = std::getenv(lower); v && *v) return v;  // NOLINT(concurrency-mt-unsafe)
  return "";
}

bool isLoopback(std::string_view host) {
  if (ascii::iequals(host, "localhost")) return true;
  if (ascii::iendsWith(host, ".localhost")) return true;
  boost::system::error_code ec;
  // This parses address literals without a name lookup; any other text sets ec and counts as not
  // loopback.
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

}  // namespace

std::string noProxyList() { return envEither("NO_PROXY", "no_proxy"); }

bool noProxyMatches(std::string_view host) {
  std::string all = noProxyList();
  std::string_view list(all);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    if (!item.empty() && item.front() == '.') item.remove_prefix(1);
    if (!item.empty()) {
      if (ascii::iequals(host, item)) return true;
      // A dot must precede the suffix: for example.com, api.example.com has one at index 15 - 11 -
      // 1 = 3, while badexample.com has 'd' at index 2.
      if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' && ascii::iendsWith(host, item))
        return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string proxyFromEnvironment(std::string_view scheme, std::string_view host) {
  std::string proxy;
  if (ascii::iequals(scheme, "https") || ascii::iequals(scheme, "wss")) proxy = envEither("HTTPS_PROXY", "https_proxy");
  else if (ascii::iequals(scheme, "http") || ascii::iequals(scheme, "ws")) proxy = envEither("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  // Both checks below need the bare address, since [::1] would not parse as loopback.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (isLoopback(host) || noProxyMatches(host)) return "";
  return proxy;
}

}  // namespace kestrove
