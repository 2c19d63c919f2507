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

struct JournalEntry {
  uint64_t id = 0;        // 1, 2, ... in arrival order, never reused (not even after clear)
  int64_t timeMs = 0;     // arrival, Unix milliseconds
  RequestLog rec;         // body cut to the journal's body limit
  std::string path;       // decoded path without the query
  uint64_t bodySize = 0;  // size of the body received
  std::size_t cost = 0;   // bytes this entry holds, as counted against the byte bound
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

  // Keeps one record (taken over), dropping the oldest entries to stay within the bounds.
  // An entry larger than the byte bound on its own is not kept (counted as dropped).
  void add(RequestLog&& rec, std::string_view path, int64_t timeMs);

  std::vector<const JournalEntry*> list(const JournalFilter& f) const;
  std::size_t count(const JournalFilter& f) const;
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  uint64_t dropped() const { return dropped_; }  // entries pushed out or refused so far
  uint64_t lastId() const { return nextId_ - 1; }

 private:
  bool matches(const JournalEntry& e, const JournalFilter& f) const;
  void trim();

  JournalLimits limits_;
  std::deque<JournalEntry> entries_;
  std::size_t bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t nextId_ = 1;
};

// One entry as JSON: id, time, timestamp, method, url, path, headers, body, body_size,
// body_truncated (only when cut), status (0 when no status was sent).
void appendJournalEntryJson(std::string& out, const JournalEntry& e);

}  // namespace kestrove::mock
