#pragma once
// Streaming multipart/form-data reader: parts are read one at a time straight from the
// request body, so a caller can move a file of any size to disk with bounded memory.
#include <string>

#include "core/error.hpp"
#include "http/request.hpp"

namespace kestrove::http {

class MultipartReader {
 public:
  MultipartReader(Body& body, std::string boundary);

  // Moves to the next part and fills its header fields: true for a part, false at the end
  // of the body; a malformed or truncated body is an error (bad_message, e.g.
  // "multipart: NextPart: EOF").
  asio::awaitable<Result<bool>> nextPart(Headers& partHeader);
  // Reads part data; 0 at the end of the current part.
  asio::awaitable<Result<std::size_t>> read(char* buf, std::size_t cap);

  // From the current part's Content-Disposition.
  const std::string& formName() const { return name_; }
  const std::string& fileName() const { return filename_; }
  bool hasFileName() const { return hasFilename_; }

 private:
  // The steps, with the error text in err.
  asio::awaitable<bool> nextPartOr(Headers& partHeader, std::string& err);
  asio::awaitable<std::size_t> readOr(char* buf, std::size_t cap, std::string& err);
  asio::awaitable<bool> fill(std::string& err);  // false at end of body
  std::size_t delimiterPos() const;

  Body& body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delim_;         // "\r\n--" + boundary
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool inPart_ = false;
  bool partDone_ = false;
  bool done_ = false;
  std::string name_, filename_;
  bool hasFilename_ = false;
};

// Parses Content-Disposition (or any "value; k=v; k2=\"v2\"") into the value and its
// parameters with lower-case keys. filename* (RFC 5987, UTF-8) is decoded into "filename".
std::string parseMediaParams(std::string_view header, std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kestrove::http
