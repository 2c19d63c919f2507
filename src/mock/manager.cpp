/*
 * Runs the mock server's listeners from one JSON configuration: loads it, starts, stops and
 * replaces the servers, and follows changes to its file. The public coroutines take mu_ and hold
 * it across their awaits, so starts, stops and reloads run one after another; functions ending in
 * Locked expect the caller to hold it. New text passes from parseConfig through replaceLocked,
 * which probes new ports and may save the file, then stopLocked, then startWithConfigLocked, which
 * records the new state only once it has succeeded. Stopped listeners move to draining_, where
 * busy connections can finish while their successors already serve.
 */
#include "mock/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fs.hpp"
#include "core/offload.hpp"
#include "mock/build_router.hpp"
#include "mock/log.hpp"
#include "mock/feed_hub.hpp"

namespace kestrove::mock {

namespace {

// Holds the hook in a function-local static, built on first use. It stays empty until
// setLogPersisterInit fills it, and a start with an empty hook skips the log files.
LogPersisterInit& persisterInit() {
  static LogPersisterInit fn;
  return fn;
}

// Joins with a comma and a space: {"8080", "9090"} gives "8080, 9090", and an empty list gives an
// empty string.
std::string joinPorts(const std::vector<std::string>& ports) {
  std::string out;
  for (const auto& p : ports) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string listenAddr(const ListenConfig& l) { return l.host + ":" + std::to_string(l.port); }

// Writes the whole text next to the file and renames it into place, so that a failed
// write never leaves a half-written configuration. A new file gets mode 0644 less the
// process's umask (applied by open itself: the mask is never read or changed here, since
// another thread may be creating files meanwhile); an existing one keeps its mode, and a
// symbolic link keeps pointing where it did.
Result<void> writeConfigFile(const std::string& path, const std::string& text) {
  FileReplacement f;
  if (int e = f.begin(path, {.newFileMode = 0644, .followSymlink = true})) return failErrno(e, "open " + path);
  if (int e = writeFully(f.fd(), text)) return failErrno(e, "write " + path);
  // Commit can fail while writing or while renaming; failedStep tells which, so that the error
  // names the step that went wrong.
  if (int e = f.commit()) return failErrno(e, std::string(std::string_view(f.failedStep()) == "rename" ? "rename " : "write ") + path);
  return {};
}

}  // namespace

// Read at each start, so a hook set while servers run is first used by the next start.
void setLogPersisterInit(LogPersisterInit fn) { persisterInit() = std::move(fn); }

// Probes by really binding and listening on a throwaway acceptor, which closes on return. The
// answer holds for that moment only: another process can take the port before the real listen,
// which therefore reports its own errors.
Result<void> checkPortAvailable(const std::string& addr) {
  // Splits at the last colon: "[::1]:8080" has host "[::1]" and passes, while "::1:8080" has host
  // "::1", which holds a colon without brackets and is refused.
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.find(':') != std::string::npos && !(host.starts_with("[") && host.ends_with("]")))
    return fail("listen tcp " + addr + ": address " + addr + ": too many colons in address");
  http::error_code ec;
  auto ep = http::parseListenAddress(addr, ec);
  if (ec) return fail("listen tcp " + addr + ": " + ec.message());
  asio::io_context tmp;
  http::tcp::acceptor acc(tmp);
  acc.open(ep.protocol(), ec);
  // With v6_only off, a probe of the IPv6 wildcard covers IPv4 as well. From here each step runs
  // only while ec is clear, so the first failure is the one reported.
  if (!ec && ep.protocol() == http::tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  // Without this, connections of a listener closed a moment ago, still in TIME_WAIT, could make
  // its port look taken.
  if (!ec) acc.set_option(http::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + addr + ": bind: " + ec.message(), std::error_code(ec.value(), std::generic_category()));
  return {};
}

AppManager::AppManager(asio::io_context& io, std::string cfgPath) : io_(io), cfgPath_(std::move(cfgPath)) {}

// A missing file counts as the empty configuration "{}"; other read errors are returned and leave
// configRaw_ as it was. The path is copied into the coroutine frame, which outlives the offloaded
// read that refers to it.
asio::awaitable<Result<void>> AppManager::loadConfigFromDisk() {
  std::string path = cfgPath_;
  auto rd = co_await offload([&path] { return readWholeFile(path); });
  if (!rd && rd.error().code == std::errc::no_such_file_or_directory) {
    configRaw_ = "{}";
    co_return Result<void>{};
  }
  if (!rd) co_return std::unexpected(std::move(rd.error()));
  configRaw_ = std::move(*rd);
  co_return Result<void>{};
}

// Reads the disk only while no text is held. Once loaded, start and restart work from configRaw_,
// and edits to the file arrive through reloadFromFile instead.
asio::awaitable<Result<void>> AppManager::ensureConfig() {
  if (!configRaw_.empty()) co_return Result<void>{};
  co_return co_await loadConfigFromDisk();
}

asio::awaitable<Result<void>> AppManager::start() {
  auto locked = co_await mu_.lock();
  if (running_) co_return fail("servers already running");
  if (auto r = co_await ensureConfig(); !r) co_return r;
  auto cfg = parseConfig(configRaw_);
  if (!cfg) co_return std::unexpected(cfg.error());
  // A copy, because startWithConfigLocked takes the text over and sets configRaw_ only on success;
  // moving it out would lose the configuration when the start fails.
  std::string text = configRaw_;
  co_return co_await startWithConfigLocked(std::move(*cfg), std::move(text));
}

asio::awaitable<Result<void>> AppManager::stop() {
  auto locked = co_await mu_.lock();
  co_await stopLocked();
  co_return Result<void>{};
}

// Parses before stopping, so text that does not parse returns an error while the old servers keep
// serving.
asio::awaitable<Result<void>> AppManager::restart() {
  auto locked = co_await mu_.lock();
  if (auto r = co_await ensureConfig(); !r) co_return r;
  auto cfg = parseConfig(configRaw_);
  if (!cfg) co_return std::unexpected(cfg.error());
  co_await stopLocked();
  std::string text = configRaw_;
  co_return co_await startWithConfigLocked(std::move(*cfg), std::move(text));
}

asio::awaitable<Result<void>> AppManager::reload(std::string text) {
  // Parsing touches no member, so it runs before the lock is taken, and bad text is refused
  // without waiting for a start or stop in progress.
  auto cfg = parseConfig(text);
  if (!cfg) co_return std::unexpected(cfg.error());
  auto locked = co_await mu_.lock();
  co_return co_await replaceLocked(std::move(*cfg), std::move(text), true);
}

// Whatever can be checked beforehand comes before stopLocked, since the old listeners are gone
// after it: a busy port or a failed save returns with the running servers untouched. The caller
// holds mu_; save is false when the text came from the file itself.
asio::awaitable<Result<void>> AppManager::replaceLocked(MockConfig cfgValue, std::string text, bool save) {
  auto* cfg = &cfgValue;
  std::vector<std::string> held;
  if (running_)
    for (const auto& s : servers_) held.push_back(s.addr);
  std::vector<std::string> busy;
  for (const auto& l : cfg->listen) {
    std::string addr = listenAddr(l);
    // The manager's own listeners would make their ports look busy. Running on ":8080" and moving
    // to ":8080" and ":9090", only ":9090" is probed.
    if (std::find(held.begin(), held.end(), addr) != held.end()) continue;
    if (!checkPortAvailable(addr)) busy.push_back(std::to_string(l.port));
  }
  if (!busy.empty()) co_return fail("端口被占用: " + joinPorts(busy));
  if (save) {
    std::string path = cfgPath_;
    auto wr = co_await offload([&path, &text] { return writeConfigFile(path, text); });
    if (!wr) co_return wr;
    lastWritten_ = text;  // the watcher sees this write too: it is not a new save
  }
  co_await stopLocked();
  co_return co_await startWithConfigLocked(std::move(*cfg), std::move(text));
}

namespace {

std::string watchNotice(bool ok, std::string_view file, std::string_view error) {
  nlohmann::json v;
  v["type"] = "config_reload";
  v["ok"] = ok;
  v["file"] = std::string(file);
  if (!ok) v["error"] = std::string(error);
  // The replace handler turns invalid UTF-8, possible in a file name or a system message, into
  // U+FFFD; the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Called once the watcher reports a change. The file is read before the lock is taken, but
// compared under it, so a reload that was in progress has already set lastWritten_ and configRaw_.
asio::awaitable<Result<void>> AppManager::reloadFromFile() {
  std::string path = cfgPath_;
  auto rd = co_await offload([&path] { return readWholeFile(path); });
  auto locked = co_await mu_.lock();
  if (!rd && rd.error().code == std::errc::no_such_file_or_directory) {
    // Between an editor's delete and its new file, or removed on purpose: keep serving.
    mockLog(LogLevel::Info, "mock config file removed; the running configuration stays", {{"file", cfgPath_}});
    co_return Result<void>{};
  }
  if (!rd) {
    mockLog(LogLevel::Error, "mock config reload failed", {{"file", cfgPath_}, {"error", rd.error().text}});
    if (onWatchNotice) onWatchNotice(watchNotice(false, cfgPath_, rd.error().text));
    co_return std::unexpected(std::move(rd.error()));
  }
  // Reload's own write, or a save that changed nothing: the running configuration is it.
  if ((!lastWritten_.empty() && *rd == lastWritten_) || (running_ && *rd == configRaw_)) {
    // The remembered text excuses one event only. After a reload wrote A, someone may save B and
    // then A again; with lastWritten_ still set, that second A would be ignored while B is
    // running.
    lastWritten_.clear();
    co_return Result<void>{};
  }
  lastWritten_.clear();
  // Counts attempts: text that fails to parse or start is included, skipped events are not.
  ++fileReloads_;
  auto cfg = parseConfig(*rd);
  Result<void> res;
  if (!cfg) res = std::unexpected(cfg.error());
  else res = co_await replaceLocked(std::move(*cfg), std::move(*rd), false);
  if (!res) {
    mockLog(LogLevel::Error, "mock config reload failed", {{"file", cfgPath_}, {"error", res.error().text}});
    if (onWatchNotice) onWatchNotice(watchNotice(false, cfgPath_, res.error().text));
  } else {
    mockLog(LogLevel::Info, "mock config reloaded", {{"file", cfgPath_}});
    if (onWatchNotice) onWatchNotice(watchNotice(true, cfgPath_, ""));
  }
  co_return res;
}

// Replaces an earlier watcher, so at most one is active. The manager must be owned by a
// shared_ptr, or weak_from_this yields nothing to lock and events are ignored.
Result<void> AppManager::watchConfigFile(std::chrono::milliseconds debounce) {
  stopWatching();
  std::weak_ptr<AppManager> weak = weak_from_this();
  auto& io = io_;
  // The callback holds a weak pointer because the manager owns the watcher; a strong one would
  // form a cycle and keep both alive. The spawned task then holds a strong one until its reload
  // ends.
  watcher_ = std::make_shared<FileWatcher>(io_.get_executor(), cfgPath_, debounce, [weak, &io] {
    auto self = weak.lock();
    if (!self) return;
    async::spawn(io, [self]() -> asio::awaitable<void> { (void)co_await self->reloadFromFile(); }, "mock config reload");
  });
  auto r = watcher_->start();
  if (!r) {
    watcher_.reset();
    return r;
  }
  mockLog(LogLevel::Info, "watching the mock config file", {{"file", cfgPath_}});
  return {};
}

// The hub is looked up for each notice, so one created after this call still receives them. A
// watch that cannot be set up is only logged, and the servers are unaffected.
void watchMockConfig(const std::shared_ptr<AppManager>& mgr) {
  if (!mgr) return;
  mgr->onWatchNotice = [](const std::string& notice) {
    if (auto& hub = wsHub()) hub->offerNotice(notice);
  };
  if (auto r = mgr->watchConfigFile(); !r)
    mockLog(LogLevel::Warn, "cannot watch the mock config file", {{"file", mgr->cfgPath()}, {"error", r.error().text}});
}

// Can be called repeatedly or with no watcher set; watchConfigFile and the destructor both rely on
// that.
void AppManager::stopWatching() {
  if (watcher_) watcher_->stop();
  watcher_.reset();
}

// Waits for a start or stop in progress, so running and config belong together. It may read the
// file when no text has been loaded yet.
asio::awaitable<Result<MockStatus>> AppManager::status() {
  auto locked = co_await mu_.lock();
  MockStatus st;
  st.running = running_;
  if (auto r = co_await ensureConfig(); !r) co_return std::unexpected(r.error());
  st.config = configRaw_;
  co_return st;
}

// Opens what it can: with 8080 free and 9090 busy it serves 8080 and logs a warning; with both
// busy it fails. One handler, and so one route table, is shared by all listeners.
asio::awaitable<Result<void>> AppManager::startWithConfigLocked(MockConfig cfg, std::string text) {
  if (auto& init = persisterInit()) {
    // Log files are optional: a failing hook is logged and the servers start anyway.
    auto r = co_await init(cfg.log);
    if (!r) mockLog(LogLevel::Warn, "日志持久化初始化失败", {{"error", r.error().text}});
  }
  // The journal belongs to the manager and is handed to each new router, so recorded requests
  // outlive a reload, cut to the new bounds.
  journal_->configure(JournalLimits::from(cfg.journal));
  auto router = BuildRouter(cfg, journal_);
  http::Handler handler = router->AsHandler();
  std::vector<std::string> busy;
  std::vector<ServerItem> items;
  for (const auto& l : cfg.listen) {
    std::string addr = listenAddr(l);
    // Probed here as well because start and restart do not pass through replaceLocked, and a port
    // it found free may have been taken since.
    if (auto r = checkPortAvailable(addr); !r) {
      busy.push_back(std::to_string(l.port));
      mockLog(LogLevel::Warn, "端口已被占用", {{"port", static_cast<long long>(l.port)}, {"error", r.error().text}});
      continue;
    }
    ServerItem item;
    // TLS listeners speak HTTP/2 as well as HTTP/1.1, chosen by the client.
    http::ServerOptions serverOpts;
    serverOpts.http2 = true;
    item.srv = std::make_shared<http::Server>(io_, handler, serverOpts);
    item.addr = addr;
    item.https = l.isHttps();
    item.cert = l.certFile;
    item.key = l.keyFile;
    http::error_code ec;
    if (item.https) {
      mockLog(LogLevel::Info, "Listening (HTTPS)", {{"addr", addr}});
      if (item.cert.empty() || item.key.empty()) {
        mockLog(LogLevel::Error, "HTTPS 需要配置 cert_file 与 key_file");
      } else {
        auto ep = item.srv->listenTls(addr, item.cert, item.key, ec);
        if (ec) mockLog(LogLevel::Error, "HTTPS 启动失败", {{"error", "listen tcp " + addr + ": " + ec.message()}});
        else item.bound = ep, item.listening = true;
      }
    } else {
      mockLog(LogLevel::Info, "Listening (HTTP)", {{"addr", addr}});
      auto ep = item.srv->listen(addr, ec);
      if (ec) mockLog(LogLevel::Error, "HTTP 启动失败", {{"error", "listen tcp " + addr + ": " + ec.message()}});
      else item.bound = ep, item.listening = true;
    }
    if (item.listening) item.srv->start();
    items.push_back(std::move(item));
  }
  if (!busy.empty() && items.empty()) co_return fail("端口被占用: " + joinPorts(busy));
  if (!busy.empty()) mockLog(LogLevel::Warn, "部分端口被占用", {{"ports", joinPorts(busy)}});
  if (items.empty()) co_return fail("没有可用的监听配置");
  // Nothing above sets these members, so a failed start leaves the previous text in configRaw_ for
  // the next attempt.
  cfg_ = std::move(cfg);
  configRaw_ = std::move(text);
  servers_ = std::move(items);
  running_ = true;
  mockLog(LogLevel::Info, "Mock servers started");
  co_return Result<void>{};
}

namespace {

// Busy connections of a stopped listener are left to finish however long they take (each
// still has its own deadlines); this only keeps the wait's end representable.
constexpr auto kDrainLimit = std::chrono::hours(24 * 365);

// Takes the shared pointer by value, so the entry lives until the drain ends even if the manager
// has dropped it.
asio::awaitable<void> drainServer(std::shared_ptr<AppManager::Draining> d) {
  // The listeners close at once, idle connections go, busy ones close after their answer.
  std::string failure;
  try {
    co_await d->srv->shutdown(kDrainLimit);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    mockLog(LogLevel::Error, "关闭失败", {{"error", failure}});
    // When the orderly shutdown throws, the remaining sockets are closed outright.
    d->srv->close();
  }
  d->srv.reset();  // the old route table goes with it
  // Set before the batch is signalled, so that a stopLocked woken by it finds the entry done. The
  // exchange also releases the wait group, which the entry would otherwise hold until it is
  // erased.
  d->done = true;
  if (d->batch) std::exchange(d->batch, nullptr)->done();
}

}  // namespace

// Both lists matter: servers_ holds the current listeners, draining_ those of earlier stops whose
// busy connections have not finished. Finished drains have already reset srv and are skipped.
AppManager::~AppManager() {
  stopWatching();
  // The owner lets go of the manager once its loop has stopped: what still holds sockets of
  // that loop is closed now, before the loop goes.
  for (auto& d : draining_)
    if (d->srv) d->srv->close();
  for (auto& item : servers_)
    if (item.srv) item.srv->close();
}

asio::awaitable<void> AppManager::stopLocked() {
  if (!running_) co_return;
  // Forgets finished drains of earlier stops; unfinished ones stay, so that the destructor can
  // still close them.
  std::erase_if(draining_, [](const auto& d) { return d->done; });
  // Every listener stops accepting at once and drains on its own task. The stop waits for
  // the busy connections until its deadline only: past it they are left to finish while
  // the next start opens its listeners (closed listeners do not hold their ports).
  auto deadline = std::chrono::steady_clock::now() + stopDeadline;
  std::vector<std::shared_ptr<Draining>> batch;
  auto drains = std::make_shared<async::WaitGroup>();
  for (auto& item : servers_) {
    auto d = std::make_shared<Draining>();
    d->srv = item.srv;
    d->batch = drains;
    // Counted before the task is spawned: otherwise the wait could find a count of zero and end
    // before the drains have begun.
    drains->add();
    async::spawn(io_, drainServer(d), "mock listener drain");
    batch.push_back(d);
    draining_.push_back(std::move(d));
  }
  // Let each drain start (its listeners close at once), whatever the deadline.
  co_await asio::post(io_, asio::use_awaitable);
  (void)co_await drains->wait(std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {}));
  // batch was filled in the order of servers_, so index i means the same listener in both. The
  // error line marks a drain still under way, not a port still held.
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (batch[i]->done)
      mockLog(LogLevel::Info, "已关闭", {{"addr", servers_[i].addr}});
    else
      mockLog(LogLevel::Error, "关闭失败", {{"addr", servers_[i].addr}, {"error", "context deadline exceeded"}});
  }
  servers_.clear();
  running_ = false;
}

// Finished entries remain in draining_ until the next stop erases them, so they are filtered out
// here.
std::size_t AppManager::drainingServers() const {
  return static_cast<std::size_t>(std::count_if(draining_.begin(), draining_.end(), [](const auto& d) { return !d->done; }));
}

// Listeners that failed to open have no endpoint and are left out, so the result can be shorter
// than the configured list.
std::vector<http::tcp::endpoint> AppManager::boundEndpoints() const {
  std::vector<http::tcp::endpoint> out;
  for (const auto& s : servers_)
    if (s.bound) out.push_back(*s.bound);
  return out;
}

std::shared_ptr<AppManager>& processManager() {
  static std::shared_ptr<AppManager> m;
  return m;
}

namespace {
// A failed start is only logged; the manager remains and can be started again or given another
// configuration.
asio::awaitable<void> initialStart(std::shared_ptr<AppManager> mgr) {
  auto r = co_await mgr->start();
  if (!r) mockLog(LogLevel::Error, "初始启动失败", {{"error", r.error().text}});
}
}  // namespace

// The first start runs as its own task, so its outcome is not in the return value: callers get a
// manager even if no listener opens. An empty path means "mock.json" in the working directory.
std::shared_ptr<AppManager> StartMockServer(asio::io_context& io, const std::string& cfgPath,
                                            const std::function<void(std::shared_ptr<AppManager>)>& registerAdmin) {
  auto mgr = std::make_shared<AppManager>(io, cfgPath.empty() ? std::string("mock.json") : cfgPath);
  processManager() = mgr;  // lives as long as the process
  async::spawn(io, initialStart(mgr), "mock initial start");
  if (registerAdmin) registerAdmin(mgr);
  return mgr;
}

}  // namespace kestrove::mock
