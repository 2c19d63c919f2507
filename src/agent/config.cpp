#include "agent/config.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace kestrove::agent {

namespace {

using ojson = nlohmann::ordered_json;

struct CacheConfig {
  Config Data;
  bool Loaded = false;
};

std::mutex gMu;  // guards gConfig and gFile
CacheConfig gConfig;
std::string gFile{kDefaultConfigFile};

std::string typeName(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::object: return "object";
    case ojson::value_t::array: return "array";
    case ojson::value_t::string: return "string";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::binary: return "binary";
    case ojson::value_t::discarded: return "discarded";
    default: return "number";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string typeError(const std::string& where, const std::string& want, const ojson& got) {
  return "cannot use " + typeName(got) + " as " + want + " at " + where;
}

// Strips the library's "[json.exception.parse_error.101] " tag from a parse error.
std::string parseErrorText(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    auto p = what.find("] ");
    if (p != std::string::npos) return what.substr(p + 2);
  }
  return what;
}

std::expected<void, std::string> readText(const ojson& v, std::string& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(typeError(where, "string", v));
  out = v.get<std::string>();
  return {};
}

std::expected<ConfigItem, std::string> readItem(const ojson& v, const std::string& where) {
  ConfigItem item;
  if (v.is_null()) return item;
  if (!v.is_object()) return std::unexpected(typeError(where, "item object", v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const ojson& val = it.value();
    std::string at = where + "." + k;
    std::expected<void, std::string> r;
    if (iequals(k, "decompressionDir")) {
      r = readText(val, item.DecompressionDir, at);
    } else if (iequals(k, "outputDir")) {
      r = readText(val, item.OutputDir, at);
    } else if (iequals(k, "domain")) {
      r = readText(val, item.Domain, at);
    } else if (iequals(k, "pm2")) {
      if (val.is_null()) {
        item.PM2.clear();
        continue;
      }
      if (!val.is_object()) return std::unexpected(typeError(at, "object of strings", val));
      std::map<std::string, std::string> m;
      for (auto p = val.begin(); p != val.end(); ++p) {
        std::string s;
        auto rr = readText(p.value(), s, at + "." + p.key());
        if (!rr) return std::unexpected(rr.error());
        m[p.key()] = std::move(s);
      }
      item.PM2 = std::move(m);
    }
    if (!r) return std::unexpected(r.error());
  }
  return item;
}

}  // namespace

std::expected<Config, std::string> ParseConfig(std::string_view text) {
  ojson doc;
  try {
    doc = ojson::parse(text);
  } catch (const ojson::exception& e) {
    return std::unexpected(parseErrorText(e.what()));
  }
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return std::unexpected(typeError("top level", "object", doc));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    const ojson& list = it.value();
    std::vector<ConfigItem> items;
    if (!list.is_null()) {
      if (!list.is_array()) return std::unexpected(typeError("\"" + name + "\"", "array of items", list));
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto item = readItem(list[i], "\"" + name + "\"[" + std::to_string(i) + "]");
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
    }
    cfg[name] = std::move(items);
  }
  return cfg;
}

void SetConfigFile(std::string path) {
  std::lock_guard lk(gMu);
  gFile = std::move(path);
  gConfig = {};
}

std::string ConfigFile() {
  std::lock_guard lk(gMu);
  return gFile;
}

void ResetConfigCache() {
  std::lock_guard lk(gMu);
  gConfig = {};
}

std::expected<Config, std::string> LoadConfig() {
  // Held while reading: concurrent first uploads wait for one load instead of racing.
  std::lock_guard lk(gMu);
  if (gConfig.Loaded) return gConfig.Data;
  std::string text;
  int fd = ::open(gFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("读取配置文件失败: open " + gFile + ": " + std::strerror(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return std::unexpected("读取配置文件失败: read " + gFile + ": " + std::strerror(e));
    }
  }
  ::close(fd);
  auto cfg = ParseConfig(text);
  if (!cfg) return std::unexpected("解析配置文件失败: " + cfg.error());
  gConfig.Data = std::move(*cfg);
  gConfig.Loaded = true;
  return gConfig.Data;
}

std::expected<std::vector<ConfigItem>, std::string> GetConfigByFileName(const std::string& fileName) {
  auto cfg = LoadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  auto it = cfg->find(fileName);
  if (it == cfg->end()) return std::unexpected("未找到文件 '" + fileName + "' 的配置");
  return it->second;
}

}  // namespace kestrove::agent
