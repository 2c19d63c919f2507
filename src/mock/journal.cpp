#include "mock/journal.hpp"

#include <algorithm>
#include <chrono>

#include "core/ascii.hpp"
#include "core/json_text.hpp"
#include "core/parse_int.hpp"
#include "http/request.hpp"
#include "mock/template.hpp"

namespace kestrove::mock {

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::size_t clampBound(int64_t v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

// What an entry holds on the heap and inline, counted generously (node and string
// overheads included), so that the byte bound is a bound on memory and not only on text.
std::size_t entryCost(const JournalEntry& e) {
  constexpr std::size_t mapNode = 48;  // tree node links and colour, rounded up
  std::size_t n = sizeof(JournalEntry) + 16;  // deque slot share
  auto str = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  n += str(e.rec.time) + str(e.rec.method) + str(e.rec.url) + str(e.rec.body) + str(e.path);
  for (const auto& [k, v] : e.rec.headers) n += mapNode + 2 * sizeof(std::string) + str(k) + str(v);
  return n;
}

}  // namespace

JournalLimits JournalLimits::from(const std::optional<JournalConfig>& c) {
  JournalConfig d = c.value_or(JournalConfig{});
  return {clampBound(d.maxEntries), clampBound(d.maxBytes), clampBound(d.maxBody)};
}

bool globMatch(std::string_view glob, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice, never exponential.
  std::size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
      ++g, ++t;
    } else if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

Result<JournalFilter> journalFilterFromQuery(std::string_view rawQuery) {
  auto parsed = http::parseQueryStrict(rawQuery);
  if (!parsed) return std::unexpected(parsed.error());
  JournalFilter f;
  for (const auto& [k, v] : parsed->items()) {
    if (k == "method") {
      f.method = v;
    } else if (k == "path") {
      f.path = v;
    } else if (k == "body") {
      f.body = v;
    } else if (k == "header") {
      auto colon = v.find(':');
      std::string name = trimmed(std::string_view(v).substr(0, colon));
      if (name.empty()) return fail("header filter needs a name: \"" + v + "\"");
      if (colon == std::string::npos) f.headers.emplace_back(name, std::nullopt);
      else f.headers.emplace_back(name, trimmed(std::string_view(v).substr(colon + 1)));
    } else if (k == "since") {
      if (auto ms = parseDecimalInt(v)) {
        f.sinceMs = *ms;
      } else if (auto t = parseRfc3339(v)) {
        f.sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
      } else {
        return fail("since must be Unix milliseconds or an RFC 3339 time: \"" + v + "\"");
      }
    } else if (k == "after") {
      auto id = parseDecimalInt(v);
      if (!id || *id < 0) return fail("after must be an entry id: \"" + v + "\"");
      f.afterId = static_cast<uint64_t>(*id);
    } else if (k == "status") {
      auto s = parseDecimalInt(v);
      if (!s) return fail("status must be a number: \"" + v + "\"");
      f.status = *s;
    } else if (k == "limit") {
      auto n = parseDecimalInt(v);
      if (!n || *n < 0) return fail("limit must be a number of entries: \"" + v + "\"");
      f.limit = static_cast<std::size_t>(*n);
    } else {
      return fail("unknown filter: \"" + k + "\" (method, path, header, body, since, after, status, limit)");
    }
  }
  return f;
}

void Journal::configure(JournalLimits limits) {
  limits_ = limits;
  trim();
}

void Journal::trim() {
  while (!entries_.empty() && (entries_.size() > limits_.maxEntries || bytes_ > limits_.maxBytes)) {
    bytes_ -= entries_.front().cost;
    entries_.pop_front();
    ++dropped_;
  }
  if (entries_.empty()) {
    bytes_ = 0;
    entries_.shrink_to_fit();
  }
}

void Journal::add(RequestLog&& rec, std::string_view path, int64_t timeMs) {
  uint64_t id = nextId_++;
  if (!enabled()) return;
  JournalEntry e;
  e.id = id;
  e.timeMs = timeMs;
  e.bodySize = rec.body.size();
  if (rec.body.size() > limits_.maxBody) {
    rec.body.resize(limits_.maxBody);
    rec.body.shrink_to_fit();
  }
  e.rec = std::move(rec);
  e.path.assign(path);
  e.cost = entryCost(e);
  if (e.cost > limits_.maxBytes) {
    ++dropped_;
    return;
  }
  bytes_ += e.cost;
  entries_.push_back(std::move(e));
  trim();
}

bool Journal::matches(const JournalEntry& e, const JournalFilter& f) const {
  if (f.afterId && e.id <= *f.afterId) return false;
  if (f.sinceMs && e.timeMs < *f.sinceMs) return false;
  if (!f.method.empty() && !ascii::iequals(f.method, e.rec.method)) return false;
  if (f.status && e.rec.status != *f.status) return false;
  if (!f.path.empty() && !globMatch(f.path, e.path)) return false;
  for (const auto& [name, value] : f.headers) {
    const std::string* got = nullptr;
    for (const auto& [k, v] : e.rec.headers)
      if (ascii::iequals(k, name)) {
        got = &v;
        break;
      }
    if (!got || (value && *got != *value)) return false;
  }
  if (!f.body.empty() && e.rec.body.find(f.body) == std::string::npos) return false;
  return true;
}

std::vector<const JournalEntry*> Journal::list(const JournalFilter& f) const {
  std::vector<const JournalEntry*> out;
  for (const auto& e : entries_)
    if (matches(e, f)) out.push_back(&e);
  if (f.limit > 0 && out.size() > f.limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(f.limit));
  return out;
}

std::size_t Journal::count(const JournalFilter& f) const {
  std::size_t n = 0;
  for (const auto& e : entries_)
    if (matches(e, f)) ++n;
  return n;
}

void Journal::clear() {
  entries_.clear();
  entries_.shrink_to_fit();
  bytes_ = 0;
}

void appendJournalEntryJson(std::string& out, const JournalEntry& e) {
  out += "{\"id\":" + std::to_string(e.id);
  out += ",\"time\":";
  safejson::appendJsonString(out, e.rec.time);
  out += ",\"timestamp\":" + std::to_string(e.timeMs);
  out += ",\"method\":";
  safejson::appendJsonString(out, e.rec.method);
  out += ",\"url\":";
  safejson::appendJsonString(out, e.rec.url);
  out += ",\"path\":";
  safejson::appendJsonString(out, e.path);
  out += ",\"headers\":{";
  bool first = true;
  for (const auto& [k, v] : e.rec.headers) {
    if (!first) out.push_back(',');
    first = false;
    safejson::appendJsonString(out, k);
    out.push_back(':');
    safejson::appendJsonString(out, v);
  }
  out += "},\"body\":";
  safejson::appendJsonString(out, e.rec.body);
  out += ",\"body_size\":" + std::to_string(e.bodySize);
  if (e.bodySize > e.rec.body.size()) out += ",\"body_truncated\":true";
  out += ",\"status\":" + std::to_string(e.rec.status);
  out.push_back('}');
}

}  // namespace kestrove::mock
