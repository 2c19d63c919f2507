/*
 * Turns the path text of an upload request into a clean absolute target, checks it against the
 * configured roots, then copies the file or unpacks the archive there. The write and the path for
 * the deploy lock both start from normalizeSystemTargetPath, so they agree on the target. The root
 * check comes before anything is written, and errors come back as Result values.
 */
#include "agent/resources.hpp"

#include <climits>
#include <cstdlib>

#include "agent/deploy.hpp"
#include "agent/errors.hpp"
#include "agent/fs_util.hpp"
#include "agent/unpack.hpp"
#include "http/path.hpp"

namespace kestrove::agent {

Result<TargetPath> normalizeSystemTargetPath(const std::string& text) {
  if (text.empty()) return refuse(AgentErrc::BadInput, "path 参数不能为空");
  // Lexical cleaning keeps a path relative or absolute, so the first byte decides.
  if (text.front() != '/') return refuse(AgentErrc::BadInput, "path 必须是系统绝对路径");
  TargetPath t;
  // Read from the raw text, because the stored path loses its trailing slash: "/srv/www/" becomes
  // path "/srv/www" with isDir true.
  t.isDir = text.back() == '/' || text.back() == '\\';
  t.path = http::cleanPath(text);
  if (t.path.size() > 1 && t.path.back() == '/') t.path.pop_back();
  return t;
}

namespace {
// The path with symbolic links resolved in its longest existing part.
std::string resolveExisting(const std::string& path) {
  std::string head = path, tail;
  // realpath fails on a name that does not exist yet, so names move from head to tail until it
  // succeeds. If /srv/link points to /data, "/srv/link/new/a.js" resolves to "/data" joined with
  // the tail "new/a.js".
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) return tail.empty() ? std::string(buf) : JoinAbs(buf, tail);
    if (head == "/") return path;
    std::string last(AfterLastSlash(head));
    tail = tail.empty() ? last : last + "/" + tail;
    head = DirName(head);
  }
}
}  // namespace

// One root must contain the path both as written and after links are resolved, so a link inside a
// root that leads elsewhere is rejected. An empty list permits nothing.
bool withinAllowedRoots(const std::string& path, const std::vector<std::string>& roots) {
  std::string real = resolveExisting(path);
  for (const auto& r : roots) {
    if (r.empty() || r.front() != '/') continue;
    std::string root = JoinAbs("/", r);
    std::string realRoot = resolveExisting(root);
    if (WithinDir(path, root) && WithinDir(real, realRoot)) return true;
  }
  return false;
}

std::optional<std::string> replacementTarget(const std::string& fileName, const std::string& targetText, bool unzip) {
  auto target = normalizeSystemTargetPath(targetText);
  if (!target) return std::nullopt;
  if (unzip || !target->isDir) return target->path;
  return JoinAbs(target->path, AfterLastSlash(fileName));
}

Result<std::string> ReplaceFrontendResource(const std::string& savedPath, const std::string& fileName,
                                            const std::string& targetText, bool unzip, const ConfigSettings& settings,
                                            const KeepSpec& keep, std::string* keptId) {
  auto target = normalizeSystemTargetPath(targetText);
  if (!target) return std::unexpected(target.error());
  std::string base(AfterLastSlash(fileName));
  std::string dest = target->path;
  if (!unzip && target->isDir) {
    // "." or ".." would name the folder itself or its parent rather than a file in it.
    if (base.empty() || base == "." || base == "..") return refuse(AgentErrc::BadInput, "上传文件名无效: " + fileName);
    dest = JoinAbs(target->path, base);
  }
  // Tests the final path, including the file name; without an allowedRoots setting the check is
  // skipped.
  if (settings.allowedRoots && !withinAllowedRoots(dest, *settings.allowedRoots))
    return refuse(AgentErrc::NotAllowed, "目标路径不在允许的目录内: " + dest);
  if (unzip) {
    if (!target->isDir) return refuse(AgentErrc::BadInput, "解压模式下 path 必须以 / 结尾");
    auto r = unzipToDir(savedPath, target->path, settings.maxUnpackedBytes, keep, keptId);
    if (!r) return std::unexpected(r.error());
    return target->path;
  }
  auto r = cpFile(savedPath, dest, keep, keptId);
  if (!r) return std::unexpected(r.error());
  return dest;
}

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace kestrove::agent
