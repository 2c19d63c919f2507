/*
 * Answers requests for a file held in memory in up to three forms: plain, gzip and brotli.
 * serveEmbedded settles the form first, because the ETag, the conditional checks and the body all
 * depend on it, and it sets its headers on the writer before a status goes out. A compressed form
 * is written here in one piece. The plain form goes to serveContent, which finds the Etag and
 * Content-Type already on the writer and works from them.
 */
#include "http/embedded_asset.hpp"

#include <optional>

#include "core/ascii.hpp"
#include "http/fileserver.hpp"
#include "http/sniff.hpp"

namespace kestrove::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A q-value in thousandths ("1", "0.5", "0.001"); nullopt when malformed.
std::optional<int> parseQ(std::string_view s) {
  s = trim(s);
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0';
  s.remove_prefix(1);
  int frac = 0, digits = 0;
  if (!s.empty()) {
    if (s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
    if (s.size() > 3) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      frac = frac * 10 + (c - '0');
      ++digits;
    }
    // Missing digits count as zeros: "0.5" has frac 5 after one digit and becomes 500, "0.05"
    // becomes 50.
    for (; digits < 3; ++digits) frac *= 10;
  }
  int q = whole * 1000 + frac;
  // Refuses values such as "1.001", which would come to 1001.
  if (q > 1000) return std::nullopt;
  return q;
}

// Joins repeated header fields into one list, so the callers parse a single string; "" when the
// field is absent.
std::string joinedValues(const Headers& h, std::string_view name) {
  std::string out;
  for (auto& v : h.values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

ContentCoding chooseCoding(const Headers& request, bool haveGzip, bool haveBrotli) {
  if (!request.has("Accept-Encoding")) return ContentCoding::Identity;
  // q-values by coding; -1 while a coding is not listed.
  int br = -1, gzip = -1, identity = -1, any = -1;
  for (auto& token : splitTokens(joinedValues(request, "Accept-Encoding"))) {
    std::string_view t = token;
    auto semi = t.find(';');
    std::string name = ascii::toLower(trim(t.substr(0, semi)));
    // A coding listed without a q-value counts as fully wanted.
    int q = 1000;
    bool valid = true;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : t.substr(semi + 1);
    while (!params.empty()) {
      auto next = params.find(';');
      auto param = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      auto eq = param.find('=');
      if (eq == std::string_view::npos || !ascii::iequals(trim(param.substr(0, eq)), "q")) continue;
      auto parsed = parseQ(param.substr(eq + 1));
      if (!parsed) valid = false;
      else q = *parsed;
    }
    if (!valid) continue;  // a malformed q-value: the token says nothing
    if (name == "br") br = q;
    else if (name == "gzip" || name == "x-gzip") gzip = q;
    else if (name == "identity") identity = q;
    else if (name == "*") any = q;
  }
  // A coding that is not listed takes the value of "*", or 0 when there is no "*" either.
  if (br < 0) br = any < 0 ? 0 : any;
  if (gzip < 0) gzip = any < 0 ? 0 : any;
  // Identity stays acceptable unless excluded by name or by "*;q=0".
  if (identity < 0) identity = any == 0 ? 0 : 1;
  if (!haveBrotli) br = 0;
  if (!haveGzip) gzip = 0;
  // Identity's default of 1 is the smallest positive value, so it loses to a coding on hand with a
  // q-value above 0. "gzip;q=0.5, br;q=0.5" is a tie at 500 and gives brotli; "gzip;q=0.5,
  // identity;q=0.8" compares 500 with 800 and gives identity.
  if (br > 0 && br >= gzip && br >= identity) return ContentCoding::Brotli;
  if (gzip > 0 && gzip >= identity) return ContentCoding::Gzip;
  return ContentCoding::Identity;
}

// The suffix keeps the forms apart, since their bytes differ: the tag abc gives "abc", "abc-gz" or
// "abc-br", quotes included.
std::string embeddedEtag(const EmbeddedFile& file, ContentCoding coding) {
  if (file.tag.empty()) return {};
  std::string tag = "\"";
  tag += file.tag;
  if (coding == ContentCoding::Gzip) tag += "-gz";
  if (coding == ContentCoding::Brotli) tag += "-br";
  tag += '"';
  return tag;
}

asio::awaitable<void> serveEmbedded(ResponseWriter& w, Request& r, const EmbeddedFile& file, AssetOptions options) {
  bool variants = !file.gzip.empty() || !file.brotli.empty();
  // Ranges are served of the uncompressed bytes only, so a range request never gets a
  // compressed form (whose offsets would mean something else).
  ContentCoding coding = r.header.has("Range") ? ContentCoding::Identity
                                               : chooseCoding(r.header, !file.gzip.empty(), !file.brotli.empty());
  auto& h = w.header();
  std::string etag = embeddedEtag(file, coding);
  if (!etag.empty()) h.set("Etag", etag);
  if (!options.cacheControl.empty()) h.set("Cache-Control", options.cacheControl);
  // Sent even when identity was chosen: a cache must know that another client may get other bytes
  // from the same URL.
  if (variants) h.add("Vary", "Accept-Encoding");

  if (!etag.empty()) {
    // The comparison is with the form chosen for this request, so the tag of the gzip form fails
    // when brotli is chosen.
    if (auto im = joinedValues(r.header, "If-Match"); !im.empty() && !etagMatches(im, etag, false)) {
      w.writeHeader(412);
      co_return;
    }
    if (auto inm = joinedValues(r.header, "If-None-Match"); !inm.empty() && etagMatches(inm, etag, true)) {
      // Unchanged: the head a cache needs to refresh its copy, no body.
      if (!isGetOrHead(r)) {
        w.writeHeader(412);
        co_return;
      }
      w.writeHeader(304);
      co_return;
    }
  }

  std::string type(options.contentType);
  if (type.empty()) {
    std::string_view name = file.path ? file.path : "";
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    // The dot must be in the last path segment: "v1.2/readme" has no extension and is sniffed
    // instead.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
      type = typeByExtension(name.substr(dot));
    if (type.empty()) type = detectContentType(file.data.substr(0, 512));
  }
  h.set("Content-Type", type);

  // Without a modification time serveContent skips the date conditions, and a date in If-Range
  // leads to the full body.
  if (coding == ContentCoding::Identity) {
    // Ranges, If-Range and the length: the file server's in-memory path.
    co_await serveContent(w, r, file.path ? file.path : "", std::nullopt, file.data);
    co_return;
  }
  std::string_view body = coding == ContentCoding::Brotli ? file.brotli : file.gzip;
  h.set("Content-Encoding", coding == ContentCoding::Brotli ? "br" : "gzip");
  // The length is that of the compressed bytes, and HEAD gets it too.
  h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  if (r.method != "HEAD") co_await w.write(body);
}

}  // namespace kestrove::http
