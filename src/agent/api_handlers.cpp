// The agent's API handlers: uploads, front-end replacement, and starting and stopping
// applications. Every error reply is also recorded on the request for the request log.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "agent/deploy.hpp"
#include "agent/errors.hpp"
#include "agent/handlers.hpp"
#include "agent/log.hpp"
#include "agent/replies.hpp"
#include "agent/resources.hpp"
#include "agent/journal.hpp"
#include "agent/releases.hpp"
#include "agent/service_control.hpp"
#include "agent/signature.hpp"
#include "agent/upload_sink.hpp"
#include "core/offload.hpp"

namespace kestrove::agent {

namespace {

asio::awaitable<void> replyError(Context& c, int status, std::string text) {
  c.Error(text);
  co_await c.JSON(status, errorBody(std::move(text)));
}

}  // namespace

asio::awaitable<ConfigSettings> currentSettings() {
  if (auto s = CachedSettings()) co_return *s;
  auto load = [] { return LoadSettings(); };
  auto s = co_await offload(std::move(load));
  // A configuration that cannot be read fails the deploy itself, with its own error.
  co_return s ? *s : ConfigSettings{};
}

asio::awaitable<bool> takeDeploySlot(Context& c, const ConfigSettings& settings, DeploySlot& slot) {
  slot = DeploySlot::tryTake(settings.maxConcurrentDeploys);
  if (slot) co_return true;
  c.writer.header().set("Retry-After", std::to_string(kDeployRetryAfterSeconds));
  co_await replyError(c, 429, "同时进行的部署已达上限 " + std::to_string(settings.maxConcurrentDeploys) + ", 请稍后重试");
  co_return false;
}

DeployRecord recordFor(Context& c, std::string route) {
  DeployRecord rec;
  rec.route = std::move(route);
  rec.remote = c.ClientIP();
  if (const std::any* u = c.Get(kAuthUserKey))
    if (const auto* s = std::any_cast<std::string>(u)) rec.user = *s;
  return rec;
}

// POST /formatData
asio::awaitable<void> UploadFile(Context& c) {
  ConfigSettings settings = co_await currentSettings();
  DeploySlot slot;
  if (!co_await takeDeploySlot(c, settings, slot)) co_return;
  OpenUploadSink open = spoolUploads(kDeployUploadTexts);
  auto form = co_await ReadUploadForm(c.request, open);
  if (!form) {
    co_await replyError(c, 400, "文件上传失败: " + form.error().text);
    co_return;
  }
  if (!form->hasFile) {
    co_await replyError(c, 400, std::string("文件上传失败: ") + kNoFileField);
    co_return;
  }
  if (!form->nameError.empty()) {
    co_await replyError(c, 400, "文件上传失败: " + form->nameError);
    co_return;
  }
  // A wrong signature: nothing is deployed and the spooled upload goes with the form.
  if (!co_await verifySignature(c)) co_return;
  if (!form->sink) {
    co_await replyError(c, 500, "文件保存失败: " + form->saveError);
    co_return;
  }
  auto* saved = static_cast<SpooledUpload*>(form->sink.get());
  auto lg = Logger();
  auto started = std::chrono::steady_clock::now();
  DeployReport report;
  auto r = co_await ProcessFile(saved->path(), saved->fileName(), lg, &report);
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  {
    DeployRecord rec = recordFor(c, "/formatData");
    rec.upload = saved->fileName();
    rec.size = static_cast<int64_t>(saved->size());
    rec.sha256 = saved->sha256Hex();
    rec.targets = report.targets;
    rec.steps = report.steps;
    rec.ok = static_cast<bool>(r);
    if (!r) rec.error = r.error().text;
    co_await journal(std::move(rec));
    for (auto& rb : report.rollbacks) {
      DeployRecord auto_ = recordFor(c, "/formatData");
      auto_.trigger = rb.trigger;
      auto_.upload = rb.upload;
      auto_.targets = std::move(rb.targets);
      auto_.steps = std::move(rb.steps);
      auto_.ok = rb.ok;
      auto_.error = std::move(rb.error);
      co_await journal(std::move(auto_));
    }
  }
  if (!r) {
    saved->keepAsPublic();  // left under its own name for a look, replaced by the next upload
    if (lg)
      lg->warn("部署失败", {log::String("file", saved->fileName()), log::String("error", r.error().text),
                          log::Duration("duration", took)});
    // An archive over the size limits is the client's to fix; other failures keep their 500.
    int status = r.error().code == AgentErrc::TooLarge ? 400 : 500;
    co_await replyError(c, status, "文件处理失败: " + r.error().text);
    co_return;
  }
  if (lg) lg->info("部署完成", {log::String("file", saved->fileName()), log::Duration("duration", took)});
  // A copy kept from an earlier failed upload of this name has served its purpose.
  auto removeKept = [pub = saved->publicPath()]() -> int { return ::unlink(pub.c_str()) == 0 || errno == ENOENT ? 0 : errno; };
  if (int err = co_await offload(std::move(removeKept)); err != 0 && lg)
    lg->warn("删除上次失败留下的上传文件失败", {log::String("file", saved->publicPath()),
                                               log::String("error", std::generic_category().message(err))});
  nlohmann::json ok = {{"message", "文件上传并处理成功"}, {"path", saved->publicPath()}};
  co_await c.JSON(200, ok);
}

// POST /replaceResource
asio::awaitable<void> ReplaceFrontendResource(Context& c) {
  ConfigSettings current = co_await currentSettings();
  DeploySlot slot;
  if (!co_await takeDeploySlot(c, current, slot)) co_return;
  // The temporary upload goes away with the form, whatever the outcome.
  OpenUploadSink open = spoolUploads(kResourceUploadTexts);
  auto form = co_await ReadUploadForm(c.request, open);
  if (!form) {
    co_await replyError(c, 400, "file 参数不能为空: " + form.error().text);
    co_return;
  }
  if (!form->hasFile) {
    co_await replyError(c, 400, std::string("file 参数不能为空: ") + kNoFileField);
    co_return;
  }
  std::string path = form->values.get("path");
  bool unzip = false;
  if (const std::string* u = form->values.find("unzip")) {
    auto b = parseBool(*u);
    if (!b) {
      co_await replyError(c, 400, "unzip 参数必须是 true 或 false");
      co_return;
    }
    unzip = *b;
  }
  if (!form->nameError.empty()) {
    co_await replyError(c, 400, form->nameError);
    co_return;
  }
  if (!co_await verifySignature(c)) co_return;
  if (!form->sink) {
    co_await replyError(c, 400, form->saveError);
    co_return;
  }
  auto* saved = static_cast<SpooledUpload*>(form->sink.get());
  auto settingsWork = [] { return LoadSettings(); };
  auto settings = co_await offload(std::move(settingsWork));
  if (!settings) {
    co_await replyError(c, 400, settings.error().text);
    co_return;
  }
  TargetLock lock;
  if (auto target = replacementTarget(form->fileName, path, unzip)) lock = co_await lockTarget(*target);
  KeepSpec keep{settings->keepReleases, makeVersionId(std::chrono::system_clock::now())};
  auto kept = std::make_shared<std::string>();
  auto started = std::chrono::steady_clock::now();
  auto work = [saved, name = form->fileName, path, unzip, s = *settings, keep, kept] {
    return ReplaceFrontendResource(saved->path(), name, path, unzip, s, keep, kept.get());
  };
  auto r = co_await offload(std::move(work));
  {
    DeployRecord rec = recordFor(c, "/replaceResource");
    rec.upload = form->fileName;
    rec.size = static_cast<int64_t>(saved->size());
    rec.sha256 = saved->sha256Hex();
    std::string target = r ? *r : replacementTarget(form->fileName, path, unzip).value_or(path);
    rec.steps.push_back({unzip ? "unpack" : "copy", target,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started),
                         r ? std::string() : r.error().text});
    if (r) rec.targets.push_back({target, *kept, {}, {}});
    rec.ok = static_cast<bool>(r);
    if (!r) rec.error = r.error().text;
    co_await journal(std::move(rec));
  }
  if (!r) {
    co_await replyError(c, statusFor(r.error(), 400), r.error().text);
    co_return;
  }
  if (auto lg = Logger())
    lg->info("资源替换完成", {log::String("target", *r), log::Bool("unzip", unzip)});
  nlohmann::json ok = {{"message", "资源替换成功"}, {"path", *r}, {"unzip", unzip}};
  co_await c.JSON(200, ok);
}

