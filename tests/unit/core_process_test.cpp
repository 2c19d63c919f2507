/*
 * Runs real programs, mostly small sh scripts, through runProcess and checks the error text, exit
 * code and captured output that come back in a ProcessResult. The options choose which output
 * streams are kept and set a time limit; the defaults serve where a test passes none. The later
 * tests change state shared by the whole test process, such as an open descriptor, PATH and other
 * environment variables, because a child process would normally inherit it. The timing checks use
 * wide margins, so a slow machine does not fail them.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace kestrove;
using Output = ProcessOptions::Output;

TEST(Process, CapturesCombinedOrStdoutOnly) {
  auto r = runProcess("sh", {"-c", "echo out; echo err >&2"}, {Output::Combined});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exitCode, 0);
  // The shell runs the two echoes one after the other, so the exact text also checks that the
  // order between the streams survives.
  EXPECT_EQ(r.output, "out\nerr\n");

  r = runProcess("sh", {"-c", "echo out; echo err >&2"}, {Output::Stdout});
  EXPECT_EQ(r.output, "out\n");

  r = runProcess("sh", {"-c", "echo out; echo err >&2"}, {Output::Discard});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(Process, ReportsExitStatusSignalAndMissingProgram) {
  auto r = runProcess("sh", {"-c", "echo failing; exit 3"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error, "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "failing\n");

  // $$ is the shell's own process id: the shell kills itself and ends by a signal, without any
  // exit status.
  r = runProcess("sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error, "signal: killed");

  r = runProcess("kestrove-no-such-program", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error, "exec: \"kestrove-no-such-program\": executable file not found in $PATH");
}

TEST(Process, ArgumentsReachTheProgramUnaltered) {
  // Each value must arrive as exactly one argument: no word splitting, globbing or expansion.
  std::vector<std::string> args = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh",
                                   "two words", "$(touch /tmp/kestrove-pwned)", "*", "a;b|c", "", "'\""};
  // With -c, the argument after the script becomes $0. The second "sh" takes that place, so "$@"
  // starts at "two words".
  auto r = runProcess("sh", args);
  ASSERT_TRUE(r.ok()) << *r.error;
  // The empty argument must show up as [], which tells a dropped argument from an empty one.
  EXPECT_EQ(r.output, "[two words][$(touch /tmp/kestrove-pwned)][*][a;b|c][]['\"]");
  EXPECT_FALSE(std::filesystem::exists("/tmp/kestrove-pwned"));
}

TEST(Process, LeaksNoDescriptorsIntoTheChild) {
  // A descriptor without close-on-exec, as a listening socket may be.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, and the fixed number 100 lets the script
  // look for it by name.
  ASSERT_EQ(::dup2(fd, 100), 100);
  ::close(fd);
  // The closing true sets the exit status to 0; otherwise the failed test for descriptor 100 would
  // make the whole script fail.
  auto r = runProcess("sh", {"-c", "for n in 0 1 2 100; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; true"});
  ::close(100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "0 1 2 ");
}

TEST(Process, BackgroundChildHoldingTheOutputDoesNotBlock) {
  // A daemon started by the program (as a process manager does) keeps the pipe open.
  auto t0 = std::chrono::steady_clock::now();
  auto r = runProcess("sh", {"-c", "sleep 20 & echo started"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "started\n");
  // The background sleep lasts 20 seconds, so finishing within 15 shows that the end of the pipe
  // was not awaited.
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(Process, UsesTheSearchPathOfTheEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / ("kproc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto tool = dir / "kestrove-test-tool";
  {
    FILE* f = std::fopen(tool.c_str(), "w");
    std::fputs("#!/bin/sh\necho tool \"$1\"\n", f);
    std::fclose(f);
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer hold after setenv.
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  // The result is checked only after PATH and the directory are restored, so a failing check
  // cannot leave them changed for later tests.
  auto r = runProcess("kestrove-test-tool", {"arg"});
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "tool arg\n");
}

TEST(Process, AsyncRunsOffTheLoop) {
  boost::asio::io_context io;
  ProcessResult got;
  boost::asio::co_spawn(io, runProcessAsync("sh", {"-c", "echo async"}),
                        [&](std::exception_ptr, ProcessResult r) { got = std::move(r); });
  // run() returns once the coroutine has finished and its completion handler has stored the
  // result, so got can be read without a lock.
  io.run();
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.output, "async\n");
}

TEST(Process, TimeLimitKillsTheProgramAndWhatItStarted) {
  // Both output modes: with a pipe to read and without one. The grandchild would keep the
  // pipe open for a minute if only the direct child were killed.
  for (Output mode : {Output::Combined, Output::Discard}) {
    auto start = std::chrono::steady_clock::now();
    ProcessOptions opts{mode};
    opts.timeout = std::chrono::milliseconds(300);
    auto r = runProcess("sh", {"-c", "sleep 60 & echo started; sleep 60"}, opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error, "timed out after 0.3s");
    EXPECT_LT(took, std::chrono::seconds(30));
    if (mode == Output::Combined) {
      // What was written before the kill is still returned along with the error.
      EXPECT_EQ(r.output, "started\n");
    }
  }
  // A program that ends in time is unaffected by the limit.
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = runProcess("sh", {"-c", "echo quick"}, opts);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "quick\n");
}

TEST(Process, HiddenVariablesNeverReachChildren) {
  ::setenv("KESTROVE_TEST_HIDDEN", "s3cret", 1);
  ::setenv("KESTROVE_TEST_VISIBLE", "shown", 1);
  hideFromChildren("KESTROVE_TEST_HIDDEN");
  // grep -c prints 0 but exits with 1 when nothing matches, so the output is compared and ok() is
  // not asked.
  auto r = runProcess("sh", {"-c", "echo \"[$KESTROVE_TEST_HIDDEN][$KESTROVE_TEST_VISIBLE]\"; env | grep -c s3cret"});
  EXPECT_EQ(r.output, "[][shown]\n0\n");
}
