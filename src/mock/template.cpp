/*
 * Fills the placeholders of configured text and JSON: {{name}} inserts a variable, {{@type:name}}
 * a converted one and {{func.name(arg)}} the result of a function. replaceTextVars does the work
 * in a fixed order, typed placeholders first, then functions, then plain variables, and the other
 * fill functions wrap it for strings, JSON values, cookies, template files and paths. Inserted
 * variable values are not searched again, while function results are still searched for variables.
 * Fills that may write much text go through offload, away from the event loop. The remaining
 * helpers prepare form variables and cookies and produce dates, UUIDs and random strings.
 */
#include "mock/template.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <fstream>
#include <sstream>

#include "core/parse_int.hpp"
#include "core/ascii.hpp"
#include "core/offload.hpp"
#include "http/form.hpp"
#include "mock/log.hpp"
#include "mock/request_body.hpp"

namespace kestrove::mock {

namespace {

// The views point into the scanned text, which must stay unchanged while a Placeholder is in use.
struct Placeholder {
  std::size_t pos = 0, len = 0;
  std::string_view a, b;  // type and name, or function name and argument
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The typed placeholder {{@type:name}} starting at i (type letters, a name of anything but
// '}', then "}}"), or nothing when the text at i is not one.
std::optional<Placeholder> typedAt(std::string_view s, std::size_t i) {
  // In "{{@int:age}}" at 0, j stops at the colon at 6 and k at the first closing brace at 10,
  // which gives the length 12, the type "int" and the name "age".
  std::size_t j = i + 3;
  while (j < s.size() && isLetter(s[j])) ++j;
  if (j == i + 3 || j >= s.size() || s[j] != ':') return std::nullopt;
  std::size_t k = j + 1;
  while (k < s.size() && s[k] != '}') ++k;
  if (k == j + 1 || k + 1 >= s.size() || s[k + 1] != '}') return std::nullopt;
  return Placeholder{i, k + 2 - i, s.substr(i + 3, j - i - 3), s.substr(j + 1, k - j - 1)};
}

std::vector<Placeholder> findTyped(std::string_view s) {
  std::vector<Placeholder> out;
  std::size_t i = 0;
  while ((i = s.find("{{@", i)) != std::string_view::npos) {
    auto p = typedAt(s, i);
    if (!p) {
      // One step on, not past the whole attempt: in "{{@x{{@int:a}}" the broken start must not
      // hide the valid placeholder behind it.
      ++i;
      continue;
    }
    out.push_back(*p);
    i = p->pos + p->len;
  }
  return out;
}

// True when the whole text is one typed placeholder (then it is the only one).
std::optional<Placeholder> wholeTyped(std::string_view s) {
  if (!s.starts_with("{{@")) return std::nullopt;
  auto p = typedAt(s, 0);
  if (!p || p->len != s.size()) return std::nullopt;
  return p;
}

// {{func.name(arg)}}: name [a-zA-Z_][a-zA-Z0-9_]*, argument without ')'.
std::vector<Placeholder> findFuncs(std::string_view s) {
  std::vector<Placeholder> out;
  std::size_t i = 0;
  while ((i = s.find("{{func.", i)) != std::string_view::npos) {
    std::size_t j = i + 7;
    if (j >= s.size() || !(isLetter(s[j]) || s[j] == '_')) {
      ++i;
      continue;
    }
    while (j < s.size() && (isLetter(s[j]) || isDigit(s[j]) || s[j] == '_')) ++j;
    if (j >= s.size() || s[j] != '(') {
      ++i;
      continue;
    }
    std::size_t k = j + 1;
    while (k < s.size() && s[k] != ')') ++k;
    // Both closing braces must follow the ")" directly; the bound keeps the two reads after it
    // inside the text.
    if (k + 2 >= s.size() || s[k + 1] != '}' || s[k + 2] != '}') {
      ++i;
      continue;
    }
    out.push_back({i, k + 3 - i, s.substr(i + 7, j - i - 7), s.substr(j + 1, k - j - 1)});
    i = k + 3;
  }
  return out;
}

std::optional<double> parseFloat(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || (t[0] == '-' && t.size() > 1 && t[1] == '+')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// The variable converted to its type, or nullopt (unknown type or bad text).
std::optional<Value> convertTyped(std::string_view type, std::string_view raw) {
  // The type name ignores case, the boolean words do not: "INT" works as a type, "tRUE" is no
  // boolean.
  auto is = [&](std::string_view w) { return ascii::iequals(type, w); };
  if (is("int")) {
    if (auto v = parseDecimalInt(raw)) return Value(*v);
  } else if (is("bool")) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto y : yes)
      if (raw == y) return Value(true);
    for (auto n : no)
      if (raw == n) return Value(false);
  } else if (is("float")) {
    if (auto v = parseFloat(raw)) return Value(*v);
  }
  return std::nullopt;
}

std::string_view lookup(const VarMap& vars, std::string_view name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string_view() : std::string_view(it->second);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string trimSpaces(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\v' || s[e - 1] == '\f')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

namespace {

// A text being filled is a row of pieces: text written in the configuration, which later
// steps search for placeholders, and values inserted from the request, which nothing
// searches again (a request must not pick functions or variables).
struct Piece {
  std::string text;
  bool inserted = false;
};

// Step 1: typed placeholders inside longer text, each replaced where it stands.
std::vector<Piece> splitTyped(std::string_view text, const std::vector<Placeholder>& typedPh, const VarMap& vars) {
  std::vector<Piece> pieces;
  std::size_t last = 0;
  for (const auto& p : typedPh) {
    if (p.pos > last) pieces.push_back({std::string(text.substr(last, p.pos - last)), false});
    std::string_view raw = lookup(vars, p.b);
    auto v = convertTyped(p.a, raw);
    // Text that does not convert goes in as it came, so "n={{@int:x}}" with x = "abc" gives
    // "n=abc". It is marked as inserted either way.
    pieces.push_back({v ? valueText(*v) : std::string(raw), true});
    last = p.pos + p.len;
  }
  if (last < text.size()) pieces.push_back({std::string(text.substr(last)), false});
  return pieces;
}

// Step 2: function placeholders in the written pieces. Identical placeholders share one
// call, across pieces too; a result becomes part of the written text.
void callFunctions(std::vector<Piece>& pieces) {
  // Lives for one text: two "{{func.uuid()}}" in it get the same UUID, while another string of the
  // same JSON value gets its own.
  std::vector<std::pair<std::string, std::string>> results;  // placeholder text -> result
  for (auto& piece : pieces) {
    if (piece.inserted || piece.text.find("{{func.") == std::string::npos) continue;
    auto funcs = findFuncs(piece.text);
    if (funcs.empty()) continue;
    std::string out;
    std::size_t last = 0;
    for (const auto& f : funcs) {
      out.append(piece.text, last, f.pos - last);
      // This view and those in funcs point into piece.text, so the text is replaced only after the
      // loop.
      std::string_view ph(piece.text.data() + f.pos, f.len);
      auto it = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.first == ph; });
      if (it == results.end()) {
        results.emplace_back(std::string(ph), callFunc(f.a, f.b));
        it = std::prev(results.end());
      }
      out += it->second;
      last = f.pos + f.len;
    }
    out.append(piece.text, last);
    piece.text = std::move(out);
  }
}

// Step 3: each "{{name}}" naming a variable, in one written piece; values put in are not
// searched again.
void fillVariables(std::string_view s, const VarMap& vars, std::string& out) {
  std::size_t i = 0;
  for (;;) {
    std::size_t open = s.find("{{", i);
    if (open == std::string_view::npos) break;
    std::size_t close = s.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    auto it = vars.find(s.substr(open + 2, close - open - 2));
    // In "{{{id}}" the first try looks up "{id" and fails; the next one starts a brace later and
    // finds id, so id = "5" gives "{5".
    if (it == vars.end()) {
      out.append(s.substr(i, open + 1 - i));  // keep one brace and look again from the next one
      i = open + 1;
      continue;
    }
    out.append(s.substr(i, open - i));
    out += it->second;
    i = close + 2;
  }
  out.append(s.substr(i));
}

}  // namespace

// With typed given, a text that is one convertible placeholder leaves its value in *typed and
// returns empty text; callers test *typed for null to tell the two results apart. "{{@int:n}}"
// with n = "5" thus gives the number 5, and "n{{@int:n}}" the text "n5".
std::string replaceTextVars(std::string_view text, const VarMap& vars, Value* typed) {
  // A text that is one typed placeholder yields the converted value itself.
  if (typed)
    if (auto p = wholeTyped(text))
      if (auto v = convertTyped(p->a, lookup(vars, p->b))) {
        *typed = std::move(*v);
        return {};
      }
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  std::vector<Placeholder> typedPh;
  if (text.find("{{@") != std::string_view::npos) typedPh = findTyped(text);
  // The whole text as one typed placeholder whose conversion failed above stays as written.
  if (typed && typedPh.size() == 1 && typedPh[0].len == text.size()) typedPh.clear();
  std::string out;
  out.reserve(text.size());
  if (typedPh.empty() && text.find("{{func.") == std::string_view::npos) {
    fillVariables(text, vars, out);  // variables only: no pieces needed
    return out;
  }
  std::vector<Piece> pieces;
  if (typedPh.empty()) pieces.push_back({std::string(text), false});
  else pieces = splitTyped(text, typedPh, vars);
  // Functions run before the variables go in: a variable's value written first would be searched
  // for "{{func." too, and a request could then call functions.
  callFunctions(pieces);
  for (const auto& piece : pieces) {
    if (piece.inserted) out += piece.text;
    else fillVariables(piece.text, vars, out);
  }
  return out;
}

Value replaceVars(Value v, const VarMap& vars) {
  if (v.is_string()) {
    Value typed;
    std::string s = replaceTextVars(v.get_ref<const std::string&>(), vars, &typed);
    // convertTyped gives an integer, a boolean or a double, never null, so null here means that s
    // holds the result.
    if (!typed.is_null()) return typed;
    return Value(std::move(s));
  }
  if (v.is_object() || v.is_array()) {
    // Only the elements are filled; member names of objects stay as written.
    for (auto& e : v) e = replaceVars(std::move(e), vars);
  }
  return v;
}

// Passing typed keeps the rule for a lone placeholder: one that does not convert stays as written
// instead of being replaced by the raw value.
std::string replaceStringVars(std::string_view text, const VarMap& vars) {
  if (text.empty()) return {};
  Value typed;
  std::string s = replaceTextVars(text, vars, &typed);
  if (!typed.is_null()) return valueText(typed);
  return s;
}

// Fills each string while encoding, so no filled copy of the whole value is built. A typed result
// is encoded as the value it is, not as a quoted string.
bool encodeFilledJson(const Value& v, const VarMap& vars, std::string& out) {
  return encodeJsonWith(v, out, [&vars](const std::string& text, std::string& o) {
    // Text without "{{" holds no placeholder and is written as it is.
    if (text.find("{{") == std::string::npos) {
      appendJsonString(o, text);
      return true;
    }
    Value typed;
    std::string filled = replaceTextVars(text, vars, &typed);
    if (!typed.is_null()) return encodeJson(typed, o);
    appendJsonString(o, filled);
    return true;
  });
}

namespace {

// Bytes that the functions of a text write when it is filled (long random strings count).
std::size_t functionOutputBytes(std::string_view text) {
  if (text.find("{{func.random_string(") == std::string_view::npos) return 0;
  std::size_t n = 0;
  // Each occurrence counts, even where callFunctions shares one call, since the result is written
  // out each time. The length comes from the same clamp that callFunc uses, so estimate and output
  // agree.
  for (const auto& f : findFuncs(text))
    if (f.a == "random_string") n += static_cast<std::size_t>(randomStringLength(f.b));
  return n;
}

void addFillCost(const Value& v, std::size_t& cost) {
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    cost += t.size() + functionOutputBytes(t);
  } else if (v.is_object() || v.is_array()) {
    for (const auto& e : v) addFillCost(e, cost);
  }
}

}  // namespace

bool fillIsCostly(std::string_view text) {
  return text.find("{{") != std::string_view::npos && text.size() + functionOutputBytes(text) >= kFillOnLoopBytes;
}

bool valueFillIsCostly(const Value& v) {
  if (!holdsPlaceholder(v)) return false;
  std::size_t cost = 0;
  addFillCost(v, cost);
  return cost >= kFillOnLoopBytes;
}

// Both arguments are held by reference while the work is offloaded, so the caller must keep them
// alive and unchanged until the result is back; this goes for fillValue and fillCookie too.
asio::awaitable<std::string> fillString(const std::string& text, const VarMap& vars) {
  if (!fillIsCostly(text)) co_return replaceStringVars(text, vars);
  co_return co_await offload([&text, &vars] { return replaceStringVars(text, vars); });
}

asio::awaitable<Value> fillValue(const Value& v, const VarMap& vars) {
  if (!valueFillIsCostly(v)) co_return replaceVars(v, vars);
  co_return co_await offload([&v, &vars] { return replaceVars(v, vars); });
}

asio::awaitable<http::Cookie> fillCookie(const http::Cookie& c, const VarMap& vars) {
  bool costly = fillIsCostly(c.name) || fillIsCostly(c.value) || fillIsCostly(c.path) || fillIsCostly(c.domain);
  if (!costly) co_return applyCookieTemplates(c, vars);
  co_return co_await offload([&c, &vars] { return applyCookieTemplates(c, vars); });
}

bool typedInsertsText(std::string_view text) {
  if (text.find("{{@") == std::string_view::npos) return false;
  auto all = findTyped(text);
  return !(all.empty() || (all.size() == 1 && all[0].len == text.size()));
}

// Looks for "{{" alone, so it may be true for text that holds no valid placeholder; it is false
// only when filling would change nothing.
bool holdsPlaceholder(const Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find("{{") != std::string::npos;
  if (v.is_object() || v.is_array())
    for (const auto& e : v)
      if (holdsPlaceholder(e)) return true;
  return false;
}

std::string generateUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    int64_t n = nowNanos();
    // When RAND_bytes fails, byte i takes byte i % 8 of the clock, mixed with i * 37 so that the
    // two halves differ.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>((n >> ((i % 8) * 8)) ^ (int64_t{i} * 37));
  }
  // Sets the marks of a random UUID, version 4 in the high half of byte 6 and the variant in the
  // top two bits of byte 8: 0xff becomes 0x4f and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// An empty or unreadable argument gives 16; "-3" is clamped to 0 and gives an empty string.
int64_t randomStringLength(std::string_view arg) {
  int64_t n = 16;
  if (auto v = parseDecimalInt(trimSpaces(arg))) n = *v;
  return std::clamp<int64_t>(n, 0, kMaxRandomStringBytes);
}

std::string generateRandomString(int64_t n) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (n <= 0) return {};
  n = std::min<int64_t>(n, kMaxRandomStringBytes);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  std::string out(static_cast<std::size_t>(n), 'a');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) == 1) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = alphabet[static_cast<unsigned char>(bytes[i]) % 62];
  } else {
    int64_t t = nowNanos();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = alphabet[static_cast<uint64_t>(t + static_cast<int64_t>(i)) % 62];
  }
  return out;
}

