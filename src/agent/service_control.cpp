#include "agent/service_control.hpp"

#include "agent/handlers.hpp"
#include "agent/replies.hpp"
#include "core/offload.hpp"
#include "core/process.hpp"

#include <nlohmann/json.hpp>
#include <optional>

namespace kestrove::agent {

namespace {

using Output = ProcessOptions::Output;

std::expected<void, std::string> runPm2(const std::string& verb, const std::string& name) {
  auto r = runProcess("pm2", {verb, name}, {Output::Combined});
  if (!r.ok()) return std::unexpected("执行 pm2 " + verb + " 失败: " + *r.error + ", 输出: " + r.output);
  return {};
}

std::expected<void, std::string> runSystemctl(const std::string& verb, const std::string& name) {
  auto r = runProcess("systemctl", {verb, name}, {Output::Discard});
  if (!r.ok()) return std::unexpected(*r.error);
  return {};
}

}  // namespace

std::optional<bool> pm2Knows(const std::string& name) {
  auto r = runProcess("pm2", {"jlist"}, {Output::Stdout});
  if (!r.ok()) return std::nullopt;
  // pm2 may print notices before the list; the list is the last line that is a JSON array.
  auto& out = r.output;
  std::size_t pos = out.rfind("\n[");
  std::string_view list = pos == std::string::npos ? std::string_view(out) : std::string_view(out).substr(pos + 1);
  auto apps = nlohmann::json::parse(list, nullptr, false);
  if (!apps.is_array()) return std::nullopt;
  for (auto& a : apps)
    if (a.is_object() && a.contains("name") && a["name"].is_string() && a["name"].get<std::string>() == name) return true;
  return false;
}

bool pm2Service::Running() {
  auto r = runProcess("pm2", {"jlist"}, {Output::Stdout});
  return r.output.find("\"name\":\"" + Name + "\"") != std::string::npos;
}

std::expected<void, std::string> pm2Service::Start() { return runPm2("start", Name); }
std::expected<void, std::string> pm2Service::Stop() { return runPm2("stop", Name); }

bool linuxService::Running() {
  auto r = runProcess("systemctl", {"is-active", Name}, {Output::Combined});
  auto& s = r.output;
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return b != std::string::npos && s.substr(b, e - b + 1) == "active";
}

std::expected<void, std::string> linuxService::Start() { return runSystemctl("start", Name); }
std::expected<void, std::string> linuxService::Stop() { return runSystemctl("stop", Name); }

std::unique_ptr<Service> NewService(const std::string& name, const std::string& domain) {
  if (domain == "pm2") return std::make_unique<pm2Service>(name);
  if (domain == "linux") return std::make_unique<linuxService>(name);
  if (domain == "windows") return std::make_unique<winService>(name);
  return nullptr;
}

std::expected<void, std::string> StartServer(const std::string& name, const std::string& domain) {
  auto s = NewService(name, domain);
  if (!s) return std::unexpected("不支持的服务类型: " + domain);
  return s->Start();
}

std::expected<void, std::string> StopServer(const std::string& name, const std::string& domain) {
  auto s = NewService(name, domain);
  if (!s) return std::unexpected("不支持的服务类型: " + domain);
  return s->Stop();
}

}  // namespace kestrove::agent

// ---- GET /start, GET /stop ----


namespace kestrove::agent {

namespace {

asio::awaitable<void> control(Context& c, bool start) {
  std::string name = c.Query("appName");
  if (name.empty()) {
    co_await c.JSON(400, errorBody("appName 参数不能为空"));
    co_return;
  }
  auto work = [name, start]() -> std::expected<void, std::string> {
    // "pm2 start <text>" runs an unknown name as a command line, so over HTTP only
    // applications that pm2 already manages may be started.
    if (start && pm2Knows(name) == false)
      return std::unexpected("执行 pm2 start 失败: pm2 中没有名为 " + name + " 的应用, 输出: ");
    return start ? StartServer(name, "pm2") : StopServer(name, "pm2");
  };
  auto r = co_await offload(std::move(work));
  if (!r) {
    co_await c.JSON(500, errorBody(std::string(start ? "启动应用失败: " : "停止应用失败: ") + r.error()));
    co_return;
  }
  nlohmann::json ok = {{"message", start ? "start" : "stop"}};
  co_await c.JSON(200, ok);
}

}  // namespace

asio::awaitable<void> Start(Context& c) { co_await control(c, true); }
asio::awaitable<void> Stop(Context& c) { co_await control(c, false); }

}  // namespace kestrove::agent
