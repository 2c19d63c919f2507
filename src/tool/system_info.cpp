// The whole report and its JSON form.
#include "tool/system_info.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace kestrove::tool {

namespace {

// "2024-03-05T15:08:09+08:00", or "...Z" when the local zone is UTC.
std::string rfc3339Local(std::time_t t) {
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

// The processor architecture the program was built for, named as Go and Debian's port
// lists name them.
constexpr const char* buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

using Json = nlohmann::ordered_json;

void putIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

Json toValue(const InterfaceInfo& i) {
  Json j;
  j["name"] = i.name;
  j["mac"] = i.mac;
  j["flags"] = i.flags;
  j["mtu"] = i.mtu;
  j["addresses"] = i.addresses ? Json(*i.addresses) : Json(nullptr);
  j["is_up"] = i.isUp;
  j["is_loopback"] = i.isLoopback;
  j["is_multicast"] = i.isMulticast;
  return j;
}

}  // namespace

SystemInfo getSystemInfo(const SystemRoots& roots, const ReportOptions& options) {
  SystemInfo s;
  std::time_t now = std::time(nullptr);
  s.timestamp = rfc3339Local(now);
  s.unix = now;
  s.hostname = getHostname(roots);
  s.os = {.type = "linux", .arch = buildArch(), .family = "Unix", .version = ""};
  s.runtime = getRuntimeInfo(roots);
  s.cpu = getCPUInfo();
  s.systemMemory = getSystemMemoryInfo(roots);
  s.network = getNetworkInfo(roots, s.hostname);
  s.environment = getEnvironmentInfo(roots, options);
  s.process = getProcessInfo(roots);
  s.user = getUserInfo(roots);
  return s;
}

std::string toJson(const SystemInfo& s) {
  Json os;
  os["type"] = s.os.type;
  os["arch"] = s.os.arch;
  putIfSet(os, "family", s.os.family);
  putIfSet(os, "version", s.os.version);

  Json rt;
  rt["version"] = s.runtime.version;
  rt["tasks"] = s.runtime.tasks;
  rt["max_procs"] = s.runtime.maxProcs;
  rt["gc_enabled"] = s.runtime.gcEnabled;
  rt["ffi_enabled"] = s.runtime.ffiEnabled;

  Json cpu;
  cpu["cores"] = s.cpu.cores;
  putIfSet(cpu, "model", s.cpu.model);
  putIfSet(cpu, "mhz", s.cpu.mhz);
  putIfSet(cpu, "cache_size", s.cpu.cacheSize);
  cpu["endianness"] = s.cpu.endianness;

  Json mem;
  mem["total"] = s.systemMemory.total;
  putIfSet(mem, "available", s.systemMemory.available);
  putIfSet(mem, "used", s.systemMemory.used);
  putIfSet(mem, "used_percent", s.systemMemory.usedPercent);

  Json net;
  net["hostname"] = s.network.hostname;
  if (s.network.interfaces) {
    net["interfaces"] = Json::array();
    for (auto& i : *s.network.interfaces) net["interfaces"].push_back(toValue(i));
  } else {
    net["interfaces"] = nullptr;
  }

  Json env;
  if (s.environment.variables) {
    Json vars = Json::object();
    for (auto& [k, v] : *s.environment.variables) vars[k] = v;
    env["variables"] = std::move(vars);
  }
  env["count"] = s.environment.count;
  env["path"] = s.environment.path;
  env["home"] = s.environment.home;
  env["temp"] = s.environment.temp;
  putIfSet(env, "shell", s.environment.shell);
  putIfSet(env, "lang", s.environment.lang);
  env["pwd"] = s.environment.pwd;

  Json proc;
  proc["pid"] = s.process.pid;
  proc["ppid"] = s.process.ppid;
  proc["uid"] = s.process.uid;
  proc["gid"] = s.process.gid;
  proc["working_dir"] = s.process.workingDir;
  proc["exec_path"] = s.process.execPath;

  Json user;
  user["uid"] = s.user.uid;
  user["gid"] = s.user.gid;
  user["username"] = s.user.username;
  user["name"] = s.user.name;
  user["home_dir"] = s.user.homeDir;
  putIfSet(user, "group", s.user.group);

  Json j;
  j["timestamp"] = s.timestamp;
  j["unix"] = s.unix;
  j["hostname"] = s.hostname;
  j["os"] = std::move(os);
  j["runtime"] = std::move(rt);
  j["cpu"] = std::move(cpu);
  j["system_memory"] = std::move(mem);
  j["network"] = std::move(net);
  j["environment"] = std::move(env);
  j["process"] = std::move(proc);
  j["user"] = std::move(user);
  return safejson::toJson(j, 2);
}

}  // namespace kestrove::tool
