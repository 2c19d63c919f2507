#include "mux/text.hpp"

#include <cstdint>

namespace kestrove::mux::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.
std::size_t decodeRune(std::string_view s, std::size_t i, uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t min;
  if (b0 < 0x80) { cp = b0; return 1; }
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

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

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = decodeRune(s, i, cp);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 15]);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out.push_back(kLowerHex[cp >> 4]);
            out.push_back(kLowerHex[cp & 15]);
          } else {
            out.push_back(c);
          }
      }
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0xFEFF) {
      // C1 controls and invisible format characters are shown escaped.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(cp >> shift) & 15]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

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

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Elements of the rooted path after resolving "." and "..".
  std::string out = "/";
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > 1) {
        auto cut = out.rfind('/', out.size() - 1);
        out.resize(cut == 0 ? 1 : cut);
      }
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(elem);
  }
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (pathNeedsEscape(c)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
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

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
      int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view escapedPath(const http::Request& r, std::string& storage) {
  if (!r.rawPath.empty() && validEncodedPath(r.rawPath)) return r.rawPath;
  storage = escapePath(r.path);
  return storage;
}

bool hasAbsoluteTarget(const http::Request& r) { return !targetScheme(r).empty(); }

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
  std::string out;
  for (char c : scheme) out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
  out += "://";
  out += r.host;
  return out;
}

std::string requestURLWithPath(const http::Request& r, std::string_view escapedPath) {
  std::string out = urlPrefix(r);
  out.append(escapedPath);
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
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    // An escaped key is never shorter than its decoded form.
    if (k.size() < key.size()) continue;
    auto dk = queryUnescape(k);
    if (!dk || *dk != key) continue;
    auto dv = queryUnescape(v);
    if (!dv) continue;
    return dv;
  }
  return std::nullopt;
}

}  // namespace kestrove::mux::text
