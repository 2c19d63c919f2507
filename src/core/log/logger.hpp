#pragma once
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/encoder.hpp"
#include "core/log/record.hpp"
#include "core/log/sink.hpp"

namespace kestrove::log {

// One destination of a logger: records at or above minLevel are encoded with encoder and
// handed to sink as one line.
struct Output {
  std::shared_ptr<const Encoder> encoder;
  std::shared_ptr<Sink> sink;
  Level minLevel = Level::Info;
};

// A structured logger writing every record to each of its outputs. Safe to use from any
// thread; each line is encoded completely before the single write to its sink.
class Logger {
 public:
  explicit Logger(std::vector<Output> outputs, bool recordCaller = true, std::string name = "");

  using Fields = std::initializer_list<Field>;

  void log(Level l, std::string_view msg, std::span<const Field> fields,
           std::source_location loc = std::source_location::current(), std::string_view stack = {}) const;

  void debug(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    log(Level::Debug, msg, std::span<const Field>(f.begin(), f.size()), loc);
  }
  void info(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    log(Level::Info, msg, std::span<const Field>(f.begin(), f.size()), loc);
  }
  void warn(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    log(Level::Warn, msg, std::span<const Field>(f.begin(), f.size()), loc);
  }
  void error(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    log(Level::Error, msg, std::span<const Field>(f.begin(), f.size()), loc);
  }

  bool enabled(Level l) const;
  // Flushes every sink.
  void sync() const;

 private:
  std::vector<Output> outputs_;
  bool caller_;
  std::string name_;
  Level min_ = Level::Fatal;
};

}  // namespace kestrove::log

namespace kestrove::log {
// The process-wide default logger (null until a program installs one).
std::shared_ptr<Logger> defaultLogger();
void setDefaultLogger(std::shared_ptr<Logger> l);
}  // namespace kestrove::log
