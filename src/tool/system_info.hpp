#pragma once
// The system report served at /tool/sys-info: facts about the machine and the process, read
// fresh for every request. Every collector takes the places it reads from (the /proc tree,
// the network class directory of sysfs, the account file) so that it can run over a
// directory of prepared files as well as over the live system. All of them block: callers
// on the event loop run them through offload.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::tool {

struct OSInfo {
  std::string type;     // the system the program was built for: "linux"
  std::string arch;     // the processor architecture it was built for: "amd64", "arm64", "arm"...
  std::string family;   // "Unix"; left out when empty
  std::string version;  // left out when empty
};

struct RuntimeInfo {
  std::string version;  // compiler and standard library the program was built with
  int64_t tasks = 0;    // threads of the process at this moment
  int64_t maxProcs = 0; // processors the process may run on at the same time
  bool gcEnabled = true;
  bool ffiEnabled = true;
};

struct CPUInfo {
  int64_t cores = 0;
  std::string model, mhz, cacheSize;  // left out when empty
  std::string endianness;             // "LittleEndian" or "BigEndian"
};

struct SystemMemoryInfo {
  std::string total;
  std::string available, used, usedPercent;  // left out when empty
};

struct InterfaceInfo {
  std::string name;
  std::string mac;    // "aa:bb:..." or empty when the interface has no hardware address
  std::string flags;  // "[UP BROADCAST MULTICAST]"
  int64_t mtu = 0;
  std::optional<std::vector<std::string>> addresses;  // "10.0.0.2/24"; null when none
  bool isUp = false, isLoopback = false, isMulticast = false;
};

struct NetworkInfo {
  std::string hostname;
  std::optional<std::vector<InterfaceInfo>> interfaces;  // null when they cannot be listed
};

struct EnvironmentInfo {
  std::optional<std::map<std::string, std::string>> variables;  // left out when not shown
  int64_t count = 0;
  std::string path, home, temp, shell, lang, pwd;  // shell and lang left out when empty
};

struct ProcessInfo {
  int64_t pid = 0, ppid = 0, uid = 0, gid = 0;
  std::string workingDir, execPath;
};

struct UserInfo {
  std::string uid, gid, username, name, homeDir, group;  // group left out when empty
};

struct SystemInfo {
  std::string timestamp;  // RFC 3339 local time with its offset ("Z" in UTC)
  int64_t unix = 0;
  std::string hostname;
  OSInfo os;
  RuntimeInfo runtime;
  CPUInfo cpu;
  SystemMemoryInfo systemMemory;
  NetworkInfo network;
  EnvironmentInfo environment;
  ProcessInfo process;
  UserInfo user;
};

// Where the collectors read from. The defaults are the live system's.
struct SystemRoots {
  std::string proc = "/proc";               // meminfo, sys/kernel/hostname, self/...
  std::string netClass = "/sys/class/net";  // one directory per network interface
  std::string passwd = "/etc/passwd";       // the account database
  // Addresses by interface name. Unset: read from the live system (getifaddrs).
  std::optional<std::map<std::string, std::vector<std::string>>> addresses;
  // The environment as "NAME=value" entries. Unset: the process's own environment.
  std::optional<std::vector<std::string>> environ;
  std::optional<int64_t> uid, gid;  // unset: the process's real ids
};

struct ReportOptions {
  bool listEnvironment = true;  // false: the report carries no "variables"
};

// Memory figures from meminfo text: the first decimal integer after key on the first line
// that starts with key and is longer than it; 0 when absent or unreadable.
uint64_t parseMemInfo(std::string_view text, std::string_view key);
// "512 B", "1.5 KiB", "15.6 GiB" (one decimal, binary units up to EiB).
std::string formatBytes(uint64_t n);

std::string getHostname(const SystemRoots& roots);
RuntimeInfo getRuntimeInfo(const SystemRoots& roots);
CPUInfo getCPUInfo();
// From <proc>/meminfo; empty when it cannot be read or MemTotal is 0 or missing.
SystemMemoryInfo getLinuxMemoryInfo(const SystemRoots& roots);
// getLinuxMemoryInfo, or else the heap the process has obtained from the system, labelled so.
SystemMemoryInfo getSystemMemoryInfo(const SystemRoots& roots);
NetworkInfo getNetworkInfo(const SystemRoots& roots, const std::string& hostname);
EnvironmentInfo getEnvironmentInfo(const SystemRoots& roots, const ReportOptions& options);
ProcessInfo getProcessInfo(const SystemRoots& roots);
UserInfo getUserInfo(const SystemRoots& roots);

// True for variable names that usually hold credentials (TOKEN, SECRET, PASSWORD, PASSWD,
// KEY, AUTH, CREDENTIAL, COOKIE in any case): their values are shown as "*".
bool isSecretVariable(std::string_view name);

// The whole report, read with one clock reading.
SystemInfo getSystemInfo(const SystemRoots& roots = {}, const ReportOptions& options = {});
// The report as JSON, members in their fixed order, two spaces of indentation per level.
std::string toJson(const SystemInfo& info);

}  // namespace kestrove::tool
