#pragma once
// A static file server and in-memory content with Range and conditional requests.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "http/response_writer.hpp"

namespace kestrove::http {

// Serves files below root: Range, If-Modified-Since/If-Unmodified-Since, If-None-Match,
// Last-Modified, type by extension or sniffing, index.html, directory listings, and
// confinement to root (".." and symlinks out of root are refused).
struct FileServerOptions {
  bool listDirectories = true;
  bool redirectIndex = true;  // "/dir/index.html" -> "/dir/"; "/dir" -> "/dir/"
};
asio::awaitable<void> serveFile(ResponseWriter& w, Request& r, const std::filesystem::path& root,
                                std::string_view urlPath, const FileServerOptions& opts = {});
// Whether a list of entity tags (If-Match, If-None-Match, If-Range) names etag or is "*";
// weak comparison ignores the W/ prefixes, strong comparison never matches a weak tag.
bool etagMatches(std::string_view list, std::string_view etag, bool weak);
// Serves an in-memory file with Range and conditional handling (embedded assets).
asio::awaitable<void> serveContent(ResponseWriter& w, Request& r, std::string_view name,
                                   std::optional<std::chrono::system_clock::time_point> modTime,
                                   std::string_view content);

}  // namespace kestrove::http
