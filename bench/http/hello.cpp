// A minimal server on the HTTP layer answering every request with a fixed JSON body;
// the baseline that the services' own benchmarks are read against.
#include <iostream>

#include "http/server.hpp"

using namespace kestrove::http;

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:18080";
  asio::io_context io(1);
  Server srv(io, [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    co_await w.write(R"({"message":"pong"})");
  });
  error_code ec;
  srv.listen(addr, ec);
  if (ec) {
    std::cerr << ec.message() << "\n";
    return 1;
  }
  srv.start();
  io.run();
}
