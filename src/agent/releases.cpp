#include "agent/releases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <cstdio>

#include "agent/deploy.hpp"
#include "agent/errors.hpp"
#include "agent/fs_util.hpp"

namespace kestrove::agent {

namespace {

constexpr std::string_view kStoreName = ".kestrove-releases";

std::string baseOf(const std::string& p) { return p == "/" ? std::string("root") : std::string(AfterLastSlash(p)); }

// Swaps two paths in one step; false with errno EINVAL or ENOSYS where the file system
// cannot.
bool swapPaths(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

// Puts incoming in target's place and what target held at aside. Where the file system can
// swap, the switch is one step and the replaced version is then renamed from incoming to
// aside; elsewhere it is renamed aside first and put back when the second rename fails.
// Returns 0 when the replaced version is at aside, or the errno of its failed rename after a
// swap (it is then at incoming); an error when target was not switched.
Result<int> switchAside(const std::string& incoming, const std::string& target, const std::string& aside) {
  if (swapPaths(incoming, target)) return ::rename(incoming.c_str(), aside.c_str()) == 0 ? 0 : errno;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(SysError("rename", target, errno));
  if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(SysError("rename", target, errno));
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    int err = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return std::unexpected(SysError("rename", target, err));
  }
  return 0;
}

bool isKindOf(const struct stat& st, bool isDir) { return isDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode); }

}  // namespace

std::string makeVersionId(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  auto pad = [](long v, std::size_t width) {
    std::string d = std::to_string(v);
    return d.size() < width ? std::string(width - d.size(), '0') + d : d;
  };
  return pad(tm.tm_year + 1900, 4) + pad(tm.tm_mon + 1, 2) + pad(tm.tm_mday, 2) + "-" + pad(tm.tm_hour, 2) +
         pad(tm.tm_min, 2) + pad(tm.tm_sec, 2) + "-" + pad(frac, 9);
}

bool validVersionId(std::string_view id) {
  if (id.size() != 25) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 15;
    if (dash ? id[i] != '-' : (id[i] < '0' || id[i] > '9')) return false;
  }
  return true;
}

