/*
 * Checks stack traces against this source file itself: helper functions take a trace or throw at
 * lines that carry a marker comment, and lineOf finds those line numbers at run time. A formatted
 * frame is two lines, first path, line number and address, then a tab, the function name and the
 * source text. The tests therefore need debug information and a readable source file at the path
 * in __FILE__. The marker texts and the helpers' names are part of the expected output and must
 * change together with it.
 */
#include "core/stack_trace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

using kestrove::captureStack;
using kestrove::currentExceptionStack;
using kestrove::formatStack;
using kestrove::getStack;
using kestrove::shortFunctionName;

namespace {

// noinline gives the function a frame of its own, and the empty asm after the call stops the
// compiler from turning that call into a jump that would drop the frame.
[[gnu::noinline]] std::string stackHere() {
  std::string s = getStack(0);  // marker: stack-here-line
  asm volatile("");
  return s;
}

// failDeep(3) calls itself with 2, 1 and 0 and throws at 0, so four frames of it are on the stack.
// The asm after the recursive call keeps it from becoming a loop.
[[gnu::noinline]] void failDeep(int n) {
  if (n > 0) {
    failDeep(n - 1);
    asm volatile("");
    return;
  }
  throw std::runtime_error("boom");  // marker: throw-line
}

// Returns the first line that holds the marker, counted from 1, or -1 when there is none or the
// file cannot be opened. Lines that name lineOf are skipped, since the calls in the tests contain
// the marker text too.
int lineOf(const std::string& marker) {
  std::ifstream in(__FILE__);
  std::string l;
  for (int n = 1; std::getline(in, l); ++n)
    if (l.find(marker) != std::string::npos && l.find("lineOf") == std::string::npos) return n;
  return -1;
}

// This file's path as frames show it may be absolute or relative to the build directory
// (depending on how the compiler was invoked); compare from "tests/" on.
std::string fromTestsDir(std::string_view file) {
  // The last match counts: "/tests/src/tests/unit/a.cpp" becomes "tests/unit/a.cpp".
  auto at = file.rfind("tests/");
  return std::string(at == std::string_view::npos ? file : file.substr(at));
}

// True when line starts with a path that ends in want (want begins with "tests/").
bool startsWithPathEndingIn(const std::string& line, const std::string& want) {
  auto at = line.find(want);
  if (at == std::string::npos) return false;
  // The match has to begin at a path component, so "mytests/unit" does not pass for "tests/unit".
  if (at > 0 && line[at - 1] != '/') return false;
  return line.substr(0, at).find_first_of(" \t") == std::string::npos;
}

}  // namespace

TEST(StackTrace, FirstFrameIsTheCallerWithItsSourceLine) {
  std::string s = stackHere();
  std::istringstream in(s);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  std::string want = fromTestsDir(__FILE__) + ":" + std::to_string(lineOf("marker: stack-here-line")) + " (0x";
  EXPECT_TRUE(startsWithPathEndingIn(first, want)) << s;
  EXPECT_TRUE(std::regex_match(first, std::regex(".*:[0-9]+ \\(0x[0-9a-f]+\\)"))) << first;
  EXPECT_EQ(second, "\t(anonymous namespace)::stackHere: std::string s = getStack(0);  // marker: stack-here-line")
      << s;
  // The test body that called it follows.
  EXPECT_NE(s.find("FirstFrameIsTheCallerWithItsSourceLine"), std::string::npos) << s;
}

TEST(StackTrace, ThrowSiteFramesSurviveUnwinding) {
  std::vector<void*> frames;
  try {
    failDeep(3);
  } catch (const std::exception&) {
    // Has to be asked inside the handler, while the exception is still the current one. The
    // failDeep frames are already unwound here, so their addresses must have been recorded at the
    // throw.
    frames = currentExceptionStack();
  }
  ASSERT_FALSE(frames.empty());
  std::string s = formatStack(frames);
  std::string want = fromTestsDir(__FILE__) + ":" + std::to_string(lineOf("marker: throw-line")) + " (0x";
  EXPECT_TRUE(startsWithPathEndingIn(s, want)) << s;
  EXPECT_NE(s.find("throw std::runtime_error(\"boom\");  // marker: throw-line"), std::string::npos) << s;
  // The recursion shows up as repeated frames of the same function.
  std::size_t count = 0;
  // Stepping p one past each match makes the search go on to the next frame instead of finding the
  // same one again.
  for (std::size_t p = 0; (p = s.find("failDeep: ", p)) != std::string::npos; ++p) ++count;
  EXPECT_GE(count, 4u) << s;
}

TEST(StackTrace, NothingKnownWithoutAnException) { EXPECT_TRUE(currentExceptionStack().empty()); }

TEST(StackTrace, UnknownAddressesPrintQuestionMarks) {
  void* bogus[] = {reinterpret_cast<void*>(0x10)};
  EXPECT_EQ(formatStack(bogus), "???:0 (0x10)\n");
}

TEST(StackTrace, CaptureSkipsFrames) {
  auto all = captureStack(0);
  auto fewer = captureStack(1);
  ASSERT_FALSE(all.empty());
  // Both captures start in this same function at the same depth, so the one skipped frame is the
  // whole difference.
  EXPECT_EQ(all.size(), fewer.size() + 1);
}

TEST(StackTrace, ShortFunctionNames) {
  // Return type, parameter list and trailing qualifiers are cut off, while parentheses that belong
  // to the name stay: "ns::S::operator()(int)" keeps its first pair and loses the second.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"kestrove::agent::Ping(kestrove::agent::Context&)", "kestrove::agent::Ping"},
      {"ns::A::f(int) const", "ns::A::f"},
      {"ns::g(std::function<void (int)>) [clone .actor]", "ns::g"},
      {"(anonymous namespace)::h()", "(anonymous namespace)::h"},
      {"void ns::t<int>(std::vector<int, std::allocator<int> >&)", "ns::t<int>"},
      {"ns::S::operator()(int)", "ns::S::operator()"},
      {"main", "main"},
      {"", "???"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortFunctionName(c.in), c.out) << c.in;
}
