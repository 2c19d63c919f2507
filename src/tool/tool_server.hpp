#pragma once
// The rows of the tool pages: the browser tool page under /tool/, the redirect from /tool
// and the system report at /tool/sys-info.
#include <functional>
#include <string>
#include <vector>

#include "http/response_writer.hpp"
#include "tool/system_info.hpp"

namespace kestrove::tool {

namespace asio = boost::asio;

struct ToolRoute {
  std::string path;
  http::Handler handler;
};

// What the report is built from; a test can point roots at prepared files or replace the
// builder.
struct SysInfoSettings {
  SystemRoots roots;
  ReportOptions options;
  // Builds the JSON text; default: toJson(getSystemInfo(roots, options)). Runs off the loop.
  std::function<std::string(const SysInfoSettings&)> build;
};

// GET: 200 with the report as JSON; any other method (HEAD included): 405 with no body. A
// report that cannot be built: 500 with {"error": "<text>"}.
http::Handler sysInfoHandler(SysInfoSettings settings);
// GET: 200 with the tool page; any other method: 405 with no body.
asio::awaitable<void> toolPageHandler(http::ResponseWriter& w, http::Request& r);
// "/tool/" (the page, and every path below it without a row of its own), "/tool" (301 to
// "/tool/") and "/tool/sys-info".
std::vector<ToolRoute> toolRoutes(ReportOptions options);

}  // namespace kestrove::tool
