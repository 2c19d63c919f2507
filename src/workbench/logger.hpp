#pragma once
// The workbench log: one key=value text line per record, written whole to a file and,
// optionally, to standard output as well.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/log/record.hpp"

namespace kestrove::http {
class Headers;
class Values;
}

namespace kestrove::log {
class Logger;
class Sink;
}

namespace kestrove::workbench {

using LogLevel = log::Level;

// "debug", "info", "warn" (any letter case) pick those levels; anything else means error.
LogLevel parseLevel(std::string_view text);

// An attribute value: text, number, switch, list or map (written in bracketed form).
struct LogValue {
  using List = std::vector<LogValue>;
  using Map = std::vector<std::pair<std::string, LogValue>>;  // written in key order
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, List, Map> v;

  LogValue() = default;
  LogValue(const char* s) : v(std::string(s)) {}
  LogValue(std::string s) : v(std::move(s)) {}
  LogValue(std::string_view s) : v(std::string(s)) {}
  LogValue(bool b) : v(b) {}
  LogValue(int i) : v(int64_t(i)) {}
  LogValue(long i) : v(int64_t(i)) {}
  LogValue(long long i) : v(int64_t(i)) {}
  LogValue(unsigned i) : v(uint64_t(i)) {}
  LogValue(unsigned long i) : v(uint64_t(i)) {}
  LogValue(unsigned long long i) : v(uint64_t(i)) {}
  LogValue(double d) : v(d) {}
  LogValue(List l) : v(std::move(l)) {}
  LogValue(Map m) : v(std::move(m)) {}

  // Header fields as a map of name to the list of its values.
  static LogValue fromHeaders(const http::Headers& h);
  static LogValue fromValues(const http::Values& v);

  // The value's text before quoting: "map[a:1 b:[x y]]", "[1 2]", "true", "12".
  void appendText(std::string& out) const;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

using LogAttrs = std::initializer_list<LogAttr>;

// "time=... level=INFO msg=... k=v ...\n", as log::TextEncoder writes it.
std::string formatLogLine(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                          const LogAttr* attrs, std::size_t n);

// The workbench's front of a log::Logger with a log::TextEncoder: formats each record on the
// calling thread and hands the whole line to its sinks; the sinks given by setupLogger are
// buffered, so no file write happens on the caller's thread.
class Logger {
 public:
  // ownedFds are closed by the destructor, after the sinks have written what they hold.
  Logger(LogLevel min, std::vector<std::shared_ptr<log::Sink>> sinks, std::vector<int> ownedFds = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  LogLevel level() const { return min_; }

  void log(LogLevel l, std::string_view msg, const LogAttr* attrs, std::size_t n);
  void log(LogLevel l, std::string_view msg, LogAttrs attrs = {}) { log(l, msg, attrs.begin(), attrs.size()); }
  void log(LogLevel l, std::string_view msg, const std::vector<LogAttr>& attrs) { log(l, msg, attrs.data(), attrs.size()); }
  void debug(std::string_view msg, LogAttrs a = {}) { if (enabled(LogLevel::Debug)) log(LogLevel::Debug, msg, a); }
  void info(std::string_view msg, LogAttrs a = {}) { if (enabled(LogLevel::Info)) log(LogLevel::Info, msg, a); }
  void warn(std::string_view msg, LogAttrs a = {}) { if (enabled(LogLevel::Warn)) log(LogLevel::Warn, msg, a); }
  void error(std::string_view msg, LogAttrs a = {}) { if (enabled(LogLevel::Error)) log(LogLevel::Error, msg, a); }

  // Writes out whatever the sinks still hold (blocking: for shutdown and tests).
  void sync();

 private:
  LogLevel min_;
  std::unique_ptr<log::Logger> log_;
  std::vector<int> owned_;
};

// The workbench's logger. Before setupLogger runs it writes info and above to standard output.
Logger& logger();
void setLogger(std::shared_ptr<Logger> l);

struct LoggerSetup {
  std::string path;    // the file used (or attempted)
  LogLevel level;
  bool toFile = false;
  bool toStdout = false;
  std::string openError;  // why the file could not be opened ("" when it was)
};

// Builds the workbench logger: level text, file path ("" = "Lumbra.log" beside the
// executable), size limit (a larger existing file is emptied first) and the console switch.
LoggerSetup setupLogger(const std::string& levelText, const std::string& file, int64_t sizeLimit, bool toStdout);

// Path of the running executable's directory ("" when it cannot be found).
std::string executableDir();
// The default log path: "Lumbra.log" beside the executable, or just "Lumbra.log".
std::string defaultLogPath();

}  // namespace kestrove::workbench
