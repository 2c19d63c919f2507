// Saving the configuration on a reload: file modes, and the process's file mode mask left
// alone (other threads create files at the same time).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "mock/manager.hpp"
#include "test_files.hpp"

// Every umask call of this program (the libraries are linked in statically) comes here
// first: the test counts them and passes them on.
namespace {
std::atomic<int> umaskCalls{0};
}
extern "C" mode_t umask(mode_t mask) {
  umaskCalls.fetch_add(1);
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

using namespace kestrove;
using namespace kestrove::mock;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigSave, NewFilesTakeTheMaskAndOldFilesKeepTheirModeWithoutTouchingTheMask) {
  fs::path dir = testfiles::perTestDir("mock_save_");
  fs::create_directories(dir);
  const std::string text = R"({"listen": [{"host": "127.0.0.1", "port": 0}]})";
  struct Case {
    mode_t mask;
    int existingMode;  // -1: no file yet
    mode_t want;
  };
  const Case cases[] = {
      {022, -1, 0644},
      {077, -1, 0600},
      {002, -1, 0644},
      {022, 0600, 0600},
      {077, 0664, 0664},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path path = dir / ("mock" + std::to_string(i++) + ".json");
    if (c.existingMode >= 0) {
      testfiles::spit(path, "{}");
      fs::permissions(path, static_cast<fs::perms>(c.existingMode));
    }
    mode_t old = static_cast<mode_t>(::syscall(SYS_umask, c.mask));
    umaskCalls = 0;
    asio::io_context io;
    auto mgr = std::make_shared<AppManager>(io, path.string());
    Result<void> reloaded = fail("not run");
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      reloaded = co_await mgr->reload(text);
      co_await mgr->stop();
    }, asio::detached);
    io.run();
    int calls = umaskCalls.load();
    ::syscall(SYS_umask, old);
    ASSERT_TRUE(reloaded) << reloaded.error().text;
    EXPECT_EQ(testfiles::slurp(path), text);
    EXPECT_EQ(modeOf(path), c.want) << "mask " << std::oct << c.mask;
    EXPECT_EQ(calls, 0) << "the process's file mode mask was changed while saving";
  }
  fs::remove_all(dir);
}

}  // namespace