namespace {

asio::awaitable<void> control(Context& c, bool start) {
  std::string name = c.Query("appName");
  if (name.empty()) {
    co_await replyError(c, 400, "appName 参数不能为空");
    co_return;
  }
  // A leading dash would reach pm2 as an option rather than a name.
  if (name.front() == '-') {
    co_await replyError(c, 400, "appName 不能以 - 开头");
    co_return;
  }
  auto work = [name, start]() -> Result<void> {
    if (!start) return StopServer(name, "pm2");
    // "pm2 start <text>" runs an unknown name as a script, so over HTTP only applications
    // that pm2 already lists may be started; when the list cannot be read, nothing is.
    auto known = pm2Knows(name);
    if (!known) return fail("执行 pm2 start 失败: 无法读取 pm2 的应用列表: " + known.error().text + ", 输出: ");
    if (!*known) return fail("执行 pm2 start 失败: pm2 中没有名为 " + name + " 的应用, 输出: ");
    return StartServer(name, "pm2");
  };
  auto r = co_await offloadProcess(std::move(work));
  if (!r) {
    co_await replyError(c, 500, std::string(start ? "启动应用失败: " : "停止应用失败: ") + r.error().text);
    co_return;
  }
  nlohmann::json ok = {{"message", start ? "start" : "stop"}};
  co_await c.JSON(200, ok);
}

}  // namespace

// GET /start?appName=
asio::awaitable<void> Start(Context& c) { co_await control(c, true); }
// GET /stop?appName=
asio::awaitable<void> Stop(Context& c) { co_await control(c, false); }

}  // namespace kestrove::agent
