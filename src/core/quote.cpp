/*
 * Turns arbitrary bytes into text that can stand in one log line, by walking the string one UTF-8
 * sequence at a time. The decoder yields a code point or -1, and the space and printable tests
 * classify that number. The quoting check and the escaper share these tests, so text that passes
 * bare contains nothing the escaper would change except a backslash. No state is kept between
 * calls.
 */
#include "core/quote.hpp"

#include <cstdio>

namespace kestrove {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an invalid byte.
int32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  // The caller must ensure i < s.size(), as this first read is unchecked.
  auto c = static_cast<unsigned char>(s[i]);
  // Stays 1 on every failure, so a caller can step over one bad byte and decode again from the
  // next: E2 82 41 gives two invalid bytes, then 'A'.
  len = 1;
  if (c < 0x80) return c;
  int n = 0;
  int32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
  else return -1;
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return -1;
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 AF decodes to 0x2F,
  // below the two-byte minimum 0x80, so it cannot pass as '/'.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n + 1;
  return cp;
}

bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0xFEFF || r == 0xFFFD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the plane, so 0xFFFE, 0xFFFF, 0x1FFFE, 0x1FFFF and so on all match.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (isSpaceRune(r) && r != ' ') return false;
  return true;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // A backslash alone does not force quotes: a\b stays bare, but once something else triggers
    // quoting it is doubled.
    if (c < 0x80) {
      // ASCII: space and every control character, DEL, '=' and '"'.
      if (c <= ' ' || c == 0x7f || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    std::size_t len;
    int32_t r = decodeRune(s, i, len);
    if (r < 0 || isSpaceRune(r) || !isPrintRune(r)) return true;
    i += len;
  }
  return false;
}

void appendQuotedIfNeeded(std::string& out, std::string_view s) {
  if (needsQuoting(s)) appendQuoted(out, s);
  else out.append(s);
}

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    int32_t r = decodeRune(s, i, len);
    // Must come before the switch, since -1 has no escape of its own; the raw byte is written
    // instead, so 0xFF becomes \xff.
    if (r < 0) {
      out += "\\x";
      out.push_back(hex[static_cast<unsigned char>(s[i]) >> 4]);
      out.push_back(hex[static_cast<unsigned char>(s[i]) & 15]);
      i += 1;
      continue;
    }
    switch (r) {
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
        if (r == ' ' || isPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          out.push_back(hex[r >> 4]);
          out.push_back(hex[r & 15]);
        } else if (r < 0x10000) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace kestrove
