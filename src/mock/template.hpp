#pragma once
// Placeholders in mock responses: {{@int:name}} (typed), {{func.name(args)}} (built-in
// functions) and {{name}} (variables), plus cookies, form variables and template files.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/cookie.hpp"
#include "mock/config.hpp"
#include "mock/match.hpp"

namespace kestrove::mock {

// Fills the placeholders of a value: typed ones first, then functions, then variables. A
// value taken from the request is inserted as it is and never searched again, so a request
// cannot pick a function or a variable; text written in the configuration (and what its
// functions return) goes through every step.
Value replaceVars(Value v, const VarMap& vars);
std::string replaceTextVars(std::string_view text, const VarMap& vars, Value* typed = nullptr);
// Text with placeholders filled; a typed result is written as its valueText.
std::string replaceStringVars(std::string_view text, const VarMap& vars);

// Writes the JSON of replaceVars(v, vars) as encodeJson would, without building the
// filled value: strings are filled as they are written. False when encodeJson would fail.
bool encodeFilledJson(const Value& v, const VarMap& vars, std::string& out);
// True when some text inside v contains "{{" (without it, filling changes nothing).
bool holdsPlaceholder(const Value& v);
// True when filling the text replaces a typed placeholder inside longer text (the request's
// value lands in the middle of the text).
bool typedInsertsText(std::string_view text);

// Filling that writes at least this many bytes (long texts, long random strings) runs on the
// blocking pool instead of the event loop.
inline constexpr std::size_t kFillOnLoopBytes = std::size_t{256} * 1024;
bool fillIsCostly(std::string_view text);
bool valueFillIsCostly(const Value& v);
// replaceStringVars, replaceVars and applyCookieTemplates, off the loop when costly.
asio::awaitable<std::string> fillString(const std::string& text, const VarMap& vars);
asio::awaitable<Value> fillValue(const Value& v, const VarMap& vars);
asio::awaitable<http::Cookie> fillCookie(const http::Cookie& c, const VarMap& vars);

// The longest text random_string makes; longer lengths are cut to it.
inline constexpr int64_t kMaxRandomStringBytes = int64_t{1} << 20;

std::string callFunc(std::string_view name, std::string_view arg);
std::string generateUUID();
// n random characters (at most kMaxRandomStringBytes; none for n <= 0).
std::string generateRandomString(int64_t n);
// The length random_string makes for its argument: 16 unless it is an integer, cut to
// 0..kMaxRandomStringBytes.
int64_t randomStringLength(std::string_view arg);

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

// A file path template filled, or nothing when a value substituted into it would leave
// what the template names: it holds a NUL byte or a ".." path element, or it makes the path
// absolute. Only values the template uses count.
std::optional<std::string> fillPath(std::string_view tpl, const VarMap& vars);
bool substitutionEscapesPath(std::string_view tpl, const VarMap& vars);

}  // namespace kestrove::mock
