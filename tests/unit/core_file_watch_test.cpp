// The file watcher on a real directory: a save by rename, a burst of writes, other files of
// the directory, and stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/file_watch.hpp"

using namespace kestrove;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tpl[] = "/tmp/kestrove-watch-XXXXXX";
    path = ::mkdtemp(tpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
}

// Runs the loop until pred holds or the time is up.
template <class Pred>
bool runUntil(asio::io_context& io, Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
  }
  return pred();
}

}  // namespace

TEST(FileWatcher, FollowsSavesByRenameAndDebouncesBursts) {
  TempDir dir;
  fs::path file = dir.path / "mock.json";
  writeFile(file, "{}");
  asio::io_context io;
  int changes = 0;
  auto w = std::make_shared<FileWatcher>(io.get_executor(), file.string(), std::chrono::milliseconds(100), [&] { ++changes; });
  ASSERT_TRUE(w->start().has_value());

  // An editor's save: a new file renamed over the old one.
  writeFile(dir.path / ".mock.json.swp", "{\"a\":1}");
  fs::rename(dir.path / ".mock.json.swp", file);
  ASSERT_TRUE(runUntil(io, [&] { return changes == 1; }, std::chrono::seconds(5)));

  // A burst of writes within the debounce time is one change.
  for (int i = 0; i < 5; ++i) writeFile(file, "{\"b\":" + std::to_string(i) + "}");
  ASSERT_TRUE(runUntil(io, [&] { return changes == 2; }, std::chrono::seconds(5)));
  runUntil(io, [] { return false; }, std::chrono::milliseconds(250));
  EXPECT_EQ(changes, 2);

  // Other files of the directory are not the watched file.
  writeFile(dir.path / "other.json", "{}");
  fs::rename(dir.path / "other.json", dir.path / "third.json");
  runUntil(io, [] { return false; }, std::chrono::milliseconds(250));
  EXPECT_EQ(changes, 2);

  // Removed and created again (the file after the rename above is still followed).
  fs::remove(file);
  writeFile(file, "{}");
  ASSERT_TRUE(runUntil(io, [&] { return changes == 3; }, std::chrono::seconds(5)));

  // After stop nothing more is reported.
  writeFile(file, "{\"c\":1}");
  w->stop();
  runUntil(io, [] { return false; }, std::chrono::milliseconds(250));
  EXPECT_EQ(changes, 3);
}

TEST(FileWatcher, AMissingDirectoryCannotBeWatched) {
  asio::io_context io;
  FileWatcher w(io.get_executor(), "/nonexistent-kestrove-dir/mock.json", std::chrono::milliseconds(100), [] {});
  auto r = w.start();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("/nonexistent-kestrove-dir"), std::string::npos) << r.error().text;
}
