/*
 * Formats log entries as JSON lines, tab-separated console lines, key=value text or plain lines
 * led by date and level. Each encode() appends to the caller's string without clearing it and
 * finishes with a newline, so several entries can share one buffer. The JSON and console layouts
 * write field values through appendValue, as JSON; the text and plain layouts share
 * appendTextFields, which quotes values where needed and also ends the line. encode() keeps
 * nothing from one entry to the next.
 */
#include "core/log/encoder.hpp"

#include "core/quote.hpp"
#include "core/time_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrove::log {

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  // Reached only by a number outside the enumerators, so output still carries a word.
  return "LEVEL";
}

void appendShortCaller(std::string& out, const std::source_location& loc) {
  std::string_view f = loc.file_name();
  auto last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
  }
  out.append(f);
  out.push_back(':');
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, loc.line());
  out.append(buf, r.ptr);
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0, start = 0;
  // Copies the pending clean bytes from start up to i. It has to run before an escape is appended,
  // or the text would come out in the wrong order.
  auto flush = [&] {
    if (i > start) out.append(s.data() + start, i - start);
  };
  while (i < s.size()) {
    // Skip plain ASCII eight bytes at a time: no control byte, quote, backslash or high bit.
    while (i + 8 <= s.size()) {
      // memcpy reads the word without alignment or aliasing trouble, and byte order does not
      // matter to the test.
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      // The XOR turns a matching byte into zero, and (x - ones) & ~x & highs then sets the top bit
      // of a zero byte. A borrow can also flag a byte above a real hit, but never makes a hit in a
      // clean word; the single-byte path below decides exactly.
      uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      uint64_t special = (w & highs) | ((w - ones * 0x20) & ~w & highs) | ((q - ones) & ~q & highs) |
                         ((b - ones) & ~b & highs);
      if (special) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n;
      if (decodeRune(s, i, n) >= 0) {
        i += n;
        continue;
      }
      flush();
      // One replacement per bad byte; decoding resumes at the very next byte.
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    start = ++i;
  }
  flush();
  out.push_back('"');
}

// JSON has no literals for NaN and the infinities, so they become strings and the line stays
// parseable.
void appendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) return out.append("\"NaN\""), void();
  if (std::isinf(v)) return out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\""), void();
  // Fixed notation of the tiniest doubles needs over 300 characters, hence the large buffer.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Tries growing precision until the text reads back as v: 0.25 fails as "0.2" and stops at two
// digits, while 100 stops at one as "1e+02". Seventeen digits suffice for every finite double; NaN
// never compares equal, so it runs through the loop and is written as printf spells it.
void appendShortestFloat(std::string& out, double v) {
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out.append(buf);
}

namespace {

// Nanoseconds as seconds in the shortest decimal form that reads back as the same double:
// for durations of up to about eleven days the exact decimal is that form.
void appendSeconds(std::string& out, int64_t ns) {
  // Below this bound there are at most six whole and nine fractional digits, and a double keeps 15
  // decimal digits. The test also keeps the smallest int64_t away from the negation below, which
  // would overflow.
  if (ns <= -1000000000000000LL || ns >= 1000000000000000LL) {
    appendJsonFloat(out, static_cast<double>(ns) / 1e9);
    return;
  }
  // The sign goes out first because the whole part can be zero: -500000000 gives "-0.5".
  if (ns < 0) {
    out.push_back('-');
    ns = -ns;
  }
  char buf[32];
  auto whole = std::to_chars(buf, buf + sizeof buf, ns / 1000000000).ptr;
  out.append(buf, whole);
  int64_t frac = ns % 1000000000;
  // Also what lets the zero-trimming loop below stop, since some digit is now nonzero.
  if (frac == 0) return;
  char digits[9];
  // Filled from the right to keep leading zeros: 1050000000 ns leaves 050000000, which trims to
  // "1.05".
  for (int k = 8; k >= 0; --k, frac /= 10) digits[k] = static_cast<char>('0' + frac % 10);
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(len));
}

void appendValue(std::string& out, const Field& f) {
  char buf[32];
  switch (f.kind) {
    case Field::Kind::String: appendJsonString(out, f.text); break;
    // Copied verbatim, so the text must already be valid JSON; empty text would leave a key
    // without a value.
    case Field::Kind::RawJson: out.append(f.text.empty() ? std::string_view("null") : f.text); break;
    case Field::Kind::Int: out.append(buf, std::to_chars(buf, buf + sizeof buf, f.i).ptr); break;
    case Field::Kind::Uint: out.append(buf, std::to_chars(buf, buf + sizeof buf, f.u).ptr); break;
    case Field::Kind::Float: appendJsonFloat(out, f.f); break;
    case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
    case Field::Kind::Duration: appendSeconds(out, f.i); break;
  }
}

void appendKey(std::string& out, std::string_view k) {
  appendJsonString(out, k);
  out.push_back(':');
}

}  // namespace

void appendFieldsObject(std::string& out, std::span<const Field> fields, bool spaced) {
  out.push_back('{');
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.append(spaced ? ", " : ",");
    first = false;
    appendJsonString(out, f.key);
    out.append(spaced ? ": " : ":");
    appendValue(out, f);
  }
  out.push_back('}');
}

