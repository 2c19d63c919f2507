/*
 * Checks how versions of deployed files and directories are kept, pruned and put back, and how the
 * configuration around them is read. The file tests work on real files under a ReleaseDir:
 * writeWhole sets up live content, the agent functions move it in and out of the store, and
 * readWhole compares both places afterwards. Version ids come from fixed times through at(), so
 * which version counts as newest, and so which ones get pruned, is known in advance.
 */
#include "agent/releases.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/config.hpp"
#include "agent/errors.hpp"

using namespace kestrove;
using namespace kestrove::agent;
namespace fs = std::filesystem;

namespace {

using Sys = std::chrono::system_clock;

// Adds both parts as nanoseconds before the cast to the clock's own tick. The nine-digit texts
// expected below need a clock that ticks in nanoseconds; a coarser one would cut off the last
// digits here.
Sys::time_point at(int64_t secs, int64_t nanos) {
  return Sys::time_point(std::chrono::duration_cast<Sys::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// The process id keeps test programs that run side by side apart, the counter keeps apart the
// directories of one process. The destructor removes the whole tree, so stores must end up inside
// it as well.
struct ReleaseDir {
  fs::path path;
  ReleaseDir() {
    path = fs::temp_directory_path() / ("krel-" + std::to_string(::getpid()) + "-" + std::to_string(next()++));
    fs::create_directories(path);
  }
  ~ReleaseDir() { fs::remove_all(path); }
  static int& next() {
    static int n = 0;
    return n;
  }
};

// A file that cannot be opened reads as empty text, so a missing file shows up as a content
// mismatch and not as an exception.
std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the caller renames or reads it.
void writeWhole(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Ids are in UTC with each part zero-padded: 946684799 s is the last second of 1999, and its
// 999999999 ns fill the nine digits at the end.
TEST(VersionId, KnownTimesAndTheirText) {
  EXPECT_EQ(makeVersionId(at(0, 0)), "19700101-000000-000000000");
  EXPECT_EQ(makeVersionId(at(1798990927, 123456789)), "20270103-154207-123456789");
  EXPECT_EQ(makeVersionId(at(946684799, 999999999)), "19991231-235959-999999999");
}

TEST(VersionId, TextOrderIsTimeOrder) {
  // Neighbours across second, day and year boundaries, and a spread of random times.
  std::vector<Sys::time_point> times = {at(946684799, 999999999), at(946684800, 0), at(946684800, 1),
                                        at(1798990927, 9), at(1798990927, 10), at(1798990928, 0)};
  // A fixed seed gives the same times on every run. The limit of 4000000000 s lies in the year
  // 2096, so the year keeps four digits.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i)
    times.push_back(at(static_cast<int64_t>(rng() % 4000000000ull), static_cast<int64_t>(rng() % 1000000000)));
  std::vector<std::string> ids;
  for (auto t : times) ids.push_back(makeVersionId(t));
  std::vector<std::size_t> byTime(times.size()), byText(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) byTime[i] = byText[i] = i;
  // Sorts indices, once by time and once by id text, and then compares the times found at each
  // rank. The neighbours 9 ns and 10 ns show why padding matters: unpadded, "9" would sort after
  // "10".
  std::stable_sort(byTime.begin(), byTime.end(), [&](auto a, auto b) { return times[a] < times[b]; });
  std::stable_sort(byText.begin(), byText.end(), [&](auto a, auto b) { return ids[a] < ids[b]; });
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[byTime[i]], times[byText[i]]) << i;
  for (const auto& id : ids) EXPECT_TRUE(validVersionId(id)) << id;
}

TEST(VersionId, OnlyTheExactFormIsValid) {
  // Several of these have the valid length of 25 characters, the path with dots among them, so a
  // check of the length alone would let them through.
  for (const char* bad : {"", "20270103-154207-12345678", "20270103-154207-1234567890", "20270103_154207-123456789",
                          "2027010a-154207-123456789", "../../../../etc/passwd123", "20270103-154207-12345678/",
                          " 0270103-154207-123456789"})
    EXPECT_FALSE(validVersionId(bad)) << bad;
}

TEST(Prune, KeepsTheNewestAndDropsTheRestOldestFirst) {
  const std::string a = "20250101-000000-000000001", b = "20250101-000000-000000002", c = "20260101-000000-000000000",
                    d = "20270101-000000-000000000";
  struct Case {
    std::vector<std::string> ids;
    int keep;
    std::vector<std::string> pruned;
  };
  // Text order is a, b, c, d, so keeping 2 leaves c and d and returns a and b, oldest first. Zero
  // or a negative number keeps nothing. In {a, a, b} the repeated id is reported once.
  const std::vector<Case> cases = {
      {{d, a, c, b}, 2, {a, b}},
      {{d, a, c, b}, 4, {}},
      {{d, a, c, b}, 10, {}},
      {{d, a, c, b}, 0, {a, b, c, d}},
      {{d, a, c, b}, -1, {a, b, c, d}},
      {{c, "notes.txt", a, "..", d}, 1, {a, c}},  // names that are no ids are never touched
      {{a, a, b}, 1, {a}},
      {{}, 3, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(idsToPrune(k.ids, k.keep), k.pruned) << "keep " << k.keep;
}

// A directory's store hangs under its parent, a file's under the parent of its folder, so neither
// lies inside what is deployed. The "dir" and "files" levels keep versions of a folder apart from
// versions of files in it.
TEST(Releases, StoresSitBesideTheTargetsFolder) {
  EXPECT_EQ(releaseStore("/srv/www/site", true), "/srv/www/.kestrove-releases/site/dir");
  EXPECT_EQ(releaseStore("/srv/app/server.js", false), "/srv/.kestrove-releases/app/files/server.js");
}

TEST(Releases, FileVersionsAreKeptPrunedAndRestored) {
  ReleaseDir d;
  // The file sits one folder down because its store goes beside that folder. Directly in d.path,
  // the store would land outside the tree that ReleaseDir removes.
  fs::path live = d.path / "app" / "tool.bin";
  writeWhole(live, "v0");
  std::vector<std::string> kept;
  // Round i stores the live text v(i-1) under an id one second later than the last, then makes
  // v(i) live. After four rounds with two kept, the store holds v2 and v3, and v4 is live.
  for (int i = 1; i <= 4; ++i) {
    KeepSpec spec{2, makeVersionId(at(1798990927 + i, 0))};
    auto k = keepFileVersion(live.string(), spec);
    ASSERT_TRUE(k) << k.error().text;
    EXPECT_EQ(*k, spec.id);
    kept.push_back(*k);
    // The caller then renames the new file over the live one.
    writeWhole(d.path / "app" / "new", "v" + std::to_string(i));
    fs::rename(d.path / "app" / "new", live);
  }
  auto ids = listVersions(live.string(), false);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{kept[3], kept[2]}));  // newest first
  fs::path store = releaseStore(live.string(), false);
  EXPECT_EQ(readWhole(store / kept[3]), "v3");
  EXPECT_EQ(readWhole(store / kept[2]), "v2");

  // Restoring v2 also keeps what it replaces: v4 goes into the store under the id given here,
  // which is later than the four made above.
  auto r = restoreVersion(live.string(), false, kept[2], KeepSpec{2, makeVersionId(at(1798990999, 0))});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readWhole(live), "v2");
  EXPECT_EQ(readWhole(store / *r), "v4");

  // A well-formed id without a stored version is NotFound, while text that is no id, as in the
  // next call, is BadInput.
  auto missing = restoreVersion(live.string(), false, "20990101-000000-000000000", KeepSpec{2, kept[0]});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, AgentErrc::NotFound);
  auto bad = restoreVersion(live.string(), false, "../x", KeepSpec{2, kept[0]});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, AgentErrc::BadInput);
  // A link put in the store by hand is neither listed nor followed.
  writeWhole(d.path / "elsewhere", "secret");
  fs::create_symlink(d.path / "elsewhere", store / "20000101-000000-000000000");
  EXPECT_EQ(listVersions(live.string(), false)->size(), 2u);
  // The link's name is a well-formed id and its target exists, so the refusal comes from its being
  // a link.
  auto link = restoreVersion(live.string(), false, "20000101-000000-000000000", KeepSpec{2, kept[0]});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, AgentErrc::BadInput);
  EXPECT_EQ(readWhole(live), "v2");
}

