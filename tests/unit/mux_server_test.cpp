// The router behind the real HTTP server, driven by curl.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include "http/server.hpp"
#include "mux_test_util.hpp"

namespace kestrove::mux {
namespace {

namespace asio = boost::asio;

// The tests run a Router behind an HTTP server on a loopback port and talk to it with the curl
// program. LiveRouter listens and runs the server's io_context on its own thread, so the test
// thread is free to wait for curl's output. Routes are added before LiveRouter is built, and the
// output is compared as plain text.
struct LiveRouter {
  asio::io_context io;
  std::shared_ptr<http::Server> server;
  std::thread th;
  unsigned short port = 0;
  explicit LiveRouter(const std::shared_ptr<Router>& router) {
    server = std::make_shared<http::Server>(io, router->AsHandler());
    http::error_code ec;
    // Port 0 lets the system pick a free port, which is read back for the URLs.
    port = server->listen("127.0.0.1:0", ec).port();
    EXPECT_FALSE(ec) << ec.message();
    server->start();
    th = std::thread([this] { io.run(); });
  }
  ~LiveRouter() {
    asio::post(io, [this] { server->close(); });
    io.stop();
    th.join();
  }
};

// Runs curl with the given arguments against the server and returns what it printed.
std::string curl(const LiveRouter& srv, const std::string& args) {
  // --path-as-is stops curl from resolving "/../" itself, so the router gets the path uncleaned.
  std::string cmd = "curl -sS --max-time 10 --path-as-is " + args;
  auto pos = cmd.find("URL");
  // Only the first "URL" is replaced, so arguments can name one address.
  if (pos != std::string::npos) cmd.replace(pos, 3, "http://127.0.0.1:" + std::to_string(srv.port));
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(RouterServerTest, ServesThroughRealServer) {
  auto r = NewRouter();
  r->HandleFunc("/users/{id:[0-9]+}", testutil::sayVars("user")).Methods("GET");
  r->Host("{shop}.example.test").Path("/h").Handler(testutil::sayVars("host"));
  r->HandleFunc("/search", testutil::sayVars("search")).Queries("q", "{q}");
  LiveRouter srv(r);

  EXPECT_EQ(curl(srv, "URL/users/42"), "user[id=42]");
  EXPECT_EQ(curl(srv, "-o /dev/null -w '%{http_code} %{size_download}' -X PUT URL/users/42"), "405 0");
  EXPECT_EQ(curl(srv, "-w ' %{http_code}' URL/users/abc"), "404 page not found\n 404");
  // The port in the Host header plays no part in matching the host template.
  EXPECT_EQ(curl(srv, "-H 'Host: toys.example.test:8080' URL/h"), "host[shop=toys]");
  EXPECT_EQ(curl(srv, "'URL/search?q=a%20b'"), "search[q=a b]");

  // Cleaning turns /users//42/../7 into /users/7, and the query must survive in the redirect.
  std::string head = curl(srv, "-i 'URL/users//42/../7?x=1'");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 301")) << head;
  EXPECT_NE(head.find("Location: /users/7?x=1\r\n"), std::string::npos) << head;
  // Following the redirect lands on the route.
  EXPECT_EQ(curl(srv, "-L 'URL/users//42/../7'"), "user[id=7]");
}

}  // namespace
}  // namespace kestrove::mux
