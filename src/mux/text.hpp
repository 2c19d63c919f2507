#pragma once
// Text helpers of the router: quoting for messages and expressions, and the escaped form of
// request paths used when redirecting and building URLs. Path cleaning and percent-coding
// are the HTTP layer's (http::cleanPath, http::escapePath, http::escapeQuery).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace kestrove::mux::text {

// A double-quoted literal with backslash escapes, as error messages show names and templates.
std::string quote(std::string_view s);
// "[a b c]": a list of texts as error messages show it.
std::string formatList(const std::vector<std::string>& items);
// Escapes the characters that are special in a regular expression (\.+*?()|[]{}^$).
std::string quoteMeta(std::string_view s);

// True when s only holds characters allowed in an escaped path (and % escapes).
bool validEncodedPath(std::string_view s);

// The request's path in escaped form: the path as sent when it is a valid encoding,
// otherwise the decoded path escaped. Points into r or into storage.
std::string_view escapedPath(const http::Request& r, std::string& storage);
// The scheme of an absolute request URL (lower-cased), or "" for an origin-form target.
std::string_view targetScheme(const http::Request& r);
// "scheme://host" for an absolute request URL, "" otherwise.
std::string urlPrefix(const http::Request& r);
// The request URL with its escaped path replaced: prefix, path and the query as sent.
std::string requestURLWithPath(const http::Request& r, std::string_view escapedPath);

// Value of the first key in a raw query ("a=1&b=2;c"), keys and values unescaped; pairs
// that fail to unescape are skipped.
std::optional<std::string> findFirstQueryKey(std::string_view rawQuery, std::string_view key);

}  // namespace kestrove::mux::text
