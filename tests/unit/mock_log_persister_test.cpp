// The request log files: line formats, size rotation, pruning to max_files, same-second
// reopening, the queued writer, and replacing or switching off the persister.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "mock/feed_hub.hpp"
#include "mock/log_persister.hpp"
#include "test_files.hpp"

using namespace kestrove;
using namespace kestrove::mock;
namespace fs = std::filesystem;

using testfiles::slurp;

namespace {

// Directory order is unspecified, so the names are sorted. As names carry the date and time from
// year down to second, sorted order is also the order in which the files were opened.
std::vector<std::string> logFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("mock_")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Paths of the files this process holds open.
std::set<std::string> openFiles() {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor whose link cannot be read is skipped instead of throwing out of the listing.
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

// The time, method and url are fixed, so two records with the same body and status give lines of
// equal length, which the size limits below are computed from.
RequestLog record(std::string body = "", int64_t status = 200) {
  RequestLog r;
  r.time = "14:05:02";
  r.method = "POST";
  r.url = "/path?x=1";
  r.body = std::move(body);
  r.status = status;
  return r;
}

// A clock that starts at a fixed local second and moves only when told to.
struct FakeClock {
  SystemTime t = std::chrono::system_clock::from_time_t(1740837902);  // some second in 2025
  // The returned function reads this object on each call, so the clock must outlive the persister
  // using it; the tests declare it first for that reason.
  std::function<SystemTime()> fn() {
    return [this] { return t; };
  }
  void tick() { t += std::chrono::seconds(1); }
};

// Builds the name from local time, as the persister must, so the result holds in whatever time
// zone the tests run. The name takes 24 characters, well within the buffer.
std::string expectedName(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "mock_%Y%m%d_%H%M%S.log", &tm);
  return buf;
}

// Gives each test its own directory and removes the global persister afterwards, so no test
// inherits another's open file. The directory is only cleared, not created: tests that build a
// LogPersister directly create it themselves, while those going through init leave that to
// InitLogPersister.
class PersisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testfiles::perTestDir("mock_logs_");
    fs::remove_all(dir);
  }
  void TearDown() override {
    globalLogPersister().reset();
    fs::remove_all(dir);
  }
  LogConfig conf(int64_t maxFiles = 3, std::string format = "json") {
    LogConfig c;
    c.enable = true;
    c.dir = dir.string();
    // Tests that need rotation after a few lines override this with setLimitBytes.
    c.maxSize = 1;
    c.maxFiles = maxFiles;
    c.format = std::move(format);
    return c;
  }
  // Runs InitLogPersister to its end on a private loop, and the completion handler stores the
  // result before run returns. The loop is gone once this returns, yet the tests go on to enqueue
  // and drain, so a persister must not depend on it.
  Result<void> init(std::optional<LogConfig> c) {
    asio::io_context io;
    Result<void> out;
    asio::co_spawn(io, InitLogPersister(c), [&](std::exception_ptr, Result<void> r) { out = std::move(r); });
    io.run();
    return out;
  }
  fs::path dir;
};

// Headers are given out of order and must come out sorted by name. In the bare record the empty
// headers and body and the zero status vanish from the JSON altogether.
TEST(RequestLogJson, KeysInOrderEmptyPartsLeftOutHtmlEscaped) {
  struct Case {
    RequestLog rec;
    std::string want;
  };
  RequestLog full;
  full.time = "09:08:07";
  full.method = "PUT";
  full.url = "/a?b=<c>&d";
  full.headers = {{"X-Zed", "z"}, {"Accept", "a&b"}, {"Content-Type", "text/html"}};
  full.body = "<p>\"hi\"</p>\n";
  full.status = 201;
  RequestLog bare;
  bare.time = "00:00:00";
  bare.method = "GET";
  bare.url = "/";
  std::vector<Case> cases = {
      {full,
       R"({"time":"09:08:07","method":"PUT","url":"/a?b=\u003cc\u003e\u0026d","headers":{"Accept":"a\u0026b","Content-Type":"text/html","X-Zed":"z"},"body":"\u003cp\u003e\"hi\"\u003c/p\u003e\n","status":201})"},
      {bare, R"({"time":"00:00:00","method":"GET","url":"/"})"},
  };
  for (auto& c : cases) EXPECT_EQ(requestLogJson(c.rec), c.want);
  EXPECT_EQ(requestLogLine(bare, "json"), std::string(R"({"time":"00:00:00","method":"GET","url":"/"})") + "\n");
}

