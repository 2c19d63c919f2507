/*
 * Answers an HTTP request with a description of that same request, as JSON, XML or plain text,
 * while X-Response-* headers or query parameters steer the status, delay, headers and body.
 * handleEchoRequest reads those controls, passes status and headers to the writer, then sends
 * either the caller's base64 body or the record built by processRequest. That record is an
 * EchoResponse whose Body variant is empty, text, a form digest or a binary summary, and echoXml,
 * String and writeEchoJson render it. The request body is read only after the status has been
 * chosen, so a form that fails to parse shows up as an error inside the record, not as another
 * status.
 */
#include "workbench/echo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/ascii.hpp"
#include "core/offload.hpp"
#include "http/form.hpp"
#include "http/path.hpp"
#include "core/base64.hpp"
#include "workbench/json_text.hpp"
#include "workbench/logger.hpp"
#include "workbench/state.hpp"

namespace kestrove::workbench {

using nlohmann::ordered_json;

// The unit is chosen by the raw byte count and MB is the largest: 1023 gives "1023 B", 1536 gives
// "1.5 KB" and 3 GiB gives "3072.0 MB".
std::string formatSize(int64_t bytes) {
  char buf[64];
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  else if (bytes < 1048576) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Reads a leading integer and ignores what follows it, so " 404 Not Found" gives 404. No digits,
// or a value outside 200 to 599, gives nullopt, which handleEchoRequest turns into 200.
std::optional<int> parseStatusCode(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Once v has six digits the remaining ones are skipped but still consumed, so v stays below
    // 1000000 and cannot overflow: "1234567" stops at 123456, which the range check refuses.
    if (v < 100000) v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  // The sign is applied before the range check, so "-200" is refused instead of being read as 200.
  if (neg) v = -v;
  // An interim status (1xx) cannot be a final answer: it is refused like any other bad value.
  if (v < 200 || v > 599) return std::nullopt;
  return static_cast<int>(v);
}

// A non-empty header wins over the query parameter of the same name; an empty header counts as
// absent. The result is "" when neither is given, so callers cannot tell a missing control from an
// empty one.
std::string getParam(http::Request& r, std::string_view name) {
  std::string v = r.header.get(name);
  if (!v.empty()) return v;
  auto& q = r.query();
  if (auto* p = q.find(name)) return *p;
  return "";
}

std::string getFullURL(const http::Request& r) {
  std::string url = "http://";
  url += r.host;
  // The raw path is preferred because it keeps the client's own escaping: "/a%2Fb" stays so,
  // whereas the decoded path would no longer show that the slash was escaped.
  url += r.rawPath.empty() ? http::escapePath(r.path) : r.rawPath;
  if (!r.rawQuery.empty()) {
    url.push_back('?');
    url += r.rawQuery;
  }
  return url;
}

namespace {

// Accepts visible ASCII except the separators listed below. Blanks, control characters, DEL and
// bytes from 0x80 up are refused, which is why callers pass the character as unsigned.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
  }
  return true;
}

bool isToken(std::string_view s) {
  // An empty string is no token; mediaType relies on this to refuse "text/" and "/html".
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

}  // namespace

// Gives the lower-case type without its parameters, or "" when it is malformed: "Text/HTML;
// charset=x" becomes "text/html", and "a/b/c" is refused because the part after the first slash
// holds another one. A single token without a slash is accepted.
std::string mediaType(std::string_view ct) {
  auto semi = ct.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole value.
  std::string_view base = ct.substr(0, semi);
  while (!base.empty() && (base.front() == ' ' || base.front() == '\t')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  std::string mt = ascii::toLower(base);
  auto slash = mt.find('/');
  if (slash == std::string::npos) return isToken(mt) ? mt : "";
  if (!isToken(std::string_view(mt).substr(0, slash)) || !isToken(std::string_view(mt).substr(slash + 1))) return "";
  return mt;
}

// Returns false, leaving value untouched, when name is not a token. Otherwise line breaks and NULs
// in value become spaces in place, since a raw line break would end the header line and let the
// rest of the value pass as another header.
bool sanitizeHeader(std::string_view name, std::string& value) {
  if (!isToken(name)) return false;
  for (auto& c : value)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return true;
}

StreamControls readStreamControls(http::Request& r, std::string_view countName) {
  StreamControls c;
  // A missing, unreadable or below-one number leaves the default that StreamControls starts with;
  // the sleep below follows the same rule.
  if (auto n = parseInt(getParam(r, countName)); n && *n >= 1) c.count = *n;
  if (auto n = parseInt(getParam(r, "X-Response-Sleep")); n && *n >= 1) c.sleepMs = *n;
  // At most a century, so that the pause never overflows a time point.
  c.sleepMs = std::min<int64_t>(c.sleepMs, int64_t(100) * 365 * 24 * 3600 * 1000);
  c.mode = ascii::toLower(getParam(r, "X-Response-Mode"));
  c.body64 = getParam(r, "X-Response-Body");
  return c;
}

// Expects base64 around a JSON object whose values are all strings. Everything is checked before
// out is touched, so a false return leaves out unchanged. An absent control or a JSON null
// succeeds without adding headers.
bool readExtraHeaders(http::Request& r, http::Headers& out) {
  std::string given = getParam(r, "X-Response-Headers");
  if (given.empty()) return true;
  auto& log = logger();
  auto decoded = base64Decode(given);
  if (!decoded) {
    log.error("X-Response-Headers base64 decoding failed", {{"error", decoded.error().text}});
    return false;
  }
  log.debug("X-Response-Headers", {{"data", *decoded}});
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before the type checks mean anything.
  auto j = nlohmann::json::parse(*decoded, nullptr, false);
  bool ok = !j.is_discarded() && (j.is_object() || j.is_null());
  if (ok && j.is_object())
    for (auto& [k, v] : j.items())
      if (!v.is_string()) ok = false;
  if (!ok) {
    log.error("Unmarshal X-Response-Headers failed",
              {{"error", j.is_discarded() ? std::string("invalid JSON") : std::string("values must be text")}});
    return false;
  }
  if (j.is_object())
    for (auto& [k, v] : j.items()) {
      std::string val = v.get<std::string>();
      std::string name = http::Headers::canonical(k);
      // A name that is not a token drops only its own entry; the call still returns true.
      if (sanitizeHeader(name, val)) out.set(name, val);
    }
  return true;
}


// ---------------------------------------------------------------- encoders

ordered_json headersJson(const std::vector<HeaderKV>& h) {
  // An empty list becomes null rather than an empty array, the same choice echoJson makes by hand.
  if (h.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (auto& kv : h) {
    ordered_json o = ordered_json::object();
    o["key"] = kv.Key;
    o["value"] = kv.Value;
    a.push_back(std::move(o));
  }
  return a;
}

namespace {

ordered_json digestJson(const FormDigest& d) {
  ordered_json o = ordered_json::object();  // keys in sorted order
  // An error stands alone in the digest: fields and files are left out even if some had been
  // gathered.
  if (d.error) {
    o["error"] = *d.error;
    return o;
  }
  ordered_json fields = ordered_json::array();
  for (auto& f : d.fields) {
    ordered_json e = ordered_json::object();
    e["name"] = f.Name;
    e["value"] = f.Value;
    fields.push_back(std::move(e));
  }
  o["fields"] = std::move(fields);
  // A multipart form lists "files" even when it has none; for a URL-encoded form the key is
  // absent.
  if (d.multipart) {
    ordered_json files = ordered_json::array();
    for (auto& f : d.files) {
      ordered_json e = ordered_json::object();
      e["filename"] = f.Filename;
      e["size"] = f.Size;
      e["size_human"] = f.SizeHuman;
      e["content_type"] = f.ContentType;
      files.push_back(std::move(e));
    }
    o["files"] = std::move(files);
  }
  return o;
}

ordered_json binaryJson(const BinaryBody& b) {
  ordered_json o = ordered_json::object();
  o["size"] = b.Size;
  o["size_human"] = b.SizeHuman;
  o["content_hex"] = b.ContentHex;
  return o;
}

// Escapes for element text and for quoted attribute values alike, as echoXml uses it for both.
// Tab, line feed and carriage return become numeric references because an XML parser would
// otherwise normalize them, for example turning a line feed in an attribute into a space.
void xmlEscape(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          // XML 1.0 has no way to carry the other control characters, not even as references, so
          // U+FFFD stands in for them.
          if (c < 0x20) out += "\xEF\xBF\xBD";
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Multi-byte: keep valid characters of the XML range, replace the rest.
    std::size_t n = 1;
    // The lead byte gives the sequence length. A stray continuation byte leaves n at 1 and cannot
    // be valid on its own.
    if ((c & 0xE0) == 0xC0) n = 2;
    else if ((c & 0xF0) == 0xE0) n = 3;
    else if ((c & 0xF8) == 0xF0) n = 4;
    std::string_view seq = s.substr(i, std::min(n, s.size() - i));
    std::string checked = validUtf8(seq);
    // The sequence must come through validUtf8 unchanged and be complete. The length test also
    // keeps the reads of seq[1] to seq[3] below inside the text when it ends in mid-character.
    if (checked == seq && seq.size() == n) {
      // Rebuilds the code point from the payload bits: E2 82 AC gives 0x2000 + 0x80 + 0x2C =
      // 0x20AC.
      uint32_t cp = 0;
      if (n == 2) cp = ((c & 0x1F) << 6) | (seq[1] & 0x3F);
      else if (n == 3) cp = ((c & 0x0F) << 12) | ((seq[1] & 0x3F) << 6) | (seq[2] & 0x3F);
      else cp = ((c & 0x07) << 18) | ((seq[1] & 0x3F) << 12) | ((seq[2] & 0x3F) << 6) | (seq[3] & 0x3F);
      // These two are valid UTF-8 but lie outside the characters XML allows.
      if (cp == 0xFFFE || cp == 0xFFFF) out += "\xEF\xBF\xBD";
      else out.append(seq);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character behind a broken lead survives: E2 41 gives
      // U+FFFD and then "A".
      i += 1;
    }
  }
}

// Indents by two spaces per level. Only text is escaped; name is written as it stands, twice, so
// it must already be a valid element name.
void xmlElement(std::string& out, int level, std::string_view name, std::string_view text) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
  out += '<';
  out += name;
  out += '>';
  xmlEscape(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

ordered_json bodyJson(const EchoBody& b) {
  return std::visit(
      [](const auto& x) -> ordered_json {
        using T = std::decay_t<decltype(x)>;
        // The last branch takes whatever the earlier ones do not, so a new alternative in the Body
        // variant needs its own branch here.
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, FormDigest>) return digestJson(x);
        else return binaryJson(x);
      },
      b);
}

// A request without a body has no "body" key at all, while an empty text body gives "body":"".
// writeEchoJson cuts off the final two characters, so the record must keep ending in a closing
// brace and a line feed.
std::string echoJson(const EchoResponse& r) {
  // Built by hand: this is the echo's hot path.
  std::string out;
  out.reserve(256 + r.URL.size() + r.Headers.size() * 48);
  out += "{\"method\":";
  appendJsonString(out, r.Method);
  out += ",\"url\":";
  appendJsonString(out, r.URL);
  out += ",\"headers\":";
  if (r.Headers.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < r.Headers.size(); ++i) {
      if (i) out.push_back(',');
      out += "{\"key\":";
      appendJsonString(out, r.Headers[i].Key);
      out += ",\"value\":";
      appendJsonString(out, r.Headers[i].Value);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (auto* t = std::get_if<std::string>(&r.Body)) {
    out += ",\"body\":";
    appendJsonString(out, *t);
  } else if (!std::holds_alternative<std::monostate>(r.Body)) {
    out += ",\"body\":";
    appendJson(out, bodyJson(r.Body));
  }
  out += "}\n";
  return out;
}

std::optional<std::string> echoXml(const EchoResponse& r) {
  // A form digest has no XML form here; handleEchoRequest writes an error element in its place.
  if (std::holds_alternative<FormDigest>(r.Body)) return std::nullopt;
  std::string out = "<response>\n";
  xmlElement(out, 1, "method", r.Method);
  xmlElement(out, 1, "url", r.URL);
  if (!r.Headers.empty()) {
    out += "  <headers>\n";
    for (auto& h : r.Headers) {
      out += "    <header key=\"";
      xmlEscape(out, h.Key);
      out += "\">";
      xmlEscape(out, h.Value);
      out += "</header>\n";
    }
    out += "  </headers>\n";
  }
  if (auto* t = std::get_if<std::string>(&r.Body)) {
    xmlElement(out, 1, "body", *t);
  } else if (auto* b = std::get_if<BinaryBody>(&r.Body)) {
    out += "  <binary>\n";
    xmlElement(out, 2, "size", std::to_string(b->Size));
    xmlElement(out, 2, "size_human", b->SizeHuman);
    xmlElement(out, 2, "content_hex", b->ContentHex);
    out += "  </binary>\n";
  }
  out += "</response>";
  return out;
}

std::string EchoResponse::String() const {
  std::string out = "Method: " + Method + "\nURL: " + URL + "\n";
  out += "\n--- Headers ---\n";
  for (auto& h : Headers) out += h.Key + ": " + h.Value + "\n";
  out += "\n--- Body ---\n";
  // "[empty]" marks a request without a body, while an empty text body prints nothing. Form
  // digests and binary summaries are shown as JSON indented by two.
  if (std::holds_alternative<std::monostate>(Body)) out += "[empty]";
  else if (auto* t = std::get_if<std::string>(&Body)) out += *t;
  else out += toJson(bodyJson(Body), 2);
  return out;
}

// ---------------------------------------------------------------- request digest

namespace {

// Drops the directories a client may send along: "a/b.txt" gives "b.txt", a name ending in a slash
// gives "", and a backslash is kept as an ordinary character.
std::string baseName(std::string_view name) {
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Copies an uploaded file into the upload directory; failures are silent by design.
void saveUpload(const std::string& dir, const http::FormFile& f, const std::string& name) {
  auto target = std::filesystem::path(dir) / name;
  // O_TRUNC makes a later upload of the same name replace the earlier one.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // An empty path means the part is held in memory; otherwise it was spilled to a file, which is
  // copied in 64 KiB pieces.
  if (f.path.empty()) {
    (void)writeFully(fd, f.content);
  } else {
    std::ifstream in(f.path, std::ios::binary);
    std::vector<char> buf(1 << 16);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The count is looked at after every read because the last, short read sets the stream's
      // fail state and still delivers bytes.
      auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0 || writeFully(fd, std::string_view(buf.data(), got)) != 0) break;
    }
  }
  ::close(fd);
}

http::FormLimits formLimits() {
  http::FormLimits lim;
  return lim;  // 32 MiB of parts in memory, the rest spills to temporary files
}

}  // namespace

asio::awaitable<FormDigest> processMultipartForm(http::Request& r) {
  FormDigest d;
  d.multipart = true;
  auto form = co_await http::parseMultipartForm(r, formLimits());
  if (!form) {
    d.error = "Failed to parse form-data: " + form.error().text;
    d.multipart = false;
    co_return d;
  }
  // The parser appends the URL query after the form's own fields; only the form's are listed.
  auto& items = form->values.items();
  // With five items in all and two in the query, the first three are the form's own. The min keeps
  // the unsigned subtraction from wrapping below zero.
  std::size_t own = items.size() - std::min(items.size(), r.query().items().size());
  for (std::size_t i = 0; i < own; ++i) d.fields.push_back({items[i].first, items[i].second});
  std::string dir = uploadDir();
  bool save = false;
  if (!dir.empty()) {
    // The blocking file calls go through offload, and each is awaited before going on, so the
    // locals captured by reference outlive the work. Without an existing directory the files are
    // listed but not stored.
    save = co_await offload([&dir] {
      struct stat st {};
      return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    });
  }
  for (auto& f : form->files) {
    std::string name = baseName(f.filename);
    d.files.push_back({name, f.size, formatSize(f.size), f.header.get("Content-Type")});
    if (save) co_await offload([&] { saveUpload(dir, f, name); });
  }
  co_return d;
}

asio::awaitable<FormDigest> processForm(http::Request& r) {
  FormDigest d;
  const std::string& m = r.method;
  // These three methods take their fields from the body; any other method takes them from the
  // query string and leaves the body unread.
  if (m == "POST" || m == "PUT" || m == "PATCH") {
    http::FormLimits lim = formLimits();
    lim.maxValueBytes = 10 << 20;
    auto form = co_await http::parseUrlEncodedForm(r, lim);
    if (!form) {
      d.error = "Failed to parse form: " + form.error().text;
      co_return d;
    }
    // Fields come out grouped by name, so "a=1&b=2&a=3" lists the two values of a side by side.
    for (auto& [k, vs] : form->values.toMap())
      for (auto& v : vs) d.fields.push_back({k, v});
  } else {
    auto q = http::parseQueryStrict(r.rawQuery);
    if (!q) {
      d.error = "Failed to parse form: " + q.error().text;
      co_return d;
    }
    for (auto& [k, vs] : q->toMap())
      for (auto& v : vs) d.fields.push_back({k, v});
  }
  co_return d;
}

asio::awaitable<EchoResponse> processRequest(http::Request& r) {
  EchoResponse e;
  e.URL = getFullURL(r);
  e.Method = r.method;
  // Sorting puts equal names next to each other, so comparing with the last entry is enough to
  // merge repeats: two Accept lines "a" and "b" become one entry "a, b".
  for (auto& [name, value] : r.header.sorted()) {
    if (name == "Host" || name == "Transfer-Encoding") continue;
    if (!e.Headers.empty() && e.Headers.back().Key == name) {
      e.Headers.back().Value += ", ";
      e.Headers.back().Value += value;
    } else {
      e.Headers.push_back({name, value});
    }
  }
  // Neither a positive length nor chunked coding means there is no body: Body keeps its empty
  // alternative and nothing is read.
  if (!(r.contentLength > 0 || r.chunked)) co_return e;

  const std::string* ctHeader = r.header.find("Content-Type");
  std::string mt = ctHeader ? mediaType(*ctHeader) : "";
  if (mt.starts_with("multipart/form-data")) {
    e.Body = co_await processMultipartForm(r);
    co_return e;
  }
  if (mt.starts_with("application/x-www-form-urlencoded")) {
    e.Body = co_await processForm(r);
    co_return e;
  }
  // A missing Content-Type counts as text, but one that is present and malformed gives an empty mt
  // and is handled as binary.
  bool text = !ctHeader || mt.starts_with("text/") || mt == "application/json" || mt == "application/xml" ||
              mt == "application/javascript" || mt == "application/xhtml+xml";
  if (text) {
    // A read error keeps what was read.
    std::string body;
    std::vector<char> buf(std::size_t{64} * 1024);
    while (true) {
      http::error_code ec;
      std::size_t n = co_await r.body->readSome(asio::buffer(buf), ec);
      // Bytes are kept before ec is tested, because a read may deliver its last bytes together
      // with an error or the end of the body.
      if (n > 0) body.append(buf.data(), n);
      if (ec || n == 0) break;
    }
    e.Body = std::move(body);
    co_return e;
  }
  // Anything else is described by its size and first bytes, so it is never held whole.
  BinaryBody b;
  std::string head;
  std::vector<char> buf(std::size_t{64} * 1024);
  while (true) {
    http::error_code ec;
    std::size_t n = co_await r.body->readSome(asio::buffer(buf), ec);
    if (n > 0) {
      b.Size += static_cast<int64_t>(n);
      // The first 16 bytes may be spread over several reads: after a first read of 10, the next
      // adds at most 6. Size still counts every byte.
      if (head.size() < 16) head.append(buf.data(), std::min<std::size_t>(n, 16 - head.size()));
    }
    if (ec || n == 0) break;
  }
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : head) {
    // The high half of the byte comes first, so 0x4A gives "4a"; 16 bytes make 32 digits.
    b.ContentHex.push_back(hex[c >> 4]);
    b.ContentHex.push_back(hex[c & 15]);
  }
  b.SizeHuman = formatSize(b.Size);
  e.Body = std::move(b);
  co_return e;
}

// Where a slice of text may end without splitting a UTF-8 sequence: before the lead byte
// of a last sequence that does not fit.
static std::size_t utf8SliceEnd(std::string_view s, std::size_t want) {
  if (want >= s.size()) return s.size();
  std::size_t i = want;
  int cont = 0;
  // Steps back over at most three continuation bytes, the most a UTF-8 sequence can have, to reach
  // the lead byte of the last sequence before the cut.
  while (i > 0 && cont < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++cont;
  }
  if (i == 0) return want;
  auto c = static_cast<unsigned char>(s[i - 1]);
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // Cuts before the lead byte when its sequence needs more bytes than fit: for "abc" followed by
  // E2 82 AC and a want of 4, the answer is 3. A cut at 0 is refused, as an empty slice would keep
  // writeEchoJson looping without progress.
  if (len > static_cast<std::size_t>(cont) + 1 && i - 1 > 0) return i - 1;
  return want;
}

// The JSON record written straight into the response: a large text body is escaped a
// slice at a time instead of being copied whole into the encoded record.
asio::awaitable<http::error_code> writeEchoJson(http::ResponseWriter& w, const EchoResponse& rec) {
  constexpr std::size_t kSlice = std::size_t{64} * 1024;
  auto* text = std::get_if<std::string>(&rec.Body);
  // Bodies other than text, and text of up to 64 KiB, are encoded whole and sent in one write.
  if (!text || text->size() <= kSlice) co_return co_await w.write(echoJson(rec));
  EchoResponse head;
  head.Method = rec.Method;
  head.URL = rec.URL;
  head.Headers = rec.Headers;
  std::string out = echoJson(head);  // {"method":...,"headers":...}\n
  // The head has no body, so echoJson ends it with a closing brace and a line feed; dropping both
  // reopens the object for the "body" key.
  out.resize(out.size() - 2);
  out += ",\"body\":\"";
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t n = utf8SliceEnd(rest, kSlice);
    // Marks where this slice's own opening quote will land: behind the record's head in the first
    // round, at 0 in later ones.
    std::size_t at = out.size();
    appendJsonString(out, rest.substr(0, n));
    // Keep the escaped characters, not the quotes around them.
    out.erase(at, 1);
    out.pop_back();
    rest.remove_prefix(n);
    if (auto ec = co_await w.write(out); ec) co_return ec;
    out.clear();
  }
  out = "\"}\n";
  co_return co_await w.write(out);
}

// ---------------------------------------------------------------- handler

namespace {

// Waits ms milliseconds, ending early when the client goes away.
asio::awaitable<void> sleepMs(http::Request& r, int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Longer than any test would wait, and far from the clock's limits.
  ms = std::min<int64_t>(ms, int64_t(100) * 365 * 24 * 3600 * 1000);
  t.expires_after(std::chrono::milliseconds(ms));
  http::error_code ec;
  // Cancellation through the request's slot ends the wait with an error in ec. It is ignored on
  // purpose of the flow: the caller simply continues, as it does after a full wait.
  co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
}

}  // namespace

asio::awaitable<void> handleEchoRequest(http::ResponseWriter& w, http::Request& r) {
  auto& h = w.header();
  // A preflight is answered before any control is read, so X-Response-* values cannot change its
  // status or delay it.
  if (r.method == "OPTIONS") {
    h.set("Access-Control-Max-Age", "3600");
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Expose-Headers", "*");
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, TRACE, CONNECT");
    h.set("Access-Control-Allow-Headers",
          "Content-Type, Authorization, X-Response-Status-Code, X-Response-Status-Text, X-Response-Location, "
          "X-Response-Headers, X-Response-Type, X-Response-Sleep, X-Response-Body, X-Response-Download");
    w.writeHeader(204);
    co_return;
  }

  int status = parseStatusCode(getParam(r, "X-Response-Status-Code")).value_or(200);
  // The pause comes before the status is written, so the client waits for the whole answer and not
  // just for its body.
  if (auto ms = parseInt(getParam(r, "X-Response-Sleep")); ms && *ms > 0) co_await sleepMs(r, *ms);

  std::string location = getParam(r, "X-Response-Location");
  std::string type = ascii::toLower(getParam(r, "X-Response-Type"));
  std::string extra = getParam(r, "X-Response-Headers");
  std::string body64 = getParam(r, "X-Response-Body");
  std::string download = getParam(r, "X-Response-Download");

  h.set("Access-Control-Allow-Origin", "*");
  if (!location.empty()) {
    // The result can be ignored because "Location" is a valid token; the call is made for its
    // cleaning of the value.
    sanitizeHeader("Location", location);
    h.set("Location", location);
  }
  if (!extra.empty()) {
    // Here the control is the JSON text itself, whereas readExtraHeaders expects it in base64. A
    // value that is not an object of strings is dropped as a whole and the request goes on.
    auto j = nlohmann::json::parse(extra, nullptr, false);
    bool ok = !j.is_discarded() && (j.is_object() || j.is_null());
    if (ok && j.is_object())
      for (auto& [k, v] : j.items())
        if (!v.is_string()) ok = false;
    if (ok && j.is_object()) {
      for (auto& [k, v] : j.items()) {
        std::string value = v.get<std::string>();
        std::string name = http::Headers::canonical(k);
        if (sanitizeHeader(name, value)) h.set(name, value);
      }
    }
  }
  // Set after the extra headers, so the Content-Type that follows from the type control replaces
  // one given there. An unknown or missing type means JSON, matching the last branch of the body
  // output below.
  if (type == "xml") h.set("Content-Type", "application/xml; charset=utf-8");
  else if (type == "text") h.set("Content-Type", "text/plain; charset=utf-8");
  else h.set("Content-Type", "application/json");
  if (!download.empty()) {
    std::string v = "attachment; filename=\"" + download + "\"";
    sanitizeHeader("Content-Disposition", v);
    h.set("Content-Disposition", v);
  }
  w.writeHeader(status);
  // HEAD gets the same status and headers as the other methods, but the request body is not read
  // and no record is built.
  if (r.method == "HEAD") co_return;

  if (!body64.empty()) {
    auto decoded = base64Decode(body64);
    // A body that does not decode is logged and the ordinary echo is sent instead, under the
    // status and headers already given.
    if (decoded) {
      co_await w.write(*decoded);
      co_return;
    }
    logger().error("X-Response-Body base64 decoding failed", {{"error", decoded.error().text}});
  }

  EchoResponse rec = co_await processRequest(r);
  if (type == "xml") {
    std::string xml = echoXml(rec).value_or("<error>xml encode error</error>");
    co_await w.write(xml);
  } else if (type == "text") {
    co_await w.write(rec.String());
  } else {
    auto ec = co_await writeEchoJson(w, rec);
    // The status has gone out by now, so a failed write can only be logged.
    if (ec) logger().error("JSON encoding error", {{"err_msg", ec.message()}});
  }
}

}  // namespace kestrove::workbench
