#pragma once
// The request journal: the newest records of the mock routes (the same records the live
// feed carries) kept in a ring bounded by a number of entries and by the bytes they hold,
// so that tests can ask afterwards what the mock received. Bodies are kept up to a limit,
// with their full size noted. Every member runs on the event loop; nothing is locked.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "mock/config.hpp"
#include "mock/request_log.hpp"

namespace kestrove::mock {

// One request as kept: method, URL, headers and body in one buffer (a full ring reuses the
// buffer of the entry it lets go, so that keeping a request costs a copy and no allocation).
struct JournalEntry {
  uint64_t id = 0;        // 1, 2, ... in arrival order, never reused (not even after clear)
  int64_t timeMs = 0;     // arrival, Unix milliseconds
  int64_t status = 0;     // 0 when no status was sent
  uint64_t bodySize = 0;  // size of the body received
  std::size_t cost = 0;   // bytes this entry holds, as counted against the byte bound
  // method, url, the headers (each: 4-byte name length, 4-byte value length, name, value; in
  // arrival order, names canonical), then the body as kept.
  std::string blob;
  uint32_t methodLen = 0, urlLen = 0, pathLen = 0, headersLen = 0;

  std::string_view method() const { return std::string_view(blob).substr(0, methodLen); }
  std::string_view url() const { return std::string_view(blob).substr(methodLen, urlLen); }
  std::string_view path() const { return url().substr(0, pathLen); }  // decoded, no query
  std::string_view body() const { return std::string_view(blob).substr(methodLen + urlLen + headersLen); }
  // The first value of a header (name compared ignoring case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Each header once, by name, with its first value.
  std::vector<std::pair<std::string_view, std::string_view>> headers() const;
};

// An entry being written by a route handler, handed to Journal::add when the answer is known.
class JournalDraft {
 public:
  void start(std::string_view method, std::string_view path, std::string_view rawQuery);
  void header(std::string_view name, std::string_view value);
  void body(std::string_view body, std::size_t keep);

 private:
  friend class Journal;
  JournalEntry e_;
};

struct JournalLimits {
  std::size_t maxEntries = JournalConfig::defaultEntries;
  std::size_t maxBytes = JournalConfig::defaultBytes;
  std::size_t maxBody = JournalConfig::defaultBody;
  static JournalLimits from(const std::optional<JournalConfig>& c);
};

// Which entries a list or count call means. Every given criterion must hold.
struct JournalFilter {
  std::string method;    // compared ignoring case; empty: any
  std::string path;      // glob over the path: "*" any run of characters, "?" one; empty: any
  // Header name (ignoring case) with an exact value, or with no value: the header is present.
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::string body;      // the kept body contains this text; empty: any
  std::optional<int64_t> sinceMs;  // arrived at or after (Unix milliseconds)
  std::optional<uint64_t> afterId;  // id above this
  std::optional<int64_t> status;
  std::size_t limit = 0;  // list: at most this many, the newest ones; 0: all
};

// Reads the filter from query parameters: method, path, header (repeatable, "Name" or
// "Name: value"), body, since (Unix milliseconds or an RFC 3339 time), after, status, limit.
Result<JournalFilter> journalFilterFromQuery(std::string_view rawQuery);

// True when the glob (with "*" and "?") matches the whole text.
bool globMatch(std::string_view glob, std::string_view text);

class Journal {
 public:
  explicit Journal(JournalLimits limits = {}) : limits_(limits) {}

  // New bounds; older entries beyond them go at once.
  void configure(JournalLimits limits);
  const JournalLimits& limits() const { return limits_; }
  bool enabled() const { return limits_.maxEntries > 0 && limits_.maxBytes > 0; }

  // A draft to fill for the next add, over the buffer of the entry pushed out last.
  JournalDraft draft();
  // Keeps one request, dropping the oldest entries to stay within the bounds. An entry
  // larger than the byte bound on its own is not kept (counted as dropped).
  void add(JournalDraft&& d, int64_t status, int64_t timeMs);
  // The same from a record (its url holds path and query; the body is cut here).
  void add(const RequestLog& rec, std::string_view path, int64_t timeMs);

  std::vector<const JournalEntry*> list(const JournalFilter& f) const;
  std::size_t count(const JournalFilter& f) const;
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_ + spareCost_; }  // the spare's buffers included
  uint64_t dropped() const { return dropped_; }  // entries pushed out or refused so far
  uint64_t lastId() const { return nextId_ - 1; }

 private:
  bool matches(const JournalEntry& e, const JournalFilter& f) const;
  void trim();
  void popFront();

  JournalLimits limits_;
  std::deque<JournalEntry> entries_;
  std::size_t bytes_ = 0;
  std::string spare_;  // the buffer of the entry pushed out last
  std::size_t spareCost_ = 0;
  uint64_t dropped_ = 0;
  uint64_t nextId_ = 1;
};

// One entry as JSON: id, time (local "15:04:05"), timestamp, method, url, path, headers (sorted,
// first values), body, body_size, body_truncated (only when cut), status (0: none was sent).
void appendJournalEntryJson(std::string& out, const JournalEntry& e);

}  // namespace kestrove::mock
