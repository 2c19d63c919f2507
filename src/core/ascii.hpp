// ASCII-only case handling for protocol tokens (header names, schemes, methods, keys):
// never locale-dependent, never touches bytes >= 0x80.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::ascii {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

inline std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

inline std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

constexpr bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

constexpr bool iendsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Position of needle in haystack ignoring ASCII case, or npos.
constexpr std::size_t ifind(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (iequals(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

constexpr bool icontains(std::string_view haystack, std::string_view needle) {
  return ifind(haystack, needle) != std::string_view::npos;
}

// Orders strings ignoring ASCII case; for maps keyed by header names.
struct ILess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      char x = lower(a[i]), y = lower(b[i]);
      if (x != y) return (unsigned char)x < (unsigned char)y;
    }
    return a.size() < b.size();
  }
};

}  // namespace kestrove::ascii
