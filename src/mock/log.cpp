#include "mock/log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "core/quote.hpp"

namespace kestrove::mock {

namespace {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7f) return true;
      ++i;
      continue;
    }
    std::size_t len = 1;
    int32_t r = decodeRune(s, i, len);
    if (r < 0 || isSpaceRune(r) || !isPrintRune(r)) return true;
    i += len;
  }
  return false;
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string formatLogLine(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  line += buf;
  line += levelName(level);
  line += ' ';
  line += msg;
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    if (!a.raw && needsQuoting(a.value))
      appendQuoted(line, a.value);
    else
      line += a.value;
  }
  line += '\n';
  return line;
}

void mockLog(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (level < LogLevel::Info) return;
  std::string line = formatLogLine(level, msg, attrs);
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace kestrove::mock