std::vector<std::string> idsToPrune(std::vector<std::string> ids, int keep) {
  std::erase_if(ids, [](const std::string& id) { return !validVersionId(id); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::size_t k = static_cast<std::size_t>(std::max(keep, 0));
  if (ids.size() <= k) return {};
  ids.resize(ids.size() - k);
  return ids;
}

std::string releaseStore(const std::string& target, bool isDir) {
  if (isDir) return JoinAbs(DirName(target), std::string(kStoreName) + "/" + baseOf(target) + "/dir");
  std::string dir = DirName(target);
  return JoinAbs(DirName(dir), std::string(kStoreName) + "/" + baseOf(dir) + "/files/" + baseOf(target));
}

Result<std::vector<std::string>> listVersions(const std::string& target, bool isDir) {
  std::string store = releaseStore(target, isDir);
  std::vector<std::string> ids;
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0) {
    if (errno == ENOENT) return ids;
    return std::unexpected(SysError("stat", store, errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError("open", store, ENOTDIR));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!validVersionId(name)) continue;
    struct stat vs {};
    if (::lstat(it->path().c_str(), &vs) != 0 || !isKindOf(vs, isDir)) continue;
    ids.push_back(std::move(name));
  }
  if (ec) return std::unexpected(SysError("read", store, ec.value()));
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

Result<void> pruneVersions(const std::string& target, bool isDir, int keep) {
  auto ids = listVersions(target, isDir);
  if (!ids) return std::unexpected(ids.error());
  std::string store = releaseStore(target, isDir);
  for (const auto& id : idsToPrune(*ids, keep)) {
    std::error_code ec;
    std::filesystem::remove_all(JoinAbs(store, id), ec);
    if (ec) return std::unexpected(SysError("remove", JoinAbs(store, id), ec.value()));
  }
  return {};
}

namespace {

// The current file at dst as version id of its store (a hard link, or a copy across file
// systems); "" when there is no regular file at dst.
Result<std::string> linkAside(const std::string& dst, const std::string& id) {
  struct stat st {};
  if (::lstat(dst.c_str(), &st) != 0) return std::string();
  if (!S_ISREG(st.st_mode)) return std::string();
  std::string store = releaseStore(dst, false);
  if (auto r = MakeDirs(store); !r) return failLed("创建版本目录失败: ", std::move(r.error()));
  std::string kept = JoinAbs(store, id);
  if (::link(dst.c_str(), kept.c_str()) != 0) {
    int err = errno;
    if (err != EXDEV && err != EPERM && err != EMLINK) return failLed("保留旧版本失败: ", SysError("link", kept, err));
    // Another file system or no hard links there: a copy of its own.
    if (auto c = cpFile(dst, kept); !c) return failLed("保留旧版本失败: ", std::move(c.error()));
  }
  return id;
}

}  // namespace

Result<std::string> keepFileVersion(const std::string& dst, const KeepSpec& spec) {
  if (spec.count <= 0) return std::string();
  auto k = linkAside(dst, spec.id);
  if (!k || k->empty()) return k;
  if (auto p = pruneVersions(dst, false, spec.count); !p) return failLed("清理旧版本失败: ", std::move(p.error()));
  return spec.id;
}

Result<std::string> switchDirKeeping(const std::string& staged, const std::string& target, const KeepSpec& spec) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(SysError("stat", target, errno));
    if (::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(SysError("rename", target, errno));
    return std::string();
  }
  if (!S_ISDIR(st.st_mode))
    return fail("保留旧版本需要目标是真实的目录 (不是符号链接或文件): " + target, make_error_code(AgentErrc::BadInput));
  ::chmod(staged.c_str(), st.st_mode & 07777);
  if (::chown(staged.c_str(), st.st_uid, st.st_gid) != 0) {
    // Not the owner's to give: the directory keeps the agent's user.
  }
  std::string store = releaseStore(target, true);
  if (auto r = MakeDirs(store); !r) return failLed("创建版本目录失败: ", std::move(r.error()));
  std::string kept = JoinAbs(store, spec.id);
  auto moved = switchAside(staged, target, kept);
  if (!moved) return std::unexpected(moved.error());
  if (*moved != 0) return std::string();  // the replaced version goes with the staging folder
  if (auto p = pruneVersions(target, true, spec.count); !p) return failLed("清理旧版本失败: ", std::move(p.error()));
  return spec.id;
}

Result<std::string> restoreVersion(const std::string& target, bool isDir, const std::string& id, const KeepSpec& replaced) {
  if (!validVersionId(id)) return refuse(AgentErrc::BadInput, "版本号格式无效: " + id);
  std::string store = releaseStore(target, isDir);
  std::string version = JoinAbs(store, id);
  struct stat vs {};
  if (::lstat(version.c_str(), &vs) != 0) {
    if (errno == ENOENT) return refuse(AgentErrc::NotFound, "版本 " + id + " 不存在: " + target);
    return std::unexpected(SysError("stat", version, errno));
  }
  if (!isKindOf(vs, isDir))
    return refuse(AgentErrc::BadInput, "版本 " + id + " 不是" + (isDir ? "目录" : "普通文件") +
                                           " (可能被手工改动过), 未使用: " + version);
  struct stat ts {};
  bool exists = ::lstat(target.c_str(), &ts) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(SysError("stat", target, errno));
  if (exists && !isKindOf(ts, isDir))
    return refuse(AgentErrc::BadInput, "目标不是" + std::string(isDir ? "目录" : "普通文件") + ", 无法回滚: " + target);
  std::string keptId;
  if (isDir) {
    if (!exists) {
      if (auto r = MakeDirs(DirName(target)); !r) return std::unexpected(r.error());
      if (::rename(version.c_str(), target.c_str()) != 0) return std::unexpected(SysError("rename", target, errno));
    } else if (replaced.id.empty()) {
      // What is live is dropped: switched out, then removed.
      std::string aside = JoinAbs(store, ".dropped-" + id);
      auto moved = switchAside(version, target, aside);
      if (!moved) return std::unexpected(moved.error());
      std::error_code ec;
      std::filesystem::remove_all(*moved == 0 ? aside : version, ec);
    } else {
      std::string kept = JoinAbs(store, replaced.id);
      auto moved = switchAside(version, target, kept);
      if (!moved) return std::unexpected(moved.error());
      if (*moved != 0) return std::unexpected(SysError("rename", kept, *moved));
      keptId = replaced.id;
    }
  } else {
    if (exists && !replaced.id.empty()) {
      auto k = linkAside(target, replaced.id);
      if (!k) return std::unexpected(k.error());
      keptId = *k;
    } else if (exists) {
      // Dropped: the rename below replaces it.
    } else if (auto r = MakeDirs(DirName(target)); !r) {
      return std::unexpected(r.error());
    }
    if (::rename(version.c_str(), target.c_str()) != 0) return std::unexpected(SysError("rename", target, errno));
  }
  // What was live stays available to undo the rollback, whatever the count says now.
  if (auto p = pruneVersions(target, isDir, std::max(replaced.count, 1)); !p) return failLed("清理旧版本失败: ", std::move(p.error()));
  return keptId;
}

}  // namespace kestrove::agent
