#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

using namespace kestrove;

TEST(WriteFully, WritesEverythingAndReportsWhereAFullPipeStopped) {
  int p[2];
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
  EXPECT_EQ(writeFully(p[1], big, &written), EAGAIN);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  // What the reader finds is exactly what was reported written.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, small + big.substr(0, written));

  ::close(p[0]);
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(writeFully(p[1], "x"), EPIPE);  // no reader left
  ::close(p[1]);
  EXPECT_EQ(writeFully(p[1], "x"), EBADF);
}
