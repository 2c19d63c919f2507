/*
 * Drives deployment on a real file system: unpacking archives over a target, replacing single
 * files, spooling uploads and running the whole ProcessFile sequence with a fake pm2. DeployTest
 * gives each test its own working directory and a fixed umask, so relative paths such as "www" and
 * "uploads" land below dir_ and modes can be compared exactly. Archives are built with Python so
 * that entry names and modes can be ones an ordinary zip tool would avoid. Failures are checked
 * twice: by the error text and by what is, or is not, left on disk.
 */
#include "agent/deploy.hpp"
#include "agent/unpack.hpp"
#include "agent/upload_sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/config.hpp"
#include "http/testing.hpp"
#include "test_files.hpp"

using namespace kestrove;
using namespace kestrove::agent;
namespace fs = std::filesystem;

using testfiles::slurp;
using testfiles::spit;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the permission, setuid, setgid and sticky bits and drops the file type.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Every test runs in a fresh working directory (the pipeline writes "uploads" there).
class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = testfiles::perTestDir("kdeploy-");
    // Clears what an interrupted earlier run may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    // With umask 022 a file created as 0666 gets 0644, which the mode checks below count on
    // whatever the caller's umask was.
    umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(umask_);
    // The working directory must be left before it is deleted, or later relative paths in the
    // process would have nothing to resolve against.
    fs::current_path(old_);
    fs::remove_all(dir_);
    SetConfigFile(std::string(kDefaultConfigFile));
  }
  // Builds an archive with Python's zipfile: entries are (name, content, unix mode or -1
  // for a DOS-style entry without one, symlink flag). Directory entries end with "/".
  fs::path makeZip(const std::string& name, const std::string& entriesPy) {
    // The entry list is pasted into the script as Python source, so callers write Python literals
    // such as 0o644 and False. The upper 16 bits of external_attr hold the Unix type and mode, and
    // create_system 3 marks the entry as made on Unix. An existing archive of the same name is
    // overwritten.
    fs::path out = dir_ / name;
    std::string script = dir_ / "mk.py";
    spit(script,
         "import zipfile, sys, stat\n"
         "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
         "for name, data, mode, link in " + entriesPy + ":\n"
         "    zi = zipfile.ZipInfo(name)\n"
         "    zi.create_system = 3 if mode >= 0 else 0\n"
         "    if mode >= 0:\n"
         "        kind = stat.S_IFLNK if link else (stat.S_IFDIR if name.endswith('/') else stat.S_IFREG)\n"
         "        zi.external_attr = (kind | mode) << 16\n"
         "    z.writestr(zi, data)\n"
         "z.close()\n");
    std::string cmd = "/usr/bin/python3 " + script + " " + out.string();
    // A failed expectation is recorded but does not stop here; the path is returned either way and
    // the test goes on.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  fs::path dir_, old_;
  mode_t umask_ = 0;
};

}  // namespace

TEST_F(DeployTest, UnpacksEntriesWithTheirModesAndOverlaysTheTarget) {
  // One entry per rule: overwriting, an explicit folder, a private mode, an executable, folders
  // that no entry announces, a link, and a leading slash, which ends up below the target as
  // abs/inside.txt.
  auto zip = makeZip("site.zip", R"PY([
      ("index.html", "<h1>new</h1>", 0o644, False),
      ("js/", "", 0o755, False),
      ("js/app.js", "console.log(1)", 0o600, False),
      ("bin/run.sh", "#!/bin/sh", 0o755, False),
      ("deep/er/file.txt", "deep", -1, False),
      ("latest", "js/app.js", 0o777, True),
      ("/abs/inside.txt", "abs", 0o644, False)])PY");
  spit(dir_ / "www/index.html", "old");
  // Not in the archive, so it must survive: unpacking adds to the target and does not empty it
  // first.
  spit(dir_ / "www/keep.txt", "untouched");

  auto r = decompressAndMove(zip.string(), "www");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(dir_ / "www/index.html"), "<h1>new</h1>");
  EXPECT_EQ(slurp(dir_ / "www/keep.txt"), "untouched");
  EXPECT_EQ(slurp(dir_ / "www/js/app.js"), "console.log(1)");
  EXPECT_EQ(modeOf(dir_ / "www/js/app.js"), 0600u);
  EXPECT_EQ(modeOf(dir_ / "www/bin/run.sh"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "www/bin"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "www/deep/er/file.txt"), 0644u);  // DOS-style entry: 0666 less the umask
  // A link entry becomes a plain file holding the link text; nothing points outside.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "www/latest")));
  EXPECT_EQ(slurp(dir_ / "www/latest"), "js/app.js");
  EXPECT_EQ(slurp(dir_ / "www/abs/inside.txt"), "abs");
}

