/*
 * Checks whole-file writing, replacing and reading against the real system: pipes, modes, links
 * and /proc. A FileReplacement runs from begin through writes to its fd to commit, with seal as an
 * optional step between, and the tests look at the target along the way. The file tests use a
 * directory of their own, so namesIn can demand an exact list and expose a leftover temporary
 * file.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <cerrno>
#include <csignal>
#include <string>

#include "test_files.hpp"

using namespace kestrove;

TEST(WriteFully, WritesEverythingAndReportsWhereAFullPipeStopped) {
  int p[2];
  // Non-blocking, because nobody reads while the test writes: on a blocking pipe the oversized
  // write would wait forever.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  int capacity = ::fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  // Fits: everything goes out.
  std::string small(1000, 'a');
  std::size_t written = 0;
  EXPECT_EQ(writeFully(p[1], small, &written), 0);
  EXPECT_EQ(written, small.size());

  // More than the pipe holds: the write that cannot go on reports its errno and how much
  // went out before it.
  std::string big(static_cast<std::size_t>(capacity) * 2, 'b');
  written = 0;
  // The 1000 bytes from before are still unread, so twice the capacity cannot fit. The count is
  // set on failure too, which lets a caller go on from where the write stopped.
  EXPECT_EQ(writeFully(p[1], big, &written), EAGAIN);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  // What the reader finds is exactly what was reported written.
  std::string got;
  char buf[4096];
  // The write end is still open, so the drained pipe gives -1 with EAGAIN and not an end of file;
  // either ends the loop.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, small + big.substr(0, written));

  ::close(p[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // Needs SIGPIPE ignored: its default action would end the process before the error could be
  // returned.
  EXPECT_EQ(writeFully(p[1], "x"), EPIPE);  // no reader left
  ::close(p[1]);
  // Holds as long as nothing opens a descriptor between the close and this write, since the number
  // could then be in use again.
  EXPECT_EQ(writeFully(p[1], "x"), EBADF);
}

namespace {
// Keeps the permission, setuid, setgid and sticky bits and drops the file type. Follows links, so
// it gives the mode of a link's target.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
// Sorted because directory iteration has no fixed order.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(FileReplacement, ReplacesWholeFilesKeepingModeAndLeavesNothingBehind) {
  namespace fs = std::filesystem;
  fs::path dir = testfiles::perTestDir("core_replace_");
  fs::create_directories(dir);
  // With this mask, newFileMode 0660 gives 0660 & ~022 = 0640, the mode expected for "new". The
  // mask belongs to the whole process, so it is put back after the loop.
  mode_t mask = ::umask(022);
  struct Case {
    const char* name;
    int oldMode;  // -1: no file yet
    bool commit;
    const char* want;  // content afterwards ("" with no file)
    mode_t wantMode;
  } cases[] = {
      {"new", -1, true, "new text", 0640},
      {"kept", 0604, true, "new text", 0604},
      {"private", 0600, true, "new text", 0600},
      {"abandoned", 0644, false, "old", 0644},
      {"abandoned-new", -1, false, "", 0},
  };
  for (const auto& c : cases) {
    std::string target = (dir / c.name).string();
    if (c.oldMode >= 0) {
      testfiles::spit(target, "old");
      ::chmod(target.c_str(), static_cast<mode_t>(c.oldMode));
    }
    {
      // Lives in a block of its own, so that its destructor has run, and dropped an uncommitted
      // replacement, before the target is checked.
      FileReplacement f;
      ASSERT_EQ(f.begin(target, {.newFileMode = 0660}), 0) << c.name;
      // Even for "kept", whose old mode 0604 lets others read, the temporary file is closed to
      // group and others. Without an old file it has 0640 from the start, hence 0040.
      EXPECT_EQ(modeOf(f.tempPath()) & 0077, c.oldMode >= 0 ? 0u : 0040u) << c.name;  // private until committed
      ASSERT_EQ(writeFully(f.fd(), "new text"), 0);
      if (c.commit) {
        EXPECT_EQ(f.commit(), 0) << c.name << " " << f.failedStep();
      }
    }
    if (*c.want) {
      EXPECT_EQ(testfiles::slurp(target), c.want) << c.name;
      EXPECT_EQ(modeOf(target), c.wantMode) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
  }
  ::umask(mask);
  // No temporary file is left by any case.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"abandoned", "kept", "new", "private"}));
  fs::remove_all(dir);
}

TEST(FileReplacement, SymbolicLinksAreFollowedOnlyWhenAsked) {
  namespace fs = std::filesystem;
  fs::path dir = testfiles::perTestDir("core_replace_link_");
  fs::create_directories(dir);
  testfiles::spit(dir / "real", "old");
  // The order matters: following leaves the link in place and changes "real", while the second
  // pass puts a regular file where the link was. "real" must then still hold the text of the first
  // pass.
  for (bool follow : {true, false}) {
    fs::remove(dir / "link");
    fs::create_symlink("real", dir / "link");
    FileReplacement f;
    ASSERT_EQ(f.begin((dir / "link").string(), {.followSymlink = follow}), 0);
    ASSERT_EQ(writeFully(f.fd(), follow ? "through the link" : "instead of the link"), 0);
    ASSERT_EQ(f.commit(), 0);
    EXPECT_EQ(fs::is_symlink(dir / "link"), follow);
  }
  EXPECT_EQ(testfiles::slurp(dir / "real"), "through the link");
  EXPECT_EQ(testfiles::slurp(dir / "link"), "instead of the link");
  fs::remove_all(dir);
}

TEST(FileReplacement, AFailedRenameNamesItsStepAndRemovesTheTemporaryFile) {
  namespace fs = std::filesystem;
  fs::path dir = testfiles::perTestDir("core_replace_fail_");
  fs::create_directories(dir / "busy");
  testfiles::spit(dir / "busy" / "inside", "x");  // a non-empty directory cannot be renamed over
  FileReplacement f;
  // Succeeds although the target is a directory; the conflict shows only when commit renames.
  ASSERT_EQ(f.begin((dir / "busy").string()), 0);
  EXPECT_NE(f.commit(), 0);
  EXPECT_STREQ(f.failedStep(), "rename");
  // f is still in scope, so it is the failed commit, not the destructor, that removed the
  // temporary file.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"busy"}));
  EXPECT_EQ(f.begin((dir / "missing" / "file").string()), ENOENT);
  fs::remove_all(dir);
}

TEST(FileReplacement, ASealedFileIsCompleteButNotInPlaceUntilCommitted) {
  namespace fs = std::filesystem;
  fs::path dir = testfiles::perTestDir("core_replace_seal_");
  fs::create_directories(dir);
  testfiles::spit(dir / "f", "old");
  FileReplacement f;
  ASSERT_EQ(f.begin((dir / "f").string()), 0);
  ASSERT_EQ(writeFully(f.fd(), "new"), 0);
  // After seal the full text can be read at tempPath while the target still has the old one;
  // commit then only has to be called to switch them.
  ASSERT_EQ(f.seal(), 0);
  EXPECT_EQ(testfiles::slurp(dir / "f"), "old");
  EXPECT_EQ(testfiles::slurp(f.tempPath()), "new");
  ASSERT_EQ(f.commit(), 0);
  EXPECT_EQ(testfiles::slurp(dir / "f"), "new");
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"f"}));
  fs::remove_all(dir);
}

TEST(ReadWholeFile, ReadsToTheEndAndNamesWhatFailed) {
  namespace fs = std::filesystem;
  fs::path dir = testfiles::perTestDir("core_read_whole_");
  fs::create_directories(dir);
  std::string big(200 * 1024, 'x');  // more than one read
  testfiles::spit(dir / "big", big);
  auto r = readWholeFile((dir / "big").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big);
  // Going over the limit is an error and does not give a shortened text.
  auto limited = readWholeFile((dir / "big").string(), 1024);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, std::errc::file_too_large);
  auto missing = readWholeFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().text, "open " + (dir / "none").string() + ": No such file or directory");
  // Linux lets a directory be opened for reading and fails at the read, which is why the text
  // names that step and not "open".
  auto directory = readWholeFile(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(directory.error().text.starts_with("read "));
  // A reader that trusted the reported size would return nothing here, so it has to read on to the
  // end of the file.
  auto proc = readWholeFile("/proc/self/status");  // reports a size of 0
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("VmRSS"), std::string::npos);
  fs::remove_all(dir);
}
