// The console page and its static files, served from the embedded set "public/".
#include <string>

#include "agent/handlers.hpp"
#include "core/embedded.hpp"
#include "http/embedded_asset.hpp"
#include "http/fileserver.hpp"
#include "http/reply.hpp"

namespace kestrove::agent {

namespace {

// Serves public/<dir><file> compressed when the client accepts it, with its type by
// extension, an ETag and byte ranges; 404 when absent. ":file" is one path segment, so
// nothing outside the folder can be named.
asio::awaitable<void> serveStatic(Context& c, std::string_view dir) {
  const std::string& file = c.Param("file");
  std::string path = "public/" + std::string(dir) + file;
  const EmbeddedFile* f =
      file.empty() || file == "." || file == ".." ? nullptr : findEmbeddedFile(kembed_agent_files(), path);
  if (!f) {
    co_await http::notFound(c.writer, c.request);
    co_return;
  }
  co_await http::serveEmbedded(c.writer, c.request, *f);
}

}  // namespace

asio::awaitable<void> GetIndexPage(Context& c) {
  // The page carries no placeholders: rendering it yields the stored text.
  const auto& t = Templates();
  auto it = t.find("index.html");
  const EmbeddedFile* stored = findEmbeddedFile(kembed_agent_files(), "public/index.html");
  std::string_view page;
  if (it != t.end()) {
    page = it->second;
  } else if (stored) {
    page = stored->data;
  }
  // The template is the stored file itself: its compressed forms and ETag stand for it.
  if (stored && page.data() == stored->data.data() && page.size() == stored->data.size()) {
    co_await http::serveEmbedded(c.writer, c.request, *stored, {.contentType = "text/html; charset=utf-8"});
    co_return;
  }
  co_await c.Data(200, "text/html; charset=utf-8", page);
}

asio::awaitable<void> GetStaticFile(Context& c) { co_await serveStatic(c, ""); }
asio::awaitable<void> GetStaticFileJs(Context& c) { co_await serveStatic(c, "js/"); }
asio::awaitable<void> GetStaticFileCss(Context& c) { co_await serveStatic(c, "css/"); }
asio::awaitable<void> GetLibFile(Context& c) { co_await serveStatic(c, "lib/"); }

}  // namespace kestrove::agent
