#pragma once
// The deployment configuration: which deployment items belong to an uploaded file name,
// plus a few optional settings of the agent kept in the same file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kestrove::agent {

// "healthCheck" of an item: after the item is in place (and its application started), GET
// url until it answers expectStatus, for at most timeoutSeconds, every intervalMs.
struct HealthCheck {
  std::string url;
  int expectStatus = 200;
  int timeoutSeconds = 30;
  int intervalMs = 500;
  bool operator==(const HealthCheck&) const = default;
};

struct ConfigItem {
  std::string decompressionDir;              // "decompressionDir": unpack the zip here
  std::string outputDir;                     // "outputDir": copy the file here
  std::string domain;                        // "domain": process manager ("pm2")
  std::map<std::string, std::string> pm2;    // "pm2": {"appName": ...}
  std::optional<int> keepReleases{};         // "keepReleases": overrides the global count
  std::optional<HealthCheck> healthCheck{};  // "healthCheck"
  bool operator==(const ConfigItem&) const = default;
};

// Upload file name -> its items.
using Config = std::map<std::string, std::vector<ConfigItem>>;

// Top-level members that are settings rather than file names.
struct ConfigSettings {
  // "allowedRoots": when present, front-end replacement only writes below these folders.
  std::optional<std::vector<std::string>> allowedRoots;
  // "allowedOrigins": when present, a request with an Origin header not listed is refused.
  std::optional<std::vector<std::string>> allowedOrigins;
  // "maxUnpackedBytes": archives that declare more are refused (default 8 GiB).
  uint64_t maxUnpackedBytes = 8ull << 30;
  // "keepReleases": how many replaced versions of each target are kept for rollback (0: none).
  int keepReleases = 0;
  // "maxConcurrentDeploys": deploys, replacements and rollbacks running at once (0: no bound).
  int maxConcurrentDeploys = 0;
  // "healthCheckHosts": hosts besides this machine's loopback that health checks may call.
  std::vector<std::string> healthCheckHosts;
  // "stopWaitMs": pause between stopping a pm2 application and replacing its file.
  std::optional<int64_t> stopWaitMs;
  // "deployJournal": true appends every deploy, replacement and rollback to logs/deploys.log.
  bool deployJournal = false;
  // Whether any item or the global setting keeps versions (computed when loading).
  bool keepsReleases = false;
  // "signingSecretFile": a file holding the shared secret that signs state-changing requests.
  std::string signingSecretFile;
  // Its content (trailing line break removed), read with the configuration; never logged.
  std::string signingSecret;
  bool operator==(const ConfigSettings&) const = default;
};

struct ConfigDocument {
  Config items;
  ConfigSettings settings;
};

// The file read when no other one was chosen: config/config.json below the working directory.
inline constexpr std::string_view kDefaultConfigFile = "config/config.json";

// Chooses the configuration file (the server's config flag, when given). Clears the cache.
void SetConfigFile(std::string path);
std::string ConfigFile();

// Decodes a configuration document in time linear in its size. Member names inside an item
// match regardless of letter case, unknown members are ignored, null leaves a field empty;
// a wrong type fails.
Result<ConfigDocument> ParseConfigDocument(std::string_view text);
Result<Config> ParseConfig(std::string_view text);

// The configuration, read once and cached; a failed read is retried on the next call.
// Errors: "读取配置文件失败: %v" (with the errno as code), "解析配置文件失败: %v".
Result<Config> LoadConfig();
// The items for exactly that file name; "未找到文件 '%s' 的配置" when there are none.
Result<std::vector<ConfigItem>> GetConfigByFileName(const std::string& fileName);
// The settings and the items for a file name, from one load.
Result<std::pair<ConfigSettings, std::vector<ConfigItem>>> LoadSettingsAndItems(const std::string& fileName);
// The settings; a missing file means the defaults, any other failure is returned.
Result<ConfigSettings> LoadSettings();
// The settings of the cached configuration, without reading anything; nullopt before the
// first successful load.
std::optional<ConfigSettings> CachedSettings();
// Whether a health check may call host: loopback names and addresses, or a listed host.
bool healthHostAllowed(const std::string& host, const std::vector<std::string>& listed);
// Host of an "http://host[:port]/path" URL ("" when the URL is not of that form).
struct HttpUrl {
  std::string host;  // without brackets
  std::string port = "80";
  std::string target = "/";
};
Result<HttpUrl> parseHttpUrl(const std::string& url);

// Why the last load failed on the signing secret file ("" when it did not): requests that
// must be signed are refused meanwhile rather than let through unsigned.
std::string SigningSecretProblem();

// Reads the file again. On success the cache is replaced; on failure it stays as it was.
Result<ConfigDocument> ReloadConfig();

}  // namespace kestrove::agent
