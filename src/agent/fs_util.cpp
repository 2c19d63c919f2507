#include "agent/fs_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace kestrove::agent {

std::string SysError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  int dotdots = 0;  // leading ".." kept for relative paths
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (static_cast<int>(parts.size()) > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::expected<std::string, std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::unexpected(std::string("getwd: ") + std::strerror(errno));
  return JoinPath(buf, p);
}

std::string DirName(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return CleanPath(p.substr(0, i));
}

std::string_view AfterLastSlash(std::string_view p) {
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool WithinDir(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

std::expected<void, std::string> MakeDirs(const std::string& dir, unsigned mode) {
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

std::expected<void, std::string> DirCache::make(const std::string& dir) {
  if (made_.contains(dir)) return {};
  auto r = MakeDirs(dir);
  if (r) made_.insert(dir);
  return r;
}

std::expected<void, std::string> WriteAll(int fd, const char* data, std::size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", name, errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace kestrove::agent
