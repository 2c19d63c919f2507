#pragma once
// The mock server at run time: the configuration text and its decoded form, and the
// listeners serving the route table built from it.
#include <boost/asio.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "http/server.hpp"
#include "mock/config.hpp"
#include "mock/journal.hpp"
#include "core/async.hpp"
#include "core/file_watch.hpp"

namespace kestrove::mock {

namespace asio = boost::asio;

struct ServerItem {
  std::shared_ptr<http::Server> srv;
  std::string addr;  // "host:port" as configured
  bool https = false;
  std::string cert, key;
  bool listening = false;
  std::optional<http::tcp::endpoint> bound;  // where it listens, once bound
};

struct MockStatus {
  bool running = false;
  std::string config;
};

// Sets up the request log files of a configuration at every start; installed by the
// code that writes them. Without one, nothing is set up. Its file work runs off the loop.
using LogPersisterInit = std::function<asio::awaitable<Result<void>>(const std::optional<LogConfig>&)>;
void setLogPersisterInit(LogPersisterInit fn);

// Every operation runs on the event loop; one async mutex orders them, held across the
// port checks, the file write and the graceful stop.
class AppManager : public std::enable_shared_from_this<AppManager> {
 public:
  AppManager(asio::io_context& io, std::string cfgPath);
  ~AppManager();

  asio::awaitable<Result<void>> start();
  asio::awaitable<Result<void>> stop();
  asio::awaitable<Result<void>> restart();
  asio::awaitable<Result<void>> reload(std::string text);
  asio::awaitable<Result<MockStatus>> status();

  // Watches the configuration file and reloads it after each save (debounced), with the
  // checks of reload: text that does not decode, or whose ports are taken, leaves the
  // running configuration as it is and is logged (and told to the consoles through
  // onWatchNotice). A save of the text already running, or of what reload itself wrote,
  // changes nothing.
  Result<void> watchConfigFile(std::chrono::milliseconds debounce = std::chrono::milliseconds(200));
  void stopWatching();
  // What reloading the file gave: the notice as JSON ({"type":"config_reload", ...}).
  std::function<void(const std::string&)> onWatchNotice;
  // Reloads from the file now (what the watcher calls); an unchanged file does nothing.
  asio::awaitable<Result<void>> reloadFromFile();
  // Reloads that the watcher started and that have finished (tests).
  std::size_t fileReloads() const { return fileReloads_; }

  // Bound endpoints of the listeners of the current start (tests, port 0).
  std::vector<http::tcp::endpoint> boundEndpoints() const;
  const std::string& cfgPath() const { return cfgPath_; }
  // The request journal of the mock routes; it outlives stops and restarts, and each start
  // gives it the bounds of its configuration.
  const std::shared_ptr<Journal>& journal() const { return journal_; }
  // How long stopLocked waits for busy requests; those still busy then are left to finish.
  std::chrono::steady_clock::duration stopDeadline = std::chrono::seconds(5);
  // Listeners of earlier starts whose busy connections are finishing.
  std::size_t drainingServers() const;

  struct Draining {
    std::shared_ptr<http::Server> srv;  // released once every connection has ended
    bool done = false;
    std::shared_ptr<async::WaitGroup> batch;  // counts the drains of one stop
  };

  // Locked variants: the caller holds the mutex.
  asio::awaitable<Result<void>> startWithConfigLocked(MockConfig cfg, std::string text);
  asio::awaitable<void> stopLocked();
  asio::awaitable<Result<void>> ensureConfig();
  asio::awaitable<Result<void>> loadConfigFromDisk();
  static Result<MockConfig> parseConfig(std::string_view raw) { return parseMockConfig(raw); }


 private:
  asio::io_context& io_;
  async::AsyncMutex mu_;
  std::string cfgPath_;
  std::string configRaw_;
  std::optional<MockConfig> cfg_;
  std::vector<ServerItem> servers_;
  bool running_ = false;
  std::vector<std::shared_ptr<Draining>> draining_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<FileWatcher> watcher_;
  std::string lastWritten_;  // the text reload last wrote to the file
  std::size_t fileReloads_ = 0;

  asio::awaitable<Result<void>> replaceLocked(MockConfig cfg, std::string text, bool save);
};

// Opens a listening TCP socket on "host:port" and closes it at once.
Result<void> checkPortAvailable(const std::string& addr);

// Reloads the manager's configuration file whenever it is saved, telling the live feed's
// consoles the outcome; a file that cannot be watched is logged and not watched.
void watchMockConfig(const std::shared_ptr<AppManager>& mgr);

// The manager made by StartMockServer (null before).
std::shared_ptr<AppManager>& processManager();

// Starts the mock server: creates the manager for the configuration at cfgPath, starts it
// (a failure is logged and the manager stays stopped), then hands the manager to
// registerAdmin so that the console and admin rows can be mounted.
std::shared_ptr<AppManager> StartMockServer(asio::io_context& io, const std::string& cfgPath,
                                            const std::function<void(std::shared_ptr<AppManager>)>& registerAdmin);

}  // namespace kestrove::mock