// An unknown name writes its placeholder back with empty parentheses, so it can be seen in the
// output.
std::string callFunc(std::string_view name, std::string_view arg) {
  auto now = std::chrono::system_clock::now();
  if (name == "now") return formatTimeLayout(arg.empty() ? "2006-01-02 15:04:05" : arg, now);
  if (name == "date") return formatTimeLayout(arg.empty() ? "2006-01-02" : arg, now);
  if (name == "time") return formatTimeLayout(arg.empty() ? "15:04:05" : arg, now);
  if (name == "uuid") return generateUUID();
  if (name == "timestamp" || name == "timestamp_sec")
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (name == "timestamp_ms")
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  if (name == "random_int") {
    int64_t lo = 0, hi = 1000;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto c = arg.find(',', start);
      parts.push_back(std::string(arg.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start)));
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
    if (parts.size() > 0 && !arg.empty())
      if (auto v = parseDecimalInt(trimSpaces(parts[0]))) lo = *v;
    if (parts.size() > 1)
      if (auto v = parseDecimalInt(trimSpaces(parts[1]))) hi = *v;
    // Both bounds can be drawn. Bounds that are equal or reversed give lo and lo + 1: "5,5" draws
    // 5 or 6, and "2000" alone, against the default 1000, draws 2000 or 2001. At INT64_MAX there
    // is no next value, so lo is the one result.
    if (lo >= hi) hi = lo == INT64_MAX ? lo : lo + 1;
    // Unsigned arithmetic: the span of any two int64 values fits, and the whole range
    // (2^64 values) takes every draw as it is.
    uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    uint64_t draw = static_cast<uint64_t>(nowNanos());
    // span + 1 would wrap to 0 for the full range, hence the separate case. With "3,5" the span is
    // 2, draw % 3 is 0 to 2, and the result is 3 to 5.
    uint64_t pick = span == UINT64_MAX ? draw : draw % (span + 1);
    return std::to_string(static_cast<int64_t>(static_cast<uint64_t>(lo) + pick));
  }
  if (name == "random_string") return generateRandomString(randomStringLength(arg));
  return "{{func." + std::string(name) + "()}}";
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!isDigit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length is checked before s[4] and the later fixed positions are read; 20 characters is the
  // shortest valid form, with no fraction and a plain "Z".
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) || s[10] != 'T' ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 nanoseconds.
    // After nine digits scale is 0, so further digits are accepted and add nothing.
    long scale = 100000000;
    while (j < s.size() && isDigit(s[j])) {
      nanos += (s[j] - '0') * scale;
      scale /= 10;
      ++j;
    }
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  long offset = 0;
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted below, since local time is ahead of UTC by it: 12:00:00+02:00 is
    // 10:00:00 UTC.
    offset = (int64_t{oh} * 3600 + int64_t{om} * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // Day 31 passed the earlier check in any month; this refuses days the month lacks, such as 30
  // February.
  if (!ymd.ok()) return std::nullopt;
  seconds secs = (sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset)).time_since_epoch();
  // The clock counts nanoseconds, which end in 2262 (and begin in 1677): times beyond are
  // the clock's ends, so that the conversion never overflows.
  constexpr seconds last = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  constexpr seconds first = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  // The one-second margin leaves room for the fraction, which is added after these checks.
  if (secs > last) return system_clock::time_point::max();
  if (secs < first) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<system_clock::duration>(secs) + nanoseconds(nanos));
}

