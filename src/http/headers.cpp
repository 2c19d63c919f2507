#include "http/headers.hpp"

#include <algorithm>

namespace kestrove::http {

namespace {
struct TokenTable {
  bool ok[256] = {};
  constexpr TokenTable() {
    for (int c = 33; c < 127; ++c) ok[c] = true;
    for (char c : std::string_view("()<>@,;:\\\"/[]?={}")) ok[static_cast<unsigned char>(c)] = false;
  }
};
constexpr TokenTable kToken;
inline bool tokenChar(unsigned char c) { return kToken.ok[c]; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
}  // namespace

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

bool Headers::iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (auto& f : fields_)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

std::string Headers::get(std::string_view name) const {
  auto* v = find(name);
  return v ? *v : std::string();
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& f : fields_)
    if (iequals(f.first, name)) out.push_back(f.second);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(canonical(name), std::string(value));
    return;
  }
  it->second.assign(value);
  auto rest = std::remove_if(it + 1, fields_.end(), [&](auto& f) { return iequals(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonical(name), std::string(value));
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](auto& f) { return iequals(f.first, name); }),
                fields_.end());
}

std::vector<Headers::Field> Headers::sorted() const {
  auto out = fields_;
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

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

bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (auto& f : h) {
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
