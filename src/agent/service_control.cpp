/*
 * Controls applications by running pm2 or systemctl as child processes. StartServer and StopServer
 * pick a Service by domain through NewService and call it, and the call ends in runPm2 or
 * runSystemctl, which turn a failed run into an error text. These runs and the state queries share
 * one time limit, read afresh for each process.
 */
#include "agent/service_control.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace kestrove::agent {

namespace {

using Output = ProcessOptions::Output;

// In milliseconds. Atomic, because it can be set on one thread while a pool thread starts a
// process.
std::atomic<int64_t> gTimeoutMs{120000};

ProcessOptions options(Output o) {
  ProcessOptions opts{o};
  opts.timeout = ProcessTimeout();
  return opts;
}

Result<void> runPm2(const std::string& verb, const std::string& name) {
  auto r = runProcess("pm2", {verb, name}, options(Output::Combined));
  // Both output streams are captured so that pm2's own words reach the error text, without their
  // colour codes.
  if (!r.ok()) return fail("执行 pm2 " + verb + " 失败: " + *r.error + ", 输出: " + stripTerminalCodes(r.output));
  return {};
}

Result<void> runSystemctl(const std::string& verb, const std::string& name) {
  auto r = runProcess("systemctl", {verb, name}, options(Output::Discard));
  if (!r.ok()) return fail(*r.error);
  return {};
}

}  // namespace

void SetProcessTimeout(std::chrono::milliseconds d) { gTimeoutMs = d.count(); }
std::chrono::milliseconds ProcessTimeout() { return std::chrono::milliseconds(gTimeoutMs.load()); }

// "\x1b[31mred\x1b[0m" becomes "red". An unfinished sequence swallows the rest of the text, while
// an ESC not followed by "[" is kept.
std::string stripTerminalCodes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      i = j;  // the final byte is skipped too
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

Result<bool> pm2Knows(const std::string& name) {
  auto r = runProcess("pm2", {"jlist"}, options(Output::Stdout));
  if (!r.ok()) return fail("pm2 jlist: " + *r.error);
  // pm2 may print notices before the list; the list is the last line that is a JSON array.
  auto& out = r.output;
  // For "note\n[{}]" pos is 4, the newline, so the list starts at 5.
  std::size_t pos = out.starts_with("[") ? 0 : out.rfind("\n[");
  if (pos == std::string::npos) return fail("pm2 jlist: no application list in its output");
  std::string_view list = std::string_view(out).substr(pos == 0 ? 0 : pos + 1);
  // With exceptions turned off, malformed text yields a discarded value, which fails the array
  // test below.
  auto apps = nlohmann::json::parse(list, nullptr, false);
  if (!apps.is_array()) return fail("pm2 jlist: the application list is not readable");
  for (auto& a : apps)
    if (a.is_object() && a.contains("name") && a["name"].is_string() && a["name"].get<std::string>() == name) return true;
  return false;
}

bool pm2Service::Running() {
  auto r = runProcess("pm2", {"jlist"}, options(Output::Stdout));
  // A failed run is not reported separately; the answer rests on whatever output was captured.
  return r.output.find("\"name\":\"" + Name + "\"") != std::string::npos;
}

Result<void> pm2Service::Start() { return runPm2("start", Name); }
Result<void> pm2Service::Stop() { return runPm2("stop", Name); }

bool linuxService::Running() {
  auto r = runProcess("systemctl", {"is-active", Name}, options(Output::Combined));
  auto& s = r.output;
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  // Compares the whole trimmed word, since a search for "active" would also match "inactive".
  // Blank output gives npos and so false.
  return b != std::string::npos && s.substr(b, e - b + 1) == "active";
}

Result<void> linuxService::Start() { return runSystemctl("start", Name); }
Result<void> linuxService::Stop() { return runSystemctl("stop", Name); }

std::unique_ptr<Service> NewService(const std::string& name, const std::string& domain) {
  if (domain == "pm2") return std::make_unique<pm2Service>(name);
  if (domain == "linux") return std::make_unique<linuxService>(name);
  if (domain == "windows") return std::make_unique<winService>(name);
  return nullptr;
}

Result<void> StartServer(const std::string& name, const std::string& domain) {
  auto s = NewService(name, domain);
  if (!s) return fail("不支持的服务类型: " + domain);
  return s->Start();
}

Result<void> StopServer(const std::string& name, const std::string& domain) {
  auto s = NewService(name, domain);
  if (!s) return fail("不支持的服务类型: " + domain);
  return s->Stop();
}

}  // namespace kestrove::agent
