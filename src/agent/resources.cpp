#include "agent/resources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/deploy.hpp"
#include "agent/fs_util.hpp"
#include "agent/handlers.hpp"
#include "agent/replies.hpp"
#include "agent/zip_reader.hpp"

namespace kestrove::agent {

std::expected<std::unique_ptr<ResourceUpload>, std::string> ResourceUpload::create(const std::string& fileName) {
  auto r = MakeDirs(kUploadDir);
  if (!r) return std::unexpected("创建 public 目录失败: " + r.error());
  std::string name(AfterLastSlash(fileName));
  auto up = std::unique_ptr<ResourceUpload>(new ResourceUpload());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count() + attempt;
    up->path_ = JoinPath(kUploadDir, ".upload-tmp-" + std::to_string(ns) + "-" + name);
    r = MakeDirs(DirName(up->path_));
    if (!r) return std::unexpected("创建文件目录失败: " + r.error());
    // Never shared with a concurrent replacement: a taken name gets a new time stamp.
    up->fd_ = ::open(up->path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (up->fd_ >= 0) return up;
    if (errno != EEXIST) break;
  }
  std::string text = SysError("open", up->path_, errno);
  up->path_.clear();
  return std::unexpected("创建文件失败: " + text);
}

ResourceUpload::~ResourceUpload() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> ResourceUpload::write(const char* data, std::size_t n) {
  auto r = WriteAll(fd_, data, n, path_);
  if (!r) return std::unexpected("保存上传文件失败: " + r.error());
  return {};
}

std::expected<void, std::string> ResourceUpload::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected("保存上传文件失败: " + SysError("close", path_, errno));
  return {};
}

std::expected<TargetPath, std::string> normalizeSystemTargetPath(const std::string& text) {
  if (text.empty()) return std::unexpected(std::string("path 参数不能为空"));
  TargetPath t;
  t.isDir = text.back() == '/' || text.back() == '\\';
  t.path = CleanPath(text);
  if (t.path.empty() || t.path.front() != '/') return std::unexpected(std::string("path 必须是系统绝对路径"));
  return t;
}

bool shouldStripTopLevelDist(const std::vector<std::string>& names) {
  bool seen = false;
  for (const auto& raw : names) {
    std::string n = raw;
    for (auto& ch : n)
      if (ch == '\\') ch = '/';
    auto b = n.find_first_not_of('/');
    if (b == std::string::npos) continue;
    auto e = n.find_last_not_of('/');
    n = n.substr(b, e - b + 1);
    if (n == "dist") continue;
    if (n.rfind("dist/", 0) != 0) return false;
    seen = true;
  }
  return seen;
}

std::expected<void, std::string> unzipToDir(const std::string& archive, const std::string& targetDir) {
  auto r = MakeDirs(targetDir);
  if (!r) return std::unexpected("创建目标目录失败: " + r.error());
  auto zr = ZipReader::open(archive);
  if (!zr) return std::unexpected("打开压缩包失败: " + zr.error());
  auto absTarget = AbsPath(targetDir);
  if (!absTarget) return std::unexpected("解析目标目录失败: " + absTarget.error());

  std::vector<std::string> names;
  names.reserve((*zr)->entries().size());
  for (const auto& e : (*zr)->entries()) names.push_back(e.name);
  bool strip = shouldStripTopLevelDist(names);

  DirCache dirs;
  for (const auto& e : (*zr)->entries()) {
    std::string name = e.name;
    if (strip) {
      if (name.rfind("dist/", 0) == 0) name = name.substr(5);
      if (name == "dist") name.clear();
    }
    std::string dest = JoinPath(*absTarget, name);
    if (!WithinDir(dest, *absTarget)) return std::unexpected("压缩包包含非法路径: " + e.name);
    if (e.isDir) {
      auto m = dirs.make(dest);
      if (!m) return std::unexpected("创建解压目录失败: " + m.error());
      continue;
    }
    auto m = dirs.make(DirName(dest));
    if (!m) return std::unexpected("创建文件目录失败: " + m.error());
    auto in = (*zr)->openEntry(e);
    if (!in) return std::unexpected("打开压缩包文件失败: " + in.error());
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, e.mode);
    if (fd < 0) return std::unexpected("创建目标文件失败: " + SysError("open", dest, errno));
    auto c = CopyEntryTo(**in, fd, dest);
    int rc = ::close(fd);
    int closeErr = errno;
    auto ic = (*in)->close();
    if (!c) return std::unexpected("写入解压文件失败: " + c.error().text);
    if (rc != 0) return std::unexpected("关闭目标文件失败: " + SysError("close", dest, closeErr));
    if (!ic) return std::unexpected("关闭压缩包文件失败: " + ic.error());
  }
  (void)(*zr)->close();
  return {};
}

std::expected<std::string, std::string> ReplaceFrontendResource(const std::string& savedPath,
                                                                const std::string& fileName,
                                                                const std::string& targetText, bool unzip) {
  auto target = normalizeSystemTargetPath(targetText);
  if (!target) return std::unexpected(target.error());
  if (unzip) {
    if (!target->isDir) return std::unexpected(std::string("解压模式下 path 必须以 / 结尾"));
    auto r = unzipToDir(savedPath, target->path);
    if (!r) return std::unexpected(r.error());
    return target->path;
  }
  std::string base(AfterLastSlash(fileName));
  // "." or ".." would name the folder itself or its parent rather than a file in it.
  if (target->isDir && (base.empty() || base == "." || base == ".."))
    return std::unexpected("上传文件名无效: " + fileName);
  std::string dest = target->isDir ? JoinPath(target->path, base) : target->path;
  auto r = cpFile(savedPath, dest);
  if (!r) return std::unexpected(r.error());
  return dest;
}

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace kestrove::agent

// ---- POST /replaceResource ----


namespace kestrove::agent {

asio::awaitable<void> ReplaceFrontendResource(Context& c) {
  OpenUploadSink open = openUploadWith<ResourceUpload>();
  // The temporary upload goes away with the form, whatever the outcome.
  auto form = co_await ReadUploadForm(c.request, open);
  if (!form) {
    co_await c.JSON(400, errorBody("file 参数不能为空: " + form.error()));
    co_return;
  }
  if (!form->hasFile) {
    co_await c.JSON(400, errorBody(std::string("file 参数不能为空: ") + kNoFileField));
    co_return;
  }
  std::string path = form->values.get("path");
  bool unzip = false;
  if (const std::string* u = form->values.find("unzip")) {
    auto b = parseBool(*u);
    if (!b) {
      co_await c.JSON(400, errorBody("unzip 参数必须是 true 或 false"));
      co_return;
    }
    unzip = *b;
  }
  if (!form->sink) {
    co_await c.JSON(400, errorBody(form->saveError));
    co_return;
  }
  auto* saved = static_cast<ResourceUpload*>(form->sink.get());
  auto work = [saved, name = form->fileName, path, unzip] {
    return ReplaceFrontendResource(saved->path(), name, path, unzip);
  };
  auto r = co_await offload(std::move(work));
  if (!r) {
    co_await c.JSON(400, errorBody(r.error()));
    co_return;
  }
  nlohmann::json ok = {{"message", "资源替换成功"}, {"path", *r}, {"unzip", unzip}};
  co_await c.JSON(200, ok);
}

}  // namespace kestrove::agent
