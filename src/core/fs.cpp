#include "core/fs.hpp"

#include <sys/stat.h>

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
    if (cur.empty() || cur == "." || cur == ".." || cur.ends_with("/.") || cur.ends_with("/..")) continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return failErrno(ENOTDIR, "mkdir " + cur);
    }
    return failErrno(err, "mkdir " + cur);
  }
  return {};
}

}  // namespace kestrove
