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
#include "agent/health_check.hpp"
#include "agent/service_control.hpp"
#include "agent/unpack.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/offload.hpp"

namespace kestrove::agent {

namespace {

// Pause in milliseconds between stopping an application and copying over its file, read anew for
// each managed item.
std::atomic<int64_t> gStopWaitMs{5000};

// Deploy locks per target path; touched only on the event loop.
async::KeyedLock& targetLocks() {
  // One set of locks for the whole process, so everyone who goes through lockTarget with the same
  // path excludes each other.
  static async::KeyedLock locks;
  return locks;
}

}  // namespace

void SetStopWait(std::chrono::milliseconds d) { gStopWaitMs = d.count(); }

// The path text is the key, so two spellings of one file would not meet; ProcessFile therefore
// makes its paths absolute first.
asio::awaitable<TargetLock> lockTarget(std::string path) { return targetLocks().acquire(std::move(path)); }

// ---- cpFile ----

Result<void> cpFile(const std::string& src, const std::string& dstText) { return cpFile(src, dstText, KeepSpec{}, nullptr); }

Result<void> cpFile(const std::string& src, const std::string& dstText, const KeepSpec& keep, std::string* keptId) {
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
  if (int err = out.seal()) return failLed("复制文件失败: ", SysError(out.failedStep(), tmp, err));
  if (keep.count > 0) {
    // The old file stays reachable under its version id; the rename below only replaces
    // the name, so the kept version is exactly what was live.
    auto k = keepFileVersion(dst, keep);
    if (!k) {
      out.abandon();
      return std::unexpected(std::move(k.error()));
    }
    if (keptId) *keptId = *k;
  }
  if (int err = out.commit()) return failLed("复制文件失败: ", SysError(out.failedStep(), dst, err));
  return {};
}

// ---- ProcessFile ----

namespace {

std::atomic<int> gDeploysInUse{0};

std::chrono::nanoseconds sinceStart(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t);
}

}  // namespace

DeploySlot::~DeploySlot() {
  if (held_) --gDeploysInUse;
}

DeploySlot DeploySlot::tryTake(int max) {
  DeploySlot s;
  if (max > 0 && gDeploysInUse.load() >= max) return s;
  ++gDeploysInUse;
  s.held_ = true;
  return s;
}

std::chrono::milliseconds stopWaitFor(const ConfigSettings& s) {
  return std::chrono::milliseconds(s.stopWaitMs ? *s.stopWaitMs : gStopWaitMs.load());
}

asio::awaitable<Result<std::string>> restoreTarget(const RollbackTarget& t, const std::string& id, const KeepSpec& replaced,
                                                   std::chrono::milliseconds stopWait, std::vector<JournalStep>& steps) {
  bool managed = !t.app.empty();
  if (managed) {
    auto started = std::chrono::steady_clock::now();
    auto stop = [name = t.app, domain = t.domain] { return StopServer(name, domain); };
    auto s = co_await offloadProcess(std::move(stop));
    steps.push_back({"stop", t.app, sinceStart(started), s ? std::string() : s.error().text});
    asio::steady_timer w(co_await asio::this_coro::executor, stopWait);
    co_await w.async_wait(asio::use_awaitable);
  }
  auto started = std::chrono::steady_clock::now();
  auto work = [t, id, replaced] { return restoreVersion(t.path, t.isDir, id, replaced); };
  auto r = co_await offload(std::move(work));
  steps.push_back({"restore", t.path, sinceStart(started), r ? std::string() : r.error().text});
  if (managed) {
    // Started again whatever the switch did: either version is whole.
    auto st = std::chrono::steady_clock::now();
    auto start = [name = t.app, domain = t.domain] { return StartServer(name, domain); };
    auto s = co_await offloadProcess(std::move(start));
    steps.push_back({"start", t.app, sinceStart(st), s ? std::string() : s.error().text});
    if (r && !s) co_return std::unexpected(std::move(s.error()));
  }
  co_return r;
}

