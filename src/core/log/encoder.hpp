#pragma once
#include <span>
#include <string>
#include <string_view>

#include "core/log/record.hpp"

namespace kestrove::log {

// Turns a record into one line (ending with a line feed) appended to out.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void encode(const Entry& e, std::string& out) const = 0;
};

// Key names of the fixed parts of a record.
struct EncoderKeys {
  std::string_view message = "msg";
  std::string_view level = "level";
  std::string_view time = "time";
  std::string_view name = "logger";
  std::string_view caller = "caller";
  std::string_view stack = "stacktrace";
};

// {"level":"INFO","time":"2024-03-05T15:08:09.123+0800","caller":"agent/x.cpp:7","msg":"...",<fields>}
class JsonEncoder : public Encoder {
 public:
  explicit JsonEncoder(EncoderKeys keys = {}) : keys_(keys) {}
  void encode(const Entry& e, std::string& out) const override;

 private:
  EncoderKeys keys_;
};

// time<TAB>coloured LEVEL<TAB>caller<TAB>msg<TAB>{"k": v, "k2": v2}
// Levels are coloured with ANSI codes: DEBUG magenta, INFO blue, WARN yellow, ERROR and above red.
class ConsoleEncoder : public Encoder {
 public:
  explicit ConsoleEncoder(bool colour = true) : colour_(colour) {}
  void encode(const Entry& e, std::string& out) const override;

 private:
  bool colour_;
};

// key=value text: "time=2024-03-05T15:08:09.123+08:00 level=INFO msg=message key=value".
// The message, keys and text values stand bare, or quoted with backslash escapes when they
// need it (needsQuoting in core/quote.hpp: empty, spaces, '=', '"', control, unprintable or
// non-UTF-8 text). Numbers and switches are written as they are, floats in their shortest
// %g form, durations as "1.5s". A logger name, caller or stack follows the fields as
// logger=, caller= and stacktrace=.
class TextEncoder : public Encoder {
 public:
  void encode(const Entry& e, std::string& out) const override;
};

// Plain line: "2024/03/05 15:08:09 INFO message key=value", local time to the second.
// The message and keys are written as they are; values as TextEncoder writes them.
class PlainEncoder : public Encoder {
 public:
  void encode(const Entry& e, std::string& out) const override;
};

// JSON string escaping as the encoders write it: quotes, backslashes and control
// characters escaped, invalid UTF-8 replaced by \ufffd, everything else as is.
void appendJsonString(std::string& out, std::string_view s);
// Shortest decimal form without an exponent ("0.000123", "1.5", "3"); NaN and infinities as strings.
void appendJsonFloat(std::string& out, double v);
// Shortest %g form that reads back as the same double ("1.5", "1e+21", "0.0001", "nan").
void appendShortestFloat(std::string& out, double v);
// Fields as one JSON object; spaced=true puts a blank after each colon and comma.
void appendFieldsObject(std::string& out, std::span<const Field> fields, bool spaced);

}  // namespace kestrove::log
