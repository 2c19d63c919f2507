/*
 * Runs the rotating file sink on real temporary directories and checks the names, contents and
 * permissions it leaves behind. Most tests give it a clock moved by hand, which makes backup
 * stamps and ages predictable; the multi-threaded ones pass no clock. The sink rotates before a
 * write that would take the file past its limit, so a line is never split between files. Work
 * after a rotation may still be going on, so tests call waitIdle, or destroy the sink, before they
 * look at the directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/log/rotating_file.hpp"
#include "test_files.hpp"

using namespace kestrove;
using namespace kestrove::log;
namespace fs = std::filesystem;

using testfiles::slurp;

namespace {

// Options with the defaults of the file sink for everything not named.
RotatingFileOptions options(fs::path path, std::function<SystemTime()> now, std::uint64_t maxSize = 10ull * 1024 * 1024,
                            int maxBackups = 7, bool compress = true,
                            std::chrono::milliseconds flushInterval = std::chrono::milliseconds(0)) {
  // With the default flush interval of 0, a line can be read from the file as soon as write
  // returns; a positive interval lets the sink gather lines first.
  RotatingFileOptions o;
  o.path = std::move(path);
  o.now = std::move(now);
  o.maxSize = maxSize;
  o.maxBackups = maxBackups;
  o.compress = compress;
  o.flushInterval = flushInterval;
  return o;
}

// Declared before the sink in each test, so it is destroyed after it and the directory outlives
// the sink's last writes.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kestrove-logtest-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Sorted because directory iteration has no set order. Backups come before the live file, as '-'
// sorts before '.'.
std::vector<std::string> listDir(const fs::path& d) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Unpacks the whole file; gzread returns 0 at the end and a negative number on error, and both end
// the loop.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// A clock the test moves by hand.
struct FakeClock {
  // Atomic so that the clock may be read on another thread while the test moves it.
  std::atomic<int64_t> ms{1709622489123};  // 2024-03-05T07:08:09.123Z
  SystemTime operator()() const { return SystemTime(std::chrono::milliseconds(ms.load())); }
};

// Keeps only the permission bits, without the file type that st_mode also holds.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(RotatingFile, RotatesPastTenMebibytesAndCompresses) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  RotatingFileSink sink(options(dir.path / "logs" / "app.log", [clock] { return (*clock)(); }));
  const std::string line(1023, 'x');
  const std::string rec = line + "\n";
  // A record is 1024 bytes, so 10240 of them fill the 10485760 bytes exactly. Reaching the limit
  // must not rotate; only passing it does.
  const std::size_t perFile = (10u << 20) / rec.size();  // whole lines that fit in 10 MiB
  for (std::size_t i = 0; i < perFile; ++i) sink.write(rec);
  sink.waitIdle();
  EXPECT_EQ(listDir(dir.path / "logs"), std::vector<std::string>{"app.log"});
  EXPECT_EQ(fs::file_size(dir.path / "logs" / "app.log"), perFile * rec.size());
  // The umask can be read only by setting it, so the lambda sets 0 and at once puts the old value
  // back. The directory gets 0755 less that mask.
  EXPECT_EQ(modeOf(dir.path / "logs"), 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_EQ(modeOf(dir.path / "logs" / "app.log"), 0600u);

  sink.write("next\n");  // would pass 10 MiB: the old file moves aside first
  sink.waitIdle();
  auto names = listDir(dir.path / "logs");
  ASSERT_EQ(names, (std::vector<std::string>{"app-2024-03-05T07-08-09.123.log.gz", "app.log"}));
  EXPECT_EQ(slurp(dir.path / "logs" / "app.log"), "next\n");
  std::string old = gunzip(dir.path / "logs" / names[0]);
  EXPECT_EQ(old.size(), perFile * rec.size());
  EXPECT_EQ(old.substr(0, rec.size()), rec);
}

TEST(RotatingFile, KeepsSevenNewestAndDropsOldOnes) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  // The lines are far shorter than 100 bytes, so only the explicit rotate calls below make
  // backups.
  RotatingFileSink sink(options(dir.path / "app.log", [clock] { return (*clock)(); }, 100));
  // A leftover from long ago goes for its age even though fewer than 7 files exist.
  std::ofstream(dir.path / "app-2024-02-20T00-00-00.000.log") << "ancient\n";
  // Files of other names are left alone.
  std::ofstream(dir.path / "other.log") << "keep\n";
  std::vector<std::string> stamps;
  for (int i = 0; i < 9; ++i) {
    sink.write("line " + std::to_string(i) + "\n");
    clock->ms += 1000;
    ASSERT_TRUE(sink.rotate());
    // The clock moves only in this thread, so it still shows the time of the rotation and gives
    // the stamp in the backup's name.
    stamps.push_back(fileStampUtc((*clock)()));
    sink.waitIdle();
  }
  auto names = listDir(dir.path);
  std::vector<std::string> want;
  // Nine rotations with a limit of seven leave backups 2 to 8; 0 and 1 are removed as the oldest.
  for (int i = 2; i < 9; ++i) want.push_back("app-" + stamps[static_cast<std::size_t>(i)] + ".log.gz");
  want.push_back("app.log");
  want.push_back("other.log");
  EXPECT_EQ(names, want);
  EXPECT_EQ(gunzip(dir.path / ("app-" + stamps[8] + ".log.gz")), "line 8\n");

  // A week later every rotated file has aged out at the next rotation.
  clock->ms += 8LL * 24 * 3600 * 1000;
  // The new backup is stamped after the clock has moved, so it alone is young enough to stay.
  sink.write("late\n");
  ASSERT_TRUE(sink.rotate());
  sink.waitIdle();
  EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"app-" + fileStampUtc((*clock)()) + ".log.gz", "app.log", "other.log"}));
}

TEST(RotatingFile, AppendsToExistingFileAndKeepsItsPermissions) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  std::ofstream(dir.path / "app.log") << "before\n";
  ::chmod((dir.path / "app.log").c_str(), 0640);
  {
    // The 7 bytes already in the file count towards the limit of 20: "after\n" brings it to 13,
    // and 11 more would make 24.
    RotatingFileSink sink(options(dir.path / "app.log", [clock] { return (*clock)(); }, 20, 7, false));
    sink.write("after\n");
    EXPECT_EQ(slurp(dir.path / "app.log"), "before\nafter\n");
    sink.write("0123456789\n");  // 13 + 11 > 20
    sink.waitIdle();
  }
  EXPECT_EQ(slurp(dir.path / "app.log"), "0123456789\n");
  // The file opened after the rotation takes over the mode of the one it replaces, not the 0600 of
  // a first creation.
  EXPECT_EQ(modeOf(dir.path / "app.log"), 0640u);
  EXPECT_EQ(slurp(dir.path / "app-2024-03-05T07-08-09.123.log"), "before\nafter\n");
}

TEST(RotatingFile, RotationsInTheSameMillisecondDoNotOverwrite) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  RotatingFileSink sink(options(dir.path / "app.log", [clock] { return (*clock)(); }, 5, 7, false));
  // Each line is 6 bytes, over the limit of 5. The first goes into the empty file without a
  // rotation, so three lines cause two; the second finds its stamp taken and moves on by one
  // millisecond.
  for (int i = 0; i < 3; ++i) sink.write("abcd" + std::to_string(i) + "\n");
  sink.waitIdle();
  EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"app-2024-03-05T07-08-09.123.log", "app-2024-03-05T07-08-09.124.log", "app.log"}));
  EXPECT_EQ(slurp(dir.path / "app-2024-03-05T07-08-09.123.log"), "abcd0\n");
  EXPECT_EQ(slurp(dir.path / "app-2024-03-05T07-08-09.124.log"), "abcd1\n");
}

TEST(RotatingFile, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  // At 201 bytes a line, 326 lines fit in a file, so 2000 lines rotate several times while the
  // threads write. With maxBackups at 0 no backup may be removed, or the final count would fall
  // short.
  RotatingFileSink sink(options(dir.path / "app.log", {}, 64 * 1024, 0, false));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      std::string l(200, static_cast<char>('a' + t));
      l += '\n';
      for (int i = 0; i < 500; ++i) sink.write(l);
    });
  for (auto& t : ts) t.join();
  sink.waitIdle();
  std::size_t lines = 0;
  for (auto& name : listDir(dir.path)) {
    std::ifstream in(dir.path / name);
    for (std::string l; std::getline(in, l); ++lines) {
      ASSERT_EQ(l.size(), 200u);
      // Each thread writes a single letter, so a second letter in a line means that two writes
      // were mixed.
      ASSERT_EQ(l.find_first_not_of(l[0]), std::string::npos);
    }
  }
  EXPECT_EQ(lines, 2000u);
}

TEST(RotatingFile, GatheredLinesRotateBetweenTheSameLines) {
  // An interval of 0 writes each line directly and 30 gathers them; both must split the files at
  // the same lines.
  for (int interval : {0, 30}) {
    TempDir dir;
    auto clock = std::make_shared<FakeClock>();
    RotatingFileSink sink(
        options(dir.path / "app.log", [clock] { return (*clock)(); }, 25, 7, false, std::chrono::milliseconds(interval)));
    // Two lines make 24 bytes and a third would make 36, over 25. The fifth stands alone because
    // the 41-byte line cannot join it, and "tail" cannot follow that one either.
    for (int i = 0; i < 5; ++i) sink.write("line-" + std::to_string(i) + "-xxxx\n");  // 12 bytes each
    sink.write(std::string(40, 'L') + "\n");  // longer than the limit: alone in its file
    sink.write("tail\n");
    // Gathered lines must be written first, since writing them can cause the rotations that
    // waitIdle then waits for.
    sink.sync();
    sink.waitIdle();
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"app-2024-03-05T07-08-09.123.log", "app-2024-03-05T07-08-09.124.log",
                                                           "app-2024-03-05T07-08-09.125.log", "app-2024-03-05T07-08-09.126.log",
                                                           "app.log"}))
        << interval;
    EXPECT_EQ(slurp(dir.path / "app-2024-03-05T07-08-09.123.log"), "line-0-xxxx\nline-1-xxxx\n") << interval;
    EXPECT_EQ(slurp(dir.path / "app-2024-03-05T07-08-09.124.log"), "line-2-xxxx\nline-3-xxxx\n") << interval;
    EXPECT_EQ(slurp(dir.path / "app-2024-03-05T07-08-09.125.log"), "line-4-xxxx\n") << interval;
    EXPECT_EQ(slurp(dir.path / "app-2024-03-05T07-08-09.126.log"), std::string(40, 'L') + "\n") << interval;
    EXPECT_EQ(slurp(dir.path / "app.log"), "tail\n") << interval;
  }
}

TEST(RotatingFile, GatheredLinesFromManyThreadsStayWholeAndAllArrive) {
  TempDir dir;
  {
    RotatingFileSink sink(options(dir.path / "app.log", {}, 64 * 1024, 0, false, std::chrono::milliseconds(5)));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        std::string l(200, static_cast<char>('a' + t));
        l += '\n';
        for (int i = 0; i < 500; ++i) sink.write(l);
      });
    for (auto& t : ts) t.join();
  }  // destruction writes what is still gathered
  std::size_t lines = 0;
  for (auto& name : listDir(dir.path)) {
    // A gathered batch must be split at the limit too, not written whole into one file.
    EXPECT_LE(fs::file_size(dir.path / name), 64u * 1024) << name;
    std::ifstream in(dir.path / name);
    for (std::string l; std::getline(in, l); ++lines) {
      ASSERT_EQ(l.size(), 200u);
      ASSERT_EQ(l.find_first_not_of(l[0]), std::string::npos);
    }
  }
  // Four threads with 500 lines each: a lower count would mean lines lost in a rotation or at
  // destruction.
  EXPECT_EQ(lines, 2000u);
}
