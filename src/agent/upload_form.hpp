#pragma once
// Reads an upload form straight from the request body: the first file part of the field
// "file" goes to disk chunk by chunk (bounded memory whatever its size), text fields are
// kept, other file parts are skipped.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/offload.hpp"
#include "http/request.hpp"

namespace kestrove::agent {

// Where the file's bytes go. Blocking calls; they run on the blocking pool.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  virtual Result<void> write(const char* data, std::size_t n) = 0;
  virtual Result<void> close() = 0;
};

using OpenUploadSink = std::function<Result<std::unique_ptr<UploadSink>>(const std::string& fileName)>;

struct UploadForm {
  http::Values values;                // text fields, in order
  bool hasFile = false;               // a part "file" with a file name was present
  std::string fileName;               // its file name, reduced to the last path element
  std::unique_ptr<UploadSink> sink;   // holds the saved file; null when saving failed
  std::string saveError;              // why saving failed (the rest of the part was skipped)
  std::string nameError;              // why the file name was refused (nothing was saved)
};

// The error text when the form holds no file in the field "file".
inline constexpr const char* kNoFileField = "no file in the form field \"file\"";

// Form errors (not a multipart body, malformed or truncated body, fields too large) come
// back as the error; a failure to store the file is reported in saveError instead, so that
// callers can check the fields first.
// A file name with a NUL or another control character is refused (nameError) without
// opening a sink.
asio::awaitable<Result<UploadForm>> ReadUploadForm(http::Request& r, OpenUploadSink open);

}  // namespace kestrove::agent
