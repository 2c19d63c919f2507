#pragma once
// Decoded JSON values of the mock configuration and of request bodies, and the two ways
// they become text: valueText for comparisons and substitution, encodeJson for bodies.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrove::mock {

// Objects keep no key order (they are sorted), numbers read from documents are doubles;
// typed placeholders may add 64-bit integers.
using Value = nlohmann::json;

// The deepest nesting of objects and lists read from a request or a configuration. Deeper
// documents are refused while they are parsed, so that no walk over a value (filling,
// encoding, comparing, copying) can run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses text as one JSON value nested at most kMaxJsonDepth deep; a discarded value
// (is_discarded()) when the text is not JSON or nests deeper.
Value parseJsonBounded(std::string_view text);

// The text of a value: strings as they are, numbers in their shortest form (exponent form
// below 1e-4 and from 1e6 up), booleans, "<nil>" for null, "[a b]" for lists and
// "map[k:v]" for objects with sorted keys.
std::string valueText(const Value& v);
void appendValueText(std::string& out, const Value& v);

// Shortest decimal form of a double as valueText writes it ("2.5e+06", "0.0001", "100").
std::string formatNumber(double d);

// Compact JSON: sorted keys, <, > and & escaped as \u003c, \u003e, \u0026, whole numbers
// without a fraction. Fails (returns false) on a value that JSON cannot carry (NaN, infinity).
bool encodeJson(const Value& v, std::string& out);

// Appends s as a JSON string with the escaping of encodeJson.
void appendJsonString(std::string& out, std::string_view s);

// encodeJson for a value that is neither a string, a list nor an object.
bool encodeJsonScalar(const Value& v, std::string& out);

// encodeJson with every string value (not the keys) written by onString(text, out), which
// returns false to fail the whole encoding.
template <class OnString>
bool encodeJsonWith(const Value& v, std::string& out, const OnString& onString) {
  switch (v.type()) {
    case Value::value_t::string: return onString(v.template get_ref<const std::string&>(), out);
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!encodeJsonWith(e, out, onString)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, it.key());
        out += ':';
        if (!encodeJsonWith(it.value(), out, onString)) return false;
      }
      out += '}';
      return true;
    }
    default: return encodeJsonScalar(v, out);
  }
}

// Turns every number of a freshly parsed value into a double, as documents are read.
void numbersToDouble(Value& v);

}  // namespace kestrove::mock