TEST_F(DeployTest, RefusesEntriesThatEscapeTheTarget) {
  struct Case {
    std::string entries, target, badName;
  } cases[] = {
      {R"PY([("ok.txt", "1", 0o644, False), ("../evil", "x", 0o644, False), ("after.txt", "2", 0o644, False)])PY",
       "www", "../evil"},
      {R"PY([("a/../../evil2", "x", 0o644, False)])PY", "www", "a/../../evil2"},
      {R"PY([("ok.txt", "1", 0o644, False)])PY", "/", "ok.txt"},
  };
  for (auto& c : cases) {
    auto zip = makeZip("bad.zip", c.entries);
    auto r = decompressAndMove(zip.string(), c.target);
    ASSERT_FALSE(r) << c.badName;
    EXPECT_EQ(r.error().text, "压缩包包含非法路径: " + c.badName);
  }
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
  EXPECT_FALSE(fs::exists(dir_ / "evil2"));
  EXPECT_FALSE(fs::exists("/ok.txt"));
  // A refused name refuses the whole archive: nothing of it is written.
  EXPECT_FALSE(fs::exists(dir_ / "www/ok.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "www/after.txt"));
}

TEST_F(DeployTest, ReportsArchiveAndDirectoryFailures) {
  spit(dir_ / "notzip.zip", "this is not an archive");
  auto r = decompressAndMove((dir_ / "notzip.zip").string(), "www");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "打开zip文件失败: Not a zip archive");

  spit(dir_ / "blocker", "a file");
  auto zip = makeZip("ok.zip", R"PY([("a.txt", "1", 0o644, False)])PY");
  r = decompressAndMove(zip.string(), "blocker/sub");
  ASSERT_FALSE(r);
  // The target was given as the relative "blocker/sub", yet the message names the full path of the
  // component that could not be made.
  EXPECT_EQ(r.error().text.rfind("创建目标目录失败: mkdir " + (dir_ / "blocker").string(), 0), 0u) << r.error().text;

  // A file where the archive wants a folder.
  spit(dir_ / "www/js", "file in the way");
  zip = makeZip("dir.zip", R"PY([("js/app.js", "1", 0o644, False)])PY");
  r = decompressAndMove(zip.string(), "www");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("创建文件目录失败: ", 0), 0u) << r.error().text;
}

TEST_F(DeployTest, CopyReplacesTheFileWhole) {
  spit(dir_ / "src.js", "v2");
  // New file in folders that do not exist yet.
  ASSERT_TRUE(cpFile("src.js", "app/lib/server.js"));
  EXPECT_EQ(slurp(dir_ / "app/lib/server.js"), "v2");
  EXPECT_EQ(modeOf(dir_ / "app/lib/server.js"), 0644u);

  spit(dir_ / "app/server.js", "v1");
  // Mode 0400 denies writing even to the owner, so an ordinary user could not overwrite this file
  // in place; the copy has to succeed all the same.
  fs::permissions(dir_ / "app/server.js", fs::perms::owner_read);
  ASSERT_TRUE(cpFile("src.js", "app/server.js"));
  EXPECT_EQ(slurp(dir_ / "app/server.js"), "v2");
  EXPECT_EQ(modeOf(dir_ / "app/server.js"), 0400u);  // a replaced file keeps its permission bits
  for (auto& e : fs::directory_iterator(dir_ / "app"))  // no temporary left behind
    EXPECT_TRUE(e.path().filename() == "server.js" || e.path().filename() == "lib") << e.path();
}

TEST_F(DeployTest, FailedCopyLeavesTheOldFile) {
  spit(dir_ / "app/server.js", "v1");
  auto r = cpFile("missing.js", "app/server.js");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "打开源文件失败: open missing.js: No such file or directory");
  EXPECT_EQ(slurp(dir_ / "app/server.js"), "v1");

  // Opening a directory for reading succeeds and the first read fails, so this error arises after
  // the copy has begun, unlike the missing source above.
  fs::create_directories(dir_ / "adir");  // opens, but cannot be read as a file
  r = cpFile("adir", "app/server.js");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("复制文件失败: ", 0), 0u) << r.error().text;
  EXPECT_EQ(slurp(dir_ / "app/server.js"), "v1");
  // Only server.js may remain in the folder: the half-made copy is gone too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 1);

  spit(dir_ / "src.js", "v2");
  spit(dir_ / "plainfile", "x");
  // The parent of the destination is a plain file, so the folder step fails before any copying.
  r = cpFile("src.js", "plainfile/server.js");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("创建目标目录失败: ", 0), 0u) << r.error().text;
}

