// Settings in the deployment configuration, header masking and pm2 output cleaning.
#include <gtest/gtest.h>

#include <string>

#include "agent/config.hpp"
#include "agent/logging_steps.hpp"
#include "agent/service_control.hpp"
#include "core/header_mask.hpp"

using namespace kestrove;
using namespace kestrove::agent;

// The setting names share the top level with the file names but must not turn up as items: of four
// members only site.zip is counted.
TEST(ConfigSettings, OptionalTopLevelSettingsBesideTheFileNames) {
  auto doc = ParseConfigDocument(R"({
    "allowedRoots": ["/srv/www"], "site.zip": [{"decompressionDir": "/srv/www/site"}],
    "allowedOrigins": ["https://a.example"], "maxUnpackedBytes": 1024})");
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_EQ(doc->items.size(), 1u);
  EXPECT_EQ(doc->settings.allowedRoots, std::vector<std::string>{"/srv/www"});
  EXPECT_EQ(doc->settings.allowedOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(doc->settings.maxUnpackedBytes, 1024u);

  auto plain = ParseConfigDocument(R"({"a.zip": []})");
  ASSERT_TRUE(plain);
  // Absent lists stay unset, which the caller can tell apart from a list that is present but
  // empty. The size limit instead falls back to 8 << 30, that is 8589934592 bytes.
  EXPECT_FALSE(plain->settings.allowedRoots);
  EXPECT_FALSE(plain->settings.allowedOrigins);
  EXPECT_EQ(plain->settings.maxUnpackedBytes, 8ull << 30);

  // One setting of the wrong type fails the whole document instead of being skipped. The -1 must
  // be refused, since converted to an unsigned number it would become an enormous limit.
  for (const char* bad : {R"({"allowedRoots": "/srv"})", R"({"allowedOrigins": [1]})", R"({"maxUnpackedBytes": -1})",
                          R"({"maxUnpackedBytes": "big"})", "[1]", R"({"a.zip": [}")"})
    EXPECT_FALSE(ParseConfigDocument(bad)) << bad;
}

TEST(ConfigSettings, LargeFilesKeepEveryMemberAndTheLastOfARepeatedName) {
  std::string text = "{";
  const int n = 100000;
  // Every generated member ends with a comma because the repeated f7.zip always follows as the
  // last one.
  for (int i = 0; i < n; ++i) text += "\"f" + std::to_string(i) + ".zip\": [{\"outputDir\": \"/o/" + std::to_string(i) + "\"}],";
  text += R"("f7.zip": [{"outputDir": "/later", "OUTPUTDIR": "/last"}]})";
  auto cfg = ParseConfig(text);
  ASSERT_TRUE(cfg) << cfg.error().text;
  // There are n + 1 members in the text but f7.zip occurs twice, so exactly n names remain.
  EXPECT_EQ(cfg->size(), static_cast<std::size_t>(n));
  EXPECT_EQ(cfg->at("f99999.zip")[0].outputDir, "/o/99999");
  EXPECT_EQ(cfg->at("f7.zip")[0].outputDir, "/last");  // file order decides, letter case does not
}

// The table pairs names that must be hidden with ordinary ones that must stay readable, such as
// Keep-Alive beside X-Api-Key. X-PASSWORD shows that capitals do not get a name past the check.
TEST(HeaderMask, EveryCredentialLikeNameIsMasked) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"Authorization", true}, {"Proxy-Authorization", true}, {"Cookie", true}, {"Set-Cookie", true},
      {"X-Api-Key", true},     {"X-Auth-Token", true},        {"Token", true},  {"X-Client-Secret", true},
      {"X-PASSWORD", true},    {"Keep-Alive", false},          {"Content-Type", false}, {"Accept", false},
      {"User-Agent", false},   {"X-Request-Id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSecretHeader(c.name), c.secret) << c.name;
  // The whole value turns into a single star, so not even its length of three shows in the log.
  EXPECT_EQ(maskedHeaderValue("X-Api-Key", "abc"), "*");
  EXPECT_EQ(maskedHeaderValue("Accept", "text/html"), "text/html");
}

TEST(ProcessOutput, TerminalCodesAreRemoved) {
  // Colour codes and the erase-line code go, while "[PM2][ERROR]" stays: a bracket starts a code
  // only after the escape byte. The newline is kept as well.
  EXPECT_EQ(stripTerminalCodes("\x1b[31m[PM2][ERROR]\x1b[39m Process not found\n\x1b[2K\x1b[1;32mok\x1b[0m"),
            "[PM2][ERROR] Process not found\nok");
  EXPECT_EQ(stripTerminalCodes("plain ? text"), "plain ? text");
  // Output may be cut in the middle of a code; the unfinished rest is dropped and the text before
  // it kept, including the space.
  EXPECT_EQ(stripTerminalCodes("cut \x1b[3"), "cut ");
}
