#include "tool/tool_server.hpp"

#include <exception>

#include "core/embedded.hpp"
#include "core/json_text.hpp"
#include "core/offload.hpp"
#include "http/embedded_asset.hpp"
#include "http/reply.hpp"

namespace kestrove::tool {

namespace {

struct Built {
  bool ok = true;
  std::string body;
};

Built buildReport(const SysInfoSettings& s) {
  try {
    return {true, s.build ? s.build(s) : toJson(getSystemInfo(s.roots, s.options))};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown failure"};
  }
}

asio::awaitable<void> serveSysInfo(std::shared_ptr<const SysInfoSettings> s, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    w.writeHeader(405);
    co_return;
  }
  // Reading /proc, sysfs and the account file blocks: the report is built on the pool.
  const SysInfoSettings& settings = *s;
  Built built = co_await offload([&settings] { return buildReport(settings); });
  if (!built.ok) {
    // The message is escaped like any JSON string, so the answer stays valid JSON.
    std::string body = "{\"error\":" + safejson::jsonString(built.body) + "}";
    co_await http::reply(w, 500, "application/json; charset=utf-8", body);
    co_return;
  }
  co_await http::reply(w, 200, "application/json; charset=utf-8", built.body);
}

asio::awaitable<void> redirectToPage(http::ResponseWriter& w, http::Request& r) {
  co_await http::redirect(w, r, "/tool/", 301);
}

}  // namespace

http::Handler sysInfoHandler(SysInfoSettings settings) {
  auto s = std::make_shared<const SysInfoSettings>(std::move(settings));
  return [s](http::ResponseWriter& w, http::Request& r) { return serveSysInfo(s, w, r); };
}

asio::awaitable<void> toolPageHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    w.writeHeader(405);
    co_return;
  }
  const EmbeddedFile* page = findEmbeddedFile(kembed_workbench_files(), "tool.html");
  if (!page) {
    co_await http::error(w, "tool.html not found", 404);
    co_return;
  }
  co_await http::serveEmbedded(w, r, *page, {.contentType = "text/html; charset=utf-8"});
}

std::vector<ToolRoute> toolRoutes(ReportOptions options) {
  std::vector<ToolRoute> rows;
  rows.push_back({"/tool/", toolPageHandler});
  rows.push_back({"/tool", redirectToPage});
  rows.push_back({"/tool/sys-info", sysInfoHandler({.roots = {}, .options = options, .build = {}})});
  return rows;
}

}  // namespace kestrove::tool
