#include "mock/journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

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

// What an entry holds: its record, its share of the deque and its buffer.
std::size_t entryCost(const JournalEntry& e) { return sizeof(JournalEntry) + 16 + e.blob.capacity() + 1; }

void putLen(std::string& out, std::size_t n) {
  auto v = static_cast<uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

uint32_t getLen(std::string_view s, std::size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// Calls f(name, value) for each header of the entry, in arrival order; stops when f says so.
template <class F>
void eachHeader(const JournalEntry& e, F&& f) {
  std::string_view h = std::string_view(e.blob).substr(e.methodLen + e.urlLen, e.headersLen);
  for (std::size_t at = 0; at + 8 <= h.size();) {
    uint32_t nl = getLen(h, at), vl = getLen(h, at + 4);
    std::string_view name = h.substr(at + 8, nl), value = h.substr(at + 8 + nl, vl);
    at += 8 + nl + vl;
    if (!f(name, value)) return;
  }
}

std::string clockOf(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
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
        // Clock times end in 2262; a later year is after every arrival.
        auto year = parseDecimalInt(std::string_view(v).substr(0, 4));
        f.sinceMs = year && *year >= 2262 ? INT64_MAX
                                          : std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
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

std::optional<std::string_view> JournalEntry::header(std::string_view name) const {
  std::optional<std::string_view> got;
  eachHeader(*this, [&](std::string_view k, std::string_view v) {
    if (!ascii::iequals(k, name)) return true;
    got = v;
    return false;
  });
  return got;
}

std::vector<std::pair<std::string_view, std::string_view>> JournalEntry::headers() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  eachHeader(*this, [&](std::string_view k, std::string_view v) {
    out.emplace_back(k, v);
    return true;
  });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), out.end());
  return out;
}

void JournalDraft::start(std::string_view method, std::string_view path, std::string_view rawQuery) {
  std::string& b = e_.blob;
  b.clear();
  b.append(method);
  b.append(path);
  if (!rawQuery.empty()) b.append("?").append(rawQuery);
  e_.methodLen = static_cast<uint32_t>(method.size());
  e_.urlLen = static_cast<uint32_t>(b.size() - method.size());
  e_.pathLen = static_cast<uint32_t>(path.size());
  e_.headersLen = 0;
}

void JournalDraft::header(std::string_view name, std::string_view value) {
  std::size_t before = e_.blob.size();
  putLen(e_.blob, name.size());
  putLen(e_.blob, value.size());
  e_.blob.append(name).append(value);
  e_.headersLen += static_cast<uint32_t>(e_.blob.size() - before);
}

void JournalDraft::body(std::string_view body, std::size_t keep) {
  e_.bodySize = body.size();
  e_.blob.append(body.substr(0, std::min(keep, body.size())));
}

void Journal::configure(JournalLimits limits) {
  limits_ = limits;
  trim();
}

void Journal::popFront() {
  JournalEntry& e = entries_.front();
  bytes_ -= e.cost;
  if (spareCost_ == 0 && e.cost <= limits_.maxBytes / 4) {
    spare_ = std::move(e.blob);
    spareCost_ = spare_.capacity() + 1;
  }
  entries_.pop_front();
  ++dropped_;
}

void Journal::trim() {
  while (!entries_.empty() && (entries_.size() > limits_.maxEntries || bytes() > limits_.maxBytes)) popFront();
  if (bytes() > limits_.maxBytes) {
    spare_ = std::string();
    spareCost_ = 0;
  }
  if (entries_.empty()) {
    bytes_ = 0;
    entries_.shrink_to_fit();
  }
}

JournalDraft Journal::draft() {
  JournalDraft d;
  d.e_.blob = std::move(spare_);
  spare_ = std::string();
  spareCost_ = 0;
  return d;
}

void Journal::add(JournalDraft&& d, int64_t status, int64_t timeMs) {
  uint64_t id = nextId_++;
  if (!enabled()) return;
  JournalEntry e = std::move(d.e_);
  e.id = id;
  e.timeMs = timeMs;
  e.status = status;
  // A buffer much larger than its text (reused from a large request) gives back the rest.
  if (e.blob.capacity() > 2 * e.blob.size() + 256) e.blob.shrink_to_fit();
  e.cost = entryCost(e);
  if (e.cost > limits_.maxBytes) {
    ++dropped_;
    return;
  }
  // Room first, so that the entry pushed out can lend its buffer to the next request.
  while (!entries_.empty() && (entries_.size() >= limits_.maxEntries || bytes() + e.cost > limits_.maxBytes)) popFront();
  bytes_ += e.cost;
  entries_.push_back(std::move(e));
  trim();
}

void Journal::add(const RequestLog& rec, std::string_view path, int64_t timeMs) {
  JournalDraft d = draft();
  std::string_view url = rec.url;
  std::string_view query = url.size() > path.size() + 1 && url.starts_with(path) ? url.substr(path.size() + 1) : "";
  d.start(rec.method, path, query);
  for (const auto& [k, v] : rec.headers) d.header(k, v);
  d.body(rec.body, limits_.maxBody);
  add(std::move(d), rec.status, timeMs);
}

bool Journal::matches(const JournalEntry& e, const JournalFilter& f) const {
  if (f.afterId && e.id <= *f.afterId) return false;
  if (f.sinceMs && e.timeMs < *f.sinceMs) return false;
  if (!f.method.empty() && !ascii::iequals(f.method, e.method())) return false;
  if (f.status && e.status != *f.status) return false;
  if (!f.path.empty() && !globMatch(f.path, e.path())) return false;
  for (const auto& [name, value] : f.headers) {
    auto got = e.header(name);
    if (!got || (value && *got != *value)) return false;
  }
  if (!f.body.empty() && e.body().find(f.body) == std::string_view::npos) return false;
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
  spare_ = std::string();
  spareCost_ = 0;
}

void appendJournalEntryJson(std::string& out, const JournalEntry& e) {
  out += "{\"id\":" + std::to_string(e.id);
  out += ",\"time\":";
  safejson::appendJsonString(out, clockOf(e.timeMs));
  out += ",\"timestamp\":" + std::to_string(e.timeMs);
  out += ",\"method\":";
  safejson::appendJsonString(out, e.method());
  out += ",\"url\":";
  safejson::appendJsonString(out, e.url());
  out += ",\"path\":";
  safejson::appendJsonString(out, e.path());
  out += ",\"headers\":{";
  bool first = true;
  for (const auto& [k, v] : e.headers()) {
    if (!first) out.push_back(',');
    first = false;
    safejson::appendJsonString(out, k);
    out.push_back(':');
    safejson::appendJsonString(out, v);
  }
  out += "},\"body\":";
  safejson::appendJsonString(out, e.body());
  out += ",\"body_size\":" + std::to_string(e.bodySize);
  if (e.bodySize > e.body().size()) out += ",\"body_truncated\":true";
  out += ",\"status\":" + std::to_string(e.status);
  out.push_back('}');
}

}  // namespace kestrove::mock
