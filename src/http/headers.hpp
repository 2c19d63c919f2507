#pragma once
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
  static bool iequals(std::string_view a, std::string_view b);

  // First value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  const std::string* find(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  void set(std::string_view name, std::string_view value);  // replaces all values
  void add(std::string_view name, std::string_view value);  // appends one value
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  // Adds with a name already in canonical form; used by the parser on the hot path.
  void addCanonical(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

  // Sorted by name (stable within a name), as header dumps show them.
  std::vector<Field> sorted() const;

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Splits a comma-separated header value into trimmed, non-empty tokens.
std::vector<std::string> splitTokens(std::string_view value);
// True when any comma-separated token of any value of the field equals token (case-insensitively).
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace kestrove::http
