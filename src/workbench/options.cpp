#include "workbench/options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrove::workbench {

namespace {

// Exactly one of the two member pointers is set, and isSwitch says which: flag for a switch, text
// otherwise. The code that uses a row follows isSwitch without a null check, so a row that
// disagrees with itself would dereference a null member pointer.
struct OptionDef {
  const char* name;
  bool isSwitch;
  const char* help;
  std::string Options::* text = nullptr;
  bool Options::* flag = nullptr;
};

const std::vector<OptionDef>& optionDefs() {
  static const std::vector<OptionDef> defs = {
      {"host", false, "监听地址", &Options::host},
      {"port", false, "监听端口", &Options::port},
      {"webroot", false, "静态文件根目录(为空则用内嵌index.html)", &Options::webroot},
      {"daemon", true, "后台运行(Linux/MacOS/Windows均支持)", nullptr, &Options::daemon},
      {"echo-server", true, "是否开启一个echoServer模拟Web服务器", nullptr, &Options::echoServer},
      {"log-level", false, "日志级别: error, info, warn, debug", &Options::logLevel},
      {"log-file", false, "日志文件路径,未指定则在可执行文件同目录 Lumbra.log", &Options::logFile},
      {"log-size", false, "日志文件大小限制,支持单位：K|M|G,默认100M", &Options::logSize},
      {"ssl-cert", false, "SSL证书文件路径", &Options::sslCert},
      {"ssl-cert-key", false, "SSL证书密钥文件路径", &Options::sslCertKey},
      {"gen-cert", false, "生成SSL证书文件到指定目录（如 --gen-cert ./certs）", &Options::genCert},
      {"cert-info", false, "自定义证书主题信息,如: /C=CN/ST=Beijing/L=ShunYi/O=Test/OU=Ops/CN=www.example.com",
       &Options::certInfo},
      {"upload-dir", false, "form-data上传文件保存目录(为空不保存,仅透传)", &Options::uploadDir},
      {"stdout-log", true, "是否在控制台打印日志，默认true", nullptr, &Options::stdoutLog},
      {"config", false, "path to mock config file", &Options::config},
      {"mock-watch", true, "reload the mock config file when it is saved", nullptr, &Options::mockWatch},
      {"tool-env", true, "系统信息报告是否包含环境变量(敏感值已遮盖)", nullptr, &Options::toolEnv},
      {"token", false, "访问令牌: 设置后每个请求和CONNECT隧道都须携带(也可用环境变量LUMBRA_TOKEN)", &Options::token},
  };
  return defs;
}

const OptionDef* findDef(std::string_view name) {
  for (auto& d : optionDefs())
    if (name == d.name) return &d;
  return nullptr;
}

// Only these spellings count, so "yes" or "tRue" is refused and out is left untouched. The comma
// expression assigns out first and then returns true for success, even when the value parsed is
// false.
bool parseBool(std::string_view s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes)
    if (s == y) return out = true, true;
  for (auto* n : no)
    if (s == n) return out = false, true;
  return false;
}

// Double-quoted with backslash escapes for the few characters defaults may hold.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string optionUsage() {
  // A fresh Options supplies the defaults shown, so the help follows the initialisers in the
  // struct.
  Options defaults;
  std::vector<const OptionDef*> sorted;
  for (auto& d : optionDefs()) sorted.push_back(&d);
  // One side is made a string_view so that the names are compared as text and not as pointer
  // addresses.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of lumbra:\n";
  for (auto* d : sorted) {
    out += "  -";
    out += d->name;
    if (!d->isSwitch) out += " string";
    out += "\n    \t";
    out += d->help;
    if (d->isSwitch) {
      if (defaults.*(d->flag)) out += " (default true)";
    } else if (!(defaults.*(d->text)).empty()) {
      out += " (default " + quote(defaults.*(d->text)) + ")";
    }
    out += "\n";
  }
  return out;
}

ParseResult parseOptions(const std::vector<std::string>& args, Options& o) {
  ParseResult r;
  auto fail = [&](const std::string& msg) {
    r.exit = true;
    r.status = 2;
    r.message = msg + "\n" + optionUsage();
    return r;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionDef* d = findDef(name);
    if (!d) {
      if (name == "h" || name == "help") {
        r.exit = true;
        r.status = 0;
        r.message = optionUsage();
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (d->isSwitch) {
      bool b = true;
      if (hasValue && !parseBool(value, b))
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      o.*(d->flag) = b;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      o.*(d->text) = value;
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return r;
}

int64_t parseLogSize(std::string_view text) {
  constexpr int64_t fallback = 100LL * 1024 * 1024;
  if (text.empty()) return fallback;
  // The last character is cut off as the unit even when it is a digit. "100M" gives 100 * 1048576
  // = 104857600, while "100" is read as 10 with unit '0', which is 10 MiB, and "5" leaves no
  // digits and falls back.
  char unit = text.back();
  std::string_view digits = text.substr(0, text.size() - 1);
  // from_chars accepts a minus but no plus, so a leading plus is removed by hand; "+-5" must then
  // be refused explicitly.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return fallback;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return fallback;
  int64_t mult = 1024LL * 1024;
  if (unit == 'K' || unit == 'k') mult = 1024;
  else if (unit == 'G' || unit == 'g') mult = 1024LL * 1024 * 1024;
  // Saturate rather than wrap: an absurdly large limit simply means "never empty the file".
  if (n > std::numeric_limits<int64_t>::max() / mult) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min() / mult) return std::numeric_limits<int64_t>::min();
  return n * mult;
}

std::vector<OptionView> optionValues(const Options& o) {
  std::vector<OptionView> out;
  for (auto& d : optionDefs()) {
    OptionView v{d.name, d.isSwitch, {}, false};
    if (d.isSwitch) v.flag = o.*(d.flag);
    else v.text = o.*(d.text);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kestrove::workbench
