// Rollback and deploy history routes.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "agent/deploy.hpp"
#include "agent/errors.hpp"
#include "agent/fs_util.hpp"
#include "agent/handlers.hpp"
#include "agent/journal.hpp"
#include "agent/log.hpp"
#include "agent/releases.hpp"
#include "agent/replies.hpp"
#include "core/ascii.hpp"
#include "core/offload.hpp"
#include "http/path.hpp"

namespace kestrove::agent {

namespace {

asio::awaitable<void> replyReleaseError(Context& c, int status, std::string text) {
  c.Error(text);
  co_await c.JSON(status, errorBody(std::move(text)));
}

// The targets of the configured items of one upload name.
std::vector<RollbackTarget> itemTargets(const std::string& name, const std::vector<ConfigItem>& items, const ConfigSettings& s) {
  std::vector<RollbackTarget> out;
  for (const auto& item : items) {
    int keep = item.keepReleases ? *item.keepReleases : s.keepReleases;
    if (!item.decompressionDir.empty()) {
      if (auto t = AbsPath(item.decompressionDir)) out.push_back({*t, true, {}, {}, keep});
      continue;
    }
    if (item.outputDir.empty()) continue;
    auto dir = AbsPath(item.outputDir);
    if (!dir) continue;
    auto app = item.pm2.find("appName");
    bool managed = item.domain == "pm2" && app != item.pm2.end();
    out.push_back({JoinAbs(*dir, name), false, managed ? app->second : std::string(), item.domain, keep});
  }
  return out;
}

struct Resolved {
  std::vector<RollbackTarget> targets;
  std::string error;  // "" when resolved
  int status = 200;
};

// A configured upload name, or an absolute path (matched against the configured targets
// first, so that their application is restarted around the switch). Blocking.
Resolved resolveTargets(const std::string& text) {
  Resolved res;
  auto cfg = LoadConfig();
  auto settings = LoadSettings();
  ConfigSettings s = settings ? *settings : ConfigSettings{};
  if (cfg) {
    auto it = cfg->find(text);
    if (it != cfg->end()) {
      res.targets = itemTargets(it->first, it->second, s);
      if (res.targets.empty()) {
        res.error = "文件 '" + text + "' 没有配置目标路径";
        res.status = 404;
      }
      return res;
    }
  }
  if (text.empty() || text.front() != '/') {
    res.error = "未知的回滚目标: " + text + " (应为配置中的上传文件名或绝对路径)";
    res.status = 404;
    return res;
  }
  std::string path = http::cleanPath(text);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (cfg) {
    for (const auto& [name, items] : *cfg)
      for (auto& t : itemTargets(name, items, s))
        if (t.path == path) {
          res.targets.push_back(t);
          return res;
        }
  }
  struct stat st {};
  bool isDir;
  if (::lstat(path.c_str(), &st) == 0) {
    isDir = S_ISDIR(st.st_mode);
  } else {
    auto dirVersions = listVersions(path, true);
    isDir = dirVersions && !dirVersions->empty();
  }
  res.targets.push_back({path, isDir, {}, {}, s.keepReleases});
  return res;
}

struct Plan {
  RollbackTarget target;
  std::string version;
};

}  // namespace

// POST /rollback
asio::awaitable<void> Rollback(Context& c) {
  ConfigSettings settings = co_await currentSettings();
  DeploySlot slot;
  if (!co_await takeDeploySlot(c, settings, slot)) co_return;
  http::error_code ec;
  std::string body = co_await c.request.body->readAll(ec, 64 * 1024);
  if (ec) {
    co_await replyReleaseError(c, 400, "读取请求体失败: " + ec.message());
    co_return;
  }
  std::string target, version;
  std::string type = c.request.header.get("Content-Type");
  if (ascii::istartsWith(type, "application/json")) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      co_await replyReleaseError(c, 400, "请求体不是 JSON 对象");
      co_return;
    }
    auto text = [&j](const char* k) -> std::optional<std::string> {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto t = text("target"), v = text("version");
    if (!t || !v) {
      co_await replyReleaseError(c, 400, "target 与 version 必须是字符串");
      co_return;
    }
    target = *t;
    version = *v;
  } else {
    http::Values form = http::parseQuery(body);
    target = form.get("target");
    version = form.get("version");
  }
  // The query is not covered by a signature: it only counts for unsigned requests.
  if (target.empty() && body.empty() && !c.request.header.has("X-Kestrove-Signature-256")) {
    target = c.Query("target");
    if (version.empty()) version = c.Query("version");
  }
  if (target.empty()) {
    co_await replyReleaseError(c, 400, "target 参数不能为空");
    co_return;
  }
  if (!version.empty() && !validVersionId(version)) {
    co_await replyReleaseError(c, 400, "版本号格式无效: " + version);
    co_return;
  }
  auto resolve = [target] { return resolveTargets(target); };
  Resolved res = co_await offload(std::move(resolve));
  if (!res.error.empty()) {
    co_await replyReleaseError(c, res.status, res.error);
    co_return;
  }
  DeployRecord rec = recordFor(c, "/rollback");
  rec.upload = target;
  nlohmann::json done = nlohmann::json::array();
  std::string failure;
  int status = 500;
  for (const auto& t : res.targets) {
    // Deploys of the same target finish first; the versions are looked at under the lock.
    auto lock = co_await lockTarget(t.path);
    auto list = [t] { return listVersions(t.path, t.isDir); };
    auto ids = co_await offload(std::move(list));
    if (!ids) {
      failure = "读取保留的版本失败: " + ids.error().text;
      break;
    }
    std::string id = version;
    if (id.empty()) {
      if (ids->empty()) {
        failure = "目标 " + t.path + " 没有保留的版本";
        status = 404;
        break;
      }
      id = ids->front();
    }
    KeepSpec replaced{std::max(t.keep, 1), makeVersionId(std::chrono::system_clock::now())};
    auto r = co_await restoreTarget(t, id, replaced, stopWaitFor(settings), rec.steps);
    if (!r) {
      failure = r.error().text;
      status = statusFor(r.error(), 500);
      break;
    }
    rec.targets.push_back({t.path, *r, id, t.app});
    nlohmann::json one = nlohmann::json::object();
    one["target"] = t.path;
    one["restored"] = id;
    one["kept"] = *r;
    done.push_back(std::move(one));
  }
  rec.ok = failure.empty();
  rec.error = failure;
  if (auto lg = Logger()) {
    if (rec.ok) {
      lg->info("回滚完成", {log::String("target", target), log::Int("targets", static_cast<int64_t>(rec.targets.size()))});
    } else {
      lg->warn("回滚失败", {log::String("target", target), log::String("error", failure)});
    }
  }
  co_await journal(std::move(rec));
  if (!failure.empty()) {
    std::string text = "回滚失败: " + failure;
    c.Error(text);
    nlohmann::json body = errorBody(text);
    body["targets"] = std::move(done);
    co_await c.JSON(status, body);
    co_return;
  }
  nlohmann::json ok = nlohmann::json::object();
  ok["message"] = "回滚成功";
  ok["targets"] = std::move(done);
  co_await c.JSON(200, ok);
}

// GET /deploys
asio::awaitable<void> ListDeploys(Context& c) {
  std::size_t limit = 50;
  std::string text = c.Query("limit");
  if (!text.empty()) {
    bool digits = text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    long n = digits ? std::stol(text) : 0;
    if (n < 1) {
      co_await replyReleaseError(c, 400, "limit 必须是正整数");
      co_return;
    }
    limit = static_cast<std::size_t>(std::min<long>(n, 1000));
  }
  auto j = DeployJournal();
  // Entries keep the member order they were written in.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["deploys"] = nlohmann::ordered_json::array();
  if (j) {
    auto read = [j, limit] { return j->recent(limit); };
    auto r = co_await offload(std::move(read));
    if (!r) {
      co_await replyReleaseError(c, 500, "读取部署记录失败: " + r.error().text);
      co_return;
    }
    for (auto& e : *r) out["deploys"].push_back(std::move(e));
  }
  co_await c.Data(200, "application/json; charset=utf-8",
                  out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace kestrove::agent
