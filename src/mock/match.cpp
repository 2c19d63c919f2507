/*
 * Decides whether a request fits a mock entry and copies values out of it as text. Header and
 * query conditions read the request directly, body conditions walk a decoded JSON object by dotted
 * path, and patternMatches judges the string ones. Bodies are read through bufferedBody and
 * rewound at once, so whoever reads the request next still sees all of it. whenMatches works on a
 * variable map from its caller and falls back to the request for param., query. and header. keys.
 * Compiled patterns are kept per thread between calls.
 */
#include "mock/match.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "core/parse_int.hpp"
#include "core/ascii.hpp"
#include "mock/request_body.hpp"
#include "mux/router.hpp"

namespace kestrove::mock {

Value decodeBodyObject(std::string_view text) {
  Value v = parseJsonBounded(text);
  if (!v.is_object()) return Value::object();
  numbersToDouble(v);
  return v;
}

asio::awaitable<Value> readJSONBodySafe(http::Request& r) {
  if (!r.body || r.contentLength == 0) co_return Value::object();
  std::string_view body = co_await bufferedBody(r);
  rewindBody(r);
  co_return decodeBodyObject(body);
}


// Takes one dot-separated segment per turn: in {"items":[{"id":"a"}]}, "items[0].id" finds items,
// then its element 0, then id, and gives "a". A missing member moves on to a shared null, while a
// position outside an array ends the walk with empty text.
std::string getValueByPath(const Value& root, std::string_view path) {
  const Value* cur = &root;
  static const Value kNull;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::string_view name = seg;
    int64_t index = -1;
    std::size_t lb = seg.find('[');
    if (lb != std::string_view::npos && lb > 0 && seg.ends_with(']')) {
      name = seg.substr(0, lb);
      auto idx = parseDecimalInt(seg.substr(lb + 1, seg.size() - lb - 2));
      index = idx ? *idx : 0;
    }
    bool skipIndex = false;
    if (cur->is_object()) {
      auto it = cur->find(std::string(name));
      cur = it == cur->end() ? &kNull : &*it;
    } else if (cur->is_array()) {
      auto i = parseDecimalInt(name);
      if (!i || *i < 0 || static_cast<std::size_t>(*i) >= cur->size()) return "";
      cur = &(*cur)[static_cast<std::size_t>(*i)];
      skipIndex = true;
    }
    if (!skipIndex && index >= 0) {
      if (!cur->is_array() || static_cast<std::size_t>(index) >= cur->size()) return "";
      cur = &(*cur)[static_cast<std::size_t>(index)];
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return valueText(*cur);
}

namespace {

// The compiled pattern (null when it does not compile), from this thread's kept ones.
const RE2* compiledPattern(std::string_view pattern) {
  // A transparent hash, with std::equal_to<>, lets find take the view itself, so a kept pattern is
  // found without building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  thread_local std::unordered_map<std::string, std::unique_ptr<RE2>, Hash, std::equal_to<>> kept;
  if (auto it = kept.find(pattern); it != kept.end()) return it->second->ok() ? it->second.get() : nullptr;
  // Clearing destroys the patterns behind pointers handed out before, so a caller must be done
  // with its pointer before it asks for another pattern on this thread.
  if (kept.size() >= kKeptPatterns) kept.clear();
  // Patterns that fail to compile are kept as well, so a bad one is not compiled again at each
  // request; Quiet stops RE2 from logging it.
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  const RE2* out = re->ok() ? re.get() : nullptr;
  kept.emplace(std::string(pattern), std::move(re));
  return out;
}

}  // namespace

bool regexFinds(std::string_view pattern, std::string_view text) {
  const RE2* re = compiledPattern(pattern);
  return re != nullptr && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

// An empty pattern accepts any text. "^ab" finds "abc", while "a(" does not compile and so matches
// only the text "a(".
bool patternMatches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return true;
  const RE2* re = compiledPattern(pattern);
  if (re == nullptr) return pattern == text;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

bool matchCondition(http::Request& r, const RouteMatchCondition& c, const Value& body) {
  for (const auto& [name, pattern] : c.headers)
    if (!patternMatches(pattern, r.header.get(name))) return false;
  if (!c.query.empty()) {
    const auto& q = r.query();
    for (const auto& [name, pattern] : c.query)
      if (!patternMatches(pattern, q.get(name))) return false;
  }
  for (const auto& [path, expected] : c.body) {
    std::string actual = getValueByPath(body, path);
    // Only string expectations are patterns; for other values the valueText must equal the body's
    // text exactly.
    if (expected.is_string()) {
      if (!patternMatches(expected.get_ref<const std::string&>(), actual)) return false;
    } else if (valueText(expected) != actual) {
      return false;
    }
  }
  return true;
}

asio::awaitable<bool> matchRequest(const RouteRule& rule, http::Request& r) {
  if (!rule.match) co_return true;
  Value body = co_await readJSONBodySafe(r);
  co_return matchCondition(r, *rule.match, body);
}

// Body conditions are left out of the copy, since the empty object passed below could fail them.
bool wsMatch(http::Request& r, const std::optional<RouteMatchCondition>& c) {
  if (!c) return true;
  RouteMatchCondition hq;
  hq.headers = c->headers;
  hq.query = c->query;
  return matchCondition(r, hq, Value::object());
}

asio::awaitable<bool> sseMatch(http::Request& r, const std::optional<RouteMatchCondition>& c) {
  if (!c) co_return true;
  Value body = Value::object();
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string_view text = co_await bufferedBody(r);
    rewindBody(r);
    body = decodeBodyObject(text);
  }
  co_return matchCondition(r, *c, body);
}

// A variable with the exact key wins over the request's own value. No value means the key names
// nothing known, and whenMatches then fails whatever the operator; an absent path parameter gives
// empty text instead, which is compared.
std::optional<std::string> getWhenActual(std::string_view key, const VarMap& vars, http::Request& r) {
  if (auto it = vars.find(key); it != vars.end()) return it->second;
  auto dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view ns = key.substr(0, dot), field = key.substr(dot + 1);
  if (ns == "param") {
    if (const auto* v = mux::Vars(r)) {
      if (auto it = v->find(field); it != v->end()) return it->second;
    }
    return std::string();
  }
  if (ns == "query") return r.query().get(field);
  if (ns == "header") return r.header.get(field);
  return std::nullopt;
}

double parseFloatOrZero(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || t[0] == ' ') return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return 0;
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

// Ordering compares numbers, so "10" > "9" holds, and text that is no number counts as 0; equality
// compares the text itself, so "1.0" and "1" differ.
bool evalCondition(std::string_view actual, std::string_view op, std::string_view compare) {
  if (op == ">") return parseFloatOrZero(actual) > parseFloatOrZero(compare);
  if (op == "<") return parseFloatOrZero(actual) < parseFloatOrZero(compare);
  if (op == "~") return regexFinds(compare, actual);
  if (op == "!=") return actual != compare;
  if (op == "contains") return actual.find(compare) != std::string_view::npos;
  return actual == compare;
}

bool whenMatches(const std::optional<WhenMap>& when, const VarMap& vars, http::Request& r) {
  if (!when || when->empty()) return true;
  static constexpr std::string_view kOps[] = {"!=", ">", "<", "=", "~", "contains"};
  for (const auto& [key, value] : *when) {
    auto actual = getWhenActual(key, vars, r);
    if (!actual) return false;
    std::string expected = valueText(value);
    std::string_view op = "=", cmp = expected;
    // A value such as ">10" splits into the operator ">" and the text "10"; one that starts with
    // no operator, such as "abc", is compared for equality.
    for (auto o : kOps)
      if (cmp.starts_with(o)) {
        op = o;
        cmp.remove_prefix(o.size());
        break;
      }
    if (!evalCondition(*actual, op, cmp)) return false;
  }
  return true;
}

VarMap extractVariables(const std::optional<ExtractConf>& conf, http::Request& r, const Value& body) {
  VarMap out;
  if (!conf) return out;
  Value source;
  if (conf->from == "body") {
    source = body;
  } else if (conf->from == "query") {
    source = Value::object();
    // The first value wins for a repeated name: "?a=1&a=2" gives "1".
    for (const auto& [k, v] : r.query().items())
      if (!source.contains(k)) source[k] = v;
  } else if (conf->from == "header") {
    source = Value::object();
    for (const auto& [k, v] : r.header)
      if (!source.contains(k)) source[k] = v;
  } else {
    return out;
  }
  for (const auto& [name, path] : conf->rules) out[name] = getValueByPath(source, path);
  return out;
}

}  // namespace kestrove::mock
