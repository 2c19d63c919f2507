#pragma once
// The mock server's log: the process's default log on standard error, one line per record:
// "2006/01/02 15:04:05 INFO message key=value key2=value2" (log::PlainEncoder). Debug
// records are dropped.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/record.hpp"

namespace kestrove::mock {

using LogLevel = log::Level;

struct LogAttr {
  std::string_view key;
  std::string value;  // text values
  int64_t number = 0;  // numbers and switches: never quoted
  log::Field::Kind kind = log::Field::Kind::String;
  LogAttr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, long long v) : key(k), number(v), kind(log::Field::Kind::Int) {}
  LogAttr(std::string_view k, int v) : key(k), number(v), kind(log::Field::Kind::Int) {}
  LogAttr(std::string_view k, long v) : key(k), number(v), kind(log::Field::Kind::Int) {}
  LogAttr(std::string_view k, bool v) : key(k), number(v), kind(log::Field::Kind::Bool) {}
  // The attribute as a log field that views this attribute.
  log::Field field() const;
};

// Formats one record as the line written (without writing it).
std::string formatLogLine(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);
// Writes one record to standard error with a single write.
void mockLog(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
inline bool mockDebugEnabled() { return false; }

}  // namespace kestrove::mock
