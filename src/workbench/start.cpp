// Start-up, background re-launch and shutdown of the workbench.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/log/sink.hpp"
#include "core/offload.hpp"
#include "http/server.hpp"
#include "mock/feed_hub.hpp"
#include "mock/manager.hpp"
#include "workbench/access.hpp"
#include "workbench/cert.hpp"
#include "workbench/echo.hpp"
#include "workbench/extensions.hpp"
#include "workbench/handlers.hpp"
#include "workbench/http_client.hpp"
#include "workbench/logger.hpp"
#include "workbench/options.hpp"
#include "workbench/state.hpp"
#include "workbench/workbench.hpp"

extern char** environ;

namespace kestrove::workbench {

namespace {

namespace fs = std::filesystem;

// Standard output goes through the same buffered writer as the log's console lines, so
// that printed lines and log lines keep their order.
void say(std::string_view text) { log::stdoutSink()->write(text); }

[[gnu::format(printf, 1, 2)]] void sayf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, not what fitted. A text of 2000
  // characters is cut to the 1023 that the buffer holds, and a negative result prints nothing.
  if (n > 0) say(std::string_view(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)));
}

// True for whatever stat can reach, a directory included; an unreadable parent directory counts as
// absent.
bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct TlsChoice {
  bool tls = false;
  std::string cert, key;
};

// Decides between HTTPS and HTTP. TLS is chosen when both files exist; if one is missing the
// result is plain HTTP, with no error. The names are returned in either case because
// printAndLogConfig() shows them.
TlsChoice chooseTls(const Options& o) {
  TlsChoice c{false, o.sslCert, o.sslCertKey};
  if (o.sslCert == "ssl_cert.pem" && o.sslCertKey == "ssl_cert.key") {
    // Default names are looked for beside the executable only.
    std::string dir = executableDir();
    if (dir.empty()) return c;
    std::string cert = (fs::path(dir) / "ssl_cert.pem").string();
    std::string key = (fs::path(dir) / "ssl_cert.key").string();
    if (fileExists(cert) && fileExists(key)) c = {true, cert, key};
    return c;
  }
  // Changing just one of the two names already leads here, where both are taken as given, so
  // relative names count from the working directory rather than from the executable's.
  c.tls = !o.sslCert.empty() && !o.sslCertKey.empty() && fileExists(o.sslCert) && fileExists(o.sslCertKey);
  return c;
}

void printAndLogConfig(const Options& o, const TlsChoice& tls) {
  std::string out = "服务启动配置：\n";
  LogValue::Map config;
  for (auto& v : optionValues(o)) {
    if (v.name == "gen-cert" || v.name == "cert-info" || v.name == "config") continue;
    std::string name = "--" + v.name;
    char head[64];
    std::snprintf(head, sizeof head, "  %-25s: ", name.c_str());
    if (v.isSwitch) {
      out += head + std::string(v.flag ? "true" : "false") + "\n";
      config.emplace_back(name, LogValue(v.flag));
      continue;
    }
    std::string value = v.text;
    // The mask has to be set before value is copied into config below, since the same string goes
    // to the console and to the log.
    if (v.name == "token" && !value.empty()) value = "****** (已设置)";
    if (v.name == "ssl-cert") value = tls.cert;
    if (v.name == "ssl-cert-key") value = tls.key;
    // The log entry keeps an empty value empty; the default texts chosen below appear in the
    // printed list alone.
    config.emplace_back(name, LogValue(value));
    if (!value.empty()) {
      out += head + value + "\n";
    } else if (v.name == "log-file") {
      out += head + defaultLogPath() + " (默认)\n";
    } else if (v.name == "webroot") {
      out += head + std::string("使用内嵌index.html (默认)\n");
    } else if (v.name == "ssl-cert") {
      out += head + std::string("ssl_cert.pem (默认)\n");
    } else if (v.name == "ssl-cert-key") {
      out += head + std::string("ssl_cert.key (默认)\n");
    } else if (v.name == "upload-dir") {
      out += head + std::string("<空> (仅透传)\n");
    } else {
      out += head + std::string("<空>\n");
    }
  }
  say(out);
  logger().info("服务启动配置", {{"config", LogValue(std::move(config))}});
}

