// The one error type of the program: a code that callers can test (an errno value, or a
// category of the module's own) and the text shown to users and written to logs.
//
//   Result<int> parsePort(std::string_view s);   // [[nodiscard]]
//   if (!r) log(r.error().text);             // "端口无效: ..."
//   if (r.error().code == std::errc::broken_pipe) ...
//
// Wrapping a lower error keeps its code and prefixes its text ("前缀: lower text").
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrove {

struct Error {
  std::error_code code;
  std::string text;

  Error() = default;
  explicit Error(std::string t, std::error_code c = {}) : code(c), text(std::move(t)) {}
  Error(std::error_code c, std::string t) : code(c), text(std::move(t)) {}

  // "prefix: text", same code.
  Error wrap(std::string_view prefix) const& { return Error(code, std::string(prefix) + ": " + text); }
  Error wrap(std::string_view prefix) && { return std::move(*this).lead(std::string(prefix) + ": "); }
  // lead + text as they stand, same code: for leads that carry their own separator
  // ("复制文件失败: ").
  Error lead(std::string_view l) && {
    text.insert(0, l);
    return std::move(*this);
  }
};

// A category of a module's own codes 1..n, each with a fixed message (0 stays "no error"):
//   static const TableCategory c("agent", {"archive refused", "archive too large"});
class TableCategory final : public std::error_category {
 public:
  TableCategory(const char* name, std::initializer_list<const char*> messages) : name_(name), messages_(messages) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int code) const override {
    if (code >= 1 && static_cast<std::size_t>(code) <= messages_.size()) return messages_[static_cast<std::size_t>(code) - 1];
    return std::string(name_) + " error " + std::to_string(code);
  }

 private:
  const char* name_;
  std::vector<const char*> messages_;
};

// A value or an error of type E. Dropping one unread is a compile error: a caller either
// looks at it or says why not with a (void) cast.
template <class T, class E>
class [[nodiscard]] BasicResult : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  BasicResult() = default;
  BasicResult(Base b) : Base(std::move(b)) {}
};

template <class T>
using Result = BasicResult<T, Error>;

// Thread-safe text of an errno value.
inline std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string), never fails.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("errno ") + std::to_string(err);
}

// An error from an errno value: "what: <errno text>" with the errno as its code.
inline Error errnoError(int err, std::string_view what) {
  std::string t(what);
  if (!t.empty()) t += ": ";
  t += errnoText(err);
  return Error(std::error_code(err, std::generic_category()), std::move(t));
}

inline std::unexpected<Error> fail(std::string text, std::error_code code = {}) {
  return std::unexpected(Error(code, std::move(text)));
}

// A failure that is e with lead put before its text (see Error::lead).
inline std::unexpected<Error> failLed(std::string_view lead, Error e) { return std::unexpected(std::move(e).lead(lead)); }

inline std::unexpected<Error> failErrno(int err, std::string_view what) { return std::unexpected(errnoError(err, what)); }

}  // namespace kestrove
