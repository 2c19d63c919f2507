// The request journal: its bounds (entries, bytes, body size) under many requests, with the
// heap's own figures as the oracle for the byte bound, and its filters.
#include <gtest/gtest.h>
#include <malloc.h>

#include <random>

#include "mock/journal.hpp"

using namespace kestrove;
using namespace kestrove::mock;

namespace {

// Every third request is a POST with a body of 0 to 2999 bytes, and the X-Request-Id value runs
// from 20 to 59 bytes, so entries differ in size and one new entry may push out several old ones.
RequestLog record(std::mt19937& rng, int i) {
  RequestLog r;
  r.time = "10:00:00";
  r.method = i % 3 == 0 ? "POST" : "GET";
  r.url = "/orders/" + std::to_string(i) + "?page=" + std::to_string(i % 7);
  r.headers["Host"] = "127.0.0.1:8080";
  r.headers["User-Agent"] = "load/1.0";
  r.headers["X-Request-Id"] = std::string(20 + rng() % 40, 'r');
  if (r.method == "POST") r.body = std::string(rng() % 3000, 'b');
  r.status = 200;
  return r;
}

// Sums the bytes allocated from the arenas (uordblks) and those in separately mapped blocks
// (hblkhd). Large allocations bypass the arenas, so either figure alone would miss part of the
// journal's memory.
std::size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// The sanitizers put their own allocator in place of malloc, so the figures of mallinfo2 would not
// describe the journal's memory. The heap comparison is skipped then; the journal's own counts are
// still checked.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// A query that does not parse is recorded as a failure and the test goes on with a default filter.
// ASSERT_TRUE cannot be used here, because it needs a function returning void.
JournalFilter filter(std::string_view query) {
  auto f = journalFilterFromQuery(query);
  EXPECT_TRUE(f.has_value()) << query << ": " << (f ? "" : f.error().text);
  return f.value_or(JournalFilter{});
}

}  // namespace

TEST(MockJournal, RingKeepsItsBoundsUnderAHundredThousandRequests) {
  struct Case {
    JournalLimits limits;
    const char* what;
  } cases[] = {
      {{}, "defaults: 1000 entries, 16 MiB"},
      {{1000000, 1u << 20, 65536}, "byte bound first: 1 MiB"},
      {{500, 16u << 20, 100}, "short bodies"},
  };
  for (const auto& c : cases) {
    std::mt19937 rng(7);
    // Measured before the journal is built, so that its own set-up allocations count towards the
    // growth.
    std::size_t before = heapInUse();
    std::size_t peak = 0;
    {
      Journal j(c.limits);
      for (int i = 0; i < 100000; ++i) {
        RequestLog r = record(rng, i);
        std::string path = r.url.substr(0, r.url.find('?'));
        j.add(r, path, 1000 + i);
        ASSERT_LE(j.size(), c.limits.maxEntries) << c.what;
        ASSERT_LE(j.bytes(), c.limits.maxBytes) << c.what;
        // Sampled after every thousandth request, at i = 999, 1999 and so on. The highest sample
        // is kept, since the heap may have been larger midway than at the end.
        if (i % 1000 == 999) peak = std::max(peak, heapInUse());
      }
      EXPECT_EQ(j.lastId(), 100000u) << c.what;
      // Each request is either still held or counted as dropped; none may vanish uncounted.
      EXPECT_EQ(j.size() + j.dropped(), 100000u) << c.what;
      // The newest entries are the ones kept, in order.
      auto all = j.list({});
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back()->id, 100000u);
      // Ids without a gap show that entries leave only from the oldest end.
      for (std::size_t k = 1; k < all.size(); ++k) ASSERT_EQ(all[k]->id, all[k - 1]->id + 1);
      for (const auto* e : all) {
        ASSERT_LE(e->body().size(), c.limits.maxBody);
        ASSERT_GE(e->bodySize, e->body().size());
        ASSERT_TRUE(e->url().starts_with(e->path()));
        // Looked up in lower case although stored as X-Request-Id. A missing header becomes "" and
        // fails the length check.
        ASSERT_EQ(e->header("x-request-id").value_or("").size() >= 20, true);
      }
      if (!sanitized()) {
        // The heap grew by no more than the byte bound (plus allocator rounding): what the
        // journal counts is what it holds.
        std::size_t grown = peak > before ? peak - before : 0;
        // The slack is a tenth of the bound plus 256 KiB. For the 1 MiB case the limit is 1048576
        // + 104857 + 262144 = 1415577 bytes.
        EXPECT_LE(grown, c.limits.maxBytes + c.limits.maxBytes / 10 + (256u << 10)) << c.what;
      }
    }
  }
}

