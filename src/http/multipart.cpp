/*
 * Turns request bodies into forms: parseForm picks a parser by Content-Type, and both body parsers
 * add the query string's values after the body's. Multipart bodies go through MultipartReader,
 * which pulls chunks into buf_, keeps pos_ at the first unconsumed byte and searches for the
 * boundary from there. Callers alternate nextPart with read until read gives 0; whatever they
 * leave unread is drained by the following nextPart. File parts stay in memory while the budget
 * lasts and otherwise move to temporary files, which the Form removes when it is destroyed.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/ascii.hpp"
#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/offload.hpp"
#include "http/form.hpp"
#include "http/path.hpp"

namespace kestrove::http {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxPartHeader = 16 * 1024;
std::string lowerStr(std::string_view s) { return ascii::toLower(s); }
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

// Returns the lowercased main value and fills params with lowercased keys. For form-data;
// name="a;b" it returns "form-data" and the pair name, a;b, since a semicolon inside quotes
// doesn't end the value.
std::string parseMediaParams(std::string_view header, std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  auto semi = header.find(';');
  std::string value = lowerStr(trim(header.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ';')) rest.remove_prefix(1);
    if (rest.empty()) break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = lowerStr(trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest.front() != '"') {
        // A backslash makes the next character literal, so an escaped quote doesn't close the
        // string. As the very last character it is kept as it is.
        if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
        val.push_back(rest.front());
        rest.remove_prefix(1);
      }
      if (!rest.empty()) rest.remove_prefix(1);
      auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    } else {
      auto next = rest.find(';');
      val = trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    if (key.ends_with("*")) {
      // charset'lang'percent-encoded
      key.pop_back();
      auto q1 = val.find('\'');
      auto q2 = q1 == std::string::npos ? std::string::npos : val.find('\'', q1 + 1);
      // The charset and language before the second quote are skipped without being looked at. With
      // fewer than two quotes, or when unescaping fails, the value stays as sent.
      if (q2 != std::string::npos) {
        if (auto dec = unescapePath(val.substr(q2 + 1))) val = *dec;
      }
      // The starred form wins over the plain one in either order: here it overwrites an earlier
      // plain value, and below a plain value is dropped when its key already exists. Among plain
      // duplicates the first wins.
      bool replaced = false;
      for (auto& p : params)
        if (p.first == key) {
          p.second = val;
          replaced = true;
        }
      if (!replaced) params.emplace_back(key, val);
      continue;
    }
    bool exists = false;
    for (auto& p : params)
      if (p.first == key) exists = true;
    if (!exists) params.emplace_back(key, val);
  }
  return value;
}

// The CRLF before a boundary belongs to the delimiter and not to the part's data, so delim_
// includes it. dashBoundary_ lacks it for a body that opens directly with the boundary.
MultipartReader::MultipartReader(Body& body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary), delim_("\r\n--" + boundary) {}

// Appends up to one chunk to buf_. False with err empty means the body has ended, false with err
// set means reading failed, and both are final because eof_ stays set. Callers must compute
// positions afresh after a call, since compaction shifts buf_ and resets pos_.
asio::awaitable<bool> MultipartReader::fill(std::string& err) {
  if (eof_) co_return false;
  // Waiting until half the buffer is consumed means each erase moves no more bytes than it drops,
  // which keeps the copying proportional to the input.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  auto old = buf_.size();
  buf_.resize(old + kReadChunk);
  error_code ec;
  auto n = co_await body_.readSome(asio::buffer(buf_.data() + old, kReadChunk), ec);
  // Cuts off the unfilled tail before the error check, so buf_ never holds bytes that weren't
  // read.
  buf_.resize(old + n);
  if (ec) {
    err = "multipart: " + ec.message();
    eof_ = true;
    co_return false;
  }
  if (n == 0) {
    eof_ = true;
    co_return false;
  }
  co_return true;
}

std::size_t MultipartReader::delimiterPos() const { return buf_.find(delim_, pos_); }

namespace {
Error multipartError(std::string text) { return Error(std::make_error_code(std::errc::bad_message), std::move(text)); }
}  // namespace

asio::awaitable<Result<bool>> MultipartReader::nextPart(Headers& h) {
  std::string err;
  bool more = co_await nextPartOr(h, err);
  if (!err.empty()) co_return std::unexpected(multipartError(std::move(err)));
  co_return more;
}

// A result of 0 marks the end of the part. Failures come back as bad_message with the text set by
// readOr, including a failed read of the underlying body.
asio::awaitable<Result<std::size_t>> MultipartReader::read(char* out, std::size_t cap) {
  std::string err;
  std::size_t n = co_await readOr(out, cap, err);
  if (!err.empty()) co_return std::unexpected(multipartError(std::move(err)));
  co_return n;
}

// False with err empty means the closing boundary was reached, and later calls repeat that answer.
// False with err set is a failure, which includes a body that ends before the closing boundary.
// The previous part's name, file name and header are cleared first, so callers must copy what they
// want to keep.
asio::awaitable<bool> MultipartReader::nextPartOr(Headers& h, std::string& err) {
  h.clear();
  name_.clear();
  filename_.clear();
  hasFilename_ = false;
  if (done_) co_return false;
  if (!started_) {
    // Skip any preamble up to the first boundary line.
    for (;;) {
      if (buf_.compare(pos_, dashBoundary_.size(), dashBoundary_) == 0 && buf_.size() - pos_ >= dashBoundary_.size()) {
        pos_ += dashBoundary_.size();
        break;
      }
      auto d = delimiterPos();
      if (d != std::string::npos) {
        pos_ = d + delim_.size();
        break;
      }
      // Drops preamble already searched but keeps the last delim_.size() bytes, because a
      // delimiter may have begun there and continue in the next chunk.
      if (buf_.size() - pos_ > delim_.size()) pos_ = buf_.size() - delim_.size();
      if (!co_await fill(err)) {
        if (err.empty()) err = "multipart: NextPart: EOF";
        co_return false;
      }
    }
    started_ = true;
  } else {
    // Drain the rest of the current part.
    if (inPart_ && !partDone_) {
      // Reading to the end of the part also moves pos_ past its delimiter, which is where the
      // parsing below has to start.
      char sink[16384];
      for (;;) {
        auto n = co_await readOr(sink, sizeof sink, err);
        if (!err.empty()) co_return false;
        if (n == 0) break;
      }
    }
  }
  inPart_ = false;
  // After a boundary: "--" ends the body, otherwise optional blanks then CRLF.
  while (buf_.size() - pos_ < 2) {
    if (!co_await fill(err)) {
      if (err.empty()) err = "multipart: NextPart: EOF";
      co_return false;
    }
  }
  // Anything after the closing "--" is left unread.
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    co_return false;
  }
  for (;;) {
    auto eol = buf_.find("\r\n", pos_);
    if (eol != std::string::npos) {
      for (auto i = pos_; i < eol; ++i)
        if (buf_[i] != ' ' && buf_[i] != '\t') {
          err = "multipart: NextPart: boundary line has trailing garbage";
          co_return false;
        }
      pos_ = eol + 2;
      break;
    }
    if (buf_.size() - pos_ > 1024) {
      err = "multipart: NextPart: boundary line too long";
      co_return false;
    }
    if (!co_await fill(err)) {
      if (err.empty()) err = "multipart: NextPart: EOF";
      co_return false;
    }
  }
  // Part header fields up to an empty line.
  for (;;) {
    // The search may match the boundary line's own CRLF, hence the end >= pos_ test further down.
    // A part without header fields has its empty line right at pos_, and that case is taken first.
    auto end = buf_.find("\r\n\r\n", pos_ >= 2 ? pos_ - 2 : pos_);
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
      break;
    }
    if (end != std::string::npos && end >= pos_) {
      std::string_view block(buf_.data() + pos_, end - pos_);
      while (!block.empty()) {
        auto nl = block.find("\r\n");
        auto line = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
          err = "multipart: NextPart: malformed MIME header line: " + std::string(line);
          co_return false;
        }
        h.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      pos_ = end + 4;
      break;
    }
    // Limits what is buffered while the end of the header is still missing, so a header that never
    // ends can't grow buf_ without bound.
    if (buf_.size() - pos_ > kMaxPartHeader) {
      err = "multipart: NextPart: message too large";
      co_return false;
    }
    if (!co_await fill(err)) {
      if (err.empty()) err = "multipart: NextPart: EOF";
      co_return false;
    }
  }
  std::vector<std::pair<std::string, std::string>> params;
  auto disp = parseMediaParams(h.get("Content-Disposition"), params);
  if (disp == "form-data" || disp == "attachment" || disp == "inline" || !disp.empty()) {
    for (auto& [k, v] : params) {
      if (k == "name") name_ = v;
      if (k == "filename") {
        // Only the base name of what the client sent.
        auto slash = v.find_last_of("/\\");
        filename_ = slash == std::string::npos ? v : v.substr(slash + 1);
        // Set even when the name is empty, so such a part still counts as a file and not as a
        // plain value.
        hasFilename_ = true;
      }
    }
  }
  inPart_ = true;
  partDone_ = false;
  co_return true;
}

// Hands out at most cap bytes and stops short of the delimiter. Outside a part, or once it has
// ended, it returns 0 without touching the body.
asio::awaitable<std::size_t> MultipartReader::readOr(char* out, std::size_t cap, std::string& err) {
  if (!inPart_ || partDone_) co_return 0;
  for (;;) {
    // With boundary "ab" the delimiter is 6 bytes long. If 100 unconsumed bytes hold no delimiter,
    // 94 may go out and 6 wait for more input. If one is found 40 bytes ahead, exactly 40 may go
    // out, and the call after they are consumed finds it at pos_ and ends the part.
    auto d = delimiterPos();
    std::size_t safe;
    if (d != std::string::npos) {
      safe = d - pos_;
      if (safe == 0) {
        partDone_ = true;
        pos_ = d + delim_.size();
        co_return 0;
      }
    } else {
      // Keep back enough bytes to recognise a delimiter split across reads.
      safe = buf_.size() - pos_ > delim_.size() ? buf_.size() - pos_ - delim_.size() : 0;
    }
    if (safe > 0) {
      auto n = std::min(safe, cap);
      std::memcpy(out, buf_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    if (!co_await fill(err)) {
      if (err.empty()) err = "multipart: NextPart: EOF";
      co_return 0;
    }
  }
}

// ---------------------------------------------------------------------------

Result<std::string> FormFile::read() const {
  // An empty path means the part never left memory.
  if (path.empty()) return content;
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno(errno, "open " + path.string());
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return failErrno(err, "read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // size was counted while the part arrived, so a temporary file that has since been cut short or
  // extended is reported and not returned as the upload.
  if (static_cast<int64_t>(out.size()) != size)
    return fail("read " + path.string() + ": file holds " + std::to_string(out.size()) + " bytes, expected " +
                std::to_string(size));
  return out;
}

// Temporary files live exactly as long as the form that owns them, so read or copy them before it
// goes. Removal errors are ignored.
Form::~Form() {
  for (auto& f : files)
    if (!f.path.empty()) {
      std::error_code ec;
      std::filesystem::remove(f.path, ec);
    }
}
// The source must end up with no files, or its destructor would delete those the new form now
// owns.
Form::Form(Form&& o) noexcept : values(std::move(o.values)), files(std::move(o.files)) { o.files.clear(); }
Form& Form::operator=(Form&& o) noexcept {
  if (this != &o) {
    // Runs the destructor to remove this form's current temporary files, then rebuilds the object
    // in place. The move constructor is noexcept, so the object can't be left destroyed, and the
    // self-assignment test keeps a form from deleting its own files.
    this->~Form();
    new (this) Form(std::move(o));
  }
  return *this;
}

const FormFile* Form::file(std::string_view field) const {
  for (auto& f : files)
    if (f.field == field) return &f;
  return nullptr;
}

namespace {

// Writes all of p to fd (blocking; callers run it through offload).
Result<void> writeAllFd(int fd, const char* p, std::size_t n) {
  if (int e = writeFully(fd, std::string_view(p, n))) return failErrno(e, "write");
  return {};
}

}  // namespace

// Returns "" both for other media types and for a missing boundary parameter; parseMultipartForm
// reports either as invalid_argument.
std::string multipartBoundary(std::string_view contentType) {
  std::vector<std::pair<std::string, std::string>> params;
  auto mt = parseMediaParams(contentType, params);
  if (mt != "multipart/form-data" && mt != "multipart/mixed") return "";
  for (auto& [k, v] : params)
    if (k == "boundary") return v;
  return "";
}

namespace {
// A malformed or oversized form: the parser's text with a code callers can test.
std::unexpected<Error> formError(std::string text, std::errc code = std::errc::bad_message) {
  return std::unexpected(Error(std::make_error_code(code), std::move(text)));
}
}  // namespace

asio::awaitable<Result<Form>> parseMultipartForm(Request& r, const FormLimits& lim) {
  auto boundary = multipartBoundary(r.header.get("Content-Type"));
  if (boundary.empty()) co_return formError("request Content-Type isn't multipart/form-data", std::errc::invalid_argument);
  // Spilled files of parts read so far (a part being read included) belong to the form, so
  // that they are removed with it when parsing fails.
  Form form;
  MultipartReader mr(*r.body, boundary);
  std::size_t memLeft = lim.maxMemory;
  std::size_t valueBytes = 0;
  std::vector<char> buf(64 * 1024);
  Headers ph;
  for (;;) {
    auto more = co_await mr.nextPart(ph);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Parts without a name are skipped; the next nextPart call drains their data.
    if (mr.formName().empty()) continue;
    if (!mr.hasFileName()) {
      std::string val;
      for (;;) {
        auto got = co_await mr.read(buf.data(), buf.size());
        if (!got) co_return std::unexpected(std::move(got.error()));
        std::size_t n = *got;
        if (n == 0) break;
        val.append(buf.data(), n);
        valueBytes += n;
        // The total runs across all plain values of the form, and file data isn't counted.
        // Checking after each chunk means the excess held is at most one buffer.
        if (valueBytes > lim.maxValueBytes + lim.maxMemory)
          co_return formError("multipart: message too large", std::errc::message_size);
      }
      form.values.add(mr.formName(), std::move(val));
      continue;
    }
    form.files.emplace_back();
    // The reference stays valid because no other file is added until this part is finished.
    FormFile& f = form.files.back();
    f.field = mr.formName();
    f.filename = mr.fileName();
    f.header = ph;
    Fd fd;
    for (;;) {
      auto got = co_await mr.read(buf.data(), buf.size());
      if (!got) co_return std::unexpected(std::move(got.error()));
      std::size_t n = *got;
      if (n == 0) break;
      f.size += static_cast<int64_t>(n);
      // Once fd is open this branch is closed, so a part's later chunks all follow the earlier
      // ones into the file, even if they would fit in memory.
      if (!fd && f.content.size() + n <= memLeft) {
        f.content.append(buf.data(), n);
        continue;
      }
      if (!fd) {
        // Over the memory budget: this part continues in a temporary file.
        auto tmpl = (lim.tempDir / "multipart-XXXXXX").string();
        auto made = co_await offload([&tmpl]() -> Result<int> {
          int d = ::mkostemp(tmpl.data(), O_CLOEXEC);
          if (d < 0) return failErrno(errno, "multipart: cannot create temporary file");
          return d;
        });
        if (!made) co_return std::unexpected(made.error());
        fd.reset(*made);
        // Recorded before anything is written, so that a failed write still leaves the form
        // knowing which file to remove.
        f.path = tmpl;
        // The bytes gathered so far must go first to keep the file in order.
        if (!f.content.empty()) {
          auto first = co_await offload([&fd, &f] { return writeAllFd(fd.get(), f.content.data(), f.content.size()); });
          if (!first) co_return std::unexpected(first.error().wrap("multipart: writing temporary file failed"));
        }
        f.content.clear();
        // Clearing alone would keep the capacity, and with it the memory the spill is meant to
        // release.
        f.content.shrink_to_fit();
      }
      // Awaited before the next read because that read reuses buf.
      auto wrote = co_await offload([&fd, p = buf.data(), n] { return writeAllFd(fd.get(), p, n); });
      if (!wrote) co_return std::unexpected(wrote.error().wrap("multipart: writing temporary file failed"));
    }
    // Only parts kept in memory use up the budget. With maxMemory at 100000, a 60000-byte file
    // leaves 40000; a following 50000-byte file spills and still leaves 40000 for the next. The
    // subtraction can't wrap, as content was never allowed past memLeft.
    if (!fd) memLeft -= f.content.size();
  }
  // Query values come after the body's.
  for (auto& [k, v] : r.query().items()) form.values.add(k, v);
  co_return form;
}

asio::awaitable<Result<Form>> parseUrlEncodedForm(Request& r, const FormLimits& lim) {
  error_code ec;
  auto body = co_await r.body->readAll(ec, lim.maxValueBytes);
  // Mapped to the same message_size code as an oversized multipart form, so callers can test for
  // one code whichever parser ran.
  if (ec == asio::error::message_size) co_return formError("http: POST too large", std::errc::message_size);
  if (ec) co_return std::unexpected(Error(ec, ec.message()));
  auto values = parseQueryStrict(body);
  if (!values) co_return std::unexpected(values.error());
  Form form;
  form.values = std::move(*values);
  for (auto& [k, v] : r.query().items()) form.values.add(k, v);
  co_return form;
}

// For any other or missing Content-Type the body is left unread and the form holds just the query
// values, without an error.
asio::awaitable<Result<Form>> parseForm(Request& r, const FormLimits& lim) {
  std::vector<std::pair<std::string, std::string>> params;
  auto mt = parseMediaParams(r.header.get("Content-Type"), params);
  if (mt == "multipart/form-data") co_return co_await parseMultipartForm(r, lim);
  if (mt == "application/x-www-form-urlencoded") co_return co_await parseUrlEncodedForm(r, lim);
  Form form;
  for (auto& [k, v] : r.query().items()) form.values.add(k, v);
  co_return form;
}

}  // namespace kestrove::http