// The program's own command line, as it was started.
std::vector<std::string> ownCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t pos = 0;
  // Arguments in this file are separated by NUL bytes. Bytes "x", NUL, NUL, "y", NUL give "x", ""
  // and "y": empty arguments survive, and the closing NUL adds none.
  while (pos < all.size()) {
    auto end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

// Re-launches the program in a new session with LUMBRA_DAEMON_MODE=1 when asked to run in
// the background. Returns the exit status for this (parent) process, or nothing when this
// process should go on serving.
std::optional<int> daemonizeIfNeeded(bool daemon) {
  if (!daemon) return std::nullopt;
  // Read once at start, before any thread exists.
  if (const char* m = std::getenv("LUMBRA_DAEMON_MODE"); m && std::string(m) == "1") return std::nullopt;  // NOLINT(concurrency-mt-unsafe)

  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  auto args = ownCommandLine();
  if (ec || args.empty()) {
    std::fprintf(stderr, "后台启动失败: 无法确定可执行文件路径\n");
    return 1;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("LUMBRA_DAEMON_MODE=")) envs.emplace_back(*e);
  envs.emplace_back("LUMBRA_DAEMON_MODE=1");
  std::vector<char*> envp;
  envp.reserve(envs.size() + 1);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "后台启动失败: %s\n", errnoText(rc).c_str());
    return 1;
  }
  sayf("已切换到后台运行,PID: %d\n", static_cast<int>(pid));
  return 0;
}

// Empties the connection parameter tables, waits for background tasks, then closes the server. The
// deadline is a fixed point in time shared by both waits: if the tasks take 12 of 30 seconds, the
// server has 18 left. A null server skips the last step.
asio::awaitable<void> gracefulShutdown(std::shared_ptr<http::Server> server, std::chrono::steady_clock::time_point deadline) {
  auto& log = logger();
  log.info("开始关闭程序...");
  for (auto& id : wsConnParams().clear()) log.info("清理WebSocket连接参数", {{"connect_id", id}});
  for (auto& id : sseConnParams().clear()) log.info("清理SSE连接参数", {{"connect_id", id}});
  log.info("等待后台任务结束...");
  // Running streams get the same 30 seconds as the listener; whatever still runs then is
  // abandoned rather than holding the process forever.
  bool drained = co_await shutdownWg().wait(deadline - std::chrono::steady_clock::now());
  if (!drained) log.warn("等待后台任务超时，放弃等待", {{"remaining", shutdownWg().count()}});
  if (server) {
    log.info("关闭HTTP服务器...");
    auto left = deadline - std::chrono::steady_clock::now();
    // When the first wait has used up the time, the remainder is slightly negative and is raised
    // to zero.
    if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    bool ok = co_await server->shutdown(left);
    if (ok) log.info("HTTP服务器已关闭");
    else log.error("关闭HTTP服务器失败", {{"err", "context deadline exceeded"}});
  }
  log.info("优雅退出完成");
}

bool loopbackHost(std::string_view host) {
  std::string h = hostWithoutPort(host);
  return h == "localhost" || h == "::1" || (h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos);
}

// A workbench reachable from the network is an open proxy into the developer's network unless
// a token guards it: say so once at start.
void warnAboutExposure(const Options& o) {
  if (!o.token.empty()) {
    logger().info("已启用访问令牌: 每个请求和CONNECT隧道都须携带令牌");
    return;
  }
  if (loopbackHost(o.host)) return;
  logger().warn("工作台监听在非本机地址且未设置访问令牌: 网络上的任何人都可使用转发器、CONNECT隧道、回显接口和Mock管理接口; "
                "可用 --token 或环境变量 LUMBRA_TOKEN 要求令牌, 或用 --host 127.0.0.1 只在本机监听",
                {{"addr", o.host + ":" + o.port}});
}

std::vector<std::string>& unavailableFeatures() {
  // A function-local static is built on first use, so features can be marked from other modules
  // without depending on the order of static initialization.
  static std::vector<std::string> features;
  return features;
}

}  // namespace

void markNotAvailableYet(std::string_view feature) {
  auto& f = unavailableFeatures();
  if (std::find(f.begin(), f.end(), feature) == f.end()) f.emplace_back(feature);
}

const std::vector<std::string>& notAvailableYet() { return unavailableFeatures(); }

