#include "core/fs.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

namespace kestrove {

Result<void> makeDirectories(const std::string& dir, mode_t mode) {
  std::string cur;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    auto slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    pos = slash + 1;
    // For "/a/./b" this skips the empty prefix and "/a/.", leaving "/a" and "/a/./b" to be made.
    if (cur.empty() || cur == "." || cur == ".." || cur.ends_with("/.") || cur.ends_with("/..")) continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // stat follows links, so a link to a directory counts as one.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return failErrno(ENOTDIR, "mkdir " + cur);
    }
    return failErrno(err, "mkdir " + cur);
  }
  return {};
}

int writeFully(int fd, std::string_view data, std::size_t* written) {
  std::size_t off = 0;
  int err = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (written) *written = off;
  return err;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failErrno(errno, "open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(errno, "read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return failErrno(EFBIG, "read " + path);
  }
  return out;
}

int FileReplacement::begin(const std::string& target, Options opts) {
  abandon();
  sealed_ = false;
  target_ = target;
  struct stat st {};
  if (opts.followSymlink && ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  replacesFile_ = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto slash = target_.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  // A file being replaced keeps its own mode, given to the temporary file at commit: until then
  // nobody else may read it.
  mode_t mode = replacesFile_ ? 0600 : opts.newFileMode;
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = dir;
    temp_ += '.';
    temp_ += base;
    temp_ += ".kestrove-tmp-";
    temp_ += std::to_string(stamp + attempt);
    fd_.reset(::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd_) {
      owned_ = true;
      return 0;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return err;
}

int FileReplacement::seal() {
  auto failAt = [this](const char* step, int err) {
    failedStep_ = step;
    abandon();
    return err;
  };
  if (sealed_) return 0;
  if (!owned_) return failAt("close", EBADF);
  if (::fsync(fd_.get()) != 0) return failAt("sync", errno);
  if (replacesFile_) {
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Owner first: changing it may clear set-id bits, which the chmod then restores. An
      // unprivileged process may not give the file to someone else; the group may still be kept.
      if (::fchown(fd_.get(), st.st_uid, st.st_gid) != 0) (void)::fchown(fd_.get(), static_cast<uid_t>(-1), st.st_gid);
      (void)::fchmod(fd_.get(), st.st_mode & 07777);
    }
  }
  if (fd_.close() != 0) return failAt("close", errno);
  sealed_ = true;
  return 0;
}

int FileReplacement::commit() {
  if (int err = seal()) return err;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    failedStep_ = "rename";
    int err = errno;
    abandon();
    return err;
  }
  owned_ = false;
  return 0;
}

void FileReplacement::abandon() {
  fd_.reset();
  if (owned_) ::unlink(temp_.c_str());
  owned_ = false;
}

}  // namespace kestrove
