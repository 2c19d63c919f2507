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
#include <cstring>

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

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::optional<std::string> lookPath(const std::string& name, std::string& err) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    err = "exec: \"" + name + "\": " + std::strerror(errno ? errno : ENOENT);
    return std::nullopt;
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
  err = "exec: \"" + name + "\": executable file not found in $PATH";
  return std::nullopt;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  ProcessResult res;
  std::string err;
  auto exe = lookPath(program, err);
  if (!exe) {
    res.error = err;
    return res;
  }

  Fd readEnd, writeEnd, devnull;
  devnull.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull.fd < 0) {
    res.error = std::string("open /dev/null: ") + std::strerror(errno);
    return res;
  }
  bool capture = opts.output != ProcessOptions::Output::Discard;
  if (capture) {
    int p[2];
    // Close-on-exec so that children spawned concurrently by other threads never keep
    // this pipe open (which would delay the end of our output).
    if (::pipe2(p, O_CLOEXEC) != 0) {
      res.error = std::string("pipe: ") + std::strerror(errno);
      return res;
    }
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int outFd = capture ? writeEnd.fd : devnull.fd;
  int errFd = opts.output == ProcessOptions::Output::Combined ? writeEnd.fd : devnull.fd;
  posix_spawn_file_actions_adddup2(&fa, devnull.fd, 0);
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) {
    res.error = "fork/exec " + *exe + ": " + std::strerror(rc);
    return res;
  }

  int status = 0;
  bool reaped = false;
  if (capture) {
    char buf[65536];
    for (;;) {
      pollfd pfd{readEnd.fd, POLLIN, 0};
      int n = ::poll(&pfd, 1, 100);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        ssize_t r = ::read(readEnd.fd, buf, sizeof buf);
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
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        ::fcntl(readEnd.fd, F_SETFL, O_NONBLOCK);
        for (;;) {
          ssize_t r = ::read(readEnd.fd, buf, sizeof buf);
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
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.error = std::string("wait: ") + std::strerror(errno);
      return res;
    }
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
