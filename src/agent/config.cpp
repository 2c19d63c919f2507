#include "agent/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"

namespace kestrove::agent {

namespace {

using ojson = nlohmann::ordered_json;

std::mutex gConfigMu;  // guards gDoc, gLoaded and gFile
ConfigDocument gDoc;
bool gLoaded = false;
std::string gFile{kDefaultConfigFile};
std::mutex gSecretMu;        // guards gSecretProblem (set while reading, with or without gConfigMu)
std::string gSecretProblem;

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

// A number in the domain field of the first item of "a.zip" gives: cannot use number as string at
// "a.zip"[0].domain.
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

Result<void> readText(const ojson& v, std::string& out, const std::string& where) {
  // Null succeeds and keeps what out already holds. With keys matched regardless of case,
  // "Domain": "pm2" followed by "domain": null still ends as "pm2".
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(where, "string", v));
  out = v.get<std::string>();
  return {};
}

Result<int> readCount(const ojson& v, const std::string& where, int64_t max) {
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > max)
    return fail(typeError(where, "integer from 0 to " + std::to_string(max), v));
  return static_cast<int>(v.get<int64_t>());
}

Result<HealthCheck> readHealthCheck(const ojson& v, const std::string& where) {
  if (!v.is_object()) return fail(typeError(where, "object", v));
  HealthCheck h;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    std::string at = where + "." + k;
    if (ascii::iequals(k, "url")) {
      if (auto r = readText(it.value(), h.url, at); !r) return std::unexpected(r.error());
      continue;
    }
    int* field = ascii::iequals(k, "expectStatus")     ? &h.expectStatus
                 : ascii::iequals(k, "timeoutSeconds") ? &h.timeoutSeconds
                 : ascii::iequals(k, "intervalMs")     ? &h.intervalMs
                                                       : nullptr;
    if (!field || it.value().is_null()) continue;
    auto n = readCount(it.value(), at, 86400000);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  auto u = parseHttpUrl(h.url);
  if (!u) return fail(where + ".url: " + u.error().text);
  if (h.expectStatus < 100 || h.expectStatus > 599) return fail(where + ".expectStatus: must be an HTTP status from 100 to 599");
  if (h.timeoutSeconds < 1) return fail(where + ".timeoutSeconds: must be at least 1");
  if (h.intervalMs < 10) return fail(where + ".intervalMs: must be at least 10");
  return h;
}