// The text form keeps the status even when it is 0, and an empty body still takes up its own empty
// line before the dashes.
TEST(RequestLogLine, TextFormatHasNoHeaders) {
  RequestLog r = record("a=1", 200);
  r.headers = {{"X-Secret-Looking", "v"}};
  EXPECT_EQ(requestLogLine(r, "text"), "[14:05:02] POST /path?x=1 - 200\na=1\n---\n");
  // Any format other than exactly "json" is text.
  EXPECT_EQ(requestLogLine(record("", 0), "JSON"), "[14:05:02] POST /path?x=1 - 0\n\n---\n");
}

// A negative size and a zero file count are replaced just like missing values. The second config
// shows that 1 is still a valid value for both and is left alone.
TEST(LogDefaults, FilledWhenMissingOrOutOfRange) {
  LogConfig c;
  c.maxSize = -5;
  c.maxFiles = 0;
  auto d = withLogDefaults(c);
  EXPECT_EQ(d.dir, "./logs");
  EXPECT_EQ(d.maxSize, 100);
  EXPECT_EQ(d.maxFiles, 10);
  EXPECT_EQ(d.format, "json");
  LogConfig k;
  k.dir = "x";
  k.maxSize = 1;
  k.maxFiles = 1;
  k.format = "text";
  auto e = withLogDefaults(k);
  EXPECT_EQ(e.dir, "x");
  EXPECT_EQ(e.maxSize, 1);
  EXPECT_EQ(e.maxFiles, 1);
  EXPECT_EQ(e.format, "text");
}

TEST_F(PersisterTest, RotatesBySizeAndKeepsMaxFiles) {
  fs::create_directories(dir);
  FakeClock clock;
  LogPersister p(conf(3));
  p.now = clock.fn();
  // Every record in this test has this length, so the limit is an exact multiple of it. A file
  // filled exactly to the limit is not rotated until the next record arrives.
  const std::string line = requestLogLine(record(std::string(80, 'x')), "json");
  // Room for exactly three lines per file.
  p.setLimitBytes(static_cast<std::int64_t>(line.size() * 3));
  std::vector<std::string> names;
  ASSERT_TRUE(p.rotateFile());
  names.push_back(expectedName(clock.t));
  for (int i = 0; i < 12; ++i) {
    // Records 3, 6 and 9 are the ones that no longer fit. The clock moves just before each of
    // them, so the file opened by that write gets a new name.
    if (i > 0 && i % 3 == 0) {
      clock.tick();
      names.push_back(expectedName(clock.t));
    }
    ASSERT_TRUE(p.writeLog(record(std::string(80, 'x'))));
  }
  // The index counts opened files: one by the explicit rotateFile and three by writes.
  EXPECT_EQ(p.fileIndex(), 4);
  // Four files were opened; the first was removed before the fourth was opened.
  EXPECT_EQ(logFiles(dir), std::vector<std::string>(names.begin() + 1, names.end()));
  for (auto& n : logFiles(dir)) EXPECT_EQ(slurp(dir / n).size(), line.size() * 3) << n;
  EXPECT_EQ(p.currentPath(), (dir / names.back()).string());
}

