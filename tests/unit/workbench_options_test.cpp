/*
 * Checks how command-line arguments become settings. parseOptions fills an Options object and
 * returns a result: when exit is set, the caller has a message to show and a status to end with, 0
 * for help and 2 for an error. Options that are not given keep their defaults, such as port
 * "4444", so each case starts from a new object. The size of the log file stays text in Options
 * and is turned into bytes separately by parseLogSize.
 */
#include <gtest/gtest.h>

#include "workbench/options.hpp"

using namespace kestrove::workbench;

TEST(WorkbenchOptions, DashesValuesAndSwitches) {
  Options o;
  // One dash and two mean the same, and a value may follow an equals sign or be the next argument.
  // Only the first equals sign splits, so -cert-info=/O=a=b yields "/O=a=b".
  auto r = parseOptions({"-port", "5555", "--host=127.0.0.1", "--daemon", "-echo-server=false", "--stdout-log=0",
                         "-cert-info=/O=a=b", "--log-size", "2g"},
                        o);
  EXPECT_FALSE(r.exit);
  EXPECT_EQ(o.port, "5555");
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_TRUE(o.daemon);
  EXPECT_FALSE(o.echoServer);
  EXPECT_FALSE(o.stdoutLog);
  EXPECT_EQ(o.certInfo, "/O=a=b");
  EXPECT_EQ(o.logSize, "2g");
}

// Whatever follows the stopping point is ignored without an error, so exit stays false. A single
// "-" counts as a non-option and stops parsing before --port is seen.
TEST(WorkbenchOptions, StopsAtFirstNonOptionAndAfterDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::string port;
    bool daemon;
  } cases[] = {
      {{"--port", "1", "serve", "--daemon"}, "1", false},
      {{"--port", "1", "--", "--daemon"}, "1", false},
      {{"-", "--port", "1"}, "4444", false},
      // A switch never takes the next argument: "false" is the first non-option.
      {{"--daemon", "false", "--port", "9"}, "4444", true},
  };
  for (auto& c : cases) {
    Options o;
    auto r = parseOptions(c.args, o);
    EXPECT_FALSE(r.exit);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.daemon, c.daemon);
  }
}

// The first line of the message names the option with one dash however it was typed, except for
// bad syntax, where the argument is quoted as given. The full option list follows it.
TEST(WorkbenchOptions, ErrorsExitTwoWithTheOptionList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--daemon=maybe"}, "invalid boolean value \"maybe\" for -daemon: parse error"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (auto& c : cases) {
    Options o;
    auto r = parseOptions(c.args, o);
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.message.starts_with(c.message + "\n")) << r.message;
    EXPECT_NE(r.message.find("  -log-size string\n    \t日志文件大小限制,支持单位：K|M|G,默认100M (default \"100M\")"),
              std::string::npos);
  }
}

TEST(WorkbenchOptions, HelpExitsZero) {
  for (std::string h : {"-h", "--help", "-help"}) {
    Options o;
    auto r = parseOptions({h}, o);
    EXPECT_TRUE(r.exit);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.message, optionUsage());
  }
  // A default is printed only when it says something: true and non-empty strings appear, strings
  // in quotes, while -daemon (false) and -webroot (empty) show none.
  std::string u = optionUsage();
  EXPECT_NE(u.find("  -echo-server\n    \t是否开启一个echoServer模拟Web服务器 (default true)\n"), std::string::npos);
  EXPECT_NE(u.find("  -daemon\n    \t后台运行(Linux/MacOS/Windows均支持)\n"), std::string::npos);
  EXPECT_NE(u.find("  -port string\n    \t监听端口 (default \"4444\")\n"), std::string::npos);
  EXPECT_NE(u.find("  -webroot string\n    \t静态文件根目录(为空则用内嵌index.html)\n"), std::string::npos);
}

// The last character is the unit, in either case, with powers of 1024: "+3K" is 3 * 1024 = 3072.
// Text without a whole number before the unit falls back to 100 MiB, and a result too large for
// int64_t stops at INT64_MAX.
TEST(WorkbenchOptions, LogSize) {
  struct Case {
    std::string text;
    int64_t bytes;
  } cases[] = {
      {"", 100LL << 20},   {"500K", 512000},     {"500k", 512000},    {"2g", 2LL << 30},
      {"100M", 100LL << 20}, {"100", 10LL << 20}, {"abc", 100LL << 20}, {"1.5M", 100LL << 20},
      {"M", 100LL << 20},  {"7X", 7LL << 20},    {"+3K", 3072},       {"99999999999999G", INT64_MAX},
  };
  for (auto& c : cases) EXPECT_EQ(parseLogSize(c.text), c.bytes) << c.text;
}