Result<ConfigItem> readItem(const ojson& v, const std::string& where) {
  ConfigItem item;
  if (v.is_null()) return item;
  if (!v.is_object()) return fail(typeError(where, "item object", v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const ojson& val = it.value();
    std::string at = where;
    at += '.';
    at += k;
    Result<void> r;
    if (ascii::iequals(k, "decompressionDir")) {
      r = readText(val, item.decompressionDir, at);
    } else if (ascii::iequals(k, "outputDir")) {
      r = readText(val, item.outputDir, at);
    } else if (ascii::iequals(k, "domain")) {
      r = readText(val, item.domain, at);
    } else if (ascii::iequals(k, "pm2")) {
      if (val.is_null()) {
        item.pm2.clear();
        continue;
      }
      if (!val.is_object()) return fail(typeError(at, "object of strings", val));
      std::map<std::string, std::string> m;
      for (auto p = val.begin(); p != val.end(); ++p) {
        std::string s;
        auto rr = readText(p.value(), s, at + "." + p.key());
        if (!rr) return std::unexpected(rr.error());
        m[p.key()] = std::move(s);
      }
      item.pm2 = std::move(m);
    } else if (ascii::iequals(k, "keepReleases")) {
      if (val.is_null()) continue;
      auto n = readCount(val, at, 1000);
      if (!n) return std::unexpected(n.error());
      item.keepReleases = *n;
    } else if (ascii::iequals(k, "healthCheck")) {
      if (val.is_null()) continue;
      auto h = readHealthCheck(val, at);
      if (!h) return std::unexpected(h.error());
      item.healthCheck = std::move(*h);
    }
    if (!r) return std::unexpected(r.error());
  }
  return item;
}

Result<std::vector<std::string>> readTextList(const ojson& v, const std::string& name) {
  if (!v.is_array()) return fail(typeError("\"" + name + "\"", "array of strings", v));
  std::vector<std::string> out;
  for (const auto& e : v) {
    // Null elements are refused here, although readText accepts null for a single field.
    if (!e.is_string()) return fail(typeError("\"" + name + "\"", "array of strings", e));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<void> readMember(ConfigDocument& doc, const std::string& name, const ojson& value) {
  if (name == "allowedRoots" || name == "allowedOrigins") {
    if (value.is_null()) return {};
    auto list = readTextList(value, name);
    if (!list) return std::unexpected(list.error());
    if (name == "allowedRoots") {
      doc.settings.allowedRoots = std::move(*list);
    } else {
      doc.settings.allowedOrigins = std::move(*list);
    }
    return {};
  }
  if (name == "maxUnpackedBytes") {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
      return fail(typeError("\"" + name + "\"", "non-negative integer", value));
    doc.settings.maxUnpackedBytes = value.get<uint64_t>();
    return {};
  }
  if (name == "keepReleases" || name == "maxConcurrentDeploys") {
    if (value.is_null()) return {};
    auto n = readCount(value, "\"" + name + "\"", name == "keepReleases" ? 1000 : 100000);
    if (!n) return std::unexpected(n.error());
    (name == "keepReleases" ? doc.settings.keepReleases : doc.settings.maxConcurrentDeploys) = *n;
    return {};
  }
  if (name == "stopWaitMs") {
    if (value.is_null()) return {};
    auto n = readCount(value, "\"" + name + "\"", 600000);
    if (!n) return std::unexpected(n.error());
    doc.settings.stopWaitMs = *n;
    return {};
  }
  if (name == "healthCheckHosts") {
    if (value.is_null()) return {};
    auto list = readTextList(value, name);
    if (!list) return std::unexpected(list.error());
    doc.settings.healthCheckHosts = std::move(*list);
    return {};
  }
  if (name == "deployJournal") {
    if (value.is_null()) return {};
    if (!value.is_boolean()) return fail(typeError("\"" + name + "\"", "bool", value));
    doc.settings.deployJournal = value.get<bool>();
    return {};
  }
  if (name == "signingSecretFile") {
    if (value.is_null()) return {};
    if (!value.is_string()) return fail(typeError("\"" + name + "\"", "string", value));
    doc.settings.signingSecretFile = value.get<std::string>();
    return {};
  }
  std::vector<ConfigItem> items;
  if (!value.is_null()) {
    if (!value.is_array()) return fail(typeError("\"" + name + "\"", "array of items", value));
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = readItem(value[i], "\"" + name + "\"[" + std::to_string(i) + "]");
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
  }
  doc.items[name] = std::move(items);  // a repeated name: the later member wins
  return {};
}

// Reads the top-level object member by member: each member's value is built on its own
// and decoded at once, so the document never holds the whole top-level object (whose
// ordered lookups would make loading quadratic in the number of members).
class TopLevelReader : public nlohmann::json_sax<ojson> {
 public:
  // The document is filled through this reference while parsing runs, so it must outlive the
  // reader and may be partly filled after a failure.
  explicit TopLevelReader(ConfigDocument& doc) : doc_(doc) {}
  std::string error;
  bool sawTop = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t& v) override { return scalar(ojson::binary(v)); }
  // A key directly in the top object names a member and is kept until its value is complete;
  // deeper keys belong to the value being built.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      return true;
    }
    return sub_->key(k);
  }
  bool start_object(std::size_t n) override {
    if (depth_ == 0) {
      sawTop = true;
      depth_ = 1;
      return true;
    }
    return open(true, n);
  }
  bool end_object() override {
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    return close(true);
  }
  bool start_array(std::size_t n) override {
    // With top-level arrays refused here, end_array is reached just for arrays that open()
    // started.
    if (depth_ == 0) return top("array");
    return open(false, n);
  }
  bool end_array() override { return close(false); }
  // Called by the library for syntax errors. When a callback returns false by itself, the parse
  // stops without coming here, so the message already in error survives.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = parseErrorText(ex.what());
    return false;
  }

 private:
  bool top(const char* what) {
    error = std::string("cannot use ") + what + " as object at top level";
    return false;
  }
  template <class V>
  bool scalar(V&& v) {
    if (depth_ == 0) {
      sawTop = true;
      // A document that is just null counts as valid and leaves everything at its defaults.
      if constexpr (std::is_same_v<std::decay_t<V>, std::nullptr_t>) return true;  // null: empty
      std::string what = typeName(ojson(v));
      return top(what.c_str());
    }
    // A scalar directly in the top object, such as "maxUnpackedBytes": 1000, is a whole member
    // value and is decoded without a sub-parser.
    if (depth_ == 1) return member(ojson(std::forward<V>(v)));
    if constexpr (std::is_same_v<std::decay_t<V>, std::nullptr_t>) return sub_->null();
    else if constexpr (std::is_same_v<std::decay_t<V>, bool>) return sub_->boolean(v);
    else if constexpr (std::is_same_v<std::decay_t<V>, number_integer_t>) return sub_->number_integer(v);
    else if constexpr (std::is_same_v<std::decay_t<V>, number_unsigned_t>) return sub_->number_unsigned(v);
    else if constexpr (std::is_same_v<std::decay_t<V>, number_float_t>) return sub_->number_float(v, {});
    else if constexpr (std::is_same_v<std::decay_t<V>, string_t>) return sub_->string(v);
    else return sub_->binary(v.get_binary());
  }
  bool open(bool object, std::size_t n) {
    // The first bracket of a member's value starts a fresh tree. The sub-parser keeps a reference
    // to value_, so value_ is reset first; false makes it report errors through return values
    // instead of exceptions.
    if (depth_ == 1) {
      value_ = ojson();
      sub_ = std::make_unique<nlohmann::detail::json_sax_dom_parser<ojson>>(value_, false);
    }
    ++depth_;
    return object ? sub_->start_object(n) : sub_->start_array(n);
  }
  bool close(bool object) {
    bool ok = object ? sub_->end_object() : sub_->end_array();
    // For {"a.zip":[{"domain":"pm2"}]} the depth is 1 after the outer brace, 2 at "[", 3 at the
    // inner "{", 2 at "}" and 1 at "]", where the complete array goes to readMember.
    if (--depth_ == 1) {
      sub_.reset();
      return member(value_);
    }
    return ok;
  }
  // Returning false makes the library stop at this member, with the reason kept in error.
  bool member(const ojson& v) {
    auto r = readMember(doc_, key_, v);
    if (!r) {
      error = r.error().text;
      return false;
    }
    return true;
  }

  ConfigDocument& doc_;
  // 0 outside the top object, 1 directly inside it, 2 or more within a member's array or object.
  int depth_ = 0;
  std::string key_;
  ojson value_;
  // Exists just while depth_ is 2 or more.
  std::unique_ptr<nlohmann::detail::json_sax_dom_parser<ojson>> sub_;
};

