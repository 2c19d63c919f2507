#pragma once
// The workbench's own options: one or two leading dashes, the value joined by "=" or in the
// next argument; switches stand alone or take "=true"/"=false". Parsing stops at the first
// argument that is not an option, or after "--".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::workbench {

struct Options {
  std::string host = "0.0.0.0";
  std::string port = "4444";
  std::string webroot;
  bool daemon = false;
  bool echoServer = true;
  std::string logLevel = "info";
  std::string logFile;
  std::string logSize = "100M";
  std::string sslCert = "ssl_cert.pem";
  std::string sslCertKey = "ssl_cert.key";
  std::string genCert;
  std::string certInfo;
  std::string uploadDir;
  bool stdoutLog = true;
  std::string config = "mock.json";
  bool mockWatch = true;  // reload the mock configuration file when it is saved
  bool toolEnv = true;  // the system report lists the environment variables (secrets masked)
  std::string token;    // access token asked of every request and the tunnel (empty: none)
};

struct ParseResult {
  bool exit = false;    // the caller ends the process with status
  int status = 0;       // 0 after -h/--help, 2 after a bad option
  std::string message;  // text for standard error (error line and/or option list)
  std::vector<std::string> rest;  // arguments after the options (ignored by the workbench)
};

ParseResult parseOptions(const std::vector<std::string>& args, Options& o);

// The option list: each option with its kind, help text and default.
std::string optionUsage();

// Size limit of the log file: "" is 100 MiB; otherwise the last character is the unit
// (K, M, G in any case; anything else counts as M) and the rest a decimal integer
// (100 MiB when it is not one).
int64_t parseLogSize(std::string_view text);

// One line per option for the start-up summary, and the same facts as a name -> value map.
struct OptionView {
  std::string name;   // "host", "echo-server", ...
  bool isSwitch;
  std::string text;   // text value
  bool flag;          // switch value
};
std::vector<OptionView> optionValues(const Options& o);

}  // namespace kestrove::workbench
