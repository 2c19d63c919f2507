#pragma once
// The request digest that the echo endpoints reflect, and the HTTP echo handler.
#include <boost/asio.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/parse_int.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace kestrove::workbench {

namespace asio = boost::asio;

struct HeaderKV {
  std::string Key;
  std::string Value;
};

struct BinaryBody {
  int64_t Size = 0;
  std::string SizeHuman;
  std::string ContentHex;  // lower-case hex of at most the first 16 bytes
};

struct FormField {
  std::string Name;
  std::string Value;
};

struct FileMetaInfo {
  std::string Filename;
  int64_t Size = 0;
  std::string SizeHuman;
  std::string ContentType;
};

// Digest of a form body: only "error", or "fields" (URL-encoded) or "fields" and "files"
// (multipart).
struct FormDigest {
  std::optional<std::string> error;
  std::vector<FormField> fields;
  bool multipart = false;
  std::vector<FileMetaInfo> files;
};

using EchoBody = std::variant<std::monostate, std::string, FormDigest, BinaryBody>;

struct EchoResponse {
  std::string Method;
  std::string URL;
  std::vector<HeaderKV> Headers;
  EchoBody Body;

  // Plain-text form.
  std::string String() const;
};

// Compact JSON of the record followed by a line feed.
std::string echoJson(const EchoResponse& r);
// The same bytes written into w; a large text body is escaped slice by slice on the way.
asio::awaitable<http::error_code> writeEchoJson(http::ResponseWriter& w, const EchoResponse& r);
// Indented XML (root "response"); nullopt when the body has no XML form (form digests).
std::optional<std::string> echoXml(const EchoResponse& r);
// JSON values of parts of the record, for the streaming echoes.
nlohmann::ordered_json bodyJson(const EchoBody& b);     // null when absent
nlohmann::ordered_json headersJson(const std::vector<HeaderKV>& h);

// "%d B", "%.1f KB", "%.1f MB".
std::string formatSize(int64_t bytes);
// A decimal integer at the start of the text (characters after it ignored) within 200..599;
// interim statuses (1xx) are refused like out-of-range ones.
std::optional<int> parseStatusCode(std::string_view text);
// The request header of that name when not empty, else the first value of the query
// parameter of exactly that name, else "".
std::string getParam(http::Request& r, std::string_view name);
// "http://" + Host + escaped path + "?" + raw query (when any).
std::string getFullURL(const http::Request& r);
// The media type of a Content-Type value, lower-cased, without parameters; "" when invalid.
std::string mediaType(std::string_view contentType);

asio::awaitable<EchoResponse> processRequest(http::Request& r);
asio::awaitable<FormDigest> processMultipartForm(http::Request& r);
asio::awaitable<FormDigest> processForm(http::Request& r);

// Makes a header name and value safe to send: false for a name that is not a token;
// CR and LF in the value become spaces.
bool sanitizeHeader(std::string_view name, std::string& value);

// Adds the headers of the "X-Response-Headers" control (base64 of a JSON object of texts) to
// out, each made safe. False, after a log line, when the control is present but unusable.
bool readExtraHeaders(http::Request& r, http::Headers& out);

// The reply controls shared by the SSE and WebSocket echoes.
struct StreamControls {
  int64_t count = 100;    // messages to send; the control named by the caller, values >= 1
  int64_t sleepMs = 500;  // pause between messages, "X-Response-Sleep", values >= 1
  std::string mode;       // "X-Response-Mode", lower-cased
  std::string body64;     // "X-Response-Body", still base64
};
StreamControls readStreamControls(http::Request& r, std::string_view countName);

// A decimal integer with an optional sign and nothing else around it.
inline std::optional<int64_t> parseInt(std::string_view s) { return parseDecimalInt(s); }

asio::awaitable<void> handleEchoRequest(http::ResponseWriter& w, http::Request& r);

}  // namespace kestrove::workbench
