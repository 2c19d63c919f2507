/*
 * Checks the text log from the layout of a single line up to files written by several threads. The
 * layout tests call formatLogLine with a fixed time and compare the exact text, mostly through a
 * helper that cuts off the time field. The file tests use the one logger shared by the whole
 * process: setupLogger points it at a file, records go through logger(), and sync() has to come
 * before the file is read back. Each setupLogger call redirects later records, so the order of
 * these calls matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <thread>

#include "workbench/logger.hpp"

using namespace kestrove::workbench;

namespace {
// Cuts everything before " level=", because the time field depends on the time zone of the
// machine. The leading space stays, so expected strings begin with one.
std::string line(std::string_view msg, std::vector<LogAttr> attrs) {
  auto t = std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(1234);
  std::string s = formatLogLine(t, LogLevel::Info, msg, attrs.data(), attrs.size());
  return s.substr(s.find(" level="));
}
}  // namespace

// A value is quoted when it is empty or holds a space, an equals sign, a double quote, a control
// character or a byte that is not valid UTF-8. Chinese text and a lone backslash stay bare. The
// row with a NUL gives its length, 5, because a string built from the bare literal would end at
// the NUL.
TEST(WorkbenchLogger, QuotingRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"日志初始化", "日志初始化"},
      {"程序启动完成;OS:[ linux ];\n\n", "\"程序启动完成;OS:[ linux ];\\n\\n\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("bad\xff"), "\"bad\\xff\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"back\\slash", "back\\slash"},
  };
  for (auto& c : cases) EXPECT_EQ(line(c.in, {}), " level=INFO msg=" + c.out + "\n") << c.in;
}

TEST(WorkbenchLogger, AttributesInOrderWithMapsAndLists) {
  // The keys are given out of order on purpose: a map prints them sorted, while the attributes
  // themselves keep the order of the call.
  LogValue::Map m{{"--port", LogValue("4444")}, {"--daemon", LogValue(false)}, {"--host", LogValue("0.0.0.0")}};
  std::string s = line("服务启动配置", {{"config", LogValue(m)}, {"n", 3}, {"ok", true}, {"list", LogValue::List{"a", "b c"}}});
  // Quoting applies to the finished text of a list or map, not to its elements, so {"a", "b c"}
  // becomes "[a b c]" and the border between elements is no longer visible.
  EXPECT_EQ(s, " level=INFO msg=服务启动配置 config=\"map[--daemon:false --host:0.0.0.0 --port:4444]\" n=3 ok=true "
               "list=\"[a b c]\"\n");
}

// Covers the edges of each kind: the largest uint64_t, which a signed type could not hold, a large
// double in exponent form, an unset value as <nil>, and a map inside a list. A key follows the
// same quoting rules as a value.
TEST(WorkbenchLogger, EveryValueKind) {
  std::string s = line("m", {{"f", 0.1},
                             {"g", 1e21},
                             {"u", LogValue(uint64_t(18446744073709551615ull))},
                             {"neg", -3},
                             {"nil", LogValue()},
                             {"s", "x=y"},
                             {"empty", LogValue::List{}},
                             {"nested", LogValue::List{LogValue::Map{{"b", 2.5}, {"a", LogValue::List{1, "t u"}}}}},
                             {"key with space", 1}});
  EXPECT_EQ(s, " level=INFO msg=m f=0.1 g=1e+21 u=18446744073709551615 neg=-3 nil=<nil> s=\"x=y\" empty=[] "
               "nested=\"[map[a:[1 t u] b:2.5]]\" \"key with space\"=1\n");
}

TEST(WorkbenchLogger, TimeFieldLayout) {
  auto t = std::chrono::system_clock::from_time_t(86400 * 365) + std::chrono::milliseconds(7);
  std::string s = formatLogLine(t, LogLevel::Warn, "m", nullptr, 0);
  // time=YYYY-MM-DDTHH:MM:SS.mmm followed by Z or an offset
  ASSERT_TRUE(s.starts_with("time=")) << s;
  // Drops "time=" and stops at the first space. The date takes indexes 0 to 9, T is at 10, and the
  // seconds end at 18, so the milliseconds start at 19 and are padded to three digits. That makes
  // 23 characters, then one for Z (24) or six for an offset such as +08:00 (29).
  std::string ts = s.substr(5, s.find(' ') - 5);
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.substr(19, 4), ".007");
  EXPECT_TRUE(ts.size() == 24 ? ts.back() == 'Z' : ts.size() == 29) << ts;
  EXPECT_NE(s.find(" level=WARN msg=m\n"), std::string::npos);
}

// Case does not matter, and an unknown word gives Error, the strictest level here.
TEST(WorkbenchLogger, LevelsFromText) {
  EXPECT_EQ(parseLevel("DEBUG"), LogLevel::Debug);
  EXPECT_EQ(parseLevel("Info"), LogLevel::Info);
  EXPECT_EQ(parseLevel("warn"), LogLevel::Warn);
  EXPECT_EQ(parseLevel("error"), LogLevel::Error);
  EXPECT_EQ(parseLevel("verbose"), LogLevel::Error);
}

// With a limit of 1024, the file of 2048 bytes is emptied at setup and the one of exactly 1024 is
// kept: the size must be above the limit, not equal to it.
TEST(WorkbenchLogger, SetupEmptiesOnlyFilesOverTheLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("wblog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto big = dir / "big.log", small = dir / "small.log", fresh = dir / "fresh.log";
  std::ofstream(big) << std::string(2048, 'x');
  std::ofstream(small) << std::string(1024, 'y');

  setupLogger("warn", big.string(), 1024, false);
  logger().info("not written at warn level");
  logger().warn("kept", {{"k", "v"}});
  logger().sync();
  std::string text((std::istreambuf_iterator<char>(std::ifstream(big).rdbuf())), {});
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(text.find("日志初始化"), std::string::npos) << "the first record is info and filtered at warn";
  EXPECT_NE(text.find("level=WARN msg=kept k=v\n"), std::string::npos);

  setupLogger("info", small.string(), 1024, false);
  logger().sync();
  text.assign((std::istreambuf_iterator<char>(std::ifstream(small).rdbuf())), {});
  EXPECT_TRUE(text.starts_with(std::string(1024, 'y'))) << "a file at the limit is appended to";
  // Setup writes this record itself at info level, so it shows up here but not in the warn run
  // above.
  EXPECT_NE(text.find("msg=日志初始化 level=INFO file=" + small.string() + " stdout=false\n"), std::string::npos) << text;

  setupLogger("info", fresh.string(), 1024, false);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mode is 0644 less the bits of the process umask; with a umask of 027 that is 0640. umask()
  // can only be read by setting it, so the lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  std::filesystem::remove_all(dir);
}

TEST(WorkbenchLogger, LinesFromManyThreadsArriveWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("wblog-threads-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "t.log";
  setupLogger("info", path.string(), 1 << 20, false);
  constexpr int kThreads = 4, kLines = 500;
  {
    // The inner block ends the life of the jthreads, which joins them, so every record has been
    // handed over before sync() and the count below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) logger().info("line", {{"t", t}, {"i", i}, {"pad", std::string(100, 'p')}});
      });
  }
  logger().sync();
  std::ifstream in(path);
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string l; std::getline(in, l);) {
    // Skips the record that setupLogger writes on its own.
    if (l.find(" msg=line ") == std::string::npos) continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + l.find(" t="), " t=%d i=%d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // Lines of different threads may mix freely, so order is tracked per thread: next[t] is the
    // number expected from thread t, and a lost, repeated or swapped line shows up as a mismatch.
    EXPECT_EQ(i, next[t]) << "lines of one thread keep their order: " << l;
    next[t] = i + 1;
    EXPECT_TRUE(l.ends_with(std::string(100, 'p'))) << "a line is never cut: " << l;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::filesystem::remove_all(dir);
}