TEST_F(PersisterTest, PrunesOldestByModificationTimeAndSkipsOtherEntries) {
  fs::create_directories(dir / "mock_dir.log");
  std::ofstream(dir / "other.log") << "keep";
  std::ofstream(dir / "mock_note.txt") << "keep";
  // Names out of time order: the modification time decides.
  std::vector<std::pair<std::string, int>> files = {{"mock_c.log", 100}, {"mock_a.log", 300}, {"mock_b.log", 200}};
  for (auto& [name, age] : files) {
    std::ofstream(dir / name) << name;
    // Both access and modification time are set, in that order. The number is added to the
    // timestamp, so a larger one means a newer file: mock_c is the oldest and mock_a the newest.
    struct timespec ts[2] = {{1000000 + age, 0}, {1000000 + age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), ts, 0), 0);
  }
  LogPersister p(conf(2));
  p.cleanOldFiles();
  // Three files, max 2: the two oldest go, leaving room for the file about to be opened.
  EXPECT_FALSE(fs::exists(dir / "mock_c.log"));
  EXPECT_FALSE(fs::exists(dir / "mock_b.log"));
  EXPECT_TRUE(fs::exists(dir / "mock_a.log"));
  EXPECT_TRUE(fs::is_directory(dir / "mock_dir.log"));
  EXPECT_TRUE(fs::exists(dir / "other.log"));
  EXPECT_TRUE(fs::exists(dir / "mock_note.txt"));
  // Fewer files than max_files: nothing is removed.
  LogPersister q(conf(5));
  q.cleanOldFiles();
  EXPECT_TRUE(fs::exists(dir / "mock_a.log"));
}

// The clock stands still, so each rotation arrives at the same name and must append instead of
// truncating. With room for two lines, the five records split 2, 2 and 1, which takes three opens.
// The size counter starts again at each open and so ends at one line, although the file holds
// five.
TEST_F(PersisterTest, SameSecondRotationAppendsToTheSameFile) {
  fs::create_directories(dir);
  FakeClock clock;
  LogPersister p(conf(3));
  p.now = clock.fn();
  const std::string line = requestLogLine(record("y"), "json");
  p.setLimitBytes(static_cast<std::int64_t>(line.size() * 2));
  ASSERT_TRUE(p.rotateFile());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.writeLog(record("y")));
  EXPECT_EQ(p.fileIndex(), 3);
  auto files = logFiles(dir);
  ASSERT_EQ(files, std::vector<std::string>{expectedName(clock.t)});
  // The one file holds every line, past the size limit.
  EXPECT_EQ(slurp(dir / files[0]), line + line + line + line + line);
  EXPECT_EQ(p.fileSize(), static_cast<std::int64_t>(line.size()));
}

TEST_F(PersisterTest, QueuedRecordsKeepTheirOrderAcrossRotations) {
  fs::create_directories(dir);
  FakeClock clock;
  // The limit of 100 files keeps pruning out of this test: 500 lines of about 42 bytes, at 1000
  // bytes per file, need far fewer.
  auto p = std::make_shared<LogPersister>(conf(100, "text"));
  p->now = [&clock] {
    clock.tick();  // every rotation gets a new name
    return clock.t;
  };
  p->setLimitBytes(1000);
  ASSERT_TRUE(p->rotateFile());
  std::string want;
  for (int i = 0; i < 500; ++i) {
    auto r = record("n=" + std::to_string(i));
    want += requestLogLine(r, "text");
    p->enqueue(r);
  }
  // Waits until the queued records are written; the files are read back right after.
  p->drain();
  std::string got;
  auto files = logFiles(dir);
  EXPECT_GT(files.size(), 5u);
  for (auto& f : files) {
    auto text = slurp(dir / f);
    EXPECT_LE(text.size(), 1000u) << f;
    // Files are joined in name order, which is the order they were opened in, so any lost, doubled
    // or swapped record makes the result differ.
    got += text;
  }
  EXPECT_EQ(got, want);
}