// Members come in a fixed order, entry fields last. Field keys are not compared with the built-in
// ones or each other, so duplicates are written twice.
void JsonEncoder::encode(const Entry& e, std::string& out) const {
  out.push_back('{');
  appendKey(out, keys_.level);
  out.push_back('"');
  out.append(levelName(e.level));
  out.append("\",");
  appendKey(out, keys_.time);
  out.push_back('"');
  appendIso8601Local(out, e.time);
  out.push_back('"');
  if (!e.loggerName.empty()) {
    out.push_back(',');
    appendKey(out, keys_.name);
    appendJsonString(out, e.loggerName);
  }
  if (e.hasCaller) {
    out.push_back(',');
    appendKey(out, keys_.caller);
    out.push_back('"');
    appendShortCaller(out, e.caller);  // paths and numbers need no escaping
    out.push_back('"');
  }
  out.push_back(',');
  appendKey(out, keys_.message);
  appendJsonString(out, e.message);
  if (!e.stack.empty()) {
    out.push_back(',');
    appendKey(out, keys_.stack);
    appendJsonString(out, e.stack);
  }
  for (const auto& f : e.fields) {
    out.push_back(',');
    appendKey(out, f.key);
    appendValue(out, f);
  }
  out.append("}\n");
}

void ConsoleEncoder::encode(const Entry& e, std::string& out) const {
  appendIso8601Local(out, e.time);
  out.push_back('\t');
  const char* colour = nullptr;
  if (colour_) {
    switch (e.level) {
      case Level::Debug: colour = "\x1b[35m"; break;
      case Level::Info: colour = "\x1b[34m"; break;
      case Level::Warn: colour = "\x1b[33m"; break;
      // Error, Fatal and any unknown level share red.
      default: colour = "\x1b[31m"; break;
    }
    out.append(colour);
  }
  out.append(levelName(e.level));
  if (colour) out.append("\x1b[0m");
  if (!e.loggerName.empty()) {
    out.push_back('\t');
    out.append(e.loggerName);
  }
  if (e.hasCaller) {
    out.push_back('\t');
    appendShortCaller(out, e.caller);
  }
  out.push_back('\t');
  // The message goes out unescaped, so line breaks in it show as such on the console.
  out.append(e.message);
  if (!e.fields.empty()) {
    out.push_back('\t');
    appendFieldsObject(out, e.fields, true);
  }
  out.push_back('\n');
  // The stack follows on lines of its own, after the entry's line has ended.
  if (!e.stack.empty()) {
    out.append(e.stack);
    out.push_back('\n');
  }
}

namespace {

// A value as the text encoders write it.
void appendTextValue(std::string& out, const Field& f) {
  char buf[32];
  switch (f.kind) {
    case Field::Kind::String: appendQuotedIfNeeded(out, f.text); break;
    case Field::Kind::RawJson: appendQuotedIfNeeded(out, f.text.empty() ? std::string_view("null") : f.text); break;
    case Field::Kind::Int: out.append(buf, std::to_chars(buf, buf + sizeof buf, f.i).ptr); break;
    case Field::Kind::Uint: out.append(buf, std::to_chars(buf, buf + sizeof buf, f.u).ptr); break;
    // Unlike the JSON form, this may use an exponent.
    case Field::Kind::Float: appendShortestFloat(out, f.f); break;
    case Field::Kind::Bool: out.append(f.b ? "true" : "false"); break;
    case Field::Kind::Duration: appendQuotedIfNeeded(out, humanDuration(std::chrono::nanoseconds(f.i))); break;
  }
}

// " key=value" for each field, then the logger name, caller and stack when the entry has them.
void appendTextFields(std::string& out, const Entry& e, bool quoteKeys) {
  for (const auto& f : e.fields) {
    out.push_back(' ');
    if (quoteKeys) appendQuotedIfNeeded(out, f.key);
    else out.append(f.key);
    out.push_back('=');
    appendTextValue(out, f);
  }
  if (!e.loggerName.empty()) {
    out.append(" logger=");
    appendQuotedIfNeeded(out, e.loggerName);
  }
  if (e.hasCaller) {
    out.append(" caller=");
    // Built apart because the need for quotes is judged on the whole text.
    std::string caller;
    appendShortCaller(caller, e.caller);
    appendQuotedIfNeeded(out, caller);
  }
  if (!e.stack.empty()) {
    out.append(" stacktrace=");
    appendQuoted(out, e.stack);
  }
  // Ends the entry for both callers, which must not add a newline themselves.
  out.push_back('\n');
}

}  // namespace

void TextEncoder::encode(const Entry& e, std::string& out) const {
  out.append("time=");
  appendIso8601Local(out, e.time, true);
  out.append(" level=");
  out.append(levelName(e.level));
  out.append(" msg=");
  appendQuotedIfNeeded(out, e.message);
  appendTextFields(out, e, true);
}

// Message and field keys are written raw here; only values, logger name, caller and stack get
// quoting.
void PlainEncoder::encode(const Entry& e, std::string& out) const {
  appendSlashDateTime(out, e.time, " ");
  out.push_back(' ');
  out.append(levelName(e.level));
  out.push_back(' ');
  out.append(e.message);
  appendTextFields(out, e, false);
}

}  // namespace kestrove::log
