#pragma once
// Placeholders in mock responses: {{@int:name}} (typed), {{func.name(args)}} (built-in
// functions) and {{name}} (variables), plus cookies, form variables and template files.
#include <chrono>
#include <string>
#include <string_view>

#include "http/cookie.hpp"
#include "mock/config.hpp"
#include "mock/match.hpp"

namespace kestrove::mock {

Value replaceVars(Value v, const VarMap& vars);
std::string replaceTextVars(std::string_view text, const VarMap& vars, Value* typed = nullptr);
// Text with placeholders filled; a typed result is written as its valueText.
std::string replaceStringVars(std::string_view text, const VarMap& vars);

// Writes the JSON of replaceVars(v, vars) as encodeJson would, without building the
// filled value: strings are filled as they are written. False when encodeJson would fail.
bool encodeFilledJson(const Value& v, const VarMap& vars, std::string& out);
// True when some text inside v contains "{{" (without it, filling changes nothing).
bool holdsPlaceholder(const Value& v);
// True when filling the text replaces a typed placeholder inside longer text, whose raw
// value is then searched for variable placeholders again.
bool typedInsertsText(std::string_view text);

std::string callFunc(std::string_view name, std::string_view arg);
std::string generateUUID();
std::string generateRandomString(int64_t n);

// Writes t in the layout convention of the reference moment Mon Jan 2 15:04:05 MST 2006.
std::string formatTimeLayout(std::string_view layout, std::chrono::system_clock::time_point t);

http::Cookie buildCookieFromConf(const CookieConf& c);
http::Cookie applyCookieTemplates(const http::Cookie& c, const VarMap& vars);
// Parses an RFC 3339 time with a zone ("2024-05-01T10:00:00Z", "...+08:00").
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s);

// Adds form.NAME, form.NAME.filename and form.NAME.size from a form body.
asio::awaitable<void> injectFormVars(http::Request& r, VarMap& vars, std::string_view body);

// "@path": the file's content with placeholders filled, or "template file not found".
asio::awaitable<Value> renderTemplateIfNeeded(Value v, const VarMap& vars);

bool methodHasBody(std::string_view method);

// True when a value substituted into a file path template would leave what the template
// names: it holds a NUL byte or a ".." path element. Only values the template uses count.
bool substitutionEscapesPath(std::string_view tpl, const VarMap& vars);

}  // namespace kestrove::mock
