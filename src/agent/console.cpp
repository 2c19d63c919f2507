// The console page and its static files, served from the embedded set "public/".
#include <string>

#include "agent/handlers.hpp"
#include "core/embedded.hpp"
#include "http/fileserver.hpp"
#include "http/reply.hpp"

namespace kestrove::agent {

namespace {

// Serves public/<dir><file> with its type by extension and byte ranges; 404 when absent.
// ":file" is one path segment, so nothing outside the folder can be named.
asio::awaitable<void> serveEmbedded(Context& c, std::string_view dir) {
  const std::string& file = c.Param("file");
  std::string path = "public/" + std::string(dir) + file;
  auto data = file.empty() || file == "." || file == ".." ? std::nullopt : findEmbedded(kembed_agent_files(), path);
  if (!data) {
    co_await http::notFound(c.writer, c.request);
    co_return;
  }
  co_await http::serveContent(c.writer, c.request, file, std::nullopt, *data);
}

}  // namespace

asio::awaitable<void> GetIndexPage(Context& c) {
  // The page carries no placeholders: rendering it yields the stored text.
  const auto& t = Templates();
  auto it = t.find("index.html");
  std::string_view page;
  if (it != t.end()) {
    page = it->second;
  } else if (auto d = findEmbedded(kembed_agent_files(), "public/index.html")) {
    page = *d;
  }
  co_await c.Data(200, "text/html; charset=utf-8", page);
}

asio::awaitable<void> GetStaticFile(Context& c) { co_await serveEmbedded(c, ""); }
asio::awaitable<void> GetStaticFileJs(Context& c) { co_await serveEmbedded(c, "js/"); }
asio::awaitable<void> GetStaticFileCss(Context& c) { co_await serveEmbedded(c, "css/"); }
asio::awaitable<void> GetLibFile(Context& c) { co_await serveEmbedded(c, "lib/"); }

}  // namespace kestrove::agent
