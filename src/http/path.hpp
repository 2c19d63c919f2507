#pragma once
// URL paths and queries: cleaning, percent-decoding and -encoding.
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::http {

// Lexical path cleaning: "/a/./b/../c//" -> "/a/c"; always rooted; keeps nothing above "/".
std::string cleanPath(std::string_view p);
// Percent-decoding of a path ("%2F" -> "/"); nullopt on a bad escape.
std::optional<std::string> unescapePath(std::string_view s);
// Percent-decoding of a query component ('+' is a blank); nullopt on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view s);
std::string escapePath(std::string_view s);   // escapes what a path segment sequence must
std::string escapeQuery(std::string_view s);  // form/query escaping (blank -> '+')

}  // namespace kestrove::http
