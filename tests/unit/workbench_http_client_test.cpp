// The curl wrapper against a real HTTP server (python's http.server) on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "workbench/http_client.hpp"

using namespace kestrove;
using namespace kestrove::workbench;

namespace {

// A small python http.server target (a real peer, in its own process).
const char* kTargetScript = R"PY(
import gzip, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def handle_one_request(self):
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request(): return
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        path, _, query = self.path.partition("?")
        if path == "/echo":
            h = self.headers
            out = "%s %s ct=%s ae=%s auth=%s x=%s|%s" % (self.command, body.decode(), h.get("Content-Type", ""),
                h.get("Accept-Encoding", ""), h.get("Authorization", ""), h.get("X-Empty", ""),
                "set" if "X-Empty" in h else "unset")
            self.send(200, out.encode())
        elif path == "/gzip":
            self.send(200, gzip.compress(b"z" * 100000), [("Content-Encoding", "gzip")])
        elif path.startswith("/redirect/"):
            n = int(path[10:])
            code = query[5:] if query.startswith("code=") else ""
            loc = "/echo" if n <= 1 else "/redirect/%d?code=%s" % (n - 1, code)
            self.send(int(code) if code else 302, b"", [("Location", loc)])
        elif path == "/slow":
            time.sleep(3)
            self.send(200, b"late")
        elif path == "/big":
            self.send(200, b"b" * (160 << 16))
        else:
            self.send(404)
import os, threading
parent = os.getppid()
def watch():
    # Ends with the test program that started it.
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)
threading.Thread(target=watch, daemon=True).start()
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
s.handle_error = lambda request, address: None  # clients that abort are expected
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Starts the script as a child process and learns its port from the first line the child prints.
// The script binds port 0, so the system picks a free port and parallel test runs do not collide.
// A failed start leaves port at 0, which withServer checks.
struct PythonTarget {
  FILE* pipe = nullptr;
  int port = 0;
  PythonTarget() {
    // The script sits between single quotes on a shell command line, so it must not contain a
    // single quote itself. The exec replaces the shell with python; that makes this program
    // python's direct parent, which the script's getppid watch relies on.
    std::string cmd = "exec /usr/bin/python3 -c '" + std::string(kTargetScript) + "'";
    pipe = ::popen(cmd.c_str(), "r");
    // Blocks until the child prints its port. The script prints after the server object has bound
    // and started listening, so a port read here can be connected to at once.
    if (pipe && std::fscanf(pipe, "%d", &port) != 1) port = 0;
  }
  // The server notices when this program ends and exits by itself.
};

