#pragma once
// Text helpers of the router: quoting for messages and expressions, path cleaning
// and the URL escaping used when redirecting and building URLs.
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

// Rooted lexical cleaning: "" -> "/", "a" -> "/a", "." and ".." resolved, repeated slashes
// collapsed; a trailing slash is kept when the input had one (except for the root).
std::string cleanPath(std::string_view p);

// Escapes a decoded path for use in a URL ("/a b?" -> "/a%20b%3F"); "/" stays.
std::string escapePath(std::string_view p);
// True when s only holds characters allowed in an escaped path (and % escapes).
bool validEncodedPath(std::string_view s);
// Query component escaping: blank -> '+', all but letters, digits and -_.~ as %XX.
std::string queryEscape(std::string_view s);
// Query component unescaping ('+' is a blank); nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s);

// The request's path in escaped form: the path as sent when it is a valid encoding,
// otherwise the decoded path escaped. Points into r or into storage.
std::string_view escapedPath(const http::Request& r, std::string& storage);
// True when the request line carried an absolute URL ("http://host/path").
bool hasAbsoluteTarget(const http::Request& r);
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
