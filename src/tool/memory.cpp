// The system memory section and the byte formatter.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>

#include "tool/read_text.hpp"
#include "tool/system_info.hpp"

namespace kestrove::tool {

uint64_t parseMemInfo(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > key.size() && line.starts_with(key)) {
      std::string_view rest = line.substr(key.size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      uint64_t v = 0;
      std::size_t digits = 0;
      for (char c : rest) {
        if (c < '0' || c > '9') break;
        if (v > (UINT64_MAX - 9) / 10) return 0;  // does not fit: unreadable
        v = v * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
      }
      return digits ? v : 0;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}

std::string formatBytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  uint64_t div = 1024;
  int exp = 0;
  for (uint64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
  return buf;
}

namespace {
// Kilobytes of meminfo as bytes, saturating instead of wrapping on absurd figures.
uint64_t kib(uint64_t v) { return v > UINT64_MAX / 1024 ? UINT64_MAX : v * 1024; }
}  // namespace

SystemMemoryInfo getLinuxMemoryInfo(const SystemRoots& roots) {
  SystemMemoryInfo m;
  auto text = readText(roots.proc + "/meminfo");
  if (!text) return m;
  uint64_t total = parseMemInfo(*text, "MemTotal:");
  if (total == 0) return m;
  uint64_t available = parseMemInfo(*text, "MemAvailable:");
  m.total = formatBytes(kib(total));
  if (available != 0) {
    // A MemAvailable above MemTotal (a broken file) shows nothing used rather than a wrapped figure.
    uint64_t used = available < total ? total - available : 0;
    m.available = formatBytes(kib(available));
    m.used = formatBytes(kib(used));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", static_cast<double>(used) / static_cast<double>(total) * 100.0);
    m.usedPercent = buf;
  }
  return m;
}

SystemMemoryInfo getSystemMemoryInfo(const SystemRoots& roots) {
  SystemMemoryInfo m = getLinuxMemoryInfo(roots);
  if (m.total.empty()) {
    // Without the system's figures, what the allocator has taken from the system (heap and
    // mapped blocks) is the best that can be said.
    struct mallinfo2 mi = ::mallinfo2();
    std::size_t taken = mi.arena + mi.hblkhd;
    if (taken == 0) {
      // Another allocator (a sanitizer's, say) keeps no such figures: the process's peak
      // resident size is what it has taken from the system.
      struct rusage ru {};
      if (::getrusage(RUSAGE_SELF, &ru) == 0) taken = static_cast<std::size_t>(ru.ru_maxrss) * 1024;
    }
    m.total = formatBytes(taken) + " (来自运行时: 本进程从系统获得的内存)";
  }
  return m;
}

}  // namespace kestrove::tool
