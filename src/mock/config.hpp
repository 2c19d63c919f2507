#pragma once
// The mock configuration document and its reader. Keys match case-insensitively (an exact
// match wins), a later duplicate wins, unknown keys are ignored, null leaves a field empty,
// integer fields take whole numbers only, and "null" as the whole document is an empty
// configuration.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "mock/value.hpp"

namespace kestrove::mock {

struct ListenConfig {
  std::string host;
  int64_t port = 0;
  std::vector<std::string> protocols;
  std::string certFile;
  std::string keyFile;
  bool isHttps() const;
};

struct StaticConfig {
  std::string mount;
  std::string dir;
  bool download = false;
  std::vector<std::string> indexFiles;
  std::map<std::string, std::string> headers;
  std::vector<std::string> allowMethods;
};

struct RouteMatchCondition {
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> query;
  std::map<std::string, Value> body;
};

struct ExtractConf {
  std::string from;
  std::map<std::string, std::string> rules;
};

struct CookieConf {
  std::string name, value, path, domain, expires;
  int64_t maxAge = 0;
  bool secure = false, httpOnly = false;
  std::string sameSite;
};

struct ChunkConfig {
  std::string data;
  int64_t delayMs = 0;
};

struct CounterConfig {
  std::string key;
  bool reset = false;
  int64_t max = 0;
  bool loop = false;
};

// Conditions over variables: key -> expected value (with an optional operator prefix).
using WhenMap = std::map<std::string, Value>;

struct RouteResponse {
  int64_t status = 0;
  std::map<std::string, std::string> headers;
  Value body;  // null when absent
  std::string file;
  int64_t delayMs = 0;
  int64_t speedKbps = 0;
  bool buffered = false;
  std::vector<CookieConf> cookies;
  std::optional<WhenMap> when;
  std::string templatePath;
  std::string compress;
  std::vector<ChunkConfig> chunks;
  std::optional<CounterConfig> counter;
  int64_t probability = 0;
  // A broken answer instead of the response: "reset", "empty", "garbage", "truncate" or
  // "dribble" (any other text, or none, answers normally). faultMs: the time a dribble
  // spreads the body over (default 2000 ms).
  std::string fault;
  int64_t faultMs = 0;
};

struct RouteRule {
  std::string method;
  std::string path;
  std::optional<RouteMatchCondition> match;
  std::optional<ExtractConf> extract;
  std::optional<WhenMap> when;
  std::vector<RouteResponse> responses;
};

struct WebsocketConfig {
  std::string path;
  std::vector<Value> script;
  std::optional<RouteMatchCondition> match;
};

struct SseEvent {
  std::string id, event, data;
  int64_t retry = 0;
  int64_t delayMs = 0;
};

struct SseConfig {
  std::string path;
  std::vector<SseEvent> events;
  bool repeat = false;
  std::string method = "GET";
  std::optional<RouteMatchCondition> match;
  std::map<std::string, std::string> headers;
  int64_t status = 0;
  std::vector<CookieConf> cookies;
};

struct LogConfig {
  bool enable = false;
  std::string dir;
  int64_t maxSize = 0;
  int64_t maxFiles = 0;
  std::string format;
};

// The request journal: the newest requests of the mock routes kept in memory for the admin
// API. Either bound at 0 (or below) keeps none.
struct JournalConfig {
  static constexpr int64_t defaultEntries = 1000;
  static constexpr int64_t defaultBytes = 16LL << 20;
  static constexpr int64_t defaultBody = 64LL << 10;
  int64_t maxEntries = defaultEntries;
  int64_t maxBytes = defaultBytes;
  int64_t maxBody = defaultBody;  // body bytes kept per entry; the full size is noted
};

struct MockConfig {
  std::vector<ListenConfig> listen;
  std::vector<StaticConfig> statics;
  std::vector<RouteRule> routes;
  std::vector<WebsocketConfig> websockets;
  std::vector<SseConfig> sse;
  std::optional<LogConfig> log;
  std::optional<JournalConfig> journal;  // absent: the defaults
};

// Decodes a configuration document. The error carries the JSON reader's text.
Result<MockConfig> parseMockConfig(std::string_view text);

}  // namespace kestrove::mock
