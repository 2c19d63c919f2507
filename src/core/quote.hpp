#pragma once
// Quoting of texts in messages and log values: a double-quoted literal with backslash
// escapes (\n, \t, \xff, \u200b, ...) for control, invalid and unprintable characters;
// printable Unicode stays as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove {

// The code point of the UTF-8 sequence at s[i] (len set to its length), or -1 with len 1
// for an invalid byte.
int32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len);
bool isSpaceRune(int32_t r);
bool isPrintRune(int32_t r);
void appendQuoted(std::string& out, std::string_view s);
// True when s cannot stand bare as a log message or value: it is empty or holds a space
// (any Unicode space), '=', '"', a control character, an unprintable character or bytes
// that are not UTF-8.
bool needsQuoting(std::string_view s);
// s as it is, or appendQuoted(s) when needsQuoting(s).
void appendQuotedIfNeeded(std::string& out, std::string_view s);
inline std::string quoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace kestrove
