#pragma once
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove::http {

// Header fields: case-insensitive, multi-valued, kept in arrival order. Names are
// stored in canonical form ("content-type" -> "Content-Type").
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  static std::string canonical(std::string_view name);
  // ASCII case-insensitive equality (kept for callers; new code uses core/ascii.hpp).
  static bool iequals(std::string_view a, std::string_view b);

  // First value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  const std::string* find(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  void set(std::string_view name, std::string_view value);  // replaces all values
  void add(std::string_view name, std::string_view value);  // appends one value
  void del(std::string_view name);
  // Forgets every field; their buffers are kept for reuse by later additions.
  void clear() { n_ = 0; }

  // Adds with a name already in canonical form.
  void addCanonical(std::string_view name, std::string_view value);
  // Adds a field as received, canonicalising the name in place (the parser's path).
  void addRaw(std::string_view name, std::string_view value);

  // Sorted by name (stable within a name), as header dumps show them.
  std::vector<Field> sorted() const;

  std::span<const Field> fields() const { return {fields_.data(), n_}; }
  auto begin() const { return fields_.cbegin(); }
  auto end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(n_); }
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }

 private:
  Field& next();  // a slot for one more field, reusing a spare one when there is any
  // Fields [0, n_) are live; the rest are spares whose string buffers get reused, so a
  // connection's headers stop allocating once they have been seen once.
  std::vector<Field> fields_;
  std::size_t n_ = 0;
};

// Appends a response field's value as it may go out: CR, LF and NUL, which would end the
// field early or split it, become spaces.
void appendFieldValue(std::string& out, std::string_view value);

// Splits a comma-separated header value into trimmed, non-empty tokens.
std::vector<std::string> splitTokens(std::string_view value);
// True when any comma-separated token of any value of the field equals token (case-insensitively).
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace kestrove::http