http::Cookie buildCookieFromConf(const CookieConf& c) {
  http::Cookie k;
  k.name = c.name;
  k.value = c.value;
  k.path = c.path;
  k.domain = c.domain;
  k.maxAge = static_cast<int>(std::clamp<int64_t>(c.maxAge, INT32_MIN, INT32_MAX));
  k.secure = c.secure;
  k.httpOnly = c.httpOnly;
  // A date that does not parse leaves expires at its default rather than failing the cookie.
  if (!c.expires.empty())
    if (auto t = parseRfc3339(c.expires)) k.expires = *t;
  std::string ss = ascii::toLower(trimSpaces(c.sameSite));
  if (ss == "lax") k.sameSite = http::Cookie::SameSite::Lax;
  else if (ss == "strict") k.sameSite = http::Cookie::SameSite::Strict;
  else if (ss == "none") k.sameSite = http::Cookie::SameSite::None;
  return k;
}

// Works on a copy, so the cookie passed in keeps its placeholders; expiry, age and flags are not
// filled.
http::Cookie applyCookieTemplates(const http::Cookie& c, const VarMap& vars) {
  http::Cookie k = c;
  k.name = replaceStringVars(c.name, vars);
  k.value = replaceStringVars(c.value, vars);
  k.path = replaceStringVars(c.path, vars);
  k.domain = replaceStringVars(c.domain, vars);
  return k;
}

