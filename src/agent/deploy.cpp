#include "agent/deploy.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "agent/config.hpp"
#include "agent/fs_util.hpp"
#include "agent/handlers.hpp"
#include "agent/replies.hpp"
#include "agent/service_control.hpp"
#include "agent/zip_reader.hpp"

namespace kestrove::agent {

namespace {

std::atomic<int64_t> gStopWaitMs{5000};

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Opens a new file that did not exist before, named by prefix, the current time in
// nanoseconds and suffix; another time stamp is taken when the name is taken.
int createUnique(const std::string& dir, const std::string& prefix, const std::string& suffix, unsigned mode,
                 std::string& path, int& err) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = JoinPath(dir, prefix + std::to_string(nowNanos() + attempt) + suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

void SetStopWait(std::chrono::milliseconds d) { gStopWaitMs = d.count(); }

// ---- SaveFile ----

std::expected<std::unique_ptr<SavedUpload>, std::string> SavedUpload::create(const std::string& fileName) {
  auto r = MakeDirs(kUploadDir);
  if (!r) return std::unexpected("创建目录失败: " + r.error());
  std::string target = JoinPath(kUploadDir, fileName);
  r = MakeDirs(DirName(target));
  if (!r) return std::unexpected("创建文件目录失败: " + r.error());
  if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos)
    return std::unexpected("创建文件失败: invalid file name \"" + fileName + "\"");
  auto up = std::unique_ptr<SavedUpload>(new SavedUpload());
  up->fileName_ = fileName;
  int err = 0;
  up->fd_ = createUnique(kUploadDir, ".upload-tmp-", "-" + fileName, 0666, up->path_, err);
  if (up->fd_ < 0) return std::unexpected("创建文件失败: " + SysError("open", up->path_, err));
  return up;
}

SavedUpload::~SavedUpload() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> SavedUpload::write(const char* data, std::size_t n) {
  auto r = WriteAll(fd_, data, n, path_);
  if (!r) return std::unexpected("写入文件失败: " + r.error());
  return {};
}

std::expected<void, std::string> SavedUpload::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected("写入文件失败: " + SysError("close", path_, errno));
  return {};
}

std::string SavedUpload::publicPath() const { return JoinPath(kUploadDir, fileName_); }

void SavedUpload::keepAsPublic() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string pub = publicPath();
  if (::rename(path_.c_str(), pub.c_str()) == 0) path_ = pub;
  keep_ = true;
}

// ---- decompressAndMove ----

std::expected<void, std::string> decompressAndMove(const std::string& archive, const std::string& targetDir) {
  auto r = MakeDirs(targetDir);
  if (!r) return std::unexpected("创建目标目录失败: " + r.error());
  auto zr = ZipReader::open(archive);
  if (!zr) return std::unexpected("打开zip文件失败: " + zr.error());
  auto absTarget = AbsPath(targetDir);
  if (!absTarget) return std::unexpected("打开zip文件失败: " + absTarget.error());
  DirCache dirs;
  for (const auto& e : (*zr)->entries()) {
    std::string dest = JoinPath(targetDir, e.name);
    // Lexical containment: the cleaned destination must stay inside the target.
    if (!WithinDir(JoinPath(*absTarget, e.name), *absTarget)) return std::unexpected("压缩包包含非法路径: " + e.name);
    if (e.isDir) {
      auto m = dirs.make(dest);
      if (!m) return std::unexpected("创建解压目录失败: " + m.error());
      continue;
    }
    auto m = dirs.make(DirName(dest));
    if (!m) return std::unexpected("创建文件目录失败: " + m.error());
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, e.mode);
    if (fd < 0) return std::unexpected("创建解压文件失败: " + SysError("open", dest, errno));
    auto in = (*zr)->openEntry(e);
    if (!in) {
      ::close(fd);
      return std::unexpected("打开压缩文件内容失败: " + in.error());
    }
    auto c = CopyEntryTo(**in, fd, dest);
    int rc = ::close(fd);
    int closeErr = errno;
    if (!c) return std::unexpected("复制文件内容失败: " + c.error().text);
    if (rc != 0) return std::unexpected("复制文件内容失败: " + SysError("close", dest, closeErr));
    auto ic = (*in)->close();
    if (!ic) return std::unexpected("复制文件内容失败: " + ic.error());
  }
  (void)(*zr)->close();
  return {};
}

// ---- cpFile ----

