/*
 * Feeds password-file text to the parser and checks which passwords it then accepts. Most expected
 * hashes are made while the tests run: run() calls the htpasswd, openssl and Python tools, their
 * output becomes a "user:hash" line, Htpasswd::parse reads it and match() is asked about right and
 * wrong passwords. The tools must therefore be installed, and most tests of tool output check that
 * it arrived before using it. One test goes through a file on disk and also compares the text
 * printed to standard output. The strict base64 decoder is tested here as well.
 */
#include "agent/htpasswd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace kestrove::agent;
namespace fs = std::filesystem;

namespace {

// Output of a shell command line (the tools that operators use to write password files).
std::string run(const std::string& cmd) {
  // Only standard output is captured. A failed popen gives an empty string and the exit status is
  // dropped, so callers notice a broken tool by its missing text. Line ends are cut from the end
  // so the result can be placed inside a larger line.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(Htpasswd, AcceptsPasswordsWrittenByRealTools) {
  // In the long-salt case crypt keeps 16 salt characters, so its text ends the salt in "mnop$".
  // The replace puts "qrst" back, giving 20 stored characters while the digest was made from 16.
  // Matching works only if the salt is cut before hashing.
  struct Case {
    std::string label, line;
  } cases[] = {
      {"htpasswd -m (apr1)", run("htpasswd -nbm alice 's3cret pass'")},
      {"htpasswd -B (bcrypt)", run("htpasswd -nbB -C 5 alice 's3cret pass'")},
      {"htpasswd -s (SHA)", run("htpasswd -nbs alice 's3cret pass'")},
      {"openssl passwd -1", "alice:" + run("openssl passwd -1 's3cret pass'")},
      {"openssl passwd -apr1", "alice:" + run("openssl passwd -apr1 's3cret pass'")},
      {"openssl passwd -5", "alice:" + run("openssl passwd -5 's3cret pass'")},
      {"openssl passwd -6", "alice:" + run("openssl passwd -6 's3cret pass'")},
      // Salt longer than the 16 characters that count: the stored text keeps all of them.
      {"SHA-crypt with rounds and a long salt",
       "alice:" + run("/usr/bin/python3 -W ignore -c \"import crypt; "
                      "h = crypt.crypt('s3cret pass', '\\$6\\$rounds=7000\\$abcdefghijklmnopqrst'); "
                      "print(h.replace('mnop\\$', 'mnopqrst\\$'))\"")},
      {"{SSHA} from hashlib",
       "alice:" + run("/usr/bin/python3 -c \"import hashlib,base64; s=b'NaCl4567'; "
                      "print('{SSHA}'+base64.b64encode(hashlib.sha1(b's3cret pass'+s).digest()+s).decode())\"")},
      {"plain text", "alice:s3cret pass"},
  };
  for (auto& c : cases) {
    // "alice:" is 6 characters. A tool that printed nothing leaves 6 (or 0 for the htpasswd cases,
    // which print the user themselves), so a longer line shows that there is a hash to test.
    ASSERT_GT(c.line.size(), 6u) << c.label;
    // The line under test is wrapped in things a parser must cope with: a comment, an empty line,
    // blanks on both sides and a CRLF end. The second user shows that reading continues after it.
    auto h = Htpasswd::parse("# comment line without a colon\n\n  " + c.line + "  \r\nbob:other\n");
    ASSERT_TRUE(h) << c.label;
    EXPECT_TRUE(h->match("alice", "s3cret pass")) << c.label << ": " << c.line;
    // One character short, one blank too many and empty must all fail. For the plain-text case
    // this also shows that trimming applies to the file's line and not to the password being
    // checked.
    EXPECT_FALSE(h->match("alice", "s3cret pas")) << c.label;
    EXPECT_FALSE(h->match("alice", "s3cret pass ")) << c.label;
    EXPECT_FALSE(h->match("alice", "")) << c.label;
    EXPECT_FALSE(h->match("carol", "s3cret pass")) << c.label;
    EXPECT_TRUE(h->match("bob", "other")) << c.label;
  }
}

TEST(Htpasswd, SchemesAreTriedInOrderAndMalformedLinesSkipped) {
  // The tool prints "x:{SHA}...". Dropping the two characters "x:" leaves a bare hash of "pw" that
  // can be given to other users below.
  std::string sha = run("htpasswd -nbs x pw").substr(2);
  auto h = Htpasswd::parse(
      "dup:first\n"
      "dup:second\n"
      "badsha:{SHA}bm90IDIwIGJ5dGVz\n"       // decodes, but not to 20 bytes
      "badsha2:{SHA}***\n"
      "badmd5:$apr1$nodollar\n"
      "badbcrypt:$2y$05$short\n"
      "badsha5:$5$saltonly\n"
      "badssha:{SSHA}c2hvcnQ=\n"
      "kept:pw\n"
      "kept:" + sha + "\n"                   // a later valid line replaces an earlier one
      "kept2:" + sha + "\n"
      "kept2:{SHA}broken\n"                  // a skipped line leaves the earlier one
      "dollar:$notascheme$pw\n"
      "colon:pa:ss\n"
      "b2x:$2x$05$abcdefghijklmnopqrstuuHIrMEWpUCQe2YqFR3sXwQ75u4od..9q\n"
      "b2a:$2a$05$abcdefghijklmnopqrstuuHIrMEWpUCQe2YqFR3sXwQ75u4od..9q\n");
  // A malformed line costs only its own entry; the parse as a whole still succeeds. An overlong
  // line is treated differently, see LongLinesFailTheWholeFile.
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->match("dup", "first"));
  EXPECT_TRUE(h->match("dup", "second"));
  // has() is asked instead of match(), because match() would also be false for an entry that was
  // stored but can't be satisfied. These users must have no entry.
  for (auto u : {"badsha", "badsha2", "badmd5", "badbcrypt", "badsha5", "badssha"}) EXPECT_FALSE(h->has(u)) << u;
  EXPECT_TRUE(h->match("kept", "pw"));
  // Had the broken {SHA} line been stored, even as plain text, "pw" would no longer match.
  EXPECT_TRUE(h->match("kept2", "pw"));
  EXPECT_TRUE(h->match("dollar", "$notascheme$pw"));  // unclaimed: plain text
  EXPECT_TRUE(h->match("colon", "pa:ss"));             // split at the first colon
  // The $2x$ and $2a$ lines carry the same salt and digest, so both prefixes have to lead to the
  // same result for this password.
  EXPECT_TRUE(h->match("b2x", "pw"));
  EXPECT_TRUE(h->match("b2a", "pw"));
  EXPECT_FALSE(h->match("b2a", "pW"));
}