bool methodHasBody(std::string_view method) {
  for (std::string_view m : {"POST", "PUT", "PATCH", "DELETE"})
    if (ascii::iequals(method, m)) return true;
  return false;
}

// body must be the buffered body of r: the multipart parser reads the request again from its
// start, while the other form is decoded from body itself.
asio::awaitable<void> injectFormVars(http::Request& r, VarMap& vars, std::string_view body) {
  if (body.empty()) co_return;
  std::string ct = ascii::toLower(r.header.get("Content-Type"));
  bool multipart = ct.find("multipart/form-data") != std::string::npos;
  bool urlencoded = ct.find("application/x-www-form-urlencoded") != std::string::npos;
  if (!multipart && !urlencoded) co_return;
  if (multipart) {
    rewindBody(r);
    http::FormLimits lim;
    auto form = co_await http::parseMultipartForm(r, lim);
    // The parser has used up the reader; without this, whoever reads the body next would not get
    // it from its start.
    rewindBody(r);
    if (!form) co_return;
    // The parser appends the URL query after the body's fields; only the body's count.
    const auto& items = form->values.items();
    // With five items and two in the query, the first three are the body's; std::min keeps the
    // subtraction from going below zero.
    std::size_t own = items.size() - std::min(items.size(), r.query().items().size());
    std::set<std::string> seenValues;
    for (std::size_t i = 0; i < own; ++i)
      if (seenValues.insert(items[i].first).second) vars["form." + items[i].first] = items[i].second;
    std::set<std::string> seen;
    for (const auto& f : form->files) {
      // The first file of a field gives the variables; an empty file sets .filename but no .size.
      if (!seen.insert(f.field).second) continue;
      vars["form." + f.field + ".filename"] = f.filename;
      if (f.size > 0) vars["form." + f.field + ".size"] = std::to_string(f.size);
    }
  } else {
    http::Values vals = http::parseQuery(body);
    std::set<std::string> seen;
    for (const auto& [k, v] : vals.items())
      if (seen.insert(k).second) vars["form." + k] = v;
  }
  co_return;
}

