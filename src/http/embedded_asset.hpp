#pragma once
// Serving a file compiled into the executable: the compressed form the client accepts
// (brotli or gzip, made at build time), a strong ETag per form, 304 on revalidation,
// a caching policy, and byte ranges of the uncompressed form.
#include <string>
#include <string_view>

#include "core/embedded.hpp"
#include "http/response_writer.hpp"

namespace kestrove::http {

// Clients keep the answer but ask again (a 304 when nothing changed) before each use.
inline constexpr std::string_view revalidateEachUse = "no-cache";

enum class ContentCoding { Identity, Gzip, Brotli };

// The coding to send from the request's Accept-Encoding fields, given the forms on hand:
// the highest q-value among the acceptable ones, brotli before gzip before identity on a
// tie. Without the field, or when nothing listed is acceptable, identity.
ContentCoding chooseCoding(const Headers& request, bool haveGzip, bool haveBrotli);

// The strong ETag of one form of the file ("" when the file carries no content tag).
std::string embeddedEtag(const EmbeddedFile& file, ContentCoding coding);

struct AssetOptions {
  // "" chooses by the path's extension, else by sniffing the bytes.
  std::string_view contentType;
  std::string_view cacheControl = revalidateEachUse;
};

// Answers the request with the file: 200 with the chosen form (HEAD: the head only), 304
// when If-None-Match names the form's ETag (weak comparison, lists and "*" included), 412
// when If-Match does not. A request with Range gets the uncompressed form, whose ranges
// the file server answers. Forms vary by Accept-Encoding, and every answer says so.
asio::awaitable<void> serveEmbedded(ResponseWriter& w, Request& r, const EmbeddedFile& file, AssetOptions options = {});

}  // namespace kestrove::http
