/*
 * Turns a message and its attributes into a log line, which formatLogLine returns and mockLog
 * hands to one process-wide logger on standard error. Both go through MockFields, whose fields
 * view the caller's attributes, so those must live until the call returns.
 */
#include "mock/log.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "core/log/encoder.hpp"
#include "core/log/logger.hpp"
#include "core/log/sink.hpp"

namespace kestrove::mock {

namespace {

// At most a few attributes per record: on the stack.
struct MockFields {
  static constexpr std::size_t kInline = 16;
  log::Field inline_[kInline];
  std::vector<log::Field> more;
  std::span<const log::Field> view;

  // Up to 16 attributes use the inline array, 17 or more the vector. The view points into this
  // object or its vector, so a copied MockFields would still view the original.
  explicit MockFields(std::initializer_list<LogAttr> attrs) {
    log::Field* out = inline_;
    if (attrs.size() > kInline) {
      more.resize(attrs.size());
      out = more.data();
    }
    std::size_t i = 0;
    for (const auto& a : attrs) out[i++] = a.field();
    view = {out, attrs.size()};
  }
};

const log::Logger& mockLogger() {
  // Never destroyed: records may be written while the process exits.
  static const auto* l = new log::Logger(
      {{std::make_shared<log::PlainEncoder>(), std::make_shared<log::FdSink>(2), log::Level::Info}}, false);
  return *l;
}

}  // namespace

log::Field LogAttr::field() const {
  switch (kind) {
    case log::Field::Kind::Int: return log::Int(key, number);
    case log::Field::Kind::Bool: return log::Bool(key, number != 0);
    default: return log::String(key, value);
  }
}

std::string formatLogLine(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  MockFields fields(attrs);
  log::Entry e;
  e.level = level;
  e.time = std::chrono::system_clock::now();
  e.message = msg;
  e.fields = fields.view;
  std::string line;
  line.reserve(64 + msg.size());
  log::PlainEncoder().encode(e, line);
  return line;
}

void mockLog(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Checked before the fields are built, so a dropped Debug record costs little beyond its
  // attributes.
  if (level < LogLevel::Info) return;
  MockFields fields(attrs);
  mockLogger().log(level, msg, fields.view);
}

}  // namespace kestrove::mock