TEST_F(PersisterTest, FailedOpenLosesTheRecordAndLaterRecordsTryAgain) {
  fs::create_directories(dir);
  LogPersister p(conf(3));
  ASSERT_TRUE(p.rotateFile());
  std::string first = p.currentPath();
  p.setLimitBytes(1);  // every record rotates
  // The persister still has its file open, and on Linux that survives the removal. The failure
  // therefore comes from opening the next file during rotation.
  fs::remove_all(dir);
  auto r = p.writeLog(record("lost"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("open " + dir.string() + "/mock_"), std::string::npos) << r.error().text;
  EXPECT_FALSE(p.hasFile());
  fs::create_directories(dir);
  p.setLimitBytes(1 << 20);
  // No rotateFile call is needed here: a write that finds no open file opens one itself.
  ASSERT_TRUE(p.writeLog(record("kept")));
  EXPECT_TRUE(p.hasFile());
  EXPECT_NE(slurp(p.currentPath()).find("\"body\":\"kept\""), std::string::npos);
}

TEST_F(PersisterTest, ReplacedPersisterClosesItsFileAfterWritingWhatItHolds) {
  auto c = conf(10);
  ASSERT_TRUE(init(c));
  auto first = globalLogPersister();
  ASSERT_TRUE(first && first->hasFile());
  std::string firstPath = first->currentPath();
  EXPECT_TRUE(openFiles().count(firstPath));
  // The process mask can only be read by setting it, so it is put back at once. The expected modes
  // are what remains of 0755 and 0644 under it; a mask of 077 would leave 0700 and 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(::stat(firstPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  first->enqueue(record("before"));

  c.format = "text";
  // A separate directory keeps the two persisters apart, as files opened within the same second
  // would otherwise share one name.
  c.dir = (dir / "second").string();
  ASSERT_TRUE(init(c));
  auto second = globalLogPersister();
  ASSERT_NE(first, second);
  // Replacing does not wait for the old persister to finish, so the test drains it before checking
  // that the record was written and the file closed.
  first->drain();
  EXPECT_FALSE(first->hasFile());
  EXPECT_FALSE(openFiles().count(firstPath));
  EXPECT_NE(slurp(firstPath).find("\"body\":\"before\""), std::string::npos);
  // A retired persister takes no more records.
  first->enqueue(record("late"));
  first->drain();
  EXPECT_EQ(slurp(firstPath).find("late"), std::string::npos);

  second->enqueue(record("a=1"));
  second->drain();
  EXPECT_NE(slurp(second->currentPath()).find("[14:05:02] POST /path?x=1 - 200\na=1\n---\n"), std::string::npos);
}

TEST_F(PersisterTest, StartWithLoggingOffClosesAndRemovesThePreviousPersister) {
  ASSERT_TRUE(init(conf(10)));
  // This pointer keeps the persister alive after the global one is cleared, so it can still be
  // drained below.
  auto first = globalLogPersister();
  std::string path = first->currentPath();
  // Logging is off both without any config and with a default one that does not enable it. The
  // second pass also shows that switching off twice is harmless.
  for (std::optional<LogConfig> off : {std::optional<LogConfig>{}, std::optional<LogConfig>{LogConfig{}}}) {
    ASSERT_TRUE(init(off));
    EXPECT_EQ(globalLogPersister(), nullptr);
  }
  first->drain();
  EXPECT_FALSE(openFiles().count(path));
}

TEST_F(PersisterTest, DirectoryThatCannotBeMadeIsAnErrorAndKeepsThePrevious) {
  ASSERT_TRUE(init(conf(10)));
  auto first = globalLogPersister();
  std::ofstream(dir / "file") << "x";
  auto c = conf(10);
  c.dir = (dir / "file" / "sub").string();
  auto r = init(c);
  ASSERT_FALSE(r);
  // The error names the path component that is a plain file, not the full directory asked for.
  EXPECT_EQ(r.error().text, "mkdir " + (dir / "file").string() + ": Not a directory");
  // A failed start must leave the running persister in place with its file open, so logging goes
  // on as before.
  EXPECT_EQ(globalLogPersister(), first);
  EXPECT_TRUE(first->hasFile());
}

}  // namespace
