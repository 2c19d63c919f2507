/*
 * Serves bytes from a file or from memory, with conditional requests and byte ranges. serveFile
 * turns a URL path into an open descriptor on the blocking pool, while serveContent wraps bytes in
 * memory; both hand a Source to serveSource. That checks the preconditions first, then settles the
 * content type, then sends the whole, one range or a multipart body. The response headers double
 * as input: an Etag or Content-Type set by the caller beforehand steers the checks and the type.
 * Headers have to be complete before writeHeader is called.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "core/offload.hpp"
#include "http/fileserver.hpp"
#include "http/http_date.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/sniff.hpp"
#include "http/server.hpp"

namespace kestrove::http {

namespace fs = std::filesystem;

namespace {

// A piece of the source in bytes, already cut to fit: start + length never exceeds the size it was
// parsed against.
struct Range {
  int64_t start, length;
};

// Parses a Range header against a size. Empty result with ok=true: no usable range.
bool parseRanges(std::string_view s, int64_t size, std::vector<Range>& out, bool& noOverlap) {
  // The return value tells syntax from reach: false means malformed, while noOverlap means well
  // formed but outside the source. With size 100, "bytes=90-200" gives start 90 and length 10,
  // "bytes=-30" gives start 70 and length 30, and "bytes=100-" sets noOverlap.
  noOverlap = false;
  if (!s.starts_with("bytes=")) return false;
  s.remove_prefix(6);
  for (auto& raw : splitTokens(s)) {
    std::string_view ra = raw;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return false;
    auto a = ra.substr(0, dash), b = ra.substr(dash + 1);
    Range r{};
    // Takes digits only and at least one of them, so signs, blanks and a lone "-" make the header
    // malformed.
    auto num = [](std::string_view t, int64_t& v) {
      if (t.empty()) return false;
      v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return false;
        // Stops before the next step could overflow: below this bound v * 10 + 9 still fits in
        // int64_t.
        if (v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    if (a.empty()) {
      // Suffix range: the last n bytes.
      int64_t n;
      if (!num(b, n)) return false;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      // Asking for more than there is means the whole source.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i;
      if (!num(a, i)) return false;
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (b.empty()) {
        r.length = size - i;
      } else {
        int64_t j;
        if (!num(b, j) || i > j) return false;
        // An end past the last byte is cut back; only a start past it makes the range unusable.
        if (j >= size) j = size - 1;
        r.length = j - i + 1;
      }
    }
    out.push_back(r);
  }
  // One usable range is enough; those outside the source are then dropped silently.
  if (!out.empty()) noOverlap = false;
  return true;
}

std::string etagOf(const Headers& h) { return h.get("Etag"); }

// Without an ETag nothing matches, not even "*". Weak comparison ignores the W/ prefix, so W/"a"
// equals "a"; strong comparison passes over a tag that has the prefix on either side.
bool etagMatch(std::string_view list, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  for (auto& t : splitTokens(list)) {
    if (t == "*") return true;
    std::string_view a = t, b = etag;
    if (weak) {
      if (a.starts_with("W/")) a.remove_prefix(2);
      if (b.starts_with("W/")) b.remove_prefix(2);
    } else if (a.starts_with("W/") || b.starts_with("W/")) {
      continue;
    }
    if (a == b) return true;
  }
  return false;
}

// Conditional request checks; returns a status to answer with (0: go on).
int checkPreconditions(Request& r, ResponseWriter& w, std::optional<std::chrono::system_clock::time_point> mod,
                       bool& rangeAllowed) {
  // The ETag is read from the response headers, so it must be set there before this runs. Each
  // ETag condition overrides its date counterpart: If-Unmodified-Since is looked at only without
  // If-Match, and If-Modified-Since only without If-None-Match.
  rangeAllowed = true;
  auto etag = etagOf(w.header());
  auto ifMatch = r.header.get("If-Match");
  // HTTP dates carry whole seconds. Without the cut, a file changed at 10:00:05.7 would seem newer
  // than the 10:00:05 the client was told.
  auto truncSec = [](auto t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); };
  if (!ifMatch.empty()) {
    if (!etagMatch(ifMatch, etag, false)) return 412;
  } else if (auto ius = r.header.get("If-Unmodified-Since"); !ius.empty() && mod) {
    // A date that does not parse is ignored, as if the field were absent.
    if (auto t = parseHttpDate(ius); t && truncSec(*mod) > *t) return 412;
  }
  auto inm = r.header.get("If-None-Match");
  if (!inm.empty()) {
    if (etagMatch(inm, etag, true)) return (r.method == "GET" || r.method == "HEAD") ? 304 : 412;
  } else if (auto ims = r.header.get("If-Modified-Since"); !ims.empty() && mod &&
                                                             (r.method == "GET" || r.method == "HEAD")) {
    if (auto t = parseHttpDate(ims); t && truncSec(*mod) <= *t) return 304;
  }
  // A failed If-Range is no error: it only turns the range off, and the client gets the full body
  // with 200.
  if (auto ir = r.header.get("If-Range"); !ir.empty()) {
    if (ir.front() == '"' || ir.starts_with("W/")) {
      rangeAllowed = etagMatch(ir, etag, false);
    } else if (auto t = parseHttpDate(ir); t && mod) {
      // The date must be equal, not just later, since the client's partial copy has to come from
      // this exact state.
      rangeAllowed = truncSec(*mod) == *t;
    } else {
      rangeAllowed = false;
    }
  }
  return 0;
}

// Drops the headers that describe a body, which a 304 does not have. Last-Modified goes too when
// an ETag is there to identify the copy.
asio::awaitable<void> writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
  co_return;
}

// Body source: a file descriptor or memory. File reads run on the blocking pool.
struct Source {
  // A negative fd selects mem. The descriptor is only borrowed: whoever opened it closes it after
  // the last read.
  int fd = -1;
  std::string_view mem;
  int64_t size = 0;
  // Reads up to n bytes at off.
  asio::awaitable<std::string_view> read(int64_t off, std::size_t n, std::string& scratch) const {
    // The offset is capped because substr throws when it starts past the end; at the end it gives
    // an empty view.
    if (fd < 0) co_return mem.substr(static_cast<std::size_t>(std::min<int64_t>(off, static_cast<int64_t>(mem.size()))), n);
    // The view returned for a file points into scratch, so it holds only until the next read with
    // the same buffer.
    scratch.resize(n);
    int file = fd;
    char* dst = scratch.data();
    ssize_t got = co_await offload([file, dst, n, off] { return ::pread(file, dst, n, off); });
    // End of file and a read error look the same to callers: an empty view.
    if (got <= 0) co_return std::string_view();
    co_return std::string_view(scratch.data(), static_cast<std::size_t>(got));
  }
};

// Sends in pieces of at most 256 KiB, so memory use stays flat for large files: 600 KiB goes out
// as 256, 256 and 88 when reads come back full. A short read just advances by what arrived.
asio::awaitable<void> sendRange(ResponseWriter& w, const Source& src, int64_t start, int64_t len) {
  std::string scratch;
  while (len > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(len, int64_t{256} * 1024));
    auto chunk = co_await src.read(start, want, scratch);
    if (chunk.empty()) co_return;
    if (co_await w.write(chunk)) co_return;
    start += static_cast<int64_t>(chunk.size());
    len -= static_cast<int64_t>(chunk.size());
  }
}

asio::awaitable<void> serveSource(ResponseWriter& w, Request& r, std::string_view name,
                                  std::optional<std::chrono::system_clock::time_point> mod, const Source& src) {
  auto& h = w.header();
  // A time at or before the epoch is not announced as Last-Modified, though the date conditions
  // still use it.
  if (mod && std::chrono::system_clock::to_time_t(*mod) > 0) h.set("Last-Modified", httpDate(*mod));
  bool rangeAllowed = true;
  int pre = checkPreconditions(r, w, mod, rangeAllowed);
  if (pre == 304) {
    co_await writeNotModified(w);
    co_return;
  }
  if (pre == 412) {
    w.writeHeader(412);
    co_return;
  }
  std::string ctype = h.get("Content-Type");
  // A type set by the caller wins, then the extension, then the first 512 bytes.
  if (ctype.empty()) {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) ctype = typeByExtension(name.substr(dot));
    if (ctype.empty()) {
      std::string scratch;
      std::size_t want = 512;
      int64_t at = 0;
      auto head = co_await src.read(at, want, scratch);
      ctype = detectContentType(head);
    }
    h.set("Content-Type", ctype);
  }
  int64_t size = src.size;
  int64_t sendStart = 0, sendLen = size;
  int code = 200;
  auto rangeHdr = r.header.get("Range");
  if (!rangeHdr.empty() && rangeAllowed && (r.method == "GET" || r.method == "HEAD")) {
    std::vector<Range> ranges;
    bool noOverlap = false;
    bool ok = parseRanges(rangeHdr, size, ranges, noOverlap);
    if (!ok || noOverlap) {
      if (noOverlap || !ok) {
        h.set("Content-Range", "bytes */" + std::to_string(size));
        co_await error(w, ok ? "invalid range: failed to overlap" : "invalid range", 416);
        co_return;
      }
    }
    // Several ranges that add up to more than the source are not worth splitting: with size 100,
    // "bytes=0-99,0-99" sums to 200 and falls through to a plain 200 with the full body.
    int64_t sum = 0;
    for (auto& rg : ranges) sum += rg.length;
    if (ranges.size() == 1) {
      sendStart = ranges[0].start;
      sendLen = ranges[0].length;
      code = 206;
      // The last position is inclusive, hence the - 1: start 90 and length 10 of 100 give "bytes
      // 90-99/100".
      h.set("Content-Range", "bytes " + std::to_string(sendStart) + "-" + std::to_string(sendStart + sendLen - 1) + "/" +
                                 std::to_string(size));
    } else if (ranges.size() > 1 && sum <= size) {
      // Several ranges: multipart/byteranges.
      static const char* hex = "0123456789abcdef";
      // The boundary must not occur in the content; 30 random hex digits make that very unlikely.
      std::mt19937_64 rng(std::random_device{}());
      std::string boundary;
      for (int i = 0; i < 30; ++i) boundary.push_back(hex[rng() % 16]);
      // The whole body is built in memory because Content-Length must be known before the head
      // goes out, for HEAD as well.
      std::string body;
      std::string scratch;
      for (auto& rg : ranges) {
        body += "\r\n--";
        body += boundary;
        body += "\r\nContent-Range: bytes ";
        body += std::to_string(rg.start);
        body += '-';
        body += std::to_string(rg.start + rg.length - 1);
        body += '/';
        body += std::to_string(size);
        body += "\r\nContent-Type: ";
        body += ctype;
        body += "\r\n\r\n";
        int64_t off = rg.start, left = rg.length;
        while (left > 0) {
          std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, 1 << 20));
          auto c = co_await src.read(off, want, scratch);
          if (c.empty()) break;
          body += c;
          off += static_cast<int64_t>(c.size());
          left -= static_cast<int64_t>(c.size());
        }
      }
      body += "\r\n--" + boundary + "--\r\n";
      // This replaces the file's own type, which by now stands in each part through ctype.
      h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      h.set("Accept-Ranges", "bytes");
      h.set("Content-Length", std::to_string(body.size()));
      w.writeHeader(206);
      if (r.method != "HEAD") co_await w.write(body);
      co_return;
    }
  }
  h.set("Accept-Ranges", "bytes");
  // With a Content-Encoding set by the caller, no length is set here.
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(sendLen));
  w.writeHeader(code);
  if (r.method != "HEAD") co_await sendRange(w, src, sendStart, sendLen);
}


