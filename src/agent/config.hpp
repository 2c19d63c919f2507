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

struct ConfigItem {
  std::string decompressionDir;              // "decompressionDir": unpack the zip here
  std::string outputDir;                     // "outputDir": copy the file here
  std::string domain;                        // "domain": process manager ("pm2")
  std::map<std::string, std::string> pm2;    // "pm2": {"appName": ...}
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
// Reads the file again. On success the cache is replaced; on failure it stays as it was.
Result<ConfigDocument> ReloadConfig();

}  // namespace kestrove::agent
