#pragma once
// The mock server's log: the process's default log on standard error, one line per record:
// "2006/01/02 15:04:05 INFO message key=value key2=value2". Debug records are dropped.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kestrove::mock {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct LogAttr {
  std::string_view key;
  std::string value;
  bool raw = false;  // numbers and booleans: never quoted
  LogAttr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, long long v) : key(k), value(std::to_string(v)), raw(true) {}
  LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)), raw(true) {}
  LogAttr(std::string_view k, long v) : key(k), value(std::to_string(v)), raw(true) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false"), raw(true) {}
};

// Formats one record as the line written (without writing it).
std::string formatLogLine(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);
void mockLog(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
inline bool mockDebugEnabled() { return false; }

}  // namespace kestrove::mock