TEST(Releases, DirectoriesSwitchWhole) {
  ReleaseDir d;
  fs::path site = d.path / "site", staged = d.path / ".staged";
  writeWhole(site / "index.html", "old");
  writeWhole(staged / "index.html", "new");
  // The staged directory becomes the live one and the old live directory goes to the store, so
  // nothing is left at the staged path.
  auto k = switchDirKeeping(staged.string(), site.string(), KeepSpec{1, "20270101-000000-000000000"});
  ASSERT_TRUE(k) << k.error().text;
  EXPECT_EQ(readWhole(site / "index.html"), "new");
  EXPECT_FALSE(fs::exists(staged));
  fs::path store = releaseStore(site.string(), true);
  EXPECT_EQ(readWhole(store / *k / "index.html"), "old");
  // One nanosecond later is enough to make this the newest id, and with one version kept it is the
  // only one left.
  auto r = restoreVersion(site.string(), true, *k, KeepSpec{1, "20270101-000000-000000001"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readWhole(site / "index.html"), "old");
  EXPECT_EQ(readWhole(store / *r / "index.html"), "new");
  EXPECT_EQ(*listVersions(site.string(), true), std::vector<std::string>{*r});  // pruned to one

  // Without an id for it, what is live is dropped rather than kept.
  auto dropped = restoreVersion(site.string(), true, *r, KeepSpec{1, ""});
  ASSERT_TRUE(dropped) << dropped.error().text;
  EXPECT_EQ(*dropped, "");
  EXPECT_EQ(readWhole(site / "index.html"), "new");
  EXPECT_TRUE(listVersions(site.string(), true)->empty());
  // Counts raw directory entries, so that a leftover under a name that listVersions does not
  // report would be noticed too.
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 0);
}