// The secret file's content without a trailing line break; an empty secret is refused, so
// that a truncated file never means "no signature needed".
Result<std::string> readSecretFile(const std::string& file) {
  auto read = readWholeFile(file, 64 * 1024);
  if (!read && read.error().code == std::errc::file_too_large)
    return fail("signing secret file " + file + " is larger than 64 KiB");
  if (!read) return std::unexpected(std::move(read.error()));
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return fail("signing secret file " + file + " is empty");
  return text;
}

Result<ConfigDocument> readFile(const std::string& file) {
  auto read = readWholeFile(file);
  if (!read) return std::unexpected(std::move(read.error()).wrap("读取配置文件失败"));
  const std::string& text = *read;
  auto doc = ParseConfigDocument(text);
  if (!doc) return std::unexpected(std::move(doc.error()).wrap("解析配置文件失败"));
  if (!doc->settings.signingSecretFile.empty()) {
    auto secret = readSecretFile(doc->settings.signingSecretFile);
    if (!secret) {
      std::lock_guard lk(gSecretMu);
      gSecretProblem = secret.error().text;
      return std::unexpected(std::move(secret.error()).wrap("读取配置文件失败"));
    }
    doc->settings.signingSecret = std::move(*secret);
  }
  std::lock_guard lk(gSecretMu);
  gSecretProblem.clear();
  return doc;
}

// Loads under the lock when not cached yet.
Result<ConfigDocument> loadLocked() {
  // The caller must already hold gConfigMu. A failure below leaves gLoaded false, so the next call
  // reads the file again.
  if (gLoaded) return gDoc;
  auto doc = readFile(gFile);
  if (!doc) return doc;
  gDoc = *doc;
  gLoaded = true;
  return doc;
}

}  // namespace

