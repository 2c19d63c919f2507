#pragma once
// Forms: multipart and URL-encoded request bodies, large parts spilled to temporary files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/request.hpp"

namespace kestrove::http {

// A multipart or URL-encoded form. Parts bigger than the memory budget are spilled to
// temporary files that the Form removes when it is destroyed.
struct FormFile {
  std::string field;        // form field name
  std::string filename;     // as sent by the client
  Headers header;           // the part's own header fields
  int64_t size = 0;
  std::string content;      // in memory, when path is empty
  std::filesystem::path path;  // spilled to this temporary file otherwise
  // Reads the whole content (from memory or the temporary file); blocking, so a caller on
  // the event loop runs it through offload.
  Result<std::string> read() const;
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

}  // namespace kestrove::http