// With a fixed salt the tool's output is repeatable, so whole strings can be compared, prefix and
// salt included.
TEST(Htpasswd, Md5CryptMatchesKnownVectors) {
  // openssl passwd -1 -salt saltsalt / -apr1 -salt saltsalt, password "password"
  EXPECT_EQ(md5Crypt("password", "saltsalt", "$1$"), run("openssl passwd -1 -salt saltsalt password"));
  // The prefix goes into the MD5 computation too, so $apr1$ and $1$ give different digests for the
  // same password and salt.
  EXPECT_EQ(md5Crypt("password", "saltsalt", "$apr1$"), run("openssl passwd -apr1 -salt saltsalt password"));
  // Covers an empty password together with a salt shorter than the usual 8 characters.
  EXPECT_EQ(md5Crypt("", "ab", "$1$"), run("openssl passwd -1 -salt ab ''"));
}

TEST(Htpasswd, LongLinesFailTheWholeFile) {
  // The second line is 5 + 70000 = 70005 bytes, over the limit of 64 KiB (65536). At 60005 bytes
  // it passes. In the failing text alice's line is valid and comes first, yet no result is
  // returned.
  std::string text = "alice:pw\nlong:" + std::string(70000, 'x') + "\n";
  EXPECT_FALSE(Htpasswd::parse(text));
  EXPECT_TRUE(Htpasswd::parse("alice:pw\nlong:" + std::string(60000, 'x') + "\n"));
}