std::expected<void, std::string> cpFile(const std::string& src, const std::string& dst) {
  std::string dir = DirName(dst);
  auto r = MakeDirs(dir);
  if (!r) return std::unexpected("创建目标目录失败: " + r.error());
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory in the way cannot be renamed over; an empty one is removed.
    if (::rmdir(dst.c_str()) != 0) return std::unexpected("删除旧文件失败: " + SysError("remove", dst, errno));
  }
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("打开源文件失败: " + SysError("open", src, errno));
  std::string tmp;
  int err = 0;
  std::string base(AfterLastSlash(dst));
  int out = createUnique(dir, "." + base + ".tmp-", "", 0666, tmp, err);
  if (out < 0) {
    ::close(in);
    return std::unexpected("创建目标文件失败: " + SysError("open", tmp, err));
  }
  auto fail = [&](std::string msg) -> std::expected<void, std::string> {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    return std::unexpected("复制文件失败: " + msg);
  };
  // sendfile copies inside the kernel; plain reads and writes are the fallback.
  bool useRead = false;
  for (;;) {
    if (!useRead) {
      ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        useRead = true;
        continue;
      }
      return fail(SysError("copy", dst, errno));
    }
    char buf[1 << 16];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("read", src, errno));
    }
    auto w = WriteAll(out, buf, static_cast<std::size_t>(n), dst);
    if (!w) return fail(w.error());
  }
  // On disk before the rename, so that a crash cannot leave an empty file in its place.
  if (::fsync(out) != 0) return fail(SysError("sync", tmp, errno));
  int rc = ::close(out);
  out = -1;
  if (rc != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(SysError("rename", dst, errno));
  ::close(in);
  return {};
}

// ---- ProcessFile ----

asio::awaitable<std::expected<void, std::string>> ProcessFile(std::string savedPath, std::string fileName) {
  auto lookup = [fileName] { return GetConfigByFileName(fileName); };
  auto items = co_await offload(std::move(lookup));
  if (!items) co_return std::unexpected(items.error());

  for (const auto& item : *items) {
    if (!item.DecompressionDir.empty()) {
      auto work = [savedPath, dir = item.DecompressionDir] { return decompressAndMove(savedPath, dir); };
      auto r = co_await offload(std::move(work));
      if (!r) co_return r;
      continue;
    }
    if (item.OutputDir.empty()) co_return std::unexpected("文件 '" + fileName + "' 没有配置目标路径");

    std::string dest = JoinPath(item.OutputDir, fileName);
    auto app = item.PM2.find("appName");
    bool managed = item.Domain == "pm2" && app != item.PM2.end();
    if (managed) {
      // A stop failure is no obstacle: the application may simply not be running.
      auto stop = [name = app->second, domain = item.Domain] { return StopServer(name, domain); };
      (void)co_await offload(std::move(stop));
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(gStopWaitMs.load()));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto copy = [savedPath, dest] { return cpFile(savedPath, dest); };
    auto c = co_await offload(std::move(copy));
    if (!c) co_return c;
    if (managed) {
      auto start = [name = app->second, domain = item.Domain] { return StartServer(name, domain); };
      auto s = co_await offload(std::move(start));
      if (!s) co_return s;
    }
  }
  if (::unlink(savedPath.c_str()) != 0)
    co_return std::unexpected("删除源文件失败: " + SysError("remove", savedPath, errno));
  co_return std::expected<void, std::string>{};
}

}  // namespace kestrove::agent

// ---- POST /formatData ----


namespace kestrove::agent {

asio::awaitable<void> UploadFile(Context& c) {
  OpenUploadSink open = openUploadWith<SavedUpload>();
  auto form = co_await ReadUploadForm(c.request, open);
  if (!form) {
    co_await c.JSON(400, errorBody("文件上传失败: " + form.error()));
    co_return;
  }
  if (!form->hasFile) {
    co_await c.JSON(400, errorBody(std::string("文件上传失败: ") + kNoFileField));
    co_return;
  }
  if (!form->sink) {
    co_await c.JSON(500, errorBody("文件保存失败: " + form->saveError));
    co_return;
  }
  auto* saved = static_cast<SavedUpload*>(form->sink.get());
  auto r = co_await ProcessFile(saved->path(), saved->fileName());
  if (!r) {
    saved->keepAsPublic();  // left under its own name for a look, replaced by the next upload
    co_await c.JSON(500, errorBody("文件处理失败: " + r.error()));
    co_return;
  }
  nlohmann::json ok = {{"message", "文件上传并处理成功"}, {"path", saved->publicPath()}};
  co_await c.JSON(200, ok);
}

}  // namespace kestrove::agent