TEST_F(DeployTest, SavedUploadsOfOneNameGetTheirOwnFiles) {
  // Both uploads are open at once under the same client name, which is why their paths on disk
  // must differ.
  auto a = SpooledUpload::create("app.zip", kDeployUploadTexts);
  auto b = SpooledUpload::create("app.zip", kDeployUploadTexts);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->path(), (*b)->path());
  ASSERT_TRUE((*a)->write("first", 5));
  ASSERT_TRUE((*b)->write("second", 6));
  ASSERT_TRUE((*a)->close() && (*b)->close());
  EXPECT_EQ(slurp((*a)->path()), "first");
  EXPECT_EQ(slurp((*b)->path()), "second");
  // The public path is built from the client's name and not from the file actually written.
  EXPECT_EQ((*a)->publicPath(), "uploads/app.zip");
  EXPECT_EQ(modeOf((*a)->path()), 0644u);
  (*b)->keepAsPublic();
  // The order matters: b is marked as kept before a is dropped, so this also shows that removing a
  // does not take the kept app.zip with it.
  a->reset();
  b->reset();
  // The dropped one is gone, the kept one waits under its own name.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_ / "uploads")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"app.zip"});
  EXPECT_EQ(slurp(dir_ / "uploads/app.zip"), "second");

  // None of these names can stand for a file inside the upload folder, so creation fails instead
  // of producing a path to a directory.
  for (std::string bad : {"", ".", ".."}) {
    auto r = SpooledUpload::create(bad, kDeployUploadTexts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("创建文件失败: ", 0), 0u);
  }
}

TEST_F(DeployTest, ProcessFileCarriesOutItemsInOrder) {
  // A stand-in process manager that logs its calls and what the deployed file held.
  fs::create_directories(dir_ / "bin");
  // Each call appends a line with the command, the app name in brackets and the current content of
  // app/server.js, so the log shows whether the copy fell between stop and start. Only "start
  // broken" prints a message and exits with 1.
  spit(dir_ / "bin/pm2",
       "#!/bin/sh\necho \"$1 [$2] $(cat " + (dir_ / "app/server.js").string() +
           " 2>/dev/null)\" >> " + (dir_ / "pm2.log").string() +
           "\n[ \"$2\" = broken ] && [ \"$1\" = start ] && { echo 'no such app'; exit 1; }\nexit 0\n");
  fs::permissions(dir_ / "bin/pm2", fs::perms::owner_all);
  // The fake's folder goes first in PATH, so a lookup of pm2 finds it while the script can still
  // find cat; the old value is put back at the end.
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath).c_str(), 1);
  // No pause after stopping, which keeps the test fast.
  SetStopWait(std::chrono::milliseconds(0));

  spit(dir_ / "config/config.json", R"({
    "server.js": [
      {"outputDir": "app", "domain": "pm2", "pm2": {"appName": "api server"}},
      {"outputDir": "mirror"},
      {"outputDir": "other", "domain": "linux", "pm2": {"appName": "x"}}
    ],
    "bad.js": [{"outputDir": "app2"}, {"domain": "pm2"}, {"outputDir": "never"}],
    "broken.js": [{"outputDir": "app3", "domain": "pm2", "pm2": {"appName": "broken"}}],
    "nothing.js": []
  })");
  SetConfigFile("config/config.json");
  spit(dir_ / "app/server.js", "v1");

  // ProcessFile is a coroutine; runSync drives it to its end so that the results can be checked in
  // plain sequence.
  auto run = [](std::string path, std::string name) { return http::runSync(ProcessFile(path, name)); };

  spit(dir_ / "uploads/up1", "v2");
  auto r = run("uploads/up1", "server.js");
  ASSERT_TRUE(r) << r.error().text;
  // Stop saw v1 and start saw v2, so the copy ran between them. The name with a space arrived as
  // one argument. There are no further lines, so the items without a domain or with "linux" did
  // not call pm2.
  EXPECT_EQ(slurp(dir_ / "pm2.log"), "stop [api server] v1\nstart [api server] v2\n");
  EXPECT_EQ(slurp(dir_ / "mirror/server.js"), "v2");  // copied without a process manager
  EXPECT_EQ(slurp(dir_ / "other/server.js"), "v2");
  EXPECT_FALSE(fs::exists(dir_ / "uploads/up1"));

  spit(dir_ / "uploads/up2", "b");
  r = run("uploads/up2", "bad.js");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "文件 'bad.js' 没有配置目标路径");
  EXPECT_TRUE(fs::exists(dir_ / "app2/bad.js"));   // the item before stays done
  EXPECT_FALSE(fs::exists(dir_ / "never"));        // the one after is not carried out
  EXPECT_TRUE(fs::exists(dir_ / "uploads/up2"));   // the upload stays

  spit(dir_ / "uploads/up3", "c");
  r = run("uploads/up3", "broken.js");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "执行 pm2 start 失败: exit status 1, 输出: no such app\n");

  spit(dir_ / "uploads/up4", "d");
  // A known name with an empty list succeeds and its upload is removed, whereas the name tried
  // next, which differs only in letter case from a configured one, is an error.
  r = run("uploads/up4", "nothing.js");
  EXPECT_TRUE(r);
  EXPECT_FALSE(fs::exists(dir_ / "uploads/up4"));

  spit(dir_ / "uploads/up5", "e");
  r = run("uploads/up5", "Server.js");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未找到文件 'Server.js' 的配置");

  ::setenv("PATH", oldPath.c_str(), 1);
}
