// Which request header values are credentials and must not appear in logs or dumps.
#pragma once

#include <string_view>

#include "core/ascii.hpp"

namespace kestrove {

// True for every header whose name contains token, secret, key, password, auth or cookie
// (ASCII case ignored): Authorization, Cookie, X-Api-Key, X-Auth-Token, ...
constexpr bool isSecretHeader(std::string_view name) {
  for (std::string_view word : {"token", "secret", "key", "password", "auth", "cookie"})
    if (ascii::icontains(name, word)) return true;
  return false;
}

// The value to show for a header in a dump: "*" for secret headers, the value otherwise.
constexpr std::string_view maskedHeaderValue(std::string_view name, std::string_view value) {
  return isSecretHeader(name) ? std::string_view("*") : value;
}

}  // namespace kestrove