// The target is relative, so the client resolves it against the URL it asked for. The query is
// carried over.
asio::awaitable<void> localRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
  co_return;
}

}  // namespace

bool etagMatches(std::string_view list, std::string_view etag, bool weak) { return etagMatch(list, etag, weak); }

// The content is viewed, not copied, so it must stay alive until the returned awaitable has
// finished.
asio::awaitable<void> serveContent(ResponseWriter& w, Request& r, std::string_view name,
                                   std::optional<std::chrono::system_clock::time_point> modTime, std::string_view content) {
  Source src;
  src.mem = content;
  src.size = static_cast<int64_t>(content.size());
  co_await serveSource(w, r, name, modTime, src);
}

asio::awaitable<void> serveFile(ResponseWriter& w, Request& r, const fs::path& root, std::string_view urlPathIn,
                                const FileServerOptions& opts) {
  std::string urlPath(urlPathIn);
  if (urlPath.find('\0') != std::string::npos) {
    // No file name holds one; the file system would cut the name there.
    co_await error(w, "404 page not found", 404);
    co_return;
  }
  // The steps below count on a leading slash, which substr(1) later removes.
  if (urlPath.empty() || urlPath[0] != '/') urlPath.insert(urlPath.begin(), '/');
  std::string clean = cleanPath(urlPath);
  // Gives a directory one address: "/docs/index.html" is sent to "/docs/".
  if (opts.redirectIndex && clean.ends_with("/index.html")) {
    co_await localRedirect(w, r, "./");
    co_return;
  }
  // Resolve and confine to the root: a path (or a symlink in it) leading outside is refused.
  // Everything that touches the file system runs on the blocking pool.
  struct Found {
    int status = 0;  // an error status to answer, or 0
    fs::path real;
    struct stat st {};
    bool isDir = false;
    int fd = -1;                       // the file, or the directory's index.html
    struct stat indexSt {};
    std::vector<std::string> names;   // directory listing when there is no index
  };
  bool listDirs = opts.listDirectories;
  bool wantsDir = urlPath.ends_with("/");
  // Captures by reference only: g++ 12 mishandles lambdas that own strings when they are
  // handed by value to a coroutine.
  Found f = co_await offload([&] {
    Found f;
    std::error_code ec;
    auto rootReal = fs::canonical(root, ec);
    if (ec) {
      f.status = 404;
      return f;
    }
    // The leading slash has to go: joining an absolute path to rootReal would replace the root
    // instead of extending it.
    std::string rel = clean.substr(1);
    if (!rel.empty() && rel.back() == '/') rel.pop_back();
    fs::path full = rel.empty() ? rootReal : rootReal / rel;
    // Follows symlinks but accepts a missing tail, so an absent file gets as far as stat and is
    // answered with 404 there.
    f.real = fs::weakly_canonical(full, ec);
    auto rootStr = rootReal.string();
    auto realStr = f.real.string();
    // The slash after the prefix matters: with root "/srv/www", "/srv/www2/a" shares the prefix
    // but lies outside. Root "/" needs its own case, since in "/etc" no slash follows the prefix.
    if (ec || !(realStr == rootStr || (realStr.starts_with(rootStr) && realStr[rootStr.size()] == '/') || rootStr == "/")) {
      f.status = 404;
      return f;
    }
    if (::stat(f.real.c_str(), &f.st) != 0) {
      f.status = errno == EACCES ? 403 : (errno == ENOENT || errno == ENOTDIR) ? 404 : 500;
      return f;
    }
    f.isDir = S_ISDIR(f.st.st_mode);
    if (f.isDir) {
      // A directory asked for without the final slash is redirected, so no index is opened.
      if (!wantsDir) return f;
      auto index = f.real / "index.html";
      if (::stat(index.c_str(), &f.indexSt) == 0 && S_ISREG(f.indexSt.st_mode)) {
        f.fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
        // An index that cannot be opened counts as absent, and the listing rules take over.
        if (f.fd >= 0) return f;
      }
      if (!listDirs) return f;
      for (auto& e : fs::directory_iterator(f.real, ec)) {
        auto n = e.path().filename().string();
        // The slash lets the link lead straight to the directory without a redirect.
        if (e.is_directory(ec)) n += "/";
        f.names.push_back(n);
      }
      // The iterator gives names in no fixed order.
      std::sort(f.names.begin(), f.names.end());
      return f;
    }
    // A file asked for with a final slash is redirected too, so it is left unopened and fd stays
    // -1.
    if (wantsDir) return f;
    f.fd = ::open(f.real.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) f.status = errno == EACCES ? 403 : 404;
    return f;
  });
  if (f.status) {
    const char* text = f.status == 403 ? "403 Forbidden" : f.status == 404 ? "404 page not found" : "500 Internal Server Error";
    co_await error(w, text, f.status);
    co_return;
  }
  auto& real = f.real;
  auto& st = f.st;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  if (f.isDir) {
    if (!wantsDir) {
      // The path "/docs" gives "docs/", which resolves to "/docs/". Relative links inside the page
      // depend on that slash.
      auto base = clean.substr(clean.rfind('/') + 1);
      co_await localRedirect(w, r, base + "/");
      co_return;
    }
    if (f.fd >= 0) {
      Source src;
      src.fd = f.fd;
      src.size = f.indexSt.st_size;
      auto indexTime = std::chrono::system_clock::time_point(std::chrono::seconds(f.indexSt.st_mtim.tv_sec));
      // The descriptor is closed on both ways out, since serveSource may throw while it is open.
      try {
        co_await serveSource(w, r, "index.html", indexTime, src);
      } catch (...) {
        ::close(f.fd);
        throw;
      }
      ::close(f.fd);
      co_return;
    }
    if (!opts.listDirectories) {
      co_await error(w, "403 Forbidden", 403);
      co_return;
    }
    w.header().set("Last-Modified", httpDate(mtime));
    bool ra;
    if (checkPreconditions(r, w, mtime, ra) == 304) {
      co_await writeNotModified(w);
      co_return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    // Each name is escaped twice over, as a URL for the link and as HTML for the visible text.
    for (auto& n : f.names) body += "<a href=\"" + escapePath(n) + "\">" + htmlEscape(n) + "</a>\n";
    body += "</pre>\n";
    w.header().set("Content-Type", "text/html; charset=utf-8");
    co_await w.write(body);
    co_return;
  }
  if (wantsDir) {
    auto base = clean.substr(clean.rfind('/') + 1);
    if (!base.empty() && base.back() == '/') base.pop_back();
    // For "/a.txt/" the client counts a.txt as a directory, so "../a.txt" leads back to "/a.txt".
    co_await localRedirect(w, r, "../" + base);
    co_return;
  }
  int fd = f.fd;
  Source src;
  src.fd = fd;
  src.size = st.st_size;
  // The name comes from the resolved path, so for a symlink the target's extension decides the
  // content type.
  std::string name = real.filename().string();
  try {
    co_await serveSource(w, r, name, mtime, src);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace kestrove::http
