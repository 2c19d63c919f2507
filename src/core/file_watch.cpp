#include "core/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/async.hpp"

namespace kestrove {

namespace {

// True when one of the events read concerns the file (or events were lost).
bool namesFile(const char* buf, std::size_t n, const std::string& file) {
  for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
    inotify_event ev{};
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    if ((ev.mask & IN_Q_OVERFLOW) || (ev.len > 0 && file == std::string_view(name, strnlen(name, ev.len)))) return true;
    off += sizeof(inotify_event) + ev.len;
  }
  return false;
}

}  // namespace

FileWatcher::FileWatcher(asio::any_io_executor ex, const std::string& path, std::chrono::milliseconds debounce,
                         std::function<void()> onChange)
    : ex_(std::move(ex)), debounce_(debounce), onChange_(std::move(onChange)), fd_(ex_), timer_(ex_) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    name_ = path;
  } else {
    dir_ = slash == 0 ? "/" : path.substr(0, slash);
    name_ = path.substr(slash + 1);
  }
}

FileWatcher::~FileWatcher() { stop(); }

Result<void> FileWatcher::start() {
  if (running_) return {};
  if (name_.empty()) return fail("watch " + dir_ + ": no file name");
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return failErrno(errno, "inotify");
  // Written in place (modify, close), replaced (moved to), or removed and created again.
  constexpr uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
  if (::inotify_add_watch(fd, dir_.c_str(), mask) < 0) {
    int e = errno;
    ::close(fd);
    return failErrno(e, "watch " + dir_);
  }
  fd_.assign(fd);
  running_ = true;
  async::spawn(ex_, readLoop(), "file watch");
  return {};
}

void FileWatcher::stop() {
  if (!running_) return;
  running_ = false;
  boost::system::error_code ec;
  fd_.close(ec);
  timer_.cancel();
}

void FileWatcher::touched() {
  quietAt_ = std::chrono::steady_clock::now() + debounce_;
  if (settling_) return;
  settling_ = true;
  async::spawn(ex_, settle(), "file watch settle");
}

asio::awaitable<void> FileWatcher::settle() {
  auto self = shared_from_this();
  // Waits until no event has come for the debounce time, however many keep coming.
  while (running_) {
    timer_.expires_at(quietAt_);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!running_) break;
    if (std::chrono::steady_clock::now() >= quietAt_) {
      settling_ = false;
      if (onChange_) onChange_();
      co_return;
    }
  }
  settling_ = false;
}

asio::awaitable<void> FileWatcher::readLoop() {
  auto self = shared_from_this();
  std::vector<char> buf(8192);
  while (running_) {
    boost::system::error_code ec;
    std::size_t n = co_await fd_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !running_) break;
    if (namesFile(buf.data(), n, name_)) touched();
  }
}

}  // namespace kestrove