asio::awaitable<Result<void>> ProcessFile(std::string savedPath, std::string fileName, std::shared_ptr<log::Logger> lg,
                                          DeployReport* report) {
  auto lookup = [fileName] { return LoadSettingsAndItems(fileName); };
  auto found = co_await offload(std::move(lookup));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto& [settings, items] = *found;
  auto note = [&lg](std::string_view msg, std::initializer_list<log::Field> fields) {
    if (lg) lg->info(msg, fields);
  };
  DeployReport localReport;
  DeployReport& rep = report ? *report : localReport;
  rep.versionId = makeVersionId(std::chrono::system_clock::now());
  auto step = [&rep](std::string name, std::string target, std::chrono::steady_clock::time_point t, const std::string& err) {
    rep.steps.push_back({std::move(name), std::move(target), sinceStart(t), err});
  };

  // After an item is in place: its health check, and when that fails, the kept version back.
  auto checkHealth = [&](const ConfigItem& item, RollbackTarget t, const std::string& kept) -> asio::awaitable<Result<void>> {
    if (!item.healthCheck) co_return Result<void>{};
    auto started = std::chrono::steady_clock::now();
    auto h = co_await runHealthCheck(*item.healthCheck, settings.healthCheckHosts);
    step("healthCheck", item.healthCheck->url, started, h ? std::string() : h.error().text);
    if (h) co_return Result<void>{};
    if (lg) lg->warn("部署: 健康检查失败", {log::String("file", fileName), log::String("target", t.path), log::String("error", h.error().text)});
    if (kept.empty()) co_return fail(h.error().text + "; 没有保留的旧版本, 未回滚");
    DeployRecord rb;
    rb.route = "/formatData";
    rb.trigger = "healthCheck";
    rb.upload = fileName;
    // The version that failed is not kept: its upload stays in uploads/ for a look, and the
    // next rollback's "previous" is still the version before the one put back.
    KeepSpec replaced{std::max(t.keep, 1), std::string()};
    auto r = co_await restoreTarget(t, kept, replaced, stopWaitFor(settings), rb.steps);
    rb.targets.push_back({t.path, r ? *r : std::string(), kept, t.app});
    rb.ok = static_cast<bool>(r);
    rb.error = r ? std::string() : r.error().text;
    rep.rollbacks.push_back(std::move(rb));
    if (!r) {
      if (lg) lg->error("部署: 自动回滚失败", {log::String("target", t.path), log::String("error", r.error().text)});
      co_return fail(h.error().text + "; 自动回滚到版本 " + kept + " 失败: " + r.error().text);
    }
    if (lg) lg->warn("部署: 已自动回滚", {log::String("target", t.path), log::String("version", kept)});
    co_return fail(h.error().text + "; 已自动回滚到版本 " + kept);
  };

  for (const auto& item : items) {
    auto started = std::chrono::steady_clock::now();
    auto since = [&started] { return sinceStart(started); };
    int keepCount = item.keepReleases ? *item.keepReleases : settings.keepReleases;
    KeepSpec keep{keepCount, rep.versionId};
    if (!item.decompressionDir.empty()) {
      auto target = AbsPath(item.decompressionDir);
      if (!target) co_return std::unexpected(std::move(target.error()));
      auto lock = co_await lockTarget(*target);
      auto kept = std::make_shared<std::string>();
      auto work = [savedPath, dir = *target, max = settings.maxUnpackedBytes, keep, kept] {
        return decompressAndMove(savedPath, dir, max, keep, kept.get());
      };
      auto r = co_await offload(std::move(work));
      step("unpack", *target, started, r ? std::string() : r.error().text);
      if (!r) co_return r;
      rep.targets.push_back({*target, *kept, {}, {}});
      note("部署: 解压完成", {log::String("file", fileName), log::String("target", *target),
                            log::Duration("duration", since())});
      RollbackTarget rt{*target, true, {}, {}, keepCount};  // named: g++ 12 mishandles braced temporaries in co_await
      auto h = co_await checkHealth(item, rt, *kept);
      if (!h) co_return h;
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
      auto st = std::chrono::steady_clock::now();
      auto stop = [name = app->second, domain = item.domain] { return StopServer(name, domain); };
      auto s = co_await offloadProcess(std::move(stop));
      step("stop", app->second, st, s ? std::string() : s.error().text);
      note("部署: 已停止应用", {log::String("file", fileName), log::String("app", app->second),
                             log::String("error", s ? std::string() : s.error().text)});
      asio::steady_timer t(co_await asio::this_coro::executor, stopWaitFor(settings));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto kept = std::make_shared<std::string>();
    auto copyStarted = std::chrono::steady_clock::now();
    auto copy = [savedPath, dest, keep, kept] { return cpFile(savedPath, dest, keep, kept.get()); };
    auto c = co_await offload(std::move(copy));
    step("copy", dest, copyStarted, c ? std::string() : c.error().text);
    if (!c) {
      if (managed) {
        // The old version is still in place: bring it back up, report the copy failure.
        auto st = std::chrono::steady_clock::now();
        auto start = [name = app->second, domain = item.domain] { return StartServer(name, domain); };
        auto s = co_await offloadProcess(std::move(start));
        step("start", app->second, st, s ? std::string() : s.error().text);
        if (lg)
          lg->warn("部署: 复制失败, 已重新启动原版本", {log::String("file", fileName), log::String("app", app->second),
                                                 log::String("error", c.error().text),
                                                 log::String("restartError", s ? std::string() : s.error().text)});
      }
      co_return c;
    }
    rep.targets.push_back({dest, *kept, {}, managed ? app->second : std::string()});
    note("部署: 已复制", {log::String("file", fileName), log::String("target", dest)});
    RollbackTarget rt{dest, false, managed ? app->second : std::string(), item.domain, keepCount};
    if (managed) {
      auto st = std::chrono::steady_clock::now();
      auto start = [name = app->second, domain = item.domain] { return StartServer(name, domain); };
      auto s = co_await offloadProcess(std::move(start));
      step("start", app->second, st, s ? std::string() : s.error().text);
      if (!s) {
        // A new version that does not start is as broken as one that fails its check.
        if (item.healthCheck) {
          auto h = co_await checkHealth(item, rt, *kept);
          if (!h) co_return h;
        }
        co_return s;
      }
      note("部署: 已启动应用", {log::String("file", fileName), log::String("app", app->second),
                             log::Duration("duration", since())});
    }
    auto h = co_await checkHealth(item, rt, *kept);
    if (!h) co_return h;
  }
  if (::unlink(savedPath.c_str()) != 0) co_return failLed("删除源文件失败: ", SysError("remove", savedPath, errno));
  co_return Result<void>{};
}

}  // namespace kestrove::agent