asio::awaitable<Value> renderTemplateIfNeeded(Value v, const VarMap& vars) {
  if (!v.is_string()) co_return v;
  const std::string& s = v.get_ref<const std::string&>();
  if (!s.starts_with("@")) co_return v;
  std::string path = s.substr(1);
  // Read and filled on the blocking pool: a template file may be long.
  std::optional<Value> filled = co_await offload([&path, &vars]() -> std::optional<Value> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // The file goes in as one string: JSON in it stays text, and a file that is one typed
    // placeholder gives a value of that type.
    return replaceVars(Value(std::move(ss).str()), vars);
  });
  if (!filled) co_return Value("template file not found");
  co_return std::move(*filled);
}

namespace {

// A value is refused for a NUL byte or a whole ".." element between slashes or backslashes: "../x"
// counts, "a..b" does not.
bool escapes(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t e = value.find_first_of("/\\", start);
    std::string_view elem = value.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    if (elem == "..") return true;
    if (e == std::string_view::npos) return false;
    start = e + 1;
  }
}

}  // namespace

std::size_t dotDotElements(std::string_view p) {
  std::size_t n = 0, start = 0;
  for (;;) {
    std::size_t e = p.find_first_of("/\\", start);
    if (p.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start) == "..") ++n;
    if (e == std::string_view::npos) return n;
    start = e + 1;
  }
}

