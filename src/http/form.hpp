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
// Parses the request body as multipart/form-data (streaming), then appends the URL query's
// values. Errors carry a text such as "multipart: NextPart: EOF" for a truncated body, with
// std::errc::bad_message for malformed bodies, std::errc::message_size for bodies over
// the limits, and the system's code for temporary-file failures.
asio::awaitable<Result<Form>> parseMultipartForm(Request& r, const FormLimits& lim);
// Parses an application/x-www-form-urlencoded body (plus the URL query, body values first).
asio::awaitable<Result<Form>> parseUrlEncodedForm(Request& r, const FormLimits& lim);
// Either of the two according to Content-Type; other types give the query's values only.
asio::awaitable<Result<Form>> parseForm(Request& r, const FormLimits& lim);

}  // namespace kestrove::http
