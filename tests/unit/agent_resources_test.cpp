/*
 * Tests how uploaded site files are put in place. Path cleaning, "dist" detection and flag parsing
 * are checked as plain functions; the other tests run ReplaceFrontendResource and SpooledUpload
 * against real files. For those, the fixture gives each test an empty folder and makes it the
 * working directory, because uploads are spooled under a relative path. Archives come from Python,
 * and each file in them contains its own entry name, so a test can tell which entry ended up
 * where.
 */
#include "agent/resources.hpp"
#include "agent/unpack.hpp"
#include "agent/upload_sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "test_files.hpp"

using namespace kestrove::agent;
namespace fs = std::filesystem;

using testfiles::slurp;
using testfiles::spit;

namespace {

// The working directory belongs to the whole process, so tests of this class can't run on parallel
// threads.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = testfiles::perTestDir("kres-");
    // Clears what an interrupted earlier run may have left, since the tests also check that files
    // are absent.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it and puts the old directory back for later tests.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // An archive made by Python's zipfile with the given entry names (directories end in "/").
  std::string makeZip(const std::vector<std::string>& names) {
    // Names are pasted between single quotes in Python code that itself stands in a double-quoted
    // shell argument, so they must not contain quotes, "$" or backslashes.
    std::string list;
    for (auto& n : names) list += "'" + n + "',";
    // The counter gives each archive of a test its own name.
    auto out = (dir_ / ("a" + std::to_string(n_++) + ".zip")).string();
    // The script has real line breaks because Python allows no "for" statement after a semicolon.
    // Directory entries get no content.
    std::string cmd = "/usr/bin/python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                      "for n in [" + list + "]: z.writestr(n, '' if n.endswith('/') else 'data:'+n)\nz.close()\" " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  fs::path dir_, old_;
  int n_ = 0;
};

}  // namespace

TEST(NormalizeTargetPath, CleansAndFlagsDirectories) {
  struct Case {
    std::string in, path;
    bool dir;
    // Empty means that the path is accepted; otherwise it is the exact message expected.
    std::string err;
  } cases[] = {
      {"/srv/site/", "/srv/site", true, ""},
      {"/srv/site", "/srv/site", false, ""},
      {"/srv/../etc/x/", "/etc/x", true, ""},
      {"//srv//./a/../b", "/srv/b", false, ""},
      {"/../..", "/", false, ""},
      {"/", "/", true, ""},
      {"/srv/site\\", "/srv/site\\", true, ""},
      {"srv/www/", "", false, "path 必须是系统绝对路径"},
      {"./x", "", false, "path 必须是系统绝对路径"},
      {"", "", false, "path 参数不能为空"},
  };
  // isDir comes from the last character of the input, not from the cleaned path: "/../.." and "/"
  // both give "/", but only the second is a directory. A final backslash also marks a directory,
  // yet stays in the path.
  for (auto& c : cases) {
    auto r = normalizeSystemTargetPath(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text, c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->isDir, c.dir) << c.in;
  }
}

TEST(StripDist, OnlyWhenEverythingLiesBelowDist) {
  struct Case {
    // Backslashes separate like slashes, and leading slashes and empty names are ignored. The
    // first component must be exactly "dist": "Dist" and "distro" don't count. A "dist" with
    // nothing below it isn't stripped.
    std::vector<std::string> names;
    bool strip;
  } cases[] = {
      {{"dist/index.html", "dist/js/app.js"}, true},
      {{"dist/", "dist/index.html"}, true},
      {{"dist\\index.html", "/dist/a.js/"}, true},
      {{"dist/index.html", "README.md"}, false},
      {{"dist/"}, false},
      {{"dist"}, false},
      {{}, false},
      {{"Dist/index.html"}, false},
      {{"distro/x"}, false},
      {{"", "/", "dist/a"}, true},
  };
  for (auto& c : cases) EXPECT_EQ(shouldStripTopLevelDist(c.names), c.strip) << ::testing::PrintToString(c.names);
}