std::optional<std::string> fillPath(std::string_view tpl, const VarMap& vars) {
  VarMap neutral;
  bool used = false;
  // Records a used variable under the harmless value "_" and tells whether its real value escapes;
  // a name not in vars is passed over, since it inserts no variable's text.
  auto check = [&](std::string_view name) {
    auto it = vars.find(name);
    if (it == vars.end()) return false;
    used = true;
    neutral[it->first] = "_";
    return escapes(it->second);
  };
  for (const auto& p : findTyped(tpl))
    if (check(p.b)) return std::nullopt;
  // Walks the plain placeholders by the same steps as fillVariables, so that both see the same
  // names.
  std::size_t i = 0;
  for (;;) {
    std::size_t open = tpl.find("{{", i);
    if (open == std::string_view::npos) break;
    std::size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = tpl.substr(open + 2, close - open - 2);
    if (vars.contains(name)) {
      if (check(name)) return std::nullopt;
      i = close + 2;
    } else {
      i = open + 1;
    }
  }
  std::string filled = replaceStringVars(tpl, vars);
  // Without variables the path is the template's own, and a ".." in it is allowed.
  if (!used) return filled;
  // A value may also complete a ".." with the template's own text ("a/.{{x}}" with x = "./"),
  // or make a relative path absolute ("{{x}}" with x = "/etc/passwd", or an empty value before
  // "/etc/passwd"): compare with the template filled with harmless values.
  for (const auto& [k, v] : vars)
    if (!neutral.contains(k)) neutral[k] = v;
  std::string harmless = replaceStringVars(tpl, neutral);
  // With x = "./", "a/.{{x}}" fills to "a/../" with one ".." element, against none in the harmless
  // "a/._", so it is refused. A ".." written in the template counts on both sides and passes.
  if (dotDotElements(filled) > dotDotElements(harmless)) return std::nullopt;
  if (filled.starts_with('/') && !harmless.starts_with('/')) return std::nullopt;
  return filled;
}

bool substitutionEscapesPath(std::string_view tpl, const VarMap& vars) { return !fillPath(tpl, vars).has_value(); }

}  // namespace kestrove::mock
