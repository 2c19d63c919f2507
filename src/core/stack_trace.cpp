#include "core/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <typeinfo>

extern char** environ;

namespace kestrove {

// ---- frames of thrown exceptions -------------------------------------------------------

namespace {

constexpr int kThrowFrames = 48;

struct ThrowRecord {
  void* object = nullptr;
  int count = 0;
  std::array<void*, kThrowFrames> frames{};
};

// The last few throws of this thread; the exception being handled is nearly always the newest.
struct ThrowRing {
  std::array<ThrowRecord, 8> slots;
  unsigned next = 0;
};

thread_local ThrowRing tRing;
thread_local bool tInHook = false;

// The index of the first frame after the one holding ret (a return address taken in the
// function that called backtrace), or fallback when ret is not among the n frames. Counting
// frames would be wrong when a tool (a sanitizer, say) wraps backtrace in a frame of its own.
int framesAfter(void* const* buf, int n, void* ret, int fallback) {
  for (int i = 0; i < n; ++i)
    if (buf[i] == ret) return i + 1;
  return std::min(n, fallback);
}

[[gnu::noinline]] void recordThrow(void* obj) {
  if (tInHook) return;
  tInHook = true;
  auto& slot = tRing.slots[tRing.next++ % tRing.slots.size()];
  slot.object = obj;
  // Drop everything up to and including the throw hook's frame.
  constexpr int kSpare = 8;
  void* buf[kThrowFrames + kSpare];
  int n = ::backtrace(buf, kThrowFrames + kSpare);
  void* hook = __builtin_extract_return_addr(__builtin_return_address(0));  // inside the hook
  int skip = framesAfter(buf, n, hook, 2);
  slot.count = std::min(n - skip, kThrowFrames);
  for (int i = 0; i < slot.count; ++i) slot.frames[i] = buf[i + skip];
  tInHook = false;
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

}  // namespace kestrove

// Interposes the C++ runtime's throw so that the stack of a failing handler can be shown
// after the exception has unwound to the recovery step.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  static auto real = reinterpret_cast<kestrove::CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  kestrove::recordThrow(obj);
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace kestrove {

std::vector<void*> currentExceptionStack() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return {};
  // The runtime's exception_ptr is a single pointer to the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* obj = nullptr;
  std::memcpy(&obj, static_cast<void*>(&ep), sizeof obj);
  for (unsigned i = 0; i < tRing.slots.size(); ++i) {
    const auto& s = tRing.slots[(tRing.next - 1 - i) % tRing.slots.size()];
    if (s.object == obj && s.count > 0) return {s.frames.begin(), s.frames.begin() + s.count};
  }
  return {};
}

[[gnu::noinline]] std::vector<void*> captureStack(int skip, int maxFrames) {
  constexpr int kSpare = 8;
  std::vector<void*> buf(static_cast<std::size_t>(maxFrames + skip + kSpare));
  int n = ::backtrace(buf.data(), static_cast<int>(buf.size()));
  void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
  // This function's own frame (and any in front of it) go, then skip more.
  int drop = std::clamp(framesAfter(buf.data(), n, caller, 2) - 1 + skip, 0, n);
  buf.erase(buf.begin(), buf.begin() + drop);
  buf.resize(static_cast<std::size_t>(std::min(n - drop, maxFrames)));
  return buf;
}

// ---- resolving addresses ---------------------------------------------------------------

namespace {

struct FrameInfo {
  std::string file;  // "" when unknown
  int line = 0;
  std::string function;  // demangled; "" when unknown
};

struct ObjectOf {
  std::string path;
  uintptr_t base = 0;
};

// The running executable's path (a helper program cannot use /proc/self/exe for it).
const std::string& selfExe() {
  static const std::string path = [] {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/" + std::to_string(::getpid()) + "/exe";
    return std::string(buf, static_cast<std::size_t>(n));
  }();
  return path;
}

// Finds the loaded object holding addr and its load bias.
bool objectOf(uintptr_t addr, ObjectOf& out) {
  struct Ctx {
    uintptr_t addr;
    ObjectOf* out;
    bool found;
  } ctx{addr, &out, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* p) -> int {
        auto* c = static_cast<Ctx*>(p);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (c->addr >= start && c->addr < start + ph.p_memsz) {
            c->out->base = info->dlpi_addr;
            c->out->path = (info->dlpi_name && *info->dlpi_name) ? info->dlpi_name : selfExe();
            c->found = true;
            return 1;
          }
        }
        return 0;
      },
      &ctx);
  return ctx.found;
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (!d) return name;
  std::string s = d;
  std::free(d);
  return s;
}

// Runs a program with arguments and returns its standard output ("" on failure).
std::string runCapture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return out;
}

