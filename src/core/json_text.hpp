#pragma once
// JSON text for pages and scripts: strings with <, > and & escaped as \u003c, \u003e and
// \u0026, U+2028/U+2029 escaped, and bytes that are not UTF-8 replaced by U+FFFD, so that the
// text can sit inside an HTML page. Objects keep their stored member order.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrove::safejson {

// How a string is escaped beyond quotes, backslashes, \n, \r, \t and the other control
// bytes (\u00XX), bytes that are not UTF-8 (\ufffd) and U+2028/U+2029 (\u2028, \u2029).
struct Escape {
  bool htmlSafe = true;         // <, > and & as \u003c, \u003e, \u0026
  bool shortBackspace = false;  // backspace and form feed as \b and \f rather than \u0008, \u000c
};

void appendJsonString(std::string& out, std::string_view s, Escape how = {});
std::string jsonString(std::string_view s);

// Serialises a value: compact when indent is 0, otherwise one member per line with indent
// spaces per level. Empty arrays and objects stay "[]", "{}".
void appendJson(std::string& out, const nlohmann::ordered_json& v, int indent = 0, int level = 0);
void appendJson(std::string& out, const nlohmann::json& v, int indent = 0, int level = 0);
std::string toJson(const nlohmann::ordered_json& v, int indent = 0);
std::string toJson(const nlohmann::json& v, int indent = 0);

// Replaces bytes that are not UTF-8 with U+FFFD.
std::string validUtf8(std::string_view s);

}  // namespace kestrove::safejson