Result<ConfigDocument> ParseConfigDocument(std::string_view text) {
  ConfigDocument doc;
  TopLevelReader reader(doc);
  bool ok = ojson::sax_parse(text, &reader);
  if (!ok) return fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  doc.settings.keepsReleases = doc.settings.keepReleases > 0;
  // Health checks call only this machine or hosts the operator listed.
  for (const auto& [name, items] : doc.items)
    for (const auto& item : items) {
      if (item.keepReleases && *item.keepReleases > 0) doc.settings.keepsReleases = true;
      if (item.healthCheck) {
        auto u = parseHttpUrl(item.healthCheck->url);
        if (u && !healthHostAllowed(u->host, doc.settings.healthCheckHosts))
          return fail("\"" + name + "\": healthCheck host " + u->host + " is neither loopback nor listed in healthCheckHosts");
      }
    }
  return doc;
}

bool healthHostAllowed(const std::string& host, const std::vector<std::string>& listed) {
  if (ascii::iequals(host, "localhost") || host == "::1" || host.starts_with("127.")) {
    if (!host.starts_with("127.")) return true;
    // A dotted IPv4 address in 127.0.0.0/8 only, not a name that starts with "127.".
    int dots = 0;
    for (char ch : host) {
      if (ch == '.') ++dots;
      else if (ch < '0' || ch > '9') return false;
    }
    if (dots == 3) return true;
  }
  for (const auto& h : listed)
    if (ascii::iequals(h, host)) return true;
  return false;
}

Result<HttpUrl> parseHttpUrl(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!ascii::istartsWith(url, scheme)) return fail("only http:// URLs are supported: \"" + url + "\"");
  std::string rest = url.substr(scheme.size());
  for (unsigned char ch : rest)
    if (ch <= 0x20 || ch == 0x7f) return fail("URL contains a blank or control character");
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  HttpUrl u;
  if (slash != std::string::npos) u.target = rest.substr(slash);
  if (u.target.front() == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) return fail("URL must not carry user information");
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return fail("unclosed [ in URL host");
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad URL host");
      u.port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail("URL has no host");
  if (u.port.empty() || u.port.size() > 5 || u.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(u.port) < 1 || std::stoi(u.port) > 65535)
    return fail("bad URL port");
  return u;
}

Result<Config> ParseConfig(std::string_view text) {
  auto doc = ParseConfigDocument(text);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->items);
}

void SetConfigFile(std::string path) {
  std::lock_guard lk(gConfigMu);
  gFile = std::move(path);
  gDoc = {};
  gLoaded = false;
}

std::string SigningSecretProblem() {
  std::lock_guard lk(gSecretMu);
  return gSecretProblem;
}

std::string ConfigFile() {
  std::lock_guard lk(gConfigMu);
  return gFile;
}

Result<Config> LoadConfig() {
  // Held while reading: concurrent first uploads wait for one load instead of racing.
  std::lock_guard lk(gConfigMu);
  auto doc = loadLocked();
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->items);
}

Result<std::pair<ConfigSettings, std::vector<ConfigItem>>> LoadSettingsAndItems(const std::string& fileName) {
  std::lock_guard lk(gConfigMu);
  auto doc = loadLocked();
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->items.find(fileName);
  // Only an absent name fails; a name configured with an empty list succeeds and returns no items.
  if (it == doc->items.end()) return fail("未找到文件 '" + fileName + "' 的配置");
  return std::make_pair(doc->settings, std::move(it->second));
}

Result<std::vector<ConfigItem>> GetConfigByFileName(const std::string& fileName) {
  auto r = LoadSettingsAndItems(fileName);
  if (!r) return std::unexpected(r.error());
  return std::move(r->second);
}

Result<ConfigSettings> LoadSettings() {
  std::lock_guard lk(gConfigMu);
  auto doc = loadLocked();
  if (!doc) {
    // The defaults are not cached, so a file created later is picked up by the next call. A
    // permission error, for example, is still returned.
    if (doc.error().code == std::errc::no_such_file_or_directory) return ConfigSettings{};
    return std::unexpected(doc.error());
  }
  return doc->settings;
}

std::optional<ConfigSettings> CachedSettings() {
  // Although no file is read here, the call can wait for a first load that holds the lock while
  // reading.
  std::lock_guard lk(gConfigMu);
  if (!gLoaded) return std::nullopt;
  return gDoc.settings;
}

Result<ConfigDocument> ReloadConfig() {
  // ConfigFile takes the mutex itself, so it must run before the lock below. Reading and parsing
  // happen unlocked, which lets other callers use the cached document meanwhile.
  std::string file = ConfigFile();
  auto doc = readFile(file);
  if (!doc) return doc;
  std::lock_guard lk(gConfigMu);
  gDoc = *doc;
  gLoaded = true;
  return doc;
}

}  // namespace kestrove::agent
