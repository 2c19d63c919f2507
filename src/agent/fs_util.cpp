#include "agent/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/fd.hpp"
#include "http/path.hpp"

namespace kestrove::agent {

namespace {
// http::cleanPath keeps a trailing slash; paths here never carry one (except "/").
std::string clean(std::string_view p) {
  std::string s = http::cleanPath(p);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
constexpr const char* kPendingDir = "uploads/.pending";
std::atomic<uint64_t> gNoteSeq{0};
}  // namespace

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string what(op);
  what += ' ';
  what += path;
  return errnoError(err, what);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return clean(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return failErrno(errno, "getwd");
  std::string s(buf);
  s += '/';
  s += p;
  return clean(s);
}

std::string JoinAbs(std::string_view absDir, std::string_view rel) {
  std::string s(absDir);
  s += '/';
  s += rel;
  return clean(s);
}

std::string DirName(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(p.substr(0, i));
}

std::string_view AfterLastSlash(std::string_view p) {
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool WithinDir(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    auto r = MakeDirs(parent, mode);
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else: fine when it is a directory now.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", dir, e));
  }
  return {};
}

Result<void> DirCache::make(const std::string& dir) {
  if (made_.contains(dir)) return {};
  auto r = MakeDirs(dir);
  if (r) made_.insert(dir);
  return r;
}

Result<void> WriteAll(int fd, const char* data, std::size_t n, const std::string& name) {
  if (int err = writeFully(fd, std::string_view(data, n))) return std::unexpected(SysError("write", name, err));
  return {};
}

void KeepModeAndOwner(const std::string& staged, const std::string& dest) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Owner first: changing it may clear set-id bits, which the chmod then restores.
  if (::lchown(staged.c_str(), st.st_uid, st.st_gid) != 0) {
    // Not permitted for an unprivileged agent when the file belongs to someone else; the
    // group may still be kept.
    (void)::lchown(staged.c_str(), static_cast<uid_t>(-1), st.st_gid);
  }
  (void)::chmod(staged.c_str(), st.st_mode & 07777);
}

PendingNote::PendingNote(const std::string& path) {
  std::string note(kPendingDir);
  note += '/';
  note += std::to_string(NowNanos());
  note += '-';
  note += std::to_string(::getpid());
  note += '-';
  note += std::to_string(gNoteSeq.fetch_add(1));
  // The folder goes away when its last note does; a second try covers that race.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!MakeDirs(kPendingDir, 0700)) return;
    Fd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd && errno == ENOENT) continue;
    if (fd && WriteAll(fd.get(), path.data(), path.size(), note)) note_ = note;
    else if (fd) ::unlink(note.c_str());
    return;
  }
}

PendingNote::~PendingNote() {
  if (note_.empty()) return;
  ::unlink(note_.c_str());
  ::rmdir(kPendingDir);  // only succeeds when no other note is left
}

namespace {
// Only names this program makes are ever removed on the strength of a note.
bool isOurLeftover(std::string_view path) {
  auto base = AfterLastSlash(path);
  return path.starts_with('/') &&
         (base.starts_with(".kestrove-staging-") || base.find(".kestrove-tmp-") != std::string_view::npos);
}
}  // namespace

int RemoveLeftovers() {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kPendingDir, ec)) {
    std::ifstream in(e.path());
    std::string target((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (isOurLeftover(target)) {
      std::error_code rm;
      if (fs::remove_all(target, rm) > 0) ++removed;
    }
    fs::remove(e.path(), ec);
  }
  ::rmdir(kPendingDir);
  for (const auto& e : fs::directory_iterator("uploads", ec)) {
    if (e.path().filename().string().starts_with(".upload-tmp-")) {
      std::error_code rm;
      if (fs::remove(e.path(), rm)) ++removed;
    }
  }
  return removed;
}

}  // namespace kestrove::agent
