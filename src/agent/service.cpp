/*
 * Assembles the agent's HTTP service and runs it from start to shutdown. A request passes the
 * engine's steps, then the authentication of its route group if there is one, then the route's own
 * steps and handler; a step either answers and stops or awaits Next. RunServer prepares logging,
 * signing, the journal and the templates before it listens, then drives one event loop. SIGHUP
 * reloads the configuration while serving; SIGINT or SIGTERM lets requests finish, stops the loop
 * and leads into an ordered cleanup.
 */
#include "agent/service.hpp"
#include "core/async.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <system_error>

#include "agent/auth.hpp"
#include "agent/common.hpp"
#include "agent/config.hpp"
#include "agent/fs_util.hpp"
#include "agent/journal.hpp"
#include "agent/jwt.hpp"
#include "agent/signature.hpp"
#include "agent/replies.hpp"
#include "agent/service_control.hpp"
#include "core/offload.hpp"
#include "core/process.hpp"
#include "agent/handlers.hpp"
#include "agent/log.hpp"
#include "agent/logging_steps.hpp"
#include "core/embedded.hpp"
#include "core/log/sink.hpp"
#include "http/server.hpp"

namespace kestrove::agent {

HandlerFunc CrossOriginStep() {
  return [](Context& c) -> asio::awaitable<void> {
    static const std::pair<const char*, const char*> kHeaders[] = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token,Authorization,Token"},
        {"Access-Control-Allow-Methods", "POST,GET,PUT,DELETE,OPTIONS"},
        {"Access-Control-Expose-Headers",
         "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Type"},
        {"Access-Control-Allow-Credentials", "True"},
    };
    auto& h = c.writer.header();
    for (const auto& [name, value] : kHeaders) {
      // Names are already canonical; replace only what an earlier step may have set.
      if (h.has(name)) h.del(name);
      h.addCanonical(name, value);
    }
    // A browser's preflight carries no credentials, so it is answered here, before the origin and
    // authentication steps could refuse it.
    if (c.request.method == "OPTIONS") {
      c.AbortWithStatus(204);
      co_return;
    }
    co_await c.Next();
  };
}

// Compares the Origin header with the configured list by exact text, so scheme and port count too.
// Requests without the header pass, as do all while no list is set; an empty list refuses each
// request that has the header.
HandlerFunc OriginCheck() {
  return [](Context& c) -> asio::awaitable<void> {
    const std::string* origin = c.request.header.find("Origin");
    if (origin) {
      auto settings = CachedSettings();
      if (settings && settings->allowedOrigins) {
        bool listed = false;
        for (const auto& o : *settings->allowedOrigins)
          if (o == *origin) listed = true;
        if (!listed) {
          std::string text = "来源 " + *origin + " 不在允许的来源列表中";
          c.Error(text);
          c.Abort();
          co_await c.JSON(403, errorBody(text));
          co_return;
        }
      }
    }
    co_await c.Next();
  };
}

// CrossOriginStep precedes OriginCheck so that the 403 reply already carries the cross-origin
// headers.
void ApplyRequestSteps(Engine& e) {
  // Client addresses always come from the connection (the engine trusts no proxy headers).
  e.Use({RequestLogStep(), RecoveryStep(true), CrossOriginStep(), OriginCheck()});
}

namespace {

using RouteHandler = asio::awaitable<void> (*)(Context&);

// A route that fails on purpose, for the black-box tests of the recovery path. Only
// registered when KESTROVE_TEST_FAULTS=1 is set in the environment.
void registerFaultRoutes(RouterGroup& g) {
  const char* on = std::getenv("KESTROVE_TEST_FAULTS");
  if (!on || std::string_view(on) != "1") return;
  // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
  // exception surfaces when the handler is awaited, not when it is called.
  g.GET("/__fault", [](Context&) -> asio::awaitable<void> {
    throw std::runtime_error("injected failure");
    co_return;
  });
  g.GET("/__fault/broken", [](Context&) -> asio::awaitable<void> {
    throw boost::system::system_error(asio::error::broken_pipe, "write");
    co_return;
  });
}

void addRoutes(RouterGroup& g) {
  // The typed pointer selects the overload that takes a Context; the bare overloaded name could
  // not be deduced inside the step list below.
  RouteHandler replace = &ReplaceFrontendResource;
  g.GET("/", GetIndexPage);
  g.GET("/static/:file", GetStaticFile);
  g.GET("/static/js/:file", GetStaticFileJs);
  g.GET("/static/css/:file", GetStaticFileCss);
  g.GET("/static/lib/:file", GetLibFile);
  // State-changing routes check the delivery signature when a signing secret is set.
  g.Handle("POST", "/formatData", {SignatureStep(true), UploadFile});
  g.Handle("POST", "/replaceResource", {SignatureStep(true), replace});
  g.GET("/ping", Ping);
  g.Handle("GET", "/start", {SignatureStep(false), Start});
  g.Handle("GET", "/stop", {SignatureStep(false), Stop});
  registerFaultRoutes(g);
}

// Without kept versions or a journal configured these routes answer like unknown paths.
HandlerFunc whenReleasesConfigured() {
  return [](Context& c) -> asio::awaitable<void> {
    // Read on each request, so the routes open or close with the current settings without being
    // registered again; missing settings count as not configured.
    auto s = CachedSettings();
    if (!s || (!s->keepsReleases && !s->deployJournal)) {
      c.Abort();
      co_await c.Data(404, "text/plain", "404 page not found");
      co_return;
    }
    co_await c.Next();
  };
}

void addReleaseRoutes(RouterGroup& g) {
  // The configuration test comes before the signature step, so an unconfigured agent answers 404
  // and not a signature error.
  g.Handle("POST", "/rollback", {whenReleasesConfigured(), SignatureStep(false), Rollback});
  g.Handle("GET", "/deploys", {whenReleasesConfigured(), ListDeploys});
}

std::map<std::string, std::string_view>& templates() {
  static std::map<std::string, std::string_view> t;
  return t;
}

}  // namespace