// Runs body on a loop against the python target.
void withServer(std::function<asio::awaitable<void>(std::string base)> body) {
  static PythonTarget target;  // one for the whole test program
  // ASSERT_GT returns from withServer, not from the test, so without a server the body is skipped
  // and the test is marked failed.
  ASSERT_GT(target.port, 0) << "python target did not start";
  asio::io_context io;
  std::string base = "http://127.0.0.1:" + std::to_string(target.port);
  std::exception_ptr err;
  // An exception inside the coroutine reaches this handler rather than the caller, so it is kept
  // and rethrown after run() for gtest to report. The base string goes in by value and lives in
  // the coroutine frame; body itself stays alive because run() finishes before withServer returns.
  asio::co_spawn(io, body(base), [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

// Leaves every field but the URL at its default, so assigning a new get(...) to an existing
// request also clears the method, body and headers of the earlier one.
ClientRequest get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

}  // namespace

// The echo target answers with what it received, as "METHOD body ct=.. ae=.. auth=.. x=value|set",
// so one string comparison covers the method, the body and which headers went out.
TEST(WorkbenchHttpClient, BodiesMethodsAndHeaders) {
  withServer([](std::string base) -> asio::awaitable<void> {
    ClientRequest r = get(base + "/echo");
    r.method = "PUT";
    r.body = std::make_shared<std::string>("payload");
    // X-Empty must arrive as a present header with an empty value, which the target reports as
    // "x=|set". libcurl drops a header given as "Name:" with nothing after it and needs the form
    // "Name;" to send it empty.
    r.headers = {{"Content-Type", "text/x"}, {"X-Empty", ""}, {"Host", "ignored.example"}};
    auto res = co_await fetch(r);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->head.status, 200);
    // The ae=gzip part was not set by the caller: the client adds that header by itself.
    EXPECT_EQ(res->body, "PUT payload ct=text/x ae=gzip auth= x=|set");

    r = get(base + "/echo");
    // A POST without a body gives two spaces after the method, because the echoed body is empty.
    // libcurl adds a form content type to such posts unless told otherwise, and the empty ct=
    // shows that none goes out.
    r.method = "POST";
    res = co_await fetch(r);
    EXPECT_EQ(res->body, "POST  ct= ae=gzip auth= x=|unset") << "no implicit form type";
  });
}

// The header decides who decodes. If the client added Accept-Encoding itself, it unpacks the body
// and removes the length and encoding headers, which described the packed bytes. If the caller set
// it, body and headers come through as sent.
TEST(WorkbenchHttpClient, TransparentGzipOnlyWhenNotAsked) {
  withServer([](std::string base) -> asio::awaitable<void> {
    auto res = co_await fetch(get(base + "/gzip"));
    EXPECT_EQ(res->body, std::string(100000, 'z'));
    EXPECT_TRUE(res->head.uncompressed);
    EXPECT_FALSE(res->head.headers.has("Content-Encoding"));
    EXPECT_FALSE(res->head.headers.has("Content-Length"));

    ClientRequest r = get(base + "/gzip");
    r.headers = {{"Accept-Encoding", "gzip"}};
    res = co_await fetch(r);
    EXPECT_EQ(res->head.headers.get("Content-Encoding"), "gzip");
    // These two bytes open every gzip stream, so the body is still packed; 100000 equal bytes also
    // shrink far below their plain size.
    EXPECT_EQ(res->body.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(res->body.size(), 100000u);
  });
}

// The target counts down: /redirect/3 leads to /redirect/2, then /redirect/1, then /echo, so the
// number in the path is the number of redirects followed. The code in the query is handed on at
// each step, and without one the answer is 302.
TEST(WorkbenchHttpClient, Redirects) {
  withServer([](std::string base) -> asio::awaitable<void> {
    ClientRequest r = get(base + "/redirect/3");
    r.method = "POST";
    r.body = std::make_shared<std::string>("data");
    r.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}};
    auto res = co_await fetch(r);
    // The change to GET also drops the body and its Content-Type, while Authorization survives.
    EXPECT_EQ(res->body, "GET  ct= ae=gzip auth=Bearer t x=|unset") << "303-style change to GET; same host keeps credentials";
    EXPECT_EQ(res->head.url, base + "/echo");

    // Only the URL changes; method, body and headers are still those set above, so both 307 hops
    // have a full request to repeat.
    r.url = base + "/redirect/2?code=307";
    res = co_await fetch(r);
    EXPECT_EQ(res->body, "POST data ct=text/plain ae=gzip auth=Bearer t x=|unset") << "307 repeats the request";

    // With following switched off the 302 itself is the result, and Location keeps the relative
    // form the server sent.
    r = get(base + "/redirect/1");
    r.followRedirects = false;
    res = co_await fetch(r);
    EXPECT_EQ(res->head.status, 302);
    EXPECT_EQ(res->head.headers.get("Location"), "/echo");

    // Pins the limit from both sides: /redirect/11 needs an eleventh redirect and fails, while
    // /redirect/10 reaches /echo with exactly ten.
    auto bad = co_await fetch(get(base + "/redirect/11"));
    EXPECT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("stopped after 10 redirects"), std::string::npos) << bad.error().text;
    EXPECT_EQ(bad.error().code.category().name(), std::string("curl"));
    auto ok = co_await fetch(get(base + "/redirect/10"));
    EXPECT_TRUE(ok) << "ten redirects are allowed";
  });
}