TEST(ParseBool, TwelveSpellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  // An unknown spelling gives nullopt, not false, so a caller can tell a bad value from a real
  // "no".
  for (std::string bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(parseBool(bad), std::nullopt) << bad;
}

TEST_F(ResourcesTest, UnzipStripsALoneDistFolder) {
  auto site = dir_ / "site";
  // Put there first to show that unpacking adds to the folder and doesn't empty it.
  spit(site / "old.txt", "stays");
  auto r = ReplaceFrontendResource(makeZip({"dist/", "dist/index.html", "dist/js/app.js"}), "build.zip",
                                   site.string() + "/", true);
  ASSERT_TRUE(r) << r.error().text;
  // The result is the cleaned path, without the slash that the target was given with.
  EXPECT_EQ(*r, site.string());
  // The content still names "dist/index.html", which proves that the file came from that entry and
  // only its place changed.
  EXPECT_EQ(slurp(site / "index.html"), "data:dist/index.html");
  EXPECT_EQ(slurp(site / "js/app.js"), "data:dist/js/app.js");
  EXPECT_EQ(slurp(site / "old.txt"), "stays");
  EXPECT_FALSE(fs::exists(site / "dist"));

  auto site2 = dir_ / "site2";
  // README.md lies beside dist, so nothing is stripped and the folder is kept. The target doesn't
  // exist yet and has to be created.
  r = ReplaceFrontendResource(makeZip({"dist/index.html", "README.md"}), "b.zip", site2.string() + "/", true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(fs::exists(site2 / "dist/index.html"));
  EXPECT_TRUE(fs::exists(site2 / "README.md"));
}

TEST_F(ResourcesTest, UnzipRefusals) {
  auto site = dir_ / "site";
  // In the first case a good entry stands on each side of the bad one, so writing entry by entry
  // would leave a trace. In the second, all names start with "dist/", and the message must still
  // quote the entry as stored.
  struct Case {
    std::vector<std::string> names;
    std::string target, err;
  } cases[] = {
      {{"ok.txt", "../x", "later.txt"}, site.string() + "/", "压缩包包含非法路径: ../x"},
      {{"dist/a", "dist/../../y"}, site.string() + "/", "压缩包包含非法路径: dist/../../y"},
      {{"a.txt"}, "/", "压缩包包含非法路径: a.txt"},
      {{"a.txt"}, site.string(), "解压模式下 path 必须以 / 结尾"},
      {{"a.txt"}, "relative/", "path 必须是系统绝对路径"},
  };
  for (auto& c : cases) {
    auto r = ReplaceFrontendResource(makeZip(c.names), "x.zip", c.target, true);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().text, c.err);
  }
  // A refused name refuses the whole archive: nothing of it is written.
  EXPECT_FALSE(fs::exists(site / "ok.txt"));
  EXPECT_FALSE(fs::exists(site / "later.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "y"));
  // With "/" as the target even a harmless name is refused.
  EXPECT_FALSE(fs::exists("/a.txt"));

  spit(dir_ / "junk.zip", "not a zip");
  auto r = ReplaceFrontendResource((dir_ / "junk.zip").string(), "junk.zip", site.string() + "/", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "打开压缩包失败: Not a zip archive");
}

TEST_F(ResourcesTest, CopyModeNamesTheDestination) {
  spit(dir_ / "upload.tmp", "bundle");
  auto site = dir_ / "site";
  // A target that ends in "/" is a folder, and the uploaded file's own name is added to it.
  auto r = ReplaceFrontendResource((dir_ / "upload.tmp").string(), "app.js", site.string() + "/", false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (site / "app.js").string());
  EXPECT_EQ(slurp(site / "app.js"), "bundle");

  spit(site / "js/main.js", "old");
  // Without the final slash the target is the file itself: the upload's name is ignored and the
  // old content replaced.
  r = ReplaceFrontendResource((dir_ / "upload.tmp").string(), "whatever.bin", (site / "js/main.js").string(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (site / "js/main.js").string());
  EXPECT_EQ(slurp(site / "js/main.js"), "bundle");

  // As a file name ".." would lead to the parent folder, so it must be refused and the site left
  // in place.
  r = ReplaceFrontendResource((dir_ / "upload.tmp").string(), "..", site.string() + "/", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(site));
}

TEST_F(ResourcesTest, TemporaryUploadsAreUniqueAndRemoved) {
  std::string p1, p2;
  {
    auto a = SpooledUpload::create("app.zip", kResourceUploadTexts);
    auto b = SpooledUpload::create("dir/app.zip", kResourceUploadTexts);
    ASSERT_TRUE(a && b);
    // The paths are copied out because the uploads are gone by the time their removal is checked.
    p1 = (*a)->path();
    p2 = (*b)->path();
    EXPECT_NE(p1, p2);
    EXPECT_EQ(p1.rfind("uploads/.upload-tmp-", 0), 0u) << p1;
    // "-app.zip" is 8 characters: the original name is kept at the end of the temporary one.
    EXPECT_EQ(p1.substr(p1.size() - 8), "-app.zip");
    ASSERT_TRUE((*a)->write("x", 1));
    EXPECT_TRUE(fs::exists(p1));
  }
  // Leaving the block destroyed both uploads, and that alone must delete their files, whether
  // written to or not.
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_FALSE(fs::exists(p2));

  // A plain file named "uploads" makes it impossible to create the folder of that name.
  spit(dir_ / "blocked/uploads", "a file where the folder belongs");
  // The upload folder is relative, so moving here is what makes create() meet the blocking file.
  // TearDown leaves this folder again.
  fs::current_path(dir_ / "blocked");
  auto c = SpooledUpload::create("x", kResourceUploadTexts);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text.rfind("创建 public 目录失败: ", 0), 0u) << c.error().text;
}
