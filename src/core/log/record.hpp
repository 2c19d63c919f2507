#pragma once
#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "core/time_format.hpp"

namespace kestrove::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view levelName(Level l);

// One named value of a record. Text values are views: the caller keeps them alive for the
// duration of the logging call (temporaries in the call expression are fine).
struct Field {
  enum class Kind : uint8_t { String, Int, Uint, Float, Bool, Duration, RawJson };
  std::string_view key;
  Kind kind = Kind::String;
  std::string_view text;  // String, RawJson
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  };
  Field() : i(0) {}
};

inline Field String(std::string_view k, std::string_view v) {
  Field f;
  f.key = k, f.kind = Field::Kind::String, f.text = v;
  return f;
}
inline Field Int(std::string_view k, int64_t v) {
  Field f;
  f.key = k, f.kind = Field::Kind::Int, f.i = v;
  return f;
}
inline Field Uint(std::string_view k, uint64_t v) {
  Field f;
  f.key = k, f.kind = Field::Kind::Uint, f.u = v;
  return f;
}
inline Field Float(std::string_view k, double v) {
  Field f;
  f.key = k, f.kind = Field::Kind::Float, f.f = v;
  return f;
}
inline Field Bool(std::string_view k, bool v) {
  Field f;
  f.key = k, f.kind = Field::Kind::Bool, f.b = v;
  return f;
}
// Written as seconds in floating point.
inline Field Duration(std::string_view k, std::chrono::nanoseconds v) {
  Field f;
  f.key = k, f.kind = Field::Kind::Duration, f.i = v.count();
  return f;
}
// An already encoded JSON value, written as is.
inline Field RawJson(std::string_view k, std::string_view json) {
  Field f;
  f.key = k, f.kind = Field::Kind::RawJson, f.text = json;
  return f;
}

// One log record.
struct Entry {
  Level level = Level::Info;
  SystemTime time;
  std::string_view loggerName;  // "" when unnamed
  std::source_location caller;
  bool hasCaller = false;
  std::string_view message;
  std::string_view stack;  // "" when none
  std::span<const Field> fields;
};

// "dir/file.cpp:123": the last directory and the file name of a source path, then the line.
void appendShortCaller(std::string& out, const std::source_location& loc);

}  // namespace kestrove::log
