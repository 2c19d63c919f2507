// A small server on the HTTP layer for black-box tests with real clients: echo, uploads,
// streaming, static files, slow requests, failures and blocking work on the pool.
#include <csignal>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/offload.hpp"
#include "http/cookie.hpp"
#include "http/fileserver.hpp"
#include "http/form.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"

using namespace kestrove::http;
using json = nlohmann::json;

namespace {
// Set by main from --root before the server starts; requests below /static/ read it.
std::string rootDir = ".";
// A plain int is enough because main alone runs the io_context, so handlers don't run in parallel.
// /sleep raises it and /stats reports it.
int cancelledSleeps = 0;

// Picks an answer by exact path, except that /static/ is matched as a prefix. Numbers in the query
// are parsed with std::stoi or std::stoul, which throw on text that isn't a number; such an
// exception leaves the handler just as the one from /boom does.
asio::awaitable<void> handle(ResponseWriter& w, Request& r) {
  if (r.path == "/echo") {
    error_code ec;
    auto body = co_await r.body->readAll(ec);
    json j;
    j["method"] = r.method;
    j["path"] = r.path;
    j["raw_path"] = r.rawPath;
    j["query"] = r.rawQuery;
    j["body"] = body;
    j["remote"] = r.remoteAddr;
    j["tls"] = r.tls;
    j["host"] = r.host;
    json h = json::object();
    // The first push_back turns the missing entry into an array, so a header sent twice shows up
    // as two values under one name.
    for (auto& [k, v] : r.header) h[k].push_back(v);
    j["headers"] = h;
    w.header().set("Content-Type", "application/json");
    // The body may hold bytes that aren't UTF-8, on which dump throws by default; the replace
    // handler writes a replacement character for them.
    co_await w.write(j.dump(-1, ' ', false, json::error_handler_t::replace));
  } else if (r.path == "/upload") {
    FormLimits lim;
    // One MiB, so that a test can push an upload past the memory limit with little data. The
    // reply's "spilled" field shows which files went to disk.
    lim.maxMemory = 1 << 20;
    auto form = co_await parseForm(r, lim);
    if (!form) {
      co_await error(w, form.error().text, 400);
      co_return;
    }
    json j;
    j["values"] = form->values.toMap();
    j["files"] = json::array();
    for (auto& f : form->files) {
      // A cheap content fingerprint: byte sum, read back from memory or disk.
      unsigned long long sum = 0;
      if (f.path.empty()) {
        for (unsigned char c : f.content) sum += c;
      } else {
        std::ifstream in(f.path, std::ios::binary);
        char buf[65536];
        // The last read usually comes up short and fails, yet still delivers bytes, hence the look
        // at gcount. A file of 70000 bytes is read as 65536 and then 4464; the next read gets
        // nothing and ends the loop.
        while (in.read(buf, sizeof buf) || in.gcount() > 0)
          for (std::streamsize i = 0; i < in.gcount(); ++i) sum += static_cast<unsigned char>(buf[i]);
      }
      j["files"].push_back({{"field", f.field}, {"name", f.filename}, {"size", f.size}, {"spilled", !f.path.empty()}, {"sum", sum}});
    }
    w.header().set("Content-Type", "application/json");
    co_await w.write(j.dump());
  } else if (r.path == "/stream") {
    // A missing or empty n means three chunks.
    int n = std::stoi(r.query().get("n").empty() ? "3" : r.query().get("n"));
    w.header().set("Content-Type", "text/plain");
    for (int i = 0; i < n; ++i) {
      // A failed write or flush ends the handler, so it doesn't go on sleeping and writing for a
      // client that has gone.
      if (co_await w.write("chunk " + std::to_string(i) + "\n")) co_return;
      if (co_await w.flush()) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
  } else if (r.path.starts_with("/static/")) {
    // Dropping the 7 characters of "/static" keeps the slash: "/static/a.txt" is looked up as
    // "/a.txt".
    co_await serveFile(w, r, rootDir, r.path.substr(7));
  } else if (r.path == "/") {
    std::string text = "root " + r.method;
    co_await w.write(text);
  } else if (r.path == "/sleep") {
    // Sleeps, ending early when the client goes away.
    auto ms = std::chrono::milliseconds(std::stoi(r.query().get("ms")));
    asio::steady_timer t(co_await asio::this_coro::executor, ms);
    error_code ec;
    // Cancelling the wait is reported in ec instead of being thrown, so the handler goes on and
    // can count it.
    co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) ++cancelledSleeps;
    co_await w.write("slept");
  } else if (r.path == "/stats") {
    json stats;
    stats["cancelled_sleeps"] = cancelledSleeps;
    std::string text = stats.dump();
    co_await w.write(text);
  } else if (r.path == "/declared") {
    // Declares one length and writes another, as a faulty handler might.
    w.header().set("Content-Length", r.query().get("cl"));
    std::string body = r.query().get("body");
    co_await w.write(body);
  } else if (r.path == "/interim") {
    int code = std::stoi(r.query().get("code"));
    w.writeHeader(code);
  } else if (r.path == "/nobody-on-head") {
    w.header().set("Content-Type", "text/plain");
    std::string body(5000, 'x');
    // A HEAD request gets no write at all, while other methods get 5000 bytes.
    if (r.method != "HEAD") co_await w.write(body);
  } else if (r.path == "/slow") {
    // The first half goes out at once, so a client knows the handler is running.
    co_await w.write("slow ");
    co_await w.flush();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
    co_await t.async_wait(asio::use_awaitable);
    co_await w.write("done");
  } else if (r.path == "/big") {
    // Up to 32 MiB handed to the server in one write, from one buffer that every request shares.
    static const std::string big(32 << 20, 'b');
    // A larger n is cut to the buffer's 33554432 bytes. The view taken below copies nothing, and
    // the static string outlives every write from it.
    auto n = std::min<std::size_t>(std::stoul(r.query().get("n")), big.size());
    w.header().set("Content-Type", "application/octet-stream");
    co_await w.write(std::string_view(big).substr(0, n));
  } else if (r.path == "/reflect") {
    // A query value in a response header, as templated answers do.
    w.header().set("X-Reflect", r.query().get("v"));
    co_await w.write("reflected");
  } else if (r.path == "/boom") {
    // Thrown before anything has been written, so no part of a reply has gone out yet.
    throw std::runtime_error("boom");
  } else if (r.path == "/offload") {
    // Two things are tested: that the work runs on another thread, and that the coroutine resumes
    // on the loop's thread afterwards. "pool back" means both hold.
    auto loop = std::this_thread::get_id();
    auto other = co_await kestrove::offload([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return std::this_thread::get_id();
    });
    co_await w.write(std::string(other != loop ? "pool" : "loop") + (std::this_thread::get_id() == loop ? " back" : " elsewhere"));
  } else if (r.path == "/cookie") {
    Cookie c;
    c.name = "k";
    c.value = "v";
    // The path "/" makes the cookie valid for /echo too, so a client that follows the redirect can
    // see it among the echoed headers.
    c.path = "/";
    c.httpOnly = true;
    // The cookie is a response header, so it has to be set before redirect sends the reply.
    setCookie(w, c);
    co_await redirect(w, r, "/echo?from=cookie", 302);
  } else {
    co_await notFound(w, r);
  }
}
}  // namespace

