#pragma once
// Watches one file for changes on the event loop (inotify). The file's directory is
// watched rather than the file itself, so that a file replaced by a rename (as many editors
// save) or deleted and created again is still followed. Changes are debounced: onChange
// runs once the file has been quiet for the debounce time.
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace kestrove {

namespace asio = boost::asio;

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  FileWatcher(asio::any_io_executor ex, const std::string& path, std::chrono::milliseconds debounce,
              std::function<void()> onChange);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching; fails when the directory cannot be watched (missing, no inotify).
  Result<void> start();
  // Stops watching; no onChange runs afterwards. Safe to call twice.
  void stop();
  bool running() const { return running_; }

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> settle();
  void touched();

  asio::any_io_executor ex_;
  std::string dir_, name_;
  std::chrono::milliseconds debounce_;
  std::function<void()> onChange_;
  asio::posix::stream_descriptor fd_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point quietAt_{};
  bool settling_ = false;
  bool running_ = false;
};

}  // namespace kestrove
