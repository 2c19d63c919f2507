#include "agent/service.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <system_error>

#include "agent/auth.hpp"
#include "agent/common.hpp"
#include "agent/handlers.hpp"
#include "agent/log.hpp"
#include "agent/logging_steps.hpp"
#include "core/embedded.hpp"
#include "core/log/sink.hpp"
#include "http/server.hpp"

namespace kestrove::agent {

HandlerFunc Core() {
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
    if (c.request.method == "OPTIONS") {
      c.AbortWithStatus(204);
      co_return;
    }
    co_await c.Next();
  };
}

void FormatGin(Engine& e) {
  // Client addresses always come from the connection (the engine trusts no proxy headers).
  e.Use({LoggerGin(), RecoveryGin(true), Core()});
}

namespace {

using RouteHandler = asio::awaitable<void> (*)(Context&);

// A route that fails on purpose, for the black-box tests of the recovery path. Only
// registered when KESTROVE_TEST_FAULTS=1 is set in the environment.
void registerFaultRoutes(RouterGroup& g) {
  const char* on = std::getenv("KESTROVE_TEST_FAULTS");
  if (!on || std::string_view(on) != "1") return;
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
  RouteHandler replace = &ReplaceFrontendResource;
  g.GET("/", GetIndexPage);
  g.GET("/static/:file", GetStaticFile);
  g.GET("/static/js/:file", GetStaticFileJs);
  g.GET("/static/css/:file", GetStaticFileCss);
  g.GET("/static/lib/:file", GetLibFile);
  g.POST("/formatData", UploadFile);
  g.POST("/replaceResource", replace);
  g.GET("/ping", Ping);
  g.GET("/start", Start);
  g.GET("/stop", Stop);
  registerFaultRoutes(g);
}

std::map<std::string, std::string_view>& templates() {
  static std::map<std::string, std::string_view> t;
  return t;
}

}  // namespace

const std::map<std::string, std::string_view>& Templates() { return templates(); }

bool loadTemplate(std::string* err) {
  auto& t = templates();
  t.clear();
  for (const auto* f = kembed_agent_files(); f->path; ++f) {
    std::string_view p = f->path;
    if (!p.starts_with("public/") || !p.ends_with(".html")) continue;
    std::string_view name = p.substr(7);
    if (name.find('/') != std::string_view::npos) continue;
    t.emplace(std::string(name), f->data);
  }
  (void)err;
  return true;
}

void RegisterRoutes(Engine& e, const std::string& authType) {
  if (authType == "basic") {
    auto g = e.Group("/", {BaseAuth()});
    addRoutes(g);
  } else if (authType == "token") {
    InitTokenSettings();
    auto g = e.Group("/", {TokenAuth()});
    addRoutes(g);
  } else {
    addRoutes(e);
  }
}

namespace {

std::string listenErrorText(const std::string& address, const http::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return "listen tcp " + address + ": " + msg;
}

}  // namespace

int RunServer() {
  Poster();
  InitLogger();
  if (!Logger()) InitLogger();
  auto lg = Logger();
  // A vanished reader of standard output must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  Engine engine;
  engine.Use({AccessLine(), Recovery()});
  FormatGin(engine);
  std::string err;
  if (!loadTemplate(&err)) {
    std::cerr << "template: " << err << std::endl;
    std::abort();
  }
  RegisterRoutes(engine, common::AuthType);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto server = std::make_shared<http::Server>(io, engine.handler());
  const std::string address = ":" + common::Port;

  asio::post(io, [&] {
    http::error_code ec;
    server->listen(address, ec);
    if (ec) {
      std::string text = listenErrorText(address, ec);
      lg->error("服务器启动失败", {log::String("error", text)});
      log::stdoutSink()->sync();
      std::string line = "Server failed to start:  " + text + "\n";
      log::writeAll(2, line);
      return;
    }
    server->start();
  });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signals.async_wait(asio::use_awaitable);
        // A second signal stops waiting for requests in progress.
        signals.async_wait([&](const http::error_code& ec, int) {
          if (!ec) server->close();
        });
        co_await server->shutdown(std::chrono::seconds(30));
        signals.cancel();
        lg->info("停止服务...");
        SyncLogger();
        io.stop();
      },
      asio::detached);

  io.run();
  return 0;
}

}  // namespace kestrove::agent