int StartWebServer(const std::vector<std::string>& args) {
  // A client (or a console) that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  ParseResult pr = parseOptions(args, o);
  if (pr.exit) {
    std::fputs(pr.message.c_str(), stderr);
    std::fflush(stderr);
    return pr.status;
  }

  if (o.token.empty()) {
    if (const char* t = std::getenv("LUMBRA_TOKEN")) o.token = t;  // NOLINT(concurrency-mt-unsafe): read at start
  }
  if (!o.token.empty() && !validAccessToken(o.token)) {
    std::fputs("invalid token: use 1 to 256 visible ASCII characters without blanks, quotes, backslashes, commas or semicolons\n", stderr);
    std::fflush(stderr);
    return 2;
  }

  if (!o.genCert.empty()) {
    std::string dir = o.genCert;
    if (dir == "." || dir == "./") {
      std::error_code ec;
      dir = fs::current_path(ec).string();
    }
    CertSubject subject = parseCertInfo(o.certInfo);
    if (subject.empty()) subject = CertSubject::defaults();
    auto r = generateSSLCertificateToDir(dir, subject);
    if (!r) {
      sayf("生成SSL证书失败: %s\n", r.error().text.c_str());
      return 1;
    }
    sayf("SSL证书生成成功: %s/ssl_cert.pem, %s/ssl_cert.key\n", dir.c_str(), dir.c_str());
    say("证书有效期: 10年\n");
    return 0;
  }

  webroot() = o.webroot;
  uploadDir() = o.uploadDir;
  mockConfigPath() = o.config;

  int64_t limit = parseLogSize(o.logSize);
  setupLogger(o.logLevel, o.logFile, limit, o.stdoutLog);
  TlsChoice tls = chooseTls(o);
  printAndLogConfig(o, tls);
  if (auto status = daemonizeIfNeeded(o.daemon)) return *status;

  asio::io_context io(1);  // one loop thread serves everything; other threads only post to it
  PathTable table;
  // The feed hub and the mock manager live in process-wide slots but hold timers and sockets
  // of this loop: they are let go on every way out of here, before the loop itself.
  struct ReleaseLoopObjects {
    ~ReleaseLoopObjects() {
      mock::wsHub().reset();
      mock::processManager().reset();
      releaseWebSocketEcho();
    }
  } releaseLoopObjects;
  table.handle("/", handleRoot);
  table.handle("/favicon.ico", handleFavicon);
  table.handle("/doc", handleDoc);
  table.handle("/api/mode", handleMode);
  table.handle("/api/test-panic", handleTestPanic);
  table.handle("/api/forward", handleForward);
  registerStreamForwarders(table);
  if (o.echoServer) {
    table.handle("/api/echo", handleEchoRequest);
    table.handle("/api/sse/echo", handleSSEEchoRequest);
    table.handle("/api/sse/set", handleSSESet);
    table.handle("/api/ws/set", handleWSSet);
    registerWebSocketEcho(table);
  }
  // The mock listeners start once the loop runs; the /mock rows are mounted now.
  mock::startRequestFeed(io);
  mock::StartMockServer(io, mockConfigPath(), [&table](std::shared_ptr<mock::AppManager> mgr) { registerMockAdminRoute(table, std::move(mgr)); });
  if (o.mockWatch) mock::watchMockConfig(mock::processManager());
  StartToolServer(table, o.toolEnv);
  if (!notAvailableYet().empty()) {
    LogValue::List features;
    for (auto& f : notAvailableYet()) features.emplace_back(f);
    logger().warn("以下功能尚未提供(请求返回501)", {{"features", LogValue(std::move(features))}});
  }

  http::ServerOptions serverOptions;
  serverOptions.maxHeaderBytes = 1 << 20;
  serverOptions.onError = [](std::string_view msg) { logger().error("HTTP服务错误", {{"err", std::string(msg)}}); };
  AccessPolicy access{o.token, machineNames(o.host)};
  warnAboutExposure(o);
  auto server = std::make_shared<http::Server>(io, accessMiddleware(std::move(access), recoverMiddleware(table.handler())),
                                               serverOptions);
  asio::signal_set signals(io, SIGINT, SIGTERM);

  std::string addr = o.host + ":" + o.port;
  auto& log = logger();
  http::error_code ec;
  if (tls.tls) {
    sayf("HTTPS服务启动在 https://%s\n", addr.c_str());
    log.info("HTTPS服务启动", {{"addr", addr}, {"cert", tls.cert}, {"key", tls.key}});
    server->listenTls(addr, tls.cert, tls.key, ec);
  } else {
    sayf("HTTP服务启动在 http://%s\n", addr.c_str());
    log.info("HTTP服务启动", {{"addr", addr}});
    server->listen(addr, ec);
  }
  if (ec) {
    log.error(tls.tls ? "HTTPS服务启动失败" : "HTTP服务启动失败", {{"err", "listen tcp " + addr + ": " + ec.message()}});
    log.sync();
    return 1;
  }
  server->start();

  int pid = static_cast<int>(::getpid());
  sayf("\n程序启动完成，按 Ctrl+C 退出; OS:[ %s ]; PID:[ %d ];\n\n", "linux", pid);
  char msg[128];
  std::snprintf(msg, sizeof msg, "程序启动完成;OS:[ %s ]; PID:[ %d ];\n\n", "linux", pid);
  log.info(msg);

  async::spawn(
      io,
      [&]() -> asio::awaitable<void> {
        http::error_code sec;
        int sig = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, sec));
        if (sec) co_return;
        // Later signals are taken and ignored.
        signals.async_wait([](const http::error_code&, int) {});
        logger().warn("收到退出信号", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}, {"os", "linux"}});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        co_await gracefulShutdown(server, deadline);
        logger().info("程序退出");
        io.stop();
      },
      "signal watch");
  io.run();
  stopHttpClient();
  // Work still on the pools posts its completion to this loop: the loop must outlive it.
  drainOffloads([](std::size_t n) { logger().warn("等待后台阻塞任务结束", {{"remaining", static_cast<int64_t>(n)}}); });
  stopPools();
  logger().sync();
  return 0;
}

}  // namespace kestrove::workbench
