// The environment section. Values of variables whose names suggest credentials are masked
// the way request dumps mask secret headers.
#include <unistd.h>

#include "core/ascii.hpp"
#include "core/header_mask.hpp"
#include "tool/read_text.hpp"
#include "tool/system_info.hpp"

extern char** environ;

namespace kestrove::tool {

// Adds two words to the header rule, matched anywhere in the name and in either case.
bool isSecretVariable(std::string_view name) {
  return isSecretHeader(name) || ascii::icontains(name, "passwd") || ascii::icontains(name, "credential");
}

namespace {
std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}
}  // namespace

EnvironmentInfo getEnvironmentInfo(const SystemRoots& roots, const ReportOptions& options) {
  EnvironmentInfo env;
  std::vector<std::string> entries = roots.environ ? *roots.environ : processEnvironment();
  // Counted before parsing, so entries without '=' and repeated names are included and the count
  // can exceed the number of variables listed.
  env.count = static_cast<int64_t>(entries.size());
  std::map<std::string, std::string> vars;
  for (auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". A repeated name keeps its last
    // value.
    vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  auto get = [&vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  env.path = get("PATH");
  env.home = get("HOME");
  if (env.home.empty()) env.home = get("USERPROFILE");
  env.temp = get("TMPDIR");
  if (env.temp.empty()) env.temp = "/tmp";
  env.shell = get("SHELL");
  env.lang = get("LANG");
  if (env.lang.empty()) env.lang = get("LC_ALL");
  env.pwd = currentDirectory();
  if (options.listEnvironment) {
    // Masking comes after the lookups above, which need the real values, and before the move,
    // which empties vars. The mask has a fixed length and so does not show how long the value was.
    for (auto& [name, value] : vars)
      if (isSecretVariable(name)) value = "*";
    env.variables = std::move(vars);
  }
  return env;
}

}  // namespace kestrove::tool