TEST(HealthCheckConfig, TargetsAndAllowedHosts) {
  struct UrlCase {
    std::string url;
    bool ok;
    std::string host, port, target;
  };
  const std::vector<UrlCase> urls = {
      {"http://127.0.0.1:3000/health", true, "127.0.0.1", "3000", "/health"},
      {"HTTP://localhost", true, "localhost", "80", "/"},
      {"http://[::1]:8080/a?b=c", true, "::1", "8080", "/a?b=c"},
      {"http://h?x", true, "h", "80", "/?x"},
      {"https://127.0.0.1/", false, "", "", ""},
      {"http://user@127.0.0.1/", false, "", "", ""},
      {"http://127.0.0.1:0/", false, "", "", ""},
      {"http://127.0.0.1:99999/", false, "", "", ""},
      {"http://:80/", false, "", "", ""},
      {"http://127.0.0.1/a b", false, "", "", ""},
  };
  for (const auto& u : urls) {
    auto r = parseHttpUrl(u.url);
    ASSERT_EQ(static_cast<bool>(r), u.ok) << u.url;
    // Refused URLs hold an error and no parts, so the comparisons below must not be reached for
    // them.
    if (!r) continue;
    EXPECT_EQ(r->host, u.host) << u.url;
    EXPECT_EQ(r->port, u.port) << u.url;
    EXPECT_EQ(r->target, u.target) << u.url;
  }
  const std::vector<std::string> listed = {"app.internal"};
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "app.internal", "APP.internal"})
    EXPECT_TRUE(healthHostAllowed(yes, listed)) << yes;
  for (const char* no : {"127.0.0.1.evil.test", "127.0.0", "10.0.0.1", "example.com", "0.0.0.0", "::", ""})
    EXPECT_FALSE(healthHostAllowed(no, listed)) << no;
}

TEST(HealthCheckConfig, SettingsAreReadAndCheckedWithTheConfiguration) {
  // Settings and items share the top level of the document. The item spells KeepReleases with a
  // capital and is still read; its 1 stands beside the general 3 without replacing it.
  auto doc = ParseConfigDocument(R"({"keepReleases": 3, "maxConcurrentDeploys": 2, "deployJournal": true,
    "stopWaitMs": 0, "healthCheckHosts": ["app.internal"],
    "a.js": [{"outputDir": "/srv/a", "KeepReleases": 1,
              "healthCheck": {"url": "http://app.internal:3000/h", "expectStatus": 204, "timeoutSeconds": 5, "intervalMs": 50}}]})");
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_EQ(doc->settings.keepReleases, 3);
  EXPECT_EQ(doc->settings.maxConcurrentDeploys, 2);
  EXPECT_TRUE(doc->settings.deployJournal);
  EXPECT_TRUE(doc->settings.keepsReleases);
  // Zero is a valid value here, unlike timeoutSeconds of a health check, which is refused at 0
  // below.
  EXPECT_EQ(doc->settings.stopWaitMs, 0);
  const auto& item = doc->items.at("a.js").at(0);
  EXPECT_EQ(item.keepReleases, 1);
  ASSERT_TRUE(item.healthCheck);
  EXPECT_EQ(*item.healthCheck, (HealthCheck{"http://app.internal:3000/h", 204, 5, 50}));
  EXPECT_FALSE(doc->items.contains("keepReleases"));

  // Each document breaks one rule: a wrong type, a number out of range, or a host that is neither
  // loopback nor listed. A single bad item refuses the whole document.
  for (const char* bad : {R"({"keepReleases": -1})", R"({"keepReleases": "3"})", R"({"maxConcurrentDeploys": 1.5})",
                          R"({"deployJournal": 1})", R"({"a": [{"keepReleases": 1001}]})",
                          R"({"a": [{"healthCheck": {"url": "http://10.0.0.1/"}}]})",
                          R"({"a": [{"healthCheck": {"url": "http://127.0.0.1/", "expectStatus": 99}}]})",
                          R"({"a": [{"healthCheck": {"url": "http://127.0.0.1/", "timeoutSeconds": 0}}]})",
                          R"({"a": [{"healthCheck": "http://127.0.0.1/"}]})"})
    EXPECT_FALSE(ParseConfigDocument(bad)) << bad;
  auto none = ParseConfigDocument(R"({"a": [{"outputDir": "/x"}]})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->settings.keepsReleases);
  EXPECT_EQ(none->settings, ConfigSettings{});
}
