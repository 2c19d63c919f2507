// Usage: sysinfo_fixture_server ADDR DIR — writes a fixture tree with a hundred interfaces
// (each with two addresses) under DIR and serves the system report built from it at
// /tool/sys-info on ADDR ("127.0.0.1:18090") until killed.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "http/server.hpp"
#include "tool/tool_server.hpp"

using namespace kestrove;
namespace fs = std::filesystem;

// Creates the parent directories first, because an ofstream doesn't make them. An existing file is
// truncated, so a second run over the same DIR rewrites the tree.
static void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDR DIR\n", argv[0]);
    return 2;
  }
  fs::path dir = argv[2];
  tool::SysInfoSettings s;
  // These roots must name the same paths that the put calls below write.
  s.roots.proc = (dir / "proc").string();
  s.roots.netClass = (dir / "net").string();
  s.roots.passwd = (dir / "passwd").string();
  std::map<std::string, std::vector<std::string>> addrs;
  put(dir / "proc/meminfo", "MemTotal: 16303212 kB\nMemAvailable: 9174344 kB\n");
  put(dir / "proc/sys/kernel/hostname", "bench-host\n");
  put(dir / "proc/self/status", "Threads:\t9\n");
  put(dir / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  for (int i = 0; i < 100; ++i) {
    std::string name = "eth" + std::to_string(i);
    char mac[32];
    // The index fills the last two bytes of the address, high byte first: interface 99 gets
    // 02:00:00:00:00:63. The newline belongs to the file content.
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x\n", i / 256, i % 256);
    put(dir / "net" / name / "ifindex", std::to_string(i + 1) + "\n");
    put(dir / "net" / name / "flags", "0x1003\n");
    put(dir / "net" / name / "mtu", "1500\n");
    put(dir / "net" / name / "address", mac);
    addrs[name] = {"10.0." + std::to_string(i) + ".2/24", "fd00::" + std::to_string(i) + "/64"};
  }
  s.roots.addresses = std::move(addrs);
  // The settings are moved away here, so every root has to be set before this line.
  auto handler = tool::sysInfoHandler(std::move(s));

  boost::asio::io_context io;
  http::Server server(io, handler, {});
  http::error_code ec;
  server.listen(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "listen %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  server.start();
  std::printf("PORT ready\n");
  // Flushed because stdout is buffered when it goes to a pipe, and a script waiting for the line
  // would not see it while run() blocks.
  std::fflush(stdout);
  io.run();
}
