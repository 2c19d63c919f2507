/*
 * Exercises the agent's deployment configuration: parsing of the JSON text on its own, then the
 * lookup that reads a file, caches it and finds the items for one file name. The parser tests pass
 * strings to ParseConfig and touch no disk. The others write a real file into a TempDir, point
 * SetConfigFile at it and call GetConfigByFileName or LoadConfig. The chosen path is shared by the
 * whole process, so the ConfigTest fixture puts the default back after each of its tests.
 */
#include "agent/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace kestrove::agent;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for its lifetime. Process id and counter together keep names apart: in
// process 4242 the first two are kcfg-4242-0 and kcfg-4242-1, so parallel runs do not share one.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("kcfg-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << text;
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { SetConfigFile(std::string(kDefaultConfigFile)); }
};

}  // namespace

TEST(ParseConfig, DecodesItemsLeniently) {
  auto cfg = ParseConfig(R"({
    "web.zip": [{"decompressionDir": "/srv/www"}],
    "server.js": [{"OUTPUTDIR": "/srv/app", "Domain": "pm2", "pM2": {"appName": "api"}, "extra": [1, 2]}],
    "nulls.txt": [{"outputDir": null, "pm2": null, "domain": null}, null],
    "empty.zip": [],
    "dup.txt": [{"outputDir": "/first"}],
    "dup.txt": [{"outputDir": "/second"}],
    "none.zip": null
  })");
  ASSERT_TRUE(cfg) << cfg.error().text;
  // The braces follow the field order decompressionDir, outputDir, domain, pm2; a member absent
  // from the JSON is left empty.
  EXPECT_EQ(cfg->at("web.zip"), (std::vector<ConfigItem>{{"/srv/www", "", "", {}}}));
  EXPECT_EQ(cfg->at("server.js"), (std::vector<ConfigItem>{{"", "/srv/app", "pm2", {{"appName", "api"}}}}));
  // Null members read as empty, and a null element still counts as an item, hence two default
  // items.
  EXPECT_EQ(cfg->at("nulls.txt"), (std::vector<ConfigItem>{{}, {}}));
  EXPECT_TRUE(cfg->at("empty.zip").empty());
  EXPECT_EQ(cfg->at("dup.txt").at(0).outputDir, "/second");
  EXPECT_TRUE(cfg->at("none.zip").empty());
}

TEST(ParseConfig, RejectsWrongShapes) {
  const char* bad[] = {
      R"({"a.zip": [{"outputDir": 5}]})",
      R"({"a.zip": [{"decompressionDir": true}]})",
      R"({"a.zip": [{"pm2": {"appName": 1}}]})",
      R"({"a.zip": [{"pm2": "api"}]})",
      R"({"a.zip": {"outputDir": "/x"}})",
      R"({"a.zip": ["text"]})",
      R"(["a.zip"])",
      R"({"a.zip": [}})",
      "",
      "{\"a.zip\": [{\"outputDir\": \"/x\"}]} trailing",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseConfig(text)) << text;
}

TEST_F(ConfigTest, ReadsOnceAndKeepsTheCacheUntilRestart) {
  TempDir d;
  auto file = d.path / "deploy.json";
  SetConfigFile(file.string());

  auto missing = GetConfigByFileName("a.zip");
  ASSERT_FALSE(missing);
  // The text carries the path and the system's reason, so it is compared whole; the parser's
  // detail below is only checked by its prefix.
  EXPECT_EQ(missing.error().text, "读取配置文件失败: open " + file.string() + ": No such file or directory");

  d.write("deploy.json", "{not json");
  auto broken = GetConfigByFileName("a.zip");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.rfind("解析配置文件失败: ", 0), 0u) << broken.error().text;

  // Failures are not cached: a fixed file is read on the next call.
  d.write("deploy.json", R"({"a.zip": [{"decompressionDir": "/srv/a"}]})");
  auto ok = GetConfigByFileName("a.zip");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->at(0).decompressionDir, "/srv/a");

  auto caseDiffers = GetConfigByFileName("A.zip");
  ASSERT_FALSE(caseDiffers);
  EXPECT_EQ(caseDiffers.error().text, "未找到文件 'A.zip' 的配置");

  // Once loaded, edits and deletion have no effect.
  fs::remove(file);
  EXPECT_TRUE(GetConfigByFileName("a.zip"));
}

TEST_F(ConfigTest, DefaultFileIsConfigJsonBelowTheWorkingDirectory) {
  TempDir d;
  d.write("config/config.json", R"({"app.js": [{"outputDir": "/srv/app"}]})");
  // A decoy: it lacks app.js, so reading this file instead would make the lookup fail.
  d.write("config.json", R"({"other.js": []})");
  auto old = fs::current_path();
  fs::current_path(d.path);
  SetConfigFile(std::string(kDefaultConfigFile));
  auto items = GetConfigByFileName("app.js");
  // Goes back before the assertions, because a failing ASSERT_TRUE returns at once and would leave
  // the process inside a directory that TempDir then deletes.
  fs::current_path(old);
  ASSERT_TRUE(items) << items.error().text;
  EXPECT_EQ(items->at(0).outputDir, "/srv/app");
}

// Eight threads race for the first load. A thread counts only if it sees all 2000 names, so one
// partly filled map would leave the total below 8.
TEST_F(ConfigTest, ConcurrentFirstLoadsSeeTheWholeFile) {
  TempDir d;
  std::string text = "{";
  for (int i = 0; i < 2000; ++i) text += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\": [{\"outputDir\": \"/o\"}]";
  text += "}";
  d.write("c.json", text);
  SetConfigFile((d.path / "c.json").string());
  std::vector<std::thread> ts;
  std::atomic<int> complete{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto c = LoadConfig();
      if (c && c->size() == 2000) ++complete;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(complete, 8);
}
