#pragma once
// Cookies: Set-Cookie values (RFC 6265) and the request's Cookie header.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/response_writer.hpp"

namespace kestrove::http {

// RFC 6265 cookie for Set-Cookie.
struct Cookie {
  std::string name, value, path, domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int maxAge = 0;  // >0: Max-Age=n; <0: Max-Age=0 (delete now); 0: none
  bool secure = false, httpOnly = false;
  enum class SameSite { Default, Lax, Strict, None } sameSite = SameSite::Default;
  std::string string() const;  // "" when the name is invalid
};
void setCookie(ResponseWriter& w, const Cookie& c);
// Cookies of the request's Cookie header(s), in order.
std::vector<std::pair<std::string, std::string>> readCookies(const Request& r);

}  // namespace kestrove::http
