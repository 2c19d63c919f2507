// console_load: many live-feed consoles for bench/mock.
//   console_load URL [--conns 2000] [--seconds 20] [--ready-file FILE]
// Opens `conns` WebSocket connections to URL (at most 200 handshakes in flight), then reads
// and discards every message until the time is up (counted from when all have connected or
// failed) or SIGTERM/SIGINT arrives. Writes "READY connected=N failed=M" to stdout (and to the
// ready file, when given) once every dial has ended, so a script can start its load then.
// At the end prints one line:
//   connected=N failed=M dropped=D messages=K bytes=B seconds=S client_cpu_us=C status=X
// where dropped counts consoles the server closed early, status is the HTTP status of the
// first refused handshake (0 when none was refused) and client_cpu_us the client's own CPU
// time while the consoles were open. Exit status: 0 when every console connected and stayed,
// 3 when a handshake was refused with an HTTP status (for example 501: no feed), 1 otherwise.
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "ws/dialer.hpp"

using namespace kestrove;
using namespace kestrove::ws;
namespace asio = boost::asio;

namespace {

double cpuMicros() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

struct Stats {
  int conns = 0;
  int connected = 0, failed = 0, dropped = 0, dialsDone = 0;
  int refusedStatus = 0;
  std::uint64_t messages = 0, bytes = 0;
  bool stopping = false;
};

struct Run {
  asio::io_context& io;
  std::string url;
  Stats st;
  std::vector<ConnPtr> open;
  std::function<void()> onDialsDone;
};

void dialEnded(Run& run) {
  if (++run.st.dialsDone == run.st.conns && run.onDialsDone) run.onDialsDone();
}

asio::awaitable<void> console(Run& run, std::shared_ptr<asio::steady_timer> gate) {
  Dialer d;
  d.HandshakeTimeout = std::chrono::seconds(15);
  auto res = co_await d.DialContext(run.url);
  gate->cancel_one();  // let the next handshake start
  if (!res) {
    ++run.st.failed;
    if (res.response && res.response->StatusCode != 0 && run.st.refusedStatus == 0)
      run.st.refusedStatus = res.response->StatusCode;
    dialEnded(run);
    co_return;
  }
  ConnPtr c = res.conn;
  ++run.st.connected;
  run.open.push_back(c);
  dialEnded(run);
  for (;;) {
    auto m = co_await c->ReadMessage();
    if (!m) break;
    ++run.st.messages;
    run.st.bytes += m->data.size();
  }
  if (!run.st.stopping) ++run.st.dropped;
}

// Starts the dials, keeping at most `window` handshakes in flight.
asio::awaitable<void> dialAll(Run& run, int window) {
  auto gate = std::make_shared<asio::steady_timer>(run.io, std::chrono::steady_clock::time_point::max());
  for (int i = 0; i < run.st.conns; ++i) {
    while (i - (run.st.connected + run.st.failed) >= window) {
      boost::system::error_code ec;
      gate->expires_at(std::chrono::steady_clock::time_point::max());
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    asio::co_spawn(run.io, console(run, gate), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: console_load URL [--conns N] [--seconds S] [--ready-file FILE]\n");
    return 2;
  }
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[std::string(argv[i]).substr(2)] = argv[i + 1];
  auto num = [&](const char* k, long def) { return opt.contains(k) ? std::stol(opt[k]) : def; };

  asio::io_context io(1);
  Run run{io, argv[1], {}, {}, {}};
  run.st.conns = static_cast<int>(num("conns", 2000));
  long seconds = num("seconds", 20);
  std::string readyFile = opt.contains("ready-file") ? opt["ready-file"] : "";

  double cpu0 = 0, cpu1 = 0;
  auto t0 = std::chrono::steady_clock::now(), t1 = t0;
  asio::steady_timer end(io), grace(io);
  asio::signal_set sigs(io, SIGINT, SIGTERM);
  auto sigs_cancel = [&] { sigs.cancel(); };
  auto stop = [&] {
    if (run.st.stopping) return;
    run.st.stopping = true;
    t1 = std::chrono::steady_clock::now();
    cpu1 = cpuMicros();
    for (auto& c : run.open) c->Close();
    end.cancel();
    sigs_cancel();
    // A moment for the closes to leave, then end whatever is still dialing.
    grace.expires_after(std::chrono::milliseconds(300));
    grace.async_wait([&](auto) { io.stop(); });
  };
  run.onDialsDone = [&] {
    char line[128];
    std::snprintf(line, sizeof line, "READY connected=%d failed=%d\n", run.st.connected, run.st.failed);
    std::fputs(line, stdout);
    std::fflush(stdout);
    if (!readyFile.empty()) std::ofstream(readyFile) << line;
    if (run.st.stopping) return;
    t0 = std::chrono::steady_clock::now();
    cpu0 = cpuMicros();
    if (run.st.connected == 0) {
      stop();
      return;
    }
    end.expires_after(std::chrono::seconds(seconds));
    end.async_wait([&](boost::system::error_code ec) {
      if (!ec) stop();
    });
  };
  sigs.async_wait([&](auto, int) { stop(); });
  if (run.st.conns <= 0) {
    std::fprintf(stderr, "--conns must be above 0\n");
    return 2;
  }
  asio::co_spawn(io, dialAll(run, 200), asio::detached);
  io.run();
  if (!run.st.stopping) stop();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("connected=%d failed=%d dropped=%d messages=%llu bytes=%llu seconds=%.1f client_cpu_us=%.0f status=%d\n",
              run.st.connected, run.st.failed, run.st.dropped, static_cast<unsigned long long>(run.st.messages),
              static_cast<unsigned long long>(run.st.bytes), secs, cpu1 - cpu0, run.st.refusedStatus);
  std::fflush(stdout);
  // Consoles may still be mid-handshake: leave without unwinding them.
  std::_Exit(run.st.refusedStatus != 0 ? 3 : run.st.failed == 0 && run.st.dropped == 0 ? 0 : 1);
}
