/*
 * Builds and checks the text that goes into messages, patterns and URLs. For a redirect,
 * escapedPath chooses the path form to work on, and requestURLWithPath joins the prefix, the new
 * path and the query. No state is kept between calls. Functions that return a string_view point
 * into the request or the caller's storage, which must therefore outlive the view.
 */
#include "mux/text.hpp"

#include "core/ascii.hpp"
#include "core/quote.hpp"
#include "http/path.hpp"

#include <cstdint>

namespace kestrove::mux::text {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters that must be escaped in a path (letters, digits, -_.~ and $&+,/:;=@ stay).
bool pathNeedsEscape(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote(std::string_view s) { return quoted(s); }

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string quoteMeta(std::string_view s) {
  std::string out;
  // Room for the worst case, in which each character gets a backslash.
  out.reserve(s.size() * 2);
  for (char c : s) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    // This list is wider than the one in pathNeedsEscape: brackets, parentheses, quotes and the
    // like are accepted when the client sent them bare. So "/a(b)" passes, while a space or a
    // non-ASCII byte fails.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (pathNeedsEscape(c)) return false;
    }
  }
  return true;
}

std::string_view escapedPath(const http::Request& r, std::string& storage) {
  // A usable rawPath wins over path without being compared to it, so code that changes path must
  // update or clear rawPath too.
  if (!r.rawPath.empty() && validEncodedPath(r.rawPath)) return r.rawPath;
  storage = http::escapePath(r.path);
  return storage;
}

std::string_view targetScheme(const http::Request& r) {
  std::string_view t = r.target;
  if (t.empty() || t[0] == '/') return {};
  auto colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = t[i];
    if (!(isAlnum(c) || ((c == '+' || c == '-' || c == '.') && i > 0))) return {};
  }
  return t.substr(0, colon);
}

std::string urlPrefix(const http::Request& r) {
  std::string_view scheme = targetScheme(r);
  if (scheme.empty()) return {};
  std::string out = ascii::toLower(scheme);
  out += "://";
  out += r.host;
  return out;
}

std::string requestURLWithPath(const http::Request& r, std::string_view escapedPath) {
  std::string out = urlPrefix(r);
  out.append(escapedPath);
  // A bare trailing '?' leaves rawQuery empty, so the target is searched as well to keep that mark
  // in the result.
  if (!r.rawQuery.empty() || r.target.find('?') != std::string::npos) {
    out.push_back('?');
    out += r.rawQuery;
  }
  return out;
}

std::optional<std::string> findFirstQueryKey(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    auto sep = pair.find_first_of("&;");
    if (sep != std::string_view::npos) {
      pair = rawQuery.substr(0, sep);
      rawQuery.remove_prefix(sep + 1);
    } else {
      rawQuery = {};
    }
    if (pair.empty()) continue;
    std::string_view k = pair, v;
    // Only the first '=' splits, so "a=1=2" has the value "1=2". A key without '=' is found with
    // an empty value, which differs from the nullopt of an absent key.
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    // An escaped key is never shorter than its decoded form.
    if (k.size() < key.size()) continue;
    auto dk = http::unescapeQuery(k);
    if (!dk || *dk != key) continue;
    auto dv = http::unescapeQuery(v);
    if (!dv) continue;
    return dv;
  }
  return std::nullopt;
}

}  // namespace kestrove::mux::text