// The target sleeps 3 seconds against a limit of 300 ms. Running out of time and being refused are
// both failures of the request, so isCanceled must stay false for them; it is true for a wait the
// caller cancelled.
TEST(WorkbenchHttpClient, TimeLimitAndRefusedConnection) {
  withServer([](std::string base) -> asio::awaitable<void> {
    ClientRequest r = get(base + "/slow");
    r.timeout = std::chrono::milliseconds(300);
    auto res = co_await fetch(r);
    EXPECT_FALSE(res);
    EXPECT_TRUE(res.error().text.starts_with("Get \"" + base + "/slow\": ")) << res.error().text;
    EXPECT_TRUE(res.error().text.ends_with("(time limit exceeded)")) << res.error().text;
    EXPECT_FALSE(isCanceled(res.error()));
    res = co_await fetch(get("http://127.0.0.1:1/"));
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error().code.category().name(), std::string("curl"));
    EXPECT_FALSE(isCanceled(res.error()));
  });
}

// Reads a little over 1 MiB of a 10 MiB body (160 << 16 = 10485760 bytes) and then aborts, so most
// of the body is still outstanding at that moment.
TEST(WorkbenchHttpClient, StreamsWithBackPressureAndAbort) {
  withServer([](std::string base) -> asio::awaitable<void> {
    auto call = ClientCall::start(co_await asio::this_coro::executor, get(base + "/big"));
    auto head = co_await call->response();
    EXPECT_TRUE(head);
    std::string piece;
    std::size_t total = 0;
    while (true) {
      auto more = co_await call->read(piece, 32768);
      EXPECT_TRUE(more);
      // A read has three outcomes: an error, false for the end of the body, or true with data in
      // piece. EXPECT_TRUE does not stop the test, so the error must be tested before the value is
      // looked at.
      if (!more || !*more) break;
      EXPECT_LE(piece.size(), 32768u);
      total += piece.size();
      piece.clear();
      // 32 full reads of 32768 bytes make exactly 1 << 20, which is not yet above the limit, so
      // the loop needs at least 33 reads to leave here. Leaving earlier makes the final check on
      // total fail.
      if (total > (1 << 20)) break;
    }
    call->abort();
    // After an abort the read still succeeds, with the value false: it looks like the end of the
    // body, not like an error.
    auto after = co_await call->read(piece);
    EXPECT_TRUE(after && !*after) << "an aborted call reads nothing more";
    EXPECT_GT(total, 1u << 20);
  });
}

// The signal fires after 100 ms while response() is waiting on a target that answers after 3
// seconds. Timer and call share one loop, so emit runs on the same thread as the wait it ends, and
// the lambda's reference to sig stays valid because the coroutine frame is suspended, not gone.
TEST(WorkbenchHttpClient, CancelledWaitsEndWithTheCancelCode) {
  withServer([](std::string base) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal sig;
    asio::steady_timer t(ex, std::chrono::milliseconds(100));
    t.async_wait([&](auto) { sig.emit(asio::cancellation_type::terminal); });
    auto call = ClientCall::start(ex, get(base + "/slow"));
    auto head = co_await call->response(sig.slot());
    EXPECT_FALSE(head);
    if (!head) {
      EXPECT_TRUE(isCanceled(head.error())) << head.error().text;
      EXPECT_EQ(head.error().text, "canceled");
    }
  });
}

// The URL's scheme picks the variable. Loopback targets, by name, by an address in 127.x.x.x or as
// ::1, get no proxy even while both variables are set. The environment belongs to the whole
// process, so the variables are removed again before the last check.
TEST(WorkbenchHttpClient, ProxyFromEnvironment) {
  ::setenv("HTTP_PROXY", "http://proxy.example:3128", 1);
  ::setenv("HTTPS_PROXY", "http://secure.example:3129", 1);
  EXPECT_EQ(proxyFromEnvironment("http://a.example/x"), "http://proxy.example:3128");
  EXPECT_EQ(proxyFromEnvironment("https://a.example/x"), "http://secure.example:3129");
  for (const char* local : {"http://localhost:8080/", "http://127.0.0.1/", "http://127.9.9.9/", "https://[::1]:9/"})
    EXPECT_EQ(proxyFromEnvironment(local), "") << local;
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(proxyFromEnvironment("http://a.example/x"), "");
}
