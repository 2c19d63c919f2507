#include "agent/deploy.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>

#include "agent/config.hpp"
#include "agent/fs_util.hpp"
#include "agent/service_control.hpp"
#include "agent/unpack.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/offload.hpp"

namespace kestrove::agent {

namespace {

std::atomic<int64_t> gStopWaitMs{5000};

// Deploy locks per target path; touched only on the event loop.
async::KeyedLock& targetLocks() {
  static async::KeyedLock locks;
  return locks;
}

}  // namespace

void SetStopWait(std::chrono::milliseconds d) { gStopWaitMs = d.count(); }

asio::awaitable<TargetLock> lockTarget(std::string path) { return targetLocks().acquire(std::move(path)); }

// ---- cpFile ----

Result<void> cpFile(const std::string& src, const std::string& dstText) {
  auto absDst = AbsPath(dstText);
  if (!absDst) return failLed("创建目标目录失败: ", std::move(absDst.error()));
  const std::string& dst = *absDst;
  std::string dir = DirName(dst);
  if (auto r = MakeDirs(dir); !r) return failLed("创建目标目录失败: ", std::move(r.error()));
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A directory in the way cannot be renamed over; an empty one is removed.
    if (::rmdir(dst.c_str()) != 0) return failLed("删除旧文件失败: ", SysError("remove", dst, errno));
  }
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failLed("打开源文件失败: ", SysError("open", src, errno));
  FileReplacement out;
  if (int err = out.begin(dst)) return failLed("创建目标文件失败: ", SysError("open", out.tempPath(), err));
  const std::string& tmp = out.tempPath();
  PendingNote note(tmp);
  auto failCopy = [&](Error e) {
    out.abandon();
    return failLed("复制文件失败: ", std::move(e));
  };
  // sendfile copies inside the kernel; plain reads and writes are the fallback.
  bool useRead = false;
  for (;;) {
    if (!useRead) {
      ssize_t n = ::sendfile(out.fd(), in.get(), nullptr, 1 << 30);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        useRead = true;
        continue;
      }
      return failCopy(SysError("copy", dst, errno));
    }
    char buf[1 << 16];
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failCopy(SysError("read", src, errno));
    }
    if (auto w = WriteAll(out.fd(), buf, static_cast<std::size_t>(n), dst); !w) return failCopy(std::move(w.error()));
  }
  // On disk before the rename, so that a crash cannot leave an empty file in its place; the
  // new file keeps the old one's mode and owner.
  if (int err = out.commit()) {
    std::string_view step = out.failedStep();
    return failLed("复制文件失败: ", SysError(step, step == "rename" ? dst : tmp, err));
  }
  return {};
}

// ---- ProcessFile ----

asio::awaitable<Result<void>> ProcessFile(std::string savedPath, std::string fileName, std::shared_ptr<log::Logger> lg) {
  auto lookup = [fileName] { return LoadSettingsAndItems(fileName); };
  auto found = co_await offload(std::move(lookup));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto& [settings, items] = *found;
  auto note = [&lg](std::string_view msg, std::initializer_list<log::Field> fields) {
    if (lg) lg->info(msg, fields);
  };

  for (const auto& item : items) {
    auto started = std::chrono::steady_clock::now();
    auto since = [&started] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    };
    if (!item.decompressionDir.empty()) {
      auto target = AbsPath(item.decompressionDir);
      if (!target) co_return std::unexpected(std::move(target.error()));
      auto lock = co_await lockTarget(*target);
      auto work = [savedPath, dir = *target, max = settings.maxUnpackedBytes] {
        return decompressAndMove(savedPath, dir, max);
      };
      auto r = co_await offload(std::move(work));
      if (!r) co_return r;
      note("部署: 解压完成", {log::String("file", fileName), log::String("target", *target),
                            log::Duration("duration", since())});
      continue;
    }
    if (item.outputDir.empty()) co_return fail("文件 '" + fileName + "' 没有配置目标路径", make_error_code(std::errc::invalid_argument));

    auto outDir = AbsPath(item.outputDir);
    if (!outDir) co_return std::unexpected(std::move(outDir.error()));
    std::string dest = JoinAbs(*outDir, fileName);
    auto app = item.pm2.find("appName");
    bool managed = item.domain == "pm2" && app != item.pm2.end();
    auto lock = co_await lockTarget(dest);
    if (managed) {
      // A stop failure is no obstacle: the application may simply not be running.
      auto stop = [name = app->second, domain = item.domain] { return StopServer(name, domain); };
      auto s = co_await offloadProcess(std::move(stop));
      note("部署: 已停止应用", {log::String("file", fileName), log::String("app", app->second),
                             log::String("error", s ? std::string() : s.error().text)});
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(gStopWaitMs.load()));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto copy = [savedPath, dest] { return cpFile(savedPath, dest); };
    auto c = co_await offload(std::move(copy));
    if (!c) {
      if (managed) {
        // The old version is still in place: bring it back up, report the copy failure.
        auto start = [name = app->second, domain = item.domain] { return StartServer(name, domain); };
        auto s = co_await offloadProcess(std::move(start));
        if (lg)
          lg->warn("部署: 复制失败, 已重新启动原版本", {log::String("file", fileName), log::String("app", app->second),
                                                 log::String("error", c.error().text),
                                                 log::String("restartError", s ? std::string() : s.error().text)});
      }
      co_return c;
    }
    note("部署: 已复制", {log::String("file", fileName), log::String("target", dest)});
    if (managed) {
      auto start = [name = app->second, domain = item.domain] { return StartServer(name, domain); };
      auto s = co_await offloadProcess(std::move(start));
      if (!s) co_return s;
      note("部署: 已启动应用", {log::String("file", fileName), log::String("app", app->second),
                             log::Duration("duration", since())});
    }
  }
  if (::unlink(savedPath.c_str()) != 0) co_return failLed("删除源文件失败: ", SysError("remove", savedPath, errno));
  co_return Result<void>{};
}

}  // namespace kestrove::agent
