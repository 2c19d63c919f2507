#include <gtest/gtest.h>

#include <string>

#include "mock/log.hpp"

using namespace kestrove::mock;

// Records go to standard error as "YYYY/MM/DD HH:MM:SS LEVEL message key=value", one line
// each; debug records are dropped; numbers and switches are never quoted.
TEST(MockLog, LinesOnStandardError) {
  ::testing::internal::CaptureStderr();
  mockLog(LogLevel::Debug, "dropped", {{"k", "v"}});
  mockLog(LogLevel::Info, "服务启动", {{"addr", "127.0.0.1:8080"}, {"n", 3}, {"big", 5000000000LL}, {"tls", false}});
  mockLog(LogLevel::Warn, "配置 错误", {{"path", "a b"}, {"empty", ""}, {"eq", std::string("x=y")}});
  mockLog(LogLevel::Error, "bad", {{"neg", -1L}});
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(err.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << err;
  const char* want[] = {
      " INFO 服务启动 addr=127.0.0.1:8080 n=3 big=5000000000 tls=false",
      " WARN 配置 错误 path=\"a b\" empty=\"\" eq=\"x=y\"",
      " ERROR bad neg=-1",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GT(lines[i].size(), 19u) << lines[i];
    EXPECT_EQ(lines[i].substr(19), want[i]);
    EXPECT_EQ(lines[i].substr(4, 1) + lines[i].substr(7, 1) + lines[i].substr(10, 1) + lines[i].substr(13, 1) +
                  lines[i].substr(16, 1),
              "// ::")
        << lines[i];
  }
  // The formatted line is the one written.
  std::string line = formatLogLine(LogLevel::Info, "m", {{"k", "v w"}, {"ok", true}});
  EXPECT_EQ(line.substr(19), " INFO m k=\"v w\" ok=true\n");
}