std::mutex gCacheMu;
std::map<void*, FrameInfo>& cache() {
  static auto* m = new std::map<void*, FrameInfo>;
  return *m;
}

// "path/file.cpp:12 (discriminator 3)" -> file, line; "??:0" or "??:?" -> unknown.
void parseLocation(std::string loc, FrameInfo& fi) {
  if (auto p = loc.find(" ("); p != std::string::npos) loc.resize(p);
  auto colon = loc.rfind(':');
  if (colon == std::string::npos) return;
  std::string file = loc.substr(0, colon);
  if (file.empty() || file == "??") return;
  fi.file = file;
  fi.line = std::atoi(loc.c_str() + colon + 1);
}

void resolve(std::span<void* const> frames) {
  std::map<std::string, std::vector<std::pair<void*, uintptr_t>>> byObject;
  {
    std::lock_guard lk(gCacheMu);
    for (void* f : frames) {
      if (cache().count(f)) continue;
      ObjectOf obj;
      FrameInfo fi;
      uintptr_t a = reinterpret_cast<uintptr_t>(f);
      Dl_info dl{};
      if (::dladdr(f, &dl) && dl.dli_sname) fi.function = demangle(dl.dli_sname);
      cache()[f] = fi;
      // A return address points after the call; look up the call itself.
      if (objectOf(a, obj)) byObject[obj.path].push_back({f, a - obj.base - 1});
    }
  }
  for (auto& [path, list] : byObject) {
    std::vector<std::string> argv = {"addr2line", "-f", "-C", "-e", path};
    for (auto& [f, off] : list) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(off));
      argv.push_back(buf);
    }
    std::string out = runCapture(argv);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    if (lines.size() < list.size() * 2) continue;  // tool missing or failed: keep symbol names
    std::lock_guard lk(gCacheMu);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto& fi = cache()[list[i].first];
      const std::string& fn = lines[2 * i];
      if (!fn.empty() && fn != "??") fi.function = fn;
      parseLocation(lines[2 * i + 1], fi);
    }
  }
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string shortFunctionName(std::string_view name) {
  std::string s(name);
  if (auto p = s.find(" [clone"); p != std::string::npos) s.resize(p);
  // Cut the parameter list: the last top-level "(...)" group, with what follows it (const, &).
  int depth = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == ')') {
      ++depth;
    } else if (c == '(') {
      if (--depth == 0) {
        // "(anonymous namespace)" is part of the name, not a parameter list.
        if (s.compare(i, 21, "(anonymous namespace)") == 0) continue;
        cut = i;
        break;
      }
    } else if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    }
  }
  if (cut != std::string::npos && cut > 0) s.resize(cut);
  // Drop a leading return type ("void ns::f" of template functions): the last top-level blank.
  depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')') ++depth;
    else if (c == '<' || c == '(') --depth;
    else if (c == ' ' && depth == 0) {
      if (s.compare(0, i, "operator") == 0 || (i >= 8 && s.compare(i - 8, 8, "operator") == 0)) continue;
      s.erase(0, i + 1);
      break;
    }
  }
  s = trim(s);
  return s.empty() ? "???" : s;
}

std::string formatStack(std::span<void* const> frames) {
  resolve(frames);
  std::string out;
  std::string lastFile;
  std::vector<std::string> lastLines;
  bool lastOk = false;
  for (void* f : frames) {
    FrameInfo fi;
    {
      std::lock_guard lk(gCacheMu);
      fi = cache()[f];
    }
    char head[64];
    std::snprintf(head, sizeof head, ":%d (0x%zx)\n", fi.line, reinterpret_cast<size_t>(f));
    out += fi.file.empty() ? "???" : fi.file;
    out += head;
    if (fi.file.empty()) continue;
    if (fi.file != lastFile) {
      lastFile = fi.file;
      lastLines.clear();
      std::ifstream in(fi.file, std::ios::binary);
      lastOk = static_cast<bool>(in);
      for (std::string l; lastOk && std::getline(in, l);) lastLines.push_back(std::move(l));
    }
    if (!lastOk) continue;
    std::string fn = fi.function.empty() ? "???" : shortFunctionName(fi.function);
    std::string src = (fi.line >= 1 && static_cast<std::size_t>(fi.line) <= lastLines.size())
                          ? trim(lastLines[static_cast<std::size_t>(fi.line - 1)])
                          : "???";
    out += "\t" + fn + ": " + src + "\n";
  }
  return out;
}

[[gnu::noinline]] std::string getStack(int skip) {
  auto frames = captureStack(skip + 1);
  return formatStack(frames);
}

}  // namespace kestrove
