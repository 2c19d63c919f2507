/*
 * Turns decoded JSON values into text in two styles and parses JSON under a nesting limit. Both
 * styles take the shortest digits of a double from shortestDigits and lay them out with
 * appendFixed or appendExp, but they switch to exponents at different sizes: formatNumber serves
 * valueText, appendFloat serves the JSON encoder. The encoder walks containers in encodeJsonWith
 * and comes back here for scalars and strings. parseJsonBounded keeps integers as the library
 * reads them; numbersToDouble is a separate step.
 */
#include "mock/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/json_text.hpp"
#include "core/quote.hpp"

namespace kestrove::mock {

namespace {

// Shortest round-trip digits of |d| and the decimal exponent of the first digit.
void shortestDigits(double d, std::string& digits, int& exp) {
  // The shortest scientific form of a positive double takes at most 23 characters, so the
  // conversion cannot run out of room and its error code is not read.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(d), std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // The exponent part carries a sign, which atoi accepts: 2500000 is written "2.5e+06" and yields
  // digits "25" and exponent 6.
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// The digits laid out without an exponent.
void appendFixed(std::string& out, bool neg, const std::string& digits, int exp) {
  if (neg) out += '-';
  int n = static_cast<int>(digits.size());
  // Three layouts by where the point falls: "5" with exponent -2 gives "0.05", "1" with 2 gives
  // "100", and "125" with 1 gives "12.5".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
}

// "d.ddde+XX" with at least minExpDigits exponent digits.
void appendExp(std::string& out, bool neg, const std::string& digits, int exp, int minExpDigits) {
  // Digits "25" with exponent 6 give "2.5e+06" when two exponent digits are asked for and "2.5e+6"
  // when one is; longer exponents are kept whole.
  if (neg) out += '-';
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  std::string e = std::to_string(exp < 0 ? -exp : exp);
  while (static_cast<int>(e.size()) < minExpDigits) e.insert(e.begin(), '0');
  out += e;
}

}  // namespace

std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string digits, out;
  int exp = 0;
  shortestDigits(d, digits, exp);
  bool neg = std::signbit(d);
  if (d == 0) return neg ? "-0" : "0";
  // The test uses the decimal exponent: 999999 has 5 and stays as it is, 1000000 has 6 and becomes
  // "1e+06", and 0.0001 has -4 and stays fixed.
  if (exp < -4 || exp >= 6)
    appendExp(out, neg, digits, exp, 2);
  else
    appendFixed(out, neg, digits, exp);
  return out;
}

// Strings go in without quotes or escapes, so different values can share one text: the lists ["a
// b"] and ["a","b"] both give "[a b]". Code that compares by this text treats them as equal.
void appendValueText(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: out += v.get_ref<const std::string&>(); break;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Value::value_t::number_float: out += formatNumber(v.get<double>()); break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendValueText(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        appendValueText(out, it.value());
      }
      out += ']';
      break;
    }
    default: out += "<nil>"; break;
  }
}

std::string valueText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  appendValueText(out, v);
  return out;
}

namespace {

bool appendFloat(std::string& out, double d) {
  // JSON has no form for these; out is left as it was and the false travels up through
  // encodeJsonWith.
  if (std::isnan(d) || std::isinf(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  double a = std::fabs(d);
  std::string digits;
  int exp = 0;
  shortestDigits(d, digits, exp);
  // These bounds are wider than those of formatNumber: 1000000 is written in full here, and 1e-7
  // gets a one-digit exponent.
  if (a < 1e-6 || a >= 1e21)
    appendExp(out, std::signbit(d), digits, exp, 1);
  else
    appendFixed(out, std::signbit(d), digits, exp);
  return true;
}

}  // namespace

// JSON text for a browser page: <, > and & escaped, backspace and form feed short.
void appendJsonString(std::string& out, std::string_view s) {
  safejson::appendJsonString(out, s, {.htmlSafe = true, .shortBackspace = true});
}

bool encodeJsonScalar(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case Value::value_t::number_float: return appendFloat(out, v.get<double>());
    // Strings and containers would also end up as null here, so encodeJsonWith handles them before
    // it calls this.
    default: out += "null"; return true;
  }
}

// On failure out keeps whatever was written before the refused number, so the caller must discard
// it.
bool encodeJson(const Value& v, std::string& out) {
  return encodeJsonWith(v, out, [](const std::string& text, std::string& o) {
    appendJsonString(o, text);
    return true;
  });
}

namespace {

// The library's tree builder, refusing to open a container below the depth limit. The
// parser itself keeps its state in a vector, so only the builder needs the bound.
class BoundedTreeBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;

 public:
  // The false turns off exceptions, so a syntax error comes back as a false result from sax_parse.
  explicit BoundedTreeBuilder(Value& root) : Base(root, false) {}
  // These hide the base methods rather than override them. That works because sax_parse is a
  // template that calls the builder by its own type; through a base pointer the limit would not
  // apply.
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  bool enter() {
    // depth_ counts the containers open right now, not all those seen: siblings do not add up, and
    // the 513th level is refused before the base class creates it.
    if (depth_ >= kMaxJsonDepth) return false;
    ++depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

Value parseJsonBounded(std::string_view text) {
  Value v;
  BoundedTreeBuilder builder(v);
  // Whatever part of the tree was already built in v is dropped.
  if (!Value::sax_parse(text.begin(), text.end(), &builder)) return Value(Value::value_t::discarded);
  return v;
}

void numbersToDouble(Value& v) {
  switch (v.type()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Value::value_t::number_integer: v = static_cast<double>(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: v = static_cast<double>(v.get<uint64_t>()); break;
    case Value::value_t::array:
    case Value::value_t::object:
      // For an object this loop visits the values only, so keys stay as they are.
      for (auto& e : v) numbersToDouble(e);
      break;
    default: break;
  }
}

}  // namespace kestrove::mock
