#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/embedded.hpp"
#include "core/offload.hpp"
#include "http/embedded_asset.hpp"
#include "http/fileserver.hpp"
#include "workbench/handlers.hpp"
#include "workbench/state.hpp"

namespace kestrove::workbench {

namespace {
asio::awaitable<void> plain404(http::ResponseWriter& w, std::string_view body) {
  w.writeHeader(404);
  co_await w.write(body);
}
}  // namespace

asio::awaitable<void> handleRoot(http::ResponseWriter& w, http::Request& r) {
  const std::string& root = webroot();
  if (root.empty()) {
    if (r.path != "/") {
      co_await plain404(w, "404 not found");
      co_return;
    }
    const EmbeddedFile* page = findEmbeddedFile(kembed_workbench_files(), "index.html");
    if (!page) {
      co_await plain404(w, "index.html not found");
      co_return;
    }
    co_await http::serveEmbedded(w, r, *page, {.contentType = "text/html; charset=utf-8"});
    co_return;
  }

  // The path is clean here (the path table redirects anything else), so joining it to the
  // root cannot leave it; the file server checks confinement once more, symlinks included.
  std::string path = r.path;
  if (path.ends_with("/index.html")) {
    co_await http::serveFile(w, r, root, path, {.listDirectories = false, .redirectIndex = true});
    co_return;
  }
  std::filesystem::path full = std::filesystem::path(root) / std::filesystem::path(path).relative_path();
  // What is there, looked at on the blocking pool: a missing entry, a file, or a directory
  // with or without an index page.
  enum class Entry { Missing, File, DirWithIndex, DirWithoutIndex };
  auto look = [full]() {
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return Entry::Missing;
    if (!S_ISDIR(st.st_mode)) return Entry::File;
    struct stat ist {};
    auto index = full / "index.html";
    if (::stat(index.c_str(), &ist) != 0 || S_ISDIR(ist.st_mode)) return Entry::DirWithoutIndex;
    return Entry::DirWithIndex;
  };
  // A named work item: g++ 12 mishandles a capturing lambda temporary passed to a coroutine.
  Entry entry = co_await offload(std::move(look));
  if (entry == Entry::Missing || entry == Entry::DirWithoutIndex) {
    co_await plain404(w, "404 not found");
    co_return;
  }
  if (entry == Entry::DirWithIndex) {
    std::string indexPath = path;
    if (!indexPath.ends_with('/')) indexPath.push_back('/');
    indexPath += "index.html";
    co_await http::serveFile(w, r, root, indexPath, {.listDirectories = false, .redirectIndex = false});
    co_return;
  }
  co_await http::serveFile(w, r, root, path, {.listDirectories = false, .redirectIndex = true});
}

asio::awaitable<void> handleMode(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  co_await w.write(R"({"mode": "proxy"})");
}

asio::awaitable<void> handleDoc(http::ResponseWriter& w, http::Request&) {
  auto doc = findEmbedded(kembed_workbench_files(), "README.md");
  if (!doc) {
    co_await plain404(w, "README.md not found");
    co_return;
  }
  auto& h = w.header();
  h.set("Content-Type", "text/markdown; charset=utf-8");
  h.set("Content-Disposition", "attachment; filename=README.md");
  h.set("Cache-Control", "public, max-age=3600");
  w.writeHeader(200);
  co_await w.write(*doc);
}

asio::awaitable<void> handleFavicon(http::ResponseWriter& w, http::Request& r) {
  const EmbeddedFile* icon = findEmbeddedFile(kembed_workbench_files(), "favicon.ico");
  if (!icon) {
    w.writeHeader(404);
    co_return;
  }
  co_await http::serveEmbedded(w, r, *icon, {.contentType = "image/x-icon", .cacheControl = "public, max-age=86400"});
}

namespace {

struct Widget {
  int value = 0;
};

[[gnu::noinline]] int readThrough(const Widget* p) {
  if (!p) throw std::runtime_error("runtime error: invalid memory address or nil pointer dereference");
  return p->value;
}

[[gnu::noinline]] int elementTen(const std::vector<int>& v) { return v.at(10); }

}  // namespace

// Always fails, so that the recovery wrapper can be seen at work.
asio::awaitable<void> handleTestPanic(http::ResponseWriter&, http::Request& r) {
  std::string type = r.query().get("type");
  if (type == "nil") {
    volatile const Widget* p = nullptr;
    readThrough(const_cast<const Widget*>(p));
  } else if (type == "array") {
    std::vector<int> three{1, 2, 3};
    elementTen(three);
  } else if (type == "error") {
    throw std::runtime_error("测试错误panic");
  } else if (type == "string") {
    throw std::string("测试字符串panic");
  }
  throw std::string("默认测试panic");
  co_return;
}

}  // namespace kestrove::workbench