TEST(MockJournal, BodiesAreCutWithTheirSizeNoted) {
  Journal j({10, 1u << 20, 4});
  RequestLog r;
  r.method = "POST";
  r.url = "/u";
  r.body = "0123456789";
  j.add(r, "/u", 1);
  auto e = j.list({});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->body(), "0123");
  EXPECT_EQ(e[0]->bodySize, 10u);
  std::string json;
  appendJournalEntryJson(json, *e[0]);
  EXPECT_NE(json.find("\"body\":\"0123\",\"body_size\":10,\"body_truncated\":true"), std::string::npos) << json;
}

// The body bound of 1 MiB leaves the 5000 bytes uncut, so the 600-byte bound on the whole journal
// decides. The refused entry still uses up an id, which is why the small one gets 2.
TEST(MockJournal, AnEntryLargerThanTheByteBoundIsNotKept) {
  Journal j({10, 600, 1 << 20});
  RequestLog big;
  big.method = "POST";
  big.body = std::string(5000, 'x');
  j.add(big, "/", 1);
  EXPECT_EQ(j.size(), 0u);
  EXPECT_EQ(j.dropped(), 1u);
  RequestLog small;
  small.method = "GET";
  j.add(small, "/", 2);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j.list({})[0]->id, 2u);
}

TEST(MockJournal, ZeroTurnsItOffAndNewBoundsApplyAtOnce) {
  Journal j;
  for (int i = 0; i < 20; ++i) j.add(RequestLog{}, "/", i);
  EXPECT_EQ(j.size(), 20u);
  // Shrinking to five entries drops the oldest at once, without waiting for an add: of ids 1 to
  // 20, 16 to 20 stay.
  j.configure({5, 1u << 20, 10});
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j.list({}).front()->id, 16u);
  j.configure(JournalLimits::from(JournalConfig{0, 100, 10}));
  EXPECT_FALSE(j.enabled());
  EXPECT_EQ(j.size(), 0u);
  j.add(RequestLog{}, "/", 1);
  EXPECT_EQ(j.size(), 0u);
  EXPECT_FALSE(Journal(JournalLimits::from(JournalConfig{10, 0, 10})).enabled());
  EXPECT_FALSE(Journal(JournalLimits::from(JournalConfig{-1, 100, 10})).enabled());
}

// With two slots, nearly every add replaces an older entry. Method, query and header count change
// from one round to the next, so anything left over from an earlier request would show up in the
// checks below.
TEST(MockJournal, AFullRingReusesBuffersWithoutMixingRequests) {
  Journal j({2, 1u << 20, 1 << 10});
  for (int i = 0; i < 50; ++i) {
    JournalDraft d = j.draft();
    std::string path = "/p/" + std::to_string(i);
    d.start(i % 2 ? "POST" : "GET", path, i % 3 ? "q=" + std::to_string(i) : "");
    if (i % 2) d.header("X-Odd", "1");
    d.header("X-I", std::to_string(i));
    // A repeated header name keeps its first value, as the check on X-I below expects.
    d.header("X-I", "second value");
    d.body(std::string(static_cast<std::size_t>(i * 10), 'b'), 1 << 10);
    j.add(std::move(d), 200 + i, i);
    // The list holds pointers to entries the journal owns, so the reference outlives the temporary
    // vector. It is used only until the next add.
    const JournalEntry& e = *j.list({}).back();
    ASSERT_EQ(e.path(), path);
    ASSERT_EQ(e.url(), path + (i % 3 ? "?q=" + std::to_string(i) : ""));
    ASSERT_EQ(e.method(), i % 2 ? "POST" : "GET");
    ASSERT_EQ(e.header("x-odd").has_value(), i % 2 == 1);
    ASSERT_EQ(e.header("X-I"), std::to_string(i));
    ASSERT_EQ(e.body().size(), static_cast<std::size_t>(i * 10));
    ASSERT_EQ(e.status, 200 + i);
    auto hs = e.headers();
    ASSERT_EQ(hs.size(), i % 2 ? 2u : 1u);
    ASSERT_EQ(hs.back().first, i % 2 ? "X-Odd" : "X-I");  // sorted by name
  }
  EXPECT_EQ(j.size(), 2u);
}

