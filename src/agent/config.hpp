#pragma once
// The deployment configuration: which deployment items belong to an uploaded file name.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::agent {

struct ConfigItem {
  std::string DecompressionDir;              // "decompressionDir": unpack the zip here
  std::string OutputDir;                     // "outputDir": copy the file here
  std::string Domain;                        // "domain": process manager ("pm2")
  std::map<std::string, std::string> PM2;    // "pm2": {"appName": ...}
  bool operator==(const ConfigItem&) const = default;
};

// Upload file name -> its items, in the order of the file.
using Config = std::map<std::string, std::vector<ConfigItem>>;

// The file read when no other one was chosen: config/config.json below the working directory.
inline constexpr std::string_view kDefaultConfigFile = "config/config.json";

// Chooses the configuration file (the server's config flag, when given). Clears the cache.
void SetConfigFile(std::string path);
std::string ConfigFile();

// Decodes a configuration document. Member names inside an item match regardless of letter
// case, unknown members are ignored, null leaves a field empty; a wrong type fails.
std::expected<Config, std::string> ParseConfig(std::string_view text);

// The configuration, read once and cached; a failed read is retried on the next call.
// Errors: "读取配置文件失败: %v", "解析配置文件失败: %v".
std::expected<Config, std::string> LoadConfig();
// The items for exactly that file name; "未找到文件 '%s' 的配置" when there are none.
std::expected<std::vector<ConfigItem>, std::string> GetConfigByFileName(const std::string& fileName);

// Forgets the cached configuration (tests).
void ResetConfigCache();

}  // namespace kestrove::agent