const std::map<std::string, std::string_view>& Templates() { return templates(); }

// Rebuilds the map from the embedded table, which ends at an entry with a null path. Only HTML
// files directly under public/ are taken: "public/index.html" is stored as "index.html", while
// "public/lib/a.html" is skipped for its remaining slash. RunServer aborts when this returns an
// error.
Result<void> loadTemplate() {
  auto& t = templates();
  t.clear();
  for (const auto* f = kembed_agent_files(); f->path; ++f) {
    std::string_view p = f->path;
    if (!p.starts_with("public/") || !p.ends_with(".html")) continue;
    std::string_view name = p.substr(7);
    if (name.find('/') != std::string_view::npos) continue;
    t.emplace(std::string(name), f->data);
  }
  if (!t.contains("index.html")) return fail("template index.html missing from the embedded files");
  return {};
}

bool validAuthType(const std::string& authType) {
  return authType == "none" || authType == "basic" || authType == "token";
}

// Registers the same routes in each mode; only the check in front of them differs. Text other than
// "basic" or "token" gets no check, just like "none", so the mode has to be vetted with
// validAuthType beforehand.
void RegisterRoutes(Engine& e, const std::string& authType, bool withReleases) {
  auto add = [withReleases](RouterGroup& g) {
    addRoutes(g);
    if (withReleases) addReleaseRoutes(g);
  };
  if (authType == "basic") {
    auto g = e.Group("/", {BasicAuthCheck()});
    add(g);
  } else if (authType == "token") {
    InitTokenSettings();
    auto g = e.Group("/", {TokenAuthCheck()});
    add(g);
  } else {
    add(e);
  }
}

namespace {

std::string listenErrorText(const std::string& address, const http::error_code& ec) {
  std::string msg = ec.message();
  // Lowers the first letter because the text continues after a colon; tolower is undefined for
  // negative char values, hence the unsigned cast.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return "listen tcp " + address + ": " + msg;
}

}  // namespace

namespace {

std::string absoluteOr(const std::string& p) {
  auto a = AbsPath(p);
  return a ? *a : p;
}

// One summary of what the agent is about to do, printed and logged at start.
void printSummary(log::Logger& lg, const std::string& address) {
  std::string configFile = absoluteOr(ConfigFile());
  // A configuration that fails to load does not stop the start: its error text takes the place of
  // the file count and names in the summary.
  auto doc = ReloadConfig();
  std::string names;
  if (doc) {
    for (const auto& [name, items] : doc->items) names += (names.empty() ? "" : ", ") + name;
  }
  auto found = lookPath("pm2");
  std::string pm2 = found ? *found : "未找到 (" + found.error().text + ")";
  bool htpasswd = ::access(".htpasswd", F_OK) == 0;
  std::string text = "监听地址: " + address + "\n验证方式: " + common::AuthType + "\n部署配置: " + configFile +
                     (doc ? " (" + std::to_string(doc->items.size()) + " 个文件: " + names + ")"
                          : " (" + doc.error().text + ")") +
                     "\n密码文件 " + absoluteOr(".htpasswd") + ": " + (htpasswd ? "存在" : "不存在") +
                     "\npm2: " + pm2 + "\n";
  auto sink = log::stdoutSink();
  sink->write(text);
  lg.info("启动配置", {log::String("address", address), log::String("auth", common::AuthType),
                      log::String("config", configFile), log::String("files", names),
                      log::Bool("htpasswd", htpasswd), log::String("pm2", pm2)});
  if (common::AuthType == "none") {
    std::string w = "警告: 未启用接口验证, 任何能访问此端口的人都可以在本服务用户有权限的位置写入文件";
    sink->write(w + "\n");
    lg.warn(w);
  }
  if (common::AuthType == "token" && TokenSecret() == kDefaultTokenSecret) {
    std::string w = "警告: token 模式使用内置的默认密钥, 知道该默认值的任何人都能伪造 token; 请用 --token-secret 或环境变量 " +
                    std::string(kTokenSecretEnv) + " 设置自己的密钥";
    sink->write(w + "\n");
    lg.warn(w);
  }
}

}  // namespace