// A star matches any run of characters, slashes and the empty run included, while a question mark
// needs exactly one character. The last case has many ways to split the text among the stars,
// which would be slow for a matcher that tries them all.
TEST(MockJournal, Glob) {
  struct Case {
    const char* glob;
    const char* text;
    bool want;
  } cases[] = {
      {"/orders", "/orders", true},      {"/orders", "/orders/1", false}, {"/orders/*", "/orders/1", true},
      {"/orders/*", "/orders/", true},   {"/orders/*", "/orders", false}, {"/orders*", "/orders/1/items", true},
      {"/o?ders", "/orders", true},      {"/o?ders", "/oders", false},    {"*", "", true},
      {"", "", true},                    {"*/items", "/orders/1/items", true}, {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},        {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.glob, c.text), c.want) << c.glob << " ~ " << c.text;
}

TEST(MockJournal, Filters) {
  Journal j;
  auto add = [&](std::string method, std::string path, std::map<std::string, std::string> headers, std::string body,
                 int64_t status, int64_t ms) {
    RequestLog r;
    r.method = std::move(method);
    r.url = path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.status = status;
    j.add(r, path, ms);
  };
  add("POST", "/orders", {{"X-Key", "abc"}}, "{\"item\":1}", 201, 1000);
  add("POST", "/orders", {{"X-Key", "abc"}}, "", 201, 2000);
  add("POST", "/orders", {{"X-Key", "other"}}, "", 400, 3000);
  add("GET", "/orders/7", {}, "", 200, 4000);
  struct Case {
    const char* query;
    std::size_t count;
  } cases[] = {
      {"", 4},
      {"method=POST&path=/orders&header=X-Key:abc", 2},
      {"method=post", 3},
      {"header=x-key", 3},
      {"header=X-Key:%20abc%20", 2},
      {"header=X-Key:ab", 0},
      {"header=X-Key:abc&header=X-Other", 0},
      {"path=/orders/*", 1},
      {"status=201", 2},
      {"since=3000", 2},
      {"since=1970-01-01T00:00:02Z", 3},
      {"since=2999-01-01T00:00:00Z", 0},
      {"after=3", 1},
      {"body=item", 1},
  };
  // The entries have ids 1 to 4 and times 1000 to 4000 ms. "since" includes its own moment (3000
  // finds two), while "after" excludes its id (3 finds only 4). Repeated header conditions must
  // all hold, and a header value must match whole, so "ab" does not find "abc".
  for (const auto& c : cases) EXPECT_EQ(j.count(filter(c.query)), c.count) << c.query;
  // The limit keeps the newest matches but still lists them oldest first: of the POST entries 1, 2
  // and 3, it returns 2 and 3.
  auto newest = j.list(filter("method=POST&limit=2"));
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]->id, 2u);
  EXPECT_EQ(newest[1]->id, 3u);
  j.clear();
  EXPECT_EQ(j.count({}), 0u);
  add("GET", "/", {}, "", 200, 5000);
  EXPECT_EQ(j.list({})[0]->id, 5u);  // ids go on after a clear

  for (const char* bad : {"x=1", "since=soon", "after=-2", "after=a", "limit=-1", "status=ok", "header=", "header=:a"})
    EXPECT_FALSE(journalFilterFromQuery(bad).has_value()) << bad;
}
