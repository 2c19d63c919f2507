#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "core/error.hpp"

#include <mutex>
#include <thread>

#include "core/fd.hpp"
#include "core/offload.hpp"

extern char** environ;

namespace kestrove {

namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

std::string signalText(int sig) {
  const char* s = ::strsignal(sig);
  std::string t = s ? s : ("signal " + std::to_string(sig));
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return "signal: " + t;
}

std::mutex gHiddenMu;
std::vector<std::string> gHidden;

// The environment for a child: this process's, without the hidden variables.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> hidden;
  {
    std::lock_guard lk(gHiddenMu);
    hidden = gHidden;
  }
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& h : hidden)
      if (name == h) drop = true;
    if (!drop) out.emplace_back(kv);
  }
  return out;
}

}  // namespace

void hideFromChildren(std::string name) {
  std::lock_guard lk(gHiddenMu);
  gHidden.push_back(std::move(name));
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    int e = errno ? errno : ENOENT;
    return fail("exec: \"" + name + "\": " + errnoText(e), std::error_code(e, std::generic_category()));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty element means the working directory
    std::string cand = dir + "/" + name;
    if (isExecutableFile(cand)) return cand;
    start = end + 1;
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH",
              std::error_code(ENOENT, std::generic_category()));
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  ProcessResult res;
  auto exe = lookPath(program);
  if (!exe) {
    res.error = exe.error().text;
    return res;
  }

  Fd readEnd, writeEnd, devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) {
    res.error = std::string("open /dev/null: ") + errnoText(errno);
    return res;
  }
  bool capture = opts.output != ProcessOptions::Output::Discard;
  if (capture) {
    int p[2];
    // Close-on-exec so that children spawned concurrently by other threads never keep
    // this pipe open (which would delay the end of our output).
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.error = std::string("pipe: ") + errnoText(errno);
      return res;
    }
    readEnd.reset(p[0]);
    writeEnd.reset(p[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int outFd = capture ? writeEnd.get() : devnull.get();
  int errFd = opts.output == ProcessOptions::Output::Combined ? writeEnd.get() : devnull.get();
  posix_spawn_file_actions_adddup2(&fa, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  // Listening sockets and other descriptors of the agent must not leak into the program
  // (a daemon it starts would otherwise hold our port after we exit).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that a run past its time limit can be killed with whatever it
  // started in the foreground.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) {
    res.error = "fork/exec " + *exe + ": " + errnoText(rc);
    return res;
  }

  using clock = std::chrono::steady_clock;
  const bool limited = opts.timeout.count() > 0;
  const auto deadline = clock::now() + opts.timeout;
  bool timedOut = false;
  int status = 0;
  bool reaped = false;
  auto reap = [&](int flags) {
    for (;;) {
      pid_t w = ::waitpid(pid, &status, flags);
      if (w == pid) return reaped = true;
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
  };
  auto killGroup = [&] {
    timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  if (capture) {
    char buf[65536];
    for (;;) {
      if (limited && clock::now() >= deadline) {
        killGroup();
        break;
      }
      pollfd pfd{readEnd.get(), POLLIN, 0};
      int n = ::poll(&pfd, 1, 100);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        ssize_t r = ::read(readEnd.get(), buf, sizeof buf);
        if (r > 0) {
          res.output.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r == 0) break;
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      // Nothing to read: a program that has exited while a background child of its own
      // still holds the pipe must not keep us waiting. Take what is buffered and stop.
      if (reap(WNOHANG)) {
        ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
        for (;;) {
          ssize_t r = ::read(readEnd.get(), buf, sizeof buf);
          if (r > 0) {
            res.output.append(buf, static_cast<std::size_t>(r));
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          break;
        }
        break;
      }
    }
  }
  while (!reaped) {
    if (!limited || timedOut) {
      if (!reap(0)) {
        res.error = std::string("wait: ") + errnoText(errno);
        return res;
      }
      break;
    }
    if (reap(WNOHANG)) break;
    if (clock::now() >= deadline) {
      killGroup();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (timedOut) {
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(opts.timeout).count();
    char num[32];
    std::snprintf(num, sizeof num, "%g", secs);
    res.error = std::string("timed out after ") + num + "s";
    return res;
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.error = "exit status " + std::to_string(res.exitCode);
  } else if (WIFSIGNALED(status)) {
    res.error = signalText(WTERMSIG(status));
  } else {
    res.error = "unexpected wait status " + std::to_string(status);
  }
  return res;
}

boost::asio::awaitable<ProcessResult> runProcessAsync(std::string program, std::vector<std::string> args,
                                                      ProcessOptions opts) {
  // The work is a named local: g++ 12 mishandles a capturing lambda temporary inside a
  // co_await expression (its captures get destroyed twice).
  auto work = [program = std::move(program), args = std::move(args), opts] {
    return runProcess(program, args, opts);
  };
  co_return co_await offload(std::move(work));
}

}  // namespace kestrove
