#include "http/headers.hpp"

#include "core/ascii.hpp"

#include <algorithm>

namespace kestrove::http {

namespace {
// Built at compile time and indexed by byte value. Space, control characters, DEL and bytes from
// 128 up stay false because the loop covers only 33 to 126.
struct TokenTable {
  bool ok[256] = {};
  constexpr TokenTable() {
    for (int c = 33; c < 127; ++c) ok[c] = true;
    for (char c : std::string_view("()<>@,;:\\\"/[]?={}")) ok[static_cast<unsigned char>(c)] = false;
  }
};
constexpr TokenTable kToken;
inline bool tokenChar(unsigned char c) { return kToken.ok[c]; }
using ascii::lower;
using ascii::upper;
}  // namespace

// Capitalises the first letter and each letter after a dash: "x-forwarded-FOR" becomes
// "X-Forwarded-For".
std::string Headers::canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Names with characters outside the token set are kept exactly as they are.
    if (!tokenChar(u)) return std::string(name);
    c = up ? upper(c) : lower(c);
    up = (c == '-');
  }
  return out;
}

bool Headers::iequals(std::string_view a, std::string_view b) { return ascii::iequals(a, b); }

// A reused slot still holds its old strings, so callers must assign both name and value. Growth
// can move the strings, so neither argument of an addition may view into this object's own fields.
Headers::Field& Headers::next() {
  if (n_ == fields_.size()) fields_.emplace_back();
  return fields_[n_++];
}

void Headers::addCanonical(std::string_view name, std::string_view value) {
  auto& f = next();
  f.first.assign(name);
  f.second.assign(value);
}

// Works inside the slot's own buffer, without the temporary string that canonical() returns. A bad
// character may turn up after earlier ones were changed, hence the second assign from name.
void Headers::addRaw(std::string_view name, std::string_view value) {
  auto& f = next();
  f.first.assign(name);
  bool up = true;
  for (auto& c : f.first) {
    if (!tokenChar(static_cast<unsigned char>(c))) {
      f.first.assign(name);  // not a token: kept exactly as received
      break;
    }
    c = up ? upper(c) : lower(c);
    up = (c == '-');
  }
  f.second.assign(value);
}

// The pointer refers to a live slot, so use it before the fields are next changed.
const std::string* Headers::find(std::string_view name) const {
  for (std::size_t i = 0; i < n_; ++i)
    if (iequals(fields_[i].first, name)) return &fields_[i].second;
  return nullptr;
}

std::string Headers::get(std::string_view name) const {
  auto* v = find(name);
  return v ? *v : std::string();
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n_; ++i)
    if (iequals(fields_[i].first, name)) out.push_back(fields_[i].second);
  return out;
}

// The first match keeps its place and spelling. With A=1, B=2, A=3, C=4, setting "a" to 9 leaves
// A=9, B=2, C=4: C is swapped into the third slot and n_ drops to 3.
void Headers::set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < n_; ++i) {
    if (!iequals(fields_[i].first, name)) continue;
    fields_[i].second.assign(value);
    // Later fields of the same name go; their slots become spares.
    std::size_t w = i + 1;
    for (std::size_t r = i + 1; r < n_; ++r)
      if (!iequals(fields_[r].first, name)) {
        if (w != r) std::swap(fields_[w], fields_[r]);
        ++w;
      }
    n_ = w;
    return;
  }
  auto& f = next();
  f.first = canonical(name);
  f.second.assign(value);
}

void Headers::add(std::string_view name, std::string_view value) {
  auto& f = next();
  f.first = canonical(name);
  f.second.assign(value);
}

void Headers::del(std::string_view name) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < n_; ++r)
    if (!iequals(fields_[r].first, name)) {
      if (w != r) std::swap(fields_[w], fields_[r]);
      ++w;
    }
  n_ = w;
}

std::vector<Headers::Field> Headers::sorted() const {
  std::vector<Field> out(begin(), end());
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

void appendFieldValue(std::string& out, std::string_view value) {
  auto at = out.size();
  out += value;
  // One pass; CR, LF and NUL all sort at or below CR, so most bytes are passed on one compare.
  for (auto i = at; i < out.size(); ++i) {
    char& c = out[i];
    if (static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0')) c = ' ';
  }
}

// Commas inside quotes split too. For "a, ,b" the result is "a" and "b".
std::vector<std::string> splitTokens(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    auto tok = value.substr(start, comma - start);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
    if (!tok.empty()) out.emplace_back(tok);
    start = comma + 1;
  }
  return out;
}

// Splits like splitTokens but on views, so nothing is allocated.
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (auto& f : h.fields()) {
    if (!Headers::iequals(f.first, name)) continue;
    std::string_view v = f.second;
    while (!v.empty()) {
      auto comma = v.find(',');
      auto tok = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (Headers::iequals(tok, token)) return true;
    }
  }
  return false;
}

}  // namespace kestrove::http
