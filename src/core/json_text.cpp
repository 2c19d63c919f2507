/*
 * Writes JSON text into a caller's string, walking a value recursively and escaping its strings on
 * the way. Both json flavours go through the one template appendAny, which passes keys and string
 * values to appendJsonString with the default Escape; a caller that needs other escapes has to
 * call that function itself. Decoding of non-ASCII bytes rests on utf8Len, which validUtf8 shares.
 */
#include "core/json_text.hpp"

#include "core/quote.hpp"

namespace kestrove::safejson {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t utf8Len(std::string_view s, std::size_t i, uint32_t& cp) {
  // cp is written only on success, so callers test the returned length before reading it.
  std::size_t len;
  int32_t r = decodeRune(s, i, len);
  if (r < 0) return 0;
  cp = static_cast<uint32_t>(r);
  return len;
}

// Recurses once per nesting level, so stack use grows with the depth of v.
template <class J>
void appendAny(std::string& out, const J& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(lvl), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::string: appendJsonString(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    // The library's own dump picks the digits and writes NaN and infinities as null.
    case nlohmann::json::value_t::number_float: out += v.dump(); break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        appendAny(out, e, indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(level + 1);
        appendJsonString(out, it.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        appendAny(out, it.value(), indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back('}');
      break;
    }
    // JSON has no binary type, so such a value becomes null and the text stays parseable.
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::discarded: break;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, Escape how) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // start marks the first byte not yet copied. Clean bytes only move i, and a whole run is
  // appended when an escape interrupts it or the string ends.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    bool html = c == '<' || c == '>' || c == '&';
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(html && how.htmlSafe)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (how.shortBackspace) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t cp;
    std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Older JavaScript treats these two as line ends, so left raw they could break a string
    // literal in a script.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// level is the depth at which the value already sits. With indent 2 and level 1, members start at
// four spaces and the closing bracket at two; the opening bracket is never indented.
void appendJson(std::string& out, const nlohmann::ordered_json& v, int indent, int level) {
  appendAny(out, v, indent, level);
}
void appendJson(std::string& out, const nlohmann::json& v, int indent, int level) { appendAny(out, v, indent, level); }

std::string toJson(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  appendAny(out, v, indent, 0);
  return out;
}
std::string toJson(const nlohmann::json& v, int indent) {
  std::string out;
  appendAny(out, v, indent, 0);
  return out;
}

std::string validUtf8(std::string_view s) {
  std::string out;
  // A lower bound only: each bad byte grows to three bytes.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp;
    std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kestrove::safejson
