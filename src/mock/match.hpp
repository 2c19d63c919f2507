#pragma once
// Request conditions of mock entries: match (headers, query, JSON body), when (conditions
// over variables) and extract (variables copied out of the request).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "mock/config.hpp"
#include "mock/value.hpp"

namespace kestrove::mock {

namespace asio = boost::asio;

using VarMap = std::map<std::string, std::string, std::less<>>;

// The JSON object of the body (read without consuming it), or an empty object.
asio::awaitable<Value> readJSONBodySafe(http::Request& r);
// Decodes text as a JSON object (numbers as doubles); an empty object when it is not one,
// or when it nests deeper than kMaxJsonDepth.
Value decodeBodyObject(std::string_view text);

// Walks "user.name", "items[0].id" or "items.0.id" into a value; valueText of what is found.
std::string getValueByPath(const Value& v, std::string_view path);

// An unanchored search of pattern in text; an invalid pattern compares for equality.
bool patternMatches(std::string_view pattern, std::string_view text);
// An unanchored search of pattern in text; an invalid pattern finds nothing. Patterns are
// compiled once per thread and kept (at most kKeptPatterns, then the kept ones are dropped
// and compiled again as they come), so a route's patterns cost no compilation per request.
bool regexFinds(std::string_view pattern, std::string_view text);
inline constexpr std::size_t kKeptPatterns = 512;

bool matchCondition(http::Request& r, const RouteMatchCondition& c, const Value& body);
asio::awaitable<bool> matchRequest(const RouteRule& rule, http::Request& r);
bool wsMatch(http::Request& r, const std::optional<RouteMatchCondition>& c);
asio::awaitable<bool> sseMatch(http::Request& r, const std::optional<RouteMatchCondition>& c);

bool whenMatches(const std::optional<WhenMap>& when, const VarMap& vars, http::Request& r);
std::optional<std::string> getWhenActual(std::string_view key, const VarMap& vars, http::Request& r);
bool evalCondition(std::string_view actual, std::string_view op, std::string_view compare);

VarMap extractVariables(const std::optional<ExtractConf>& conf, http::Request& r, const Value& body);

// Reads text as a decimal floating-point number (0 when it is not one).
double parseFloatOrZero(std::string_view s);

}  // namespace kestrove::mock
