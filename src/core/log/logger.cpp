/*
 * Fans one record out to the outputs whose minimum level admits it. log() fills an Entry with
 * views of the caller's text, encodes it into a per-thread buffer and hands the line to the sinks.
 * A mutex guards the default logger slot.
 */
#include "core/log/logger.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kestrove::log {

Logger::Logger(std::vector<Output> outputs, bool recordCaller, std::string name)
    : outputs_(std::move(outputs)), caller_(recordCaller), name_(std::move(name)) {
  // The lowest output level lets log() refuse a record early: with outputs at Warn and Error, Info
  // (0) is below 1 and returns before the clock is read.
  for (const auto& o : outputs_) min_ = std::min(min_, o.minLevel);
}

bool Logger::enabled(Level l) const { return l >= min_; }

void Logger::log(Level l, std::string_view msg, std::span<const Field> fields, std::source_location loc,
                 std::string_view stack) const {
  if (l < min_) return;
  Entry e;
  e.level = l;
  e.time = std::chrono::system_clock::now();
  e.loggerName = name_;
  e.caller = loc;
  e.hasCaller = caller_;
  e.message = msg;
  e.stack = stack;
  e.fields = fields;
  // One reusable buffer per thread: no allocation once it has grown to a line's size.
  thread_local std::string buf;
  const Encoder* last = nullptr;
  for (const auto& o : outputs_) {
    if (l < o.minLevel || !o.sink) continue;
    // Neighbouring outputs with the same encoder object share one encoding: the order A, A, B
    // encodes twice, A, B, A three times.
    if (o.encoder.get() != last) {
      buf.clear();
      o.encoder->encode(e, buf);
      last = o.encoder.get();
    }
    o.sink->write(buf);
  }
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);  // don't keep a huge line's memory
}

void Logger::sync() const {
  for (const auto& o : outputs_)
    if (o.sink) o.sink->sync();
}

}  // namespace kestrove::log

namespace kestrove::log {
namespace {
std::mutex gDefaultMu;
std::shared_ptr<Logger>& defaultSlot() {
  static auto* p = new std::shared_ptr<Logger>;  // never destroyed: used until exit
  return *p;
}
}  // namespace

std::shared_ptr<Logger> defaultLogger() {
  std::lock_guard lk(gDefaultMu);
  return defaultSlot();
}

void setDefaultLogger(std::shared_ptr<Logger> l) {
  std::lock_guard lk(gDefaultMu);
  defaultSlot() = std::move(l);
}
}  // namespace kestrove::log
