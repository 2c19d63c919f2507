// The host, runtime, processor, process and user sections.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bit>
#include <filesystem>

#include "tool/read_text.hpp"
#include "tool/system_info.hpp"

namespace kestrove::tool {

namespace {

// The affinity mask comes first because it reflects limits on this process: pinned to 4 of 16
// processors, it yields 4. The online count is the fallback when the mask cannot be read, for
// instance when the machine has more processors than cpu_set_t can hold. The result is at least 1.
int64_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Processors the process could use when it started.
const int64_t processorsAtStart = usableProcessors();

std::string buildToolchain() {
  std::string v;
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first.
  v = "clang " __clang_version__;
#elif defined(__GNUC__)
  v = "g++ " __VERSION__;
#else
  v = "unknown compiler";
#endif
#if defined(_LIBCPP_VERSION)
  v += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(_GLIBCXX_RELEASE)
  v += ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#endif
#if __cplusplus > 202002L
  v += ", C++23";
#elif __cplusplus == 202002L
  v += ", C++20";
#else
  v += ", C++ " + std::to_string(__cplusplus);
#endif
  return v;
}

// The integer after "Threads:" in a /proc status file, or 0.
int64_t threadsOf(const std::string& statusPath) {
  auto text = readText(statusPath);
  // parseMemInfo skips the tab after the key and stops at the first non-digit, so it fits this
  // file as well as meminfo.
  return text ? static_cast<int64_t>(parseMemInfo(*text, "Threads:")) : 0;
}

// The real ids, not the effective ones: a set-user-ID program still reports the user who started
// it.
int64_t realUid(const SystemRoots& roots) { return roots.uid ? *roots.uid : static_cast<int64_t>(::getuid()); }
int64_t realGid(const SystemRoots& roots) { return roots.gid ? *roots.gid : static_cast<int64_t>(::getgid()); }

}  // namespace

std::string getHostname(const SystemRoots& roots) {
  if (auto name = readLine(roots.proc + "/sys/kernel/hostname"); name && !name->empty()) return *name;
  // Only the live system has a kernel to ask besides its /proc.
  if (roots.proc == SystemRoots{}.proc) {
    struct utsname u {};
    if (::uname(&u) == 0 && u.nodename[0]) return u.nodename;
  }
  return "unknown";
}

RuntimeInfo getRuntimeInfo(const SystemRoots& roots) {
  RuntimeInfo r;
  r.version = buildToolchain();
  r.tasks = threadsOf(roots.proc + "/self/status");
  // Asked afresh on each call, unlike the cores of getCPUInfo, so the two differ if the affinity
  // has changed since the start.
  r.maxProcs = usableProcessors();
  return r;
}

CPUInfo getCPUInfo() {
  CPUInfo c;
  c.cores = processorsAtStart;
  c.endianness = std::endian::native == std::endian::little ? "LittleEndian" : "BigEndian";
  return c;
}

ProcessInfo getProcessInfo(const SystemRoots& roots) {
  ProcessInfo p;
  p.pid = ::getpid();
  p.ppid = ::getppid();
  p.uid = realUid(roots);
  p.gid = realGid(roots);
  p.workingDir = currentDirectory();
  std::error_code ec;
  // The error_code overload keeps an unreadable link from throwing; execPath then stays at its
  // default.
  auto exe = std::filesystem::read_symlink(roots.proc + "/self/exe", ec);
  if (!ec) p.execPath = exe.string();
  return p;
}

UserInfo getUserInfo(const SystemRoots& roots) {
  UserInfo u;
  auto text = readText(roots.passwd);
  if (!text) return u;
  // Ids are compared as text, so a malformed uid field simply fails to match and needs no number
  // parsing.
  std::string uid = std::to_string(realUid(roots));
  // name:password:uid:gid:gecos:home:shell, one account per line.
  std::string_view s = *text;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    // Besides blanks and comments, this skips the '+' and '-' entries of NIS compatibility, which
    // are not plain accounts.
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
    std::string_view f[7];
    std::size_t n = 0;
    while (n < 7) {
      std::size_t c = line.find(':');
      f[n++] = line.substr(0, c);
      if (c == std::string_view::npos) break;
      line.remove_prefix(c + 1);
    }
    // Six fields are enough, since the shell is not used. In "bob:x:1000:1000:Bob B,,:/home/bob" n
    // reaches 6, f[2] is "1000" and the full name becomes "Bob B". The first matching line wins.
    if (n < 6 || f[2] != uid) continue;
    u.uid = f[2];
    u.gid = f[3];
    u.username = f[0];
    // The full name is the first comma-separated item of the comment field.
    u.name = f[4].substr(0, f[4].find(','));
    u.homeDir = f[5];
    return u;
  }
  return u;
}

}  // namespace kestrove::tool