int main(int argc, char** argv) {
  // Port 0 lets the system pick a free port, which is printed once the server listens.
  std::string addr = "127.0.0.1:0", cert, key;
  ServerOptions opts;
  // The bounds tests keep argv from being read past its end. An unknown option, or one whose value
  // is missing, is skipped without a message.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) addr = argv[++i];
    else if (a == "--tls" && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (a == "--root" && i + 1 < argc) rootDir = argv[++i];
    else if (a == "--head-timeout-ms" && i + 1 < argc) opts.headTimeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--idle-timeout-ms" && i + 1 < argc) opts.idleTimeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--body-timeout-ms" && i + 1 < argc) opts.bodyTimeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--handshake-timeout-ms" && i + 1 < argc)
      opts.tlsHandshakeTimeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--max-conns" && i + 1 < argc) opts.maxConnections = std::stoul(argv[++i]);
    else if (a == "--max-header-bytes" && i + 1 < argc) opts.maxHeaderBytes = std::stoul(argv[++i]);
    else if (a == "--write-timeout-ms" && i + 1 < argc) opts.writeTimeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--drain-timeout-ms" && i + 1 < argc) opts.drainTimeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--http2") opts.http2 = true;
  }
  asio::io_context io(1);
  opts.onError = [](std::string_view msg) { std::cerr << "server error: " << msg << std::endl; };
  Server srv(io, handle, opts);
  error_code ec;
  // A certificate path given with --tls is what selects TLS.
  auto ep = cert.empty() ? srv.listen(addr, ec) : srv.listenTls(addr, cert, key, ec);
  if (ec) {
    std::cerr << "listen: " << ec.message() << std::endl;
    return 1;
  }
  // A test can read the port from this line; endl flushes it at once even when the output is a
  // pipe.
  std::cout << "listening " << ep.port() << std::endl;
  asio::signal_set sigs(io, SIGINT, SIGTERM);
  // The pending wait also keeps io.run() from returning while the server is idle. It is armed
  // once, so one signal starts one shutdown.
  sigs.async_wait([&](error_code, int) {
    // Shutdown has to be awaited, which a plain signal handler can't do, so it gets its own
    // coroutine. The captured references stay valid because io and srv live in main until run()
    // returns.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      bool clean = co_await srv.shutdown(std::chrono::seconds(5));
      std::cout << (clean ? "shutdown clean" : "shutdown forced") << std::endl;
    }, asio::detached);
  });
  srv.start();
  io.run();
  return 0;
}
