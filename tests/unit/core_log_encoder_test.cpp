/*
 * Pins the exact bytes that the JSON, console, text and plain encoders produce, along with the
 * escaping, quoting, number and time helpers beneath them. Encoder tests build an Entry from a
 * fixed UTC instant, encode it and compare the result, mostly as a whole line, so a changed member
 * order, space or escape fails. Where local time is printed for comparison, a guard first pins the
 * process-wide TZ variable. Two Logger tests go one layer up and send lines through in-memory
 * sinks or a pipe, to check level filtering and that entries arrive as whole lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "core/log/encoder.hpp"
#include "core/log/logger.hpp"
#include "core/quote.hpp"
#include "core/time_format.hpp"

using namespace kestrove;
using namespace kestrove::log;

namespace {

// Sets the local zone for the duration of a test.
struct ZoneGuard {
  // POSIX TZ strings count hours west of UTC as positive, so "CST-8" is eight hours east and
  // prints as +0800. tzset makes the C library take up the changed variable.
  explicit ZoneGuard(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // TZ is removed, not put back to an earlier value, so guards must not be nested: the end of an
  // inner one would also end the outer one's zone.
  ~ZoneGuard() {
    unsetenv("TZ");
    tzset();
  }
};

// Builds an instant from UTC calendar parts. timegm ignores the local zone, so the result is the
// same under any ZoneGuard; milliseconds are added afterwards because std::tm holds whole seconds
// only.
SystemTime utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// The location is passed in rather than taken here, so that the caller in the output is a line of
// the test, which the test can also put in its expected text.
Entry requestEntry(const std::vector<Field>& fields, std::source_location loc) {
  Entry e;
  e.level = Level::Info;
  e.time = utc(2024, 3, 5, 7, 8, 9, 123);
  e.caller = loc;
  e.hasCaller = true;
  e.message = "HTTP请求";
  e.fields = fields;
  return e;
}

std::string callerOf(std::source_location loc) {
  std::string s;
  appendShortCaller(s, loc);
  return s;
}

}  // namespace

TEST(LogEncoder, JsonLineHasFixedMemberOrder) {
  ZoneGuard z("CST-8");
  // Covers two edge cases besides the order: 1234 microseconds must come out as 0.001234 seconds,
  // and an empty string value must still be written, as "error":"".
  std::vector<Field> fields = {Int("status", 200), String("method", "GET"), String("path", "/ping?x=1"),
                               String("ip", "127.0.0.1"), Duration("latency", std::chrono::microseconds(1234)),
                               String("error", "")};
  auto loc = std::source_location::current();
  std::string out;
  JsonEncoder().encode(requestEntry(fields, loc), out);
  EXPECT_EQ(out, "{\"level\":\"INFO\",\"time\":\"2024-03-05T15:08:09.123+0800\",\"caller\":\"unit/core_log_encoder_test.cpp:" +
                     std::to_string(loc.line()) +
                     "\",\"msg\":\"HTTP请求\",\"status\":200,\"method\":\"GET\",\"path\":\"/ping?x=1\",\"ip\":\"127.0.0.1\","
                     "\"latency\":0.001234,\"error\":\"\"}\n");
  // Checks the helper against a literal, since other tests rely on callerOf for their expected
  // text.
  EXPECT_EQ(callerOf(loc), "unit/core_log_encoder_test.cpp:" + std::to_string(loc.line()));
}

TEST(LogEncoder, ConsoleLineIsTabSeparatedWithColouredLevel) {
  ZoneGuard z("CST-8");
  // The console line puts the fields in a JSON object with a space after each colon and comma,
  // unlike the compact JSON line. Two whole seconds print as 2, without a decimal point.
  std::vector<Field> fields = {Int("status", 200), String("method", "GET"), Duration("latency", std::chrono::seconds(2))};
  auto loc = std::source_location::current();
  std::string out;
  ConsoleEncoder().encode(requestEntry(fields, loc), out);
  EXPECT_EQ(out, "2024-03-05T15:08:09.123+0800\t\x1b[34mINFO\x1b[0m\t" + callerOf(loc) +
                     "\tHTTP请求\t{\"status\": 200, \"method\": \"GET\", \"latency\": 2}\n");

  // Without fields nothing follows the message.
  out.clear();
  // With no fields, both the object and the tab before it must be absent, so the line ends right
  // after the message.
  Entry e = requestEntry({}, loc);
  e.message = "停止服务...";
  ConsoleEncoder().encode(e, out);
  EXPECT_EQ(out, "2024-03-05T15:08:09.123+0800\t\x1b[34mINFO\x1b[0m\t" + callerOf(loc) + "\t停止服务...\n");
}

TEST(LogEncoder, LevelNamesAndColours) {
  struct Case {
    Level level;
    const char* coloured;
    const char* json;
  } cases[] = {
      {Level::Debug, "\x1b[35mDEBUG\x1b[0m", "DEBUG"},
      {Level::Info, "\x1b[34mINFO\x1b[0m", "INFO"},
      {Level::Warn, "\x1b[33mWARN\x1b[0m", "WARN"},
      {Level::Error, "\x1b[31mERROR\x1b[0m", "ERROR"},
      {Level::Fatal, "\x1b[31mFATAL\x1b[0m", "FATAL"},
  };
  // These entries set no caller, so in the console line the message must follow the coloured level
  // after a single tab, with no empty column between them.
  for (const auto& c : cases) {
    Entry e;
    e.level = c.level;
    e.time = utc(2024, 1, 1, 0, 0, 0, 0);
    e.message = "m";
    std::string console, json;
    ConsoleEncoder().encode(e, console);
    JsonEncoder().encode(e, json);
    EXPECT_NE(console.find(std::string("\t") + c.coloured + "\tm\n"), std::string::npos) << console;
    EXPECT_NE(json.find(std::string("{\"level\":\"") + c.json + "\","), std::string::npos) << json;
  }
}

TEST(LogEncoder, TimeLayoutFollowsTheLocalZone) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-05T07:08:09.123Z"},
      {"CST-8", "2024-03-05T15:08:09.123+0800"},
      {"NST+3:30", "2024-03-05T03:38:09.123-0330"},
  };
  // The same instant is printed in each zone. For "NST+3:30", 07:08 UTC less 3:30 gives 03:38 with
  // offset -0330; a zero offset prints as Z.
  for (const auto& c : cases) {
    ZoneGuard z(c.tz);
    EXPECT_EQ(iso8601Local(utc(2024, 3, 5, 7, 8, 9, 123)), c.want) << c.tz;
  }
  // No guard is active here because the file stamp is in UTC. It has dashes in place of the colons
  // in the time and carries no zone suffix.
  EXPECT_EQ(fileStampUtc(utc(2024, 3, 5, 7, 8, 9, 123)), "2024-03-05T07-08-09.123");
  // Parsing must give back the same instant to the millisecond, so that a time can be recovered
  // from a stamp.
  SystemTime back;
  ASSERT_TRUE(parseFileStampUtc("2024-03-05T07-08-09.123", back));
  EXPECT_EQ(back, utc(2024, 3, 5, 7, 8, 9, 123));
  // Rejected in turn: colons in the time, missing milliseconds, a non-digit in the year, and empty
  // input.
  for (const char* bad : {"2024-03-05T07:08:09.123", "2024-03-05T07-08-09", "x024-03-05T07-08-09.123", ""})
    EXPECT_FALSE(parseFileStampUtc(bad, back)) << bad;
}

TEST(LogEncoder, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"中文", "\"中文\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<&>", "\"<&>\""},
      {"bad\xff" "x", "\"bad\\ufffdx\""},
      {"cut\xe4\xb8", "\"cut\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// JSON numbers here never use an exponent, however small or large: 1e21 is written out as a 1 with
// 21 zeros, and whole values have no ".0".
TEST(LogEncoder, FloatsAreShortestWithoutExponent) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0.000012345, "0.000012345"}, {1.5, "1.5"}, {3, "3"}, {0, "0"}, {-2.25, "-2.25"}, {1e21, "1000000000000000000000"}};
  for (const auto& c : cases) {
    std::string out;
    appendJsonFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

namespace {
// Stores one element per write call, so the line counts checked below also prove that an entry
// reaches a sink in a single write.
struct MemorySink : Sink {
  std::vector<std::string> lines;
  int syncs = 0;
  void write(std::string_view l) override { lines.emplace_back(l); }
  void sync() override { ++syncs; }
};
}  // namespace

TEST(Logger, EveryOutputGetsOneWholeLineAtItsLevel) {
  auto file = std::make_shared<MemorySink>();
  auto console = std::make_shared<MemorySink>();
  auto errorsOnly = std::make_shared<MemorySink>();
  // Each output has its own encoder and minimum level. Debug is below all three, info reaches the
  // first two and error reaches all, which gives the counts 2, 2 and 1.
  Logger lg({{std::make_shared<JsonEncoder>(), file, Level::Info},
             {std::make_shared<ConsoleEncoder>(), console, Level::Info},
             {std::make_shared<JsonEncoder>(), errorsOnly, Level::Error}});
  lg.debug("dropped");
  lg.info("hello", {String("k", std::string("v"))});
  lg.error("bad", {Int("n", -1)});
  ASSERT_EQ(file->lines.size(), 2u);
  ASSERT_EQ(console->lines.size(), 2u);
  ASSERT_EQ(errorsOnly->lines.size(), 1u);
  // Matching through the closing brace and newline shows that the fields come last and that the
  // line is terminated.
  EXPECT_NE(file->lines[0].find("\"msg\":\"hello\",\"k\":\"v\"}\n"), std::string::npos);
  EXPECT_NE(console->lines[1].find("\tbad\t{\"n\": -1}\n"), std::string::npos);
  EXPECT_NE(errorsOnly->lines[0].find("\"level\":\"ERROR\""), std::string::npos);
  // The caller is the logging statement.
  EXPECT_NE(file->lines[0].find("\"caller\":\"unit/core_log_encoder_test.cpp:"), std::string::npos);
  lg.sync();
  EXPECT_EQ(file->syncs, 1);
}

TEST(JsonString, EscapesAcrossWordBoundaries) {
  // Special bytes at every offset of an eight-byte word, and long plain runs around them.
  for (std::size_t pos = 0; pos < 20; ++pos) {
    for (char special : {'"', '\\', '\n', '\x01', '\x7f'}) {
      // 24 bytes make three words. Positions 0 to 19 put the special byte at each offset of a word
      // at least twice and leave at least four plain bytes after it.
      std::string in(24, 'a');
      in[pos] = special;
      std::string out;
      kestrove::log::appendJsonString(out, in);
      std::string want = "\"" + in.substr(0, pos);
      switch (special) {
        case '"': want += "\\\""; break;
        case '\\': want += "\\\\"; break;
        case '\n': want += "\\n"; break;
        case '\x01': want += "\\u0001"; break;
        // Only 0x7f gets here: the JSON form leaves it as it is, though the text encoder quotes
        // and escapes it.
        default: want += special;
      }
      want += in.substr(pos + 1) + "\"";
      EXPECT_EQ(out, want) << pos << " " << int(special);
    }
  }
  std::string out;
  // A bad byte after valid multi-byte characters and a plain run must be replaced alone, with the
  // text on both sides kept.
  kestrove::log::appendJsonString(out, "HTTP请求 abcdefgh \xff tail");
  EXPECT_EQ(out, "\"HTTP请求 abcdefgh \\ufffd tail\"");
}

TEST(Durations, SecondsAsShortestDecimal) {
  // Nanosecond counts with their value in seconds: 1 needs all nine decimals, 1500000000 drops its
  // trailing zeros to 1.5, and a whole day has no fraction.
  std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {1, "0.000000001"}, {123456, "0.000123456"}, {1500000000, "1.5"}, {-2000000, "-0.002"},
      {86400LL * 1000000000, "86400"},
  };
  for (auto [ns, want] : cases) {
    kestrove::log::Field f = kestrove::log::Duration("d", std::chrono::nanoseconds(ns));
    std::string out;
    // With false the object is compact, with no space after the colon.
    kestrove::log::appendFieldsObject(out, std::span<const kestrove::log::Field>(&f, 1), false);
    EXPECT_EQ(out, std::string("{\"d\":") + want + "}") << ns;
  }
}

namespace {

// Sets no caller, logger name or stack, so the encoded line must end after its fields unless a
// test fills those in.
Entry textEntry(Level level, std::string_view msg, const std::vector<Field>& fields) {
  Entry e;
  e.level = level;
  e.time = utc(2024, 3, 5, 7, 8, 9, 123);
  e.message = msg;
  e.fields = fields;
  return e;
}

std::string encodeWith(const Encoder& enc, const Entry& e) {
  std::string out;
  enc.encode(e, out);
  return out;
}

}  // namespace

// The text form writes its offset with a colon, +08:00, where the JSON form has +0800. The plain
// form has neither milliseconds nor a zone, so local time is all it shows.
TEST(TextEncoder, LineLayoutLevelsAndZones) {
  struct Case {
    const char* tz;
    Level level;
    const char* text;
    const char* plain;
  } cases[] = {
      {"CST-8", Level::Info, "time=2024-03-05T15:08:09.123+08:00 level=INFO msg=started port=8080\n",
       "2024/03/05 15:08:09 INFO started port=8080\n"},
      {"UTC0", Level::Debug, "time=2024-03-05T07:08:09.123Z level=DEBUG msg=started port=8080\n",
       "2024/03/05 07:08:09 DEBUG started port=8080\n"},
      {"NST+3:30", Level::Warn, "time=2024-03-05T03:38:09.123-03:30 level=WARN msg=started port=8080\n",
       "2024/03/05 03:38:09 WARN started port=8080\n"},
      {"UTC0", Level::Error, "time=2024-03-05T07:08:09.123Z level=ERROR msg=started port=8080\n",
       "2024/03/05 07:08:09 ERROR started port=8080\n"},
      {"UTC0", Level::Fatal, "time=2024-03-05T07:08:09.123Z level=FATAL msg=started port=8080\n",
       "2024/03/05 07:08:09 FATAL started port=8080\n"},
  };
  std::vector<Field> fields = {Int("port", 8080)};
  for (const auto& c : cases) {
    ZoneGuard z(c.tz);
    Entry e = textEntry(c.level, "started", fields);
    EXPECT_EQ(encodeWith(TextEncoder(), e), c.text) << c.tz;
    EXPECT_EQ(encodeWith(PlainEncoder(), e), c.plain) << c.tz;
  }
}

TEST(TextEncoder, EachValueKind) {
  ZoneGuard z("UTC0");
  struct Case {
    Field field;
    const char* want;  // the text after "k="
  } cases[] = {
      {String("k", "v"), "v"},
      {String("k", "两个 词"), "\"两个 词\""},
      {Int("k", -7), "-7"},
      {Int("k", INT64_MIN), "-9223372036854775808"},
      {Uint("k", UINT64_MAX), "18446744073709551615"},
      {Float("k", 1.5), "1.5"},
      {Float("k", 0.1), "0.1"},
      {Float("k", 0.0001), "0.0001"},
      {Float("k", 1e21), "1e+21"},
      {Float("k", -2.0), "-2"},
      {Float("k", 1.0 / 3), "0.3333333333333333"},
      {Bool("k", true), "true"},
      {Bool("k", false), "false"},
      {Duration("k", std::chrono::milliseconds(1500)), "1.5s"},
      {Duration("k", std::chrono::microseconds(12)), "12µs"},
      {Duration("k", std::chrono::seconds(90)), "1m30s"},
      {RawJson("k", "{\"a\":1}"), "\"{\\\"a\\\":1}\""},
      {RawJson("k", "[1,2]"), "[1,2]"},
      {RawJson("k", ""), "null"},
  };
  // Both encoders must render a value alike. Unlike JSON output, 1e21 keeps an exponent and
  // durations carry units; raw JSON is quoted only when its text needs it, and empty raw JSON
  // becomes null.
  for (const auto& c : cases) {
    std::vector<Field> fields = {c.field};
    Entry e = textEntry(Level::Info, "m", fields);
    EXPECT_EQ(encodeWith(TextEncoder(), e), std::string("time=2024-03-05T07:08:09.123Z level=INFO msg=m k=") + c.want + "\n")
        << c.want;
    EXPECT_EQ(encodeWith(PlainEncoder(), e), std::string("2024/03/05 07:08:09 INFO m k=") + c.want + "\n") << c.want;
  }
}

// The text encoder quotes the message, keys and text values when they need it; the plain
// encoder writes the message and keys as they are and quotes values by the same rule.
TEST(TextEncoder, QuotingOfMessagesKeysAndValues) {
  ZoneGuard z("UTC0");
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {" lead", "\" lead\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"l1\nl2\r", "\"l1\\nl2\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x01\x1f", "\"\\x01\\x1f\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bell\a", "\"bell\\a\""},
      {"bad\xff", "\"bad\\xff\""},
      {"cut\xe4\xb8", "\"cut\\xe4\\xb8\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong encoding of '/'
      {"日志初始化", "日志初始化"},
      {"µs", "µs"},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"ideo\u3000sp", "\"ideo\\u3000sp\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"soft\u00adhyphen", "\"soft\\u00adhyphen\""},
      {"c1\u0085", "\"c1\\u0085\""},
      {"bom\ufeff", "\"bom\\ufeff\""},
      {"priv\ue000", "\"priv\\ue000\""},
      {"nonchar\U0001fffe", "\"nonchar\\U0001fffe\""},
      {"emoji😀", "emoji😀"},
      {"[a b]", "\"[a b]\""},
      {"map[k:v]", "map[k:v]"},
  };
  for (const auto& c : cases) {
    std::vector<Field> fields = {String(c.in, c.in)};
    Entry e = textEntry(Level::Info, c.in, fields);
    EXPECT_EQ(encodeWith(TextEncoder(), e),
              "time=2024-03-05T07:08:09.123Z level=INFO msg=" + c.quoted + " " + c.quoted + "=" + c.quoted + "\n")
        << c.in;
    EXPECT_EQ(encodeWith(PlainEncoder(), e), "2024/03/05 07:08:09 INFO " + c.in + " " + c.in + "=" + c.quoted + "\n")
        << c.in;
    // A string needs quoting exactly when its expected form differs from the input, so the table
    // also checks the predicate.
    EXPECT_EQ(needsQuoting(c.in), c.quoted != c.in) << c.in;
  }
}

TEST(TextEncoder, FieldsInOrderThenNameCallerAndStack) {
  ZoneGuard z("UTC0");
  std::vector<Field> fields = {String("a", "1"), Int("b", 2), String("c", "x y")};
  Entry e = textEntry(Level::Error, "failed", fields);
  EXPECT_EQ(encodeWith(TextEncoder(), e), "time=2024-03-05T07:08:09.123Z level=ERROR msg=failed a=1 b=2 c=\"x y\"\n");
  EXPECT_EQ(encodeWith(PlainEncoder(), e), "2024/03/05 07:08:09 ERROR failed a=1 b=2 c=\"x y\"\n");

  auto loc = std::source_location::current();
  e.loggerName = "agent";
  e.caller = loc;
  e.hasCaller = true;
  e.stack = "frame 1\nframe 2";
  // The extra members follow the fields in a fixed order. The newline in the stack is escaped,
  // which keeps the whole record on one line.
  std::string tail = " logger=agent caller=" + callerOf(loc) + " stacktrace=\"frame 1\\nframe 2\"\n";
  EXPECT_EQ(encodeWith(TextEncoder(), e),
            "time=2024-03-05T07:08:09.123Z level=ERROR msg=failed a=1 b=2 c=\"x y\"" + tail);
  EXPECT_EQ(encodeWith(PlainEncoder(), e), "2024/03/05 07:08:09 ERROR failed a=1 b=2 c=\"x y\"" + tail);
}

TEST(TextEncoder, LoggerWritesEachLineWholeToAnFdSink) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    // With false the lines carry no caller, which the comparisons to the end of each line below
    // rely on. The inner scope ends the logger before the descriptor it writes to is closed.
    Logger lg({{std::make_shared<PlainEncoder>(), std::make_shared<FdSink>(p[1]), Level::Info}}, false);
    lg.debug("dropped");
    lg.info("first", {String("k", "v w")});
    lg.warn("second", {Bool("ok", false)});
  }
  ::close(p[1]);
  // Reading until read returns 0 works only because the write end is already closed; otherwise the
  // loop would block.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  // "YYYY/MM/DD HH:MM:SS " then the level: the date is the current local time.
  std::vector<std::string> lines;
  // Only text ended by a newline counts as a line, so an unterminated last entry would fail the
  // count.
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(got.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << got;
  // The timestamp takes 19 characters: 10 for the date, a space and 8 for the time. It comes from
  // the real clock, so only its separators are checked.
  EXPECT_EQ(lines[0].substr(19), " INFO first k=\"v w\"");
  EXPECT_EQ(lines[1].substr(19), " WARN second ok=false");
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0][13], ':');
}
