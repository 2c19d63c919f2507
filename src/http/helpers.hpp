#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"

namespace kestrove::http {

// Plain-text error: Content-Type text/plain; charset=utf-8, X-Content-Type-Options: nosniff,
// the status, then message and a line feed.
asio::awaitable<void> error(ResponseWriter& w, std::string_view message, int status);
// "404 page not found" as plain text.
asio::awaitable<void> notFound(ResponseWriter& w, Request& r);
// Redirect to url (made absolute against the request path when relative), with a short
// HTML body for GET/HEAD as browsers expect.
asio::awaitable<void> redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Escapes <, >, &, ' and " for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

// Writes a whole JSON/text body with a content type and status in one go.
asio::awaitable<error_code> reply(ResponseWriter& w, int status, std::string_view contentType, std::string_view body);

// RFC 6265 cookie for Set-Cookie.
struct Cookie {
  std::string name, value, path, domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int maxAge = 0;  // >0: Max-Age=n; <0: Max-Age=0 (delete now); 0: none
  bool secure = false, httpOnly = false;
  enum class SameSite { Default, Lax, Strict, None } sameSite = SameSite::Default;
  std::string string() const;  // "" when the name is invalid
};
void setCookie(ResponseWriter& w, const Cookie& c);
// Cookies of the request's Cookie header(s), in order.
std::vector<std::pair<std::string, std::string>> readCookies(const Request& r);

// Standard MIME sniffing of the first 512 bytes ("text/html; charset=utf-8", "image/png", ...).
std::string detectContentType(std::string_view data);
// Type by file extension (".js" -> "text/javascript; charset=utf-8"); "" when unknown.
std::string typeByExtension(std::string_view ext);

// Lexical path cleaning: "/a/./b/../c//" -> "/a/c"; always rooted; keeps nothing above "/".
std::string cleanPath(std::string_view p);
// Percent-decoding of a path ("%2F" -> "/"); nullopt on a bad escape.
std::optional<std::string> unescapePath(std::string_view s);
// Percent-decoding of a query component ('+' is a blank); nullopt on a bad escape.
std::optional<std::string> unescapeQuery(std::string_view s);
std::string escapePath(std::string_view s);   // escapes what a path segment sequence must
std::string escapeQuery(std::string_view s);  // form/query escaping (blank -> '+')

// HTTP date "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

// A multipart or URL-encoded form. Parts bigger than the memory budget are spilled to
// temporary files that the Form removes when it is destroyed.
struct FormFile {
  std::string field;        // form field name
  std::string filename;     // as sent by the client
  Headers header;           // the part's own header fields
  int64_t size = 0;
  std::string content;      // in memory, when path is empty
  std::filesystem::path path;  // spilled to this temporary file otherwise
  // Reads the whole content (from memory or the temporary file).
  std::string read() const;
};

struct Form {
  Values values;                 // URL-encoded body fields, then multipart text fields
  std::vector<FormFile> files;   // in arrival order
  ~Form();
  Form() = default;
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;
  Form(const Form&) = delete;
  const FormFile* file(std::string_view field) const;
};

struct FormLimits {
  std::size_t maxMemory = 32 << 20;  // bytes of parts kept in memory, the rest spills
  std::size_t maxValueBytes = 10 << 20;  // URL-encoded body limit
  std::filesystem::path tempDir = std::filesystem::temp_directory_path();
};

// Boundary of a multipart/form-data content type, or "" when it is not one.
std::string multipartBoundary(std::string_view contentType);
// Parses the request body as multipart/form-data (streaming); errors carry a message
// such as "multipart: NextPart: EOF" for truncated bodies.
asio::awaitable<std::optional<Form>> parseMultipartForm(Request& r, const FormLimits& lim, std::string& err);
// Parses an application/x-www-form-urlencoded body (plus the URL query, body values first).
asio::awaitable<std::optional<Form>> parseUrlEncodedForm(Request& r, const FormLimits& lim, std::string& err);
// Either of the two according to Content-Type; other types give an empty form.
asio::awaitable<std::optional<Form>> parseForm(Request& r, const FormLimits& lim, std::string& err);

// Serves files below root: Range, If-Modified-Since/If-Unmodified-Since, If-None-Match,
// Last-Modified, type by extension or sniffing, index.html, directory listings, and
// confinement to root (".." and symlinks out of root are refused).
struct FileServerOptions {
  bool listDirectories = true;
  bool redirectIndex = true;  // "/dir/index.html" -> "/dir/"; "/dir" -> "/dir/"
};
asio::awaitable<void> serveFile(ResponseWriter& w, Request& r, const std::filesystem::path& root,
                                std::string_view urlPath, const FileServerOptions& opts = {});
// Serves an in-memory file with Range and conditional handling (embedded assets).
asio::awaitable<void> serveContent(ResponseWriter& w, Request& r, std::string_view name,
                                   std::optional<std::chrono::system_clock::time_point> modTime,
                                   std::string_view content);

}  // namespace kestrove::http
