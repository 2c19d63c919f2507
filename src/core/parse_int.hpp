// Whole-text decimal integers as the request controls and templates write them.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrove {

// A decimal integer with an optional sign ("+" or "-") and nothing else around it; nothing
// for an empty text, other characters or a value outside int64.
inline std::optional<int64_t> parseDecimalInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace kestrove