TEST(Htpasswd, ValidateUserReadsTheFileEveryTime) {
  // The process id keeps test processes that run side by side out of each other's folder.
  auto dir = fs::temp_directory_path() / ("khtp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = (dir / ".htpasswd").string();

  ::testing::internal::CaptureStdout();
  // The file doesn't exist yet: the call answers false and prints the reason instead of throwing.
  EXPECT_FALSE(ValidateUserWithFile(file, "alice", "pw"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "读取 htpasswd 文件失败: open " + file + ": No such file or directory\n");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next call reads it. Opening it again below truncates the old content.
  std::ofstream(file) << "alice:pw\n";
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ValidateUserWithFile(file, "alice", "pw"));
  std::ofstream(file) << "alice:changed\n";
  // The password that was right one call earlier now fails, so nothing may be cached between
  // calls.
  EXPECT_FALSE(ValidateUserWithFile(file, "alice", "pw"));
  std::ofstream(file) << "alice:" << std::string(70000, 'x') << "\n";
  EXPECT_FALSE(ValidateUserWithFile(file, "alice", "pw"));
  out = ::testing::internal::GetCapturedStdout();
  // Three calls print three read messages. Reading and parsing are reported separately, so the
  // overlong file is first read successfully and then fails to load. A wrong password adds no
  // line.
  EXPECT_EQ(out,
            "读取 htpasswd 文件成功\n读取 htpasswd 文件成功\n读取 htpasswd 文件成功\n"
            "加载 htpasswd 文件失败: line longer than 64 KiB\n");
  fs::remove_all(dir);
}

TEST(Base64, StrictStandardAlphabet) {
  EXPECT_EQ(base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64Decode("aGk="), "hi");
  // Empty input is a valid result, an empty string, and must stay distinct from the failure value.
  EXPECT_EQ(base64Decode(""), "");
  // Refused are missing padding, too much padding, padding in the middle, and the "_" and "-" of
  // the URL-safe alphabet.
  for (auto bad : {"aGVsbG8", "aGk", "a===", "aG=k", "aGk_", "aGk-"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Htpasswd, CryptHashesAreNeverTheirOwnPassword) {
  // Hashes made by the system's crypt for each form it offers (settings escaped for the
  // shell); a DES hash is 13 characters that would otherwise read as a plain-text password.
  struct Case {
    const char* label;
    // The text sits inside double quotes in a shell command, so each "$" needs a backslash, or the
    // shell would expand it.
    const char* setting;
  } cases[] = {
      {"DES", "ab"}, {"$1$", "\\$1\\$saltsalt\\$"}, {"$5$", "\\$5\\$saltsalt\\$"},
      {"$6$", "\\$6\\$saltsalt\\$"}, {"$y$", "\\$y\\$j9T\\$F5Jx5fExrKuPp53xLKQ..1\\$"},
      {"$2b$", "\\$2b\\$05\\$abcdefghijklmnopqrstuu"},
  };
  for (const auto& c : cases) {
    // ctypes assumes an int result unless told otherwise, which would cut a 64-bit pointer; hence
    // the restype. The hash is written without a newline.
    std::string hash = run(std::string("python3 -c \"import ctypes,sys; l=ctypes.CDLL('libcrypt.so.1'); "
                                       "l.crypt.restype=ctypes.c_char_p; "
                                       "sys.stdout.write(l.crypt(b'pw-123', b'") +
                           c.setting + "').decode())\"");
    // If the library or the requested form is not available, Python fails and prints no hash,
    // which stops the test here.
    ASSERT_FALSE(hash.empty()) << c.label;
    auto h = Htpasswd::parse("ops:" + hash + "\n");
    ASSERT_TRUE(h) << c.label;
    EXPECT_TRUE(h->match("ops", "pw-123")) << c.label << " " << hash;
    // A form that fell through to the plain-text rule would accept the stored text itself as the
    // password.
    EXPECT_FALSE(h->match("ops", hash)) << c.label << " accepted its own hash";
    EXPECT_FALSE(h->match("ghost", "pw-123")) << c.label;
  }
  // A line that is plainly not a hash stays a plain-text password.
  auto plain = Htpasswd::parse("ops:just text\n");
  EXPECT_TRUE(plain->match("ops", "just text"));
}