int RunServer() {
  PrintBanner();
  InitLogger();
  if (!Logger()) InitLogger();
  auto lg = Logger();
  // A vanished reader of standard output must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  // The token secret is for this process only: never handed to pm2, systemctl or others.
  hideFromChildren(kTokenSecretEnv);
  InitSigning();
  // The deploy journal lives as long as the service; entries are written while
  // "deployJournal" is on.
  auto deployJournal = std::make_shared<Journal>();
  SetDeployJournal(deployJournal);
  // Done before listening, while no request of this process can have temporary files of its own in
  // use.
  if (int n = RemoveLeftovers(); n > 0)
    lg->info("已清理上次未完成的部署留下的临时文件", {log::Int("count", n)});

  asio::io_context io(1);
  Engine engine;
  engine.Use({AccessLine(), Recovery()});
  ApplyRequestSteps(engine);
  if (auto t = loadTemplate(); !t) {
    std::cerr << "template: " << t.error().text << std::endl;
    std::abort();
  }
  RegisterRoutes(engine, common::AuthType, true);

  // Registered before the loop runs, so a signal that arrives during startup is queued for the
  // first wait. SIGHUP has its own set, which keeps its repeated waits apart from the shutdown
  // wait.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::signal_set hangup(io, SIGHUP);
  http::ServerOptions serverOptions;
  serverOptions.maxHeaderBytes = 64 << 10;  // deploy requests carry small heads
  serverOptions.onError = [lg](std::string_view text) { lg->error("HTTP 服务错误", {log::String("error", std::string(text))}); };
  auto server = std::make_shared<http::Server>(io, engine.handler(), serverOptions);
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the one before the port.
  const std::string host = common::Host.find(':') != std::string::npos ? "[" + common::Host + "]" : common::Host;
  const std::string address = host + ":" + common::Port;
  printSummary(*lg, address);
  int status = 0;

  http::error_code ec;
  server->listen(address, ec);
  if (ec) {
    std::string text = listenErrorText(address, ec);
    lg->error("服务器启动失败", {log::String("error", text)});
    // This path returns without reaching the cleanup at the end, so the log and standard output
    // are flushed here before the line goes straight to descriptor 2.
    SyncLogger();
    log::stdoutSink()->sync();
    std::string line = "Server failed to start:  " + text + "\n";
    log::writeAll(2, line);
    // No listener means no service: end so that a supervisor starts the agent again.
    return 1;
  }
  server->start();

  std::function<void()> waitHangup = [&] {
    // A wait serves one signal, so the handler arms the next one itself. The cancel during
    // shutdown arrives as an error and ends that chain. Capturing by reference works because
    // io.run() below returns before this frame ends.
    hangup.async_wait([&](const http::error_code& e, int) {
      if (e) return;
      auto reload = [] { return ReloadConfig(); };
      async::spawn(
          io,
          [reload, lg]() -> asio::awaitable<void> {
            // The reload runs off the loop's thread, so requests continue to be served meanwhile.
            auto r = co_await offload(reload);
            if (r) {
              lg->info("已重新加载部署配置", {log::String("config", ConfigFile()),
                                            log::Int("files", static_cast<int64_t>(r->items.size()))});
            } else {
              lg->error("重新加载部署配置失败, 继续使用原配置", {log::String("error", r.error().text)});
            }
            // The password file is read afresh for every check; nothing to reload there.
          },
          "configuration reload");
      waitHangup();
    });
  };
  waitHangup();

  async::spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signals.async_wait(asio::use_awaitable);
        // A second signal stops waiting for requests in progress.
        signals.async_wait([&](const http::error_code& e, int) {
          if (!e) server->close();
        });
        co_await server->shutdown(std::chrono::seconds(30));
        // Ends the wait for a second signal, whose handler ignores the resulting error, and the
        // hangup wait, which then does not arm itself again.
        signals.cancel();
        hangup.cancel();
        lg->info("停止服务...");
        SyncLogger();
        io.stop();
      },
      "signal watch");

  io.run();
  // Work still on the pools posts its completion to this loop: the loop must outlive it.
  drainOffloads([&](std::size_t n) { lg->warn("等待后台阻塞任务结束", {log::Int("remaining", static_cast<int64_t>(n))}); });
  // Comes after the drain because tasks still finishing could be using the journal. Its entries
  // are synced before this reference is dropped, and the pools stop last.
  SetDeployJournal(nullptr);
  deployJournal->sync();
  deployJournal.reset();
  stopPools();
  return status;
}

}  // namespace kestrove::agent
