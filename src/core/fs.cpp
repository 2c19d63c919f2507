/*
 * Makes directory chains and writes whole buffers with blocking system calls, handing failures
 * back as errno values or errors built from them.
 */
#include "core/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace kestrove
