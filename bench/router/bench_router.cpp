// Matching cost of a router of 50 mixed routes: static paths, variables with patterns,
// path prefixes, host templates and methods. Reports nanoseconds per Match.
#include <benchmark/benchmark.h>

#include <string>

#include "http/testing.hpp"
#include "mux/router.hpp"

namespace {

using namespace kestrove;
namespace asio = boost::asio;

asio::awaitable<void> noop(http::ResponseWriter&, http::Request&) { co_return; }

// Builds the 50 routes: the loop adds 49 and the order route makes the last. Taking i % 5 spreads
// the kinds evenly, so 0 to 48 give ten routes for each of cases 0 to 3 and nine for case 4. The
// index in each path or host keeps the patterns of one kind distinct.
std::shared_ptr<mux::Router> buildRouter() {
  auto r = mux::NewRouter();
  for (int i = 0; i < 49; ++i) {
    std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        r->HandleFunc("/static/page" + n, noop).Methods("GET");
        break;
      case 1:
        r->HandleFunc("/api/v1/res" + n + "/{id:[0-9]+}", noop).Methods("GET", "POST");
        break;
      case 2:
        r->PathPrefix("/files" + n + "/{path:.*}").Handler(noop);
        break;
      case 3:
        r->Host("{sub}.host" + n + ".test").Path("/h/{x}").Handler(noop);
        break;
      case 4:
        r->HandleFunc("/items" + n + "/{cat}/{id:[a-z0-9]+}", noop).Methods("PUT");
        break;
    }
  }
  r->HandleFunc("/api/v2/orders/{order:[0-9]+}/lines/{line}", noop).Methods("GET");
  return r;
}

// Router and request are built once, outside the timed loop; only the fresh RouteMatch and the
// Match call are paid for per iteration.
void matchLoop(benchmark::State& state, const char* method, const char* target, bool expect) {
  auto r = buildRouter();
  auto tr = http::newTestRequest(method, target);
  // This host fits none of the "{sub}.hostN.test" templates, so the ten host routes can't match.
  tr->req.host = "bench.example.com";
  for (auto _ : state) {
    mux::RouteMatch m;
    bool ok = r->Match(tr->req, m);
    if (ok != expect) state.SkipWithError("unexpected match result");
    benchmark::DoNotOptimize(m);
  }
}

void BM_MatchLastOf50(benchmark::State& state) { matchLoop(state, "GET", "/api/v2/orders/1234/lines/7", true); }
void BM_MissOf50(benchmark::State& state) { matchLoop(state, "GET", "/nothing/here", false); }
void BM_MatchFirstStatic(benchmark::State& state) { matchLoop(state, "GET", "/static/page0", true); }
// The path fits only the last route, which takes GET alone, so DELETE must end in no match.
void BM_MethodMismatchLast(benchmark::State& state) { matchLoop(state, "DELETE", "/api/v2/orders/1234/lines/7", false); }

BENCHMARK(BM_MatchLastOf50);
BENCHMARK(BM_MissOf50);
BENCHMARK(BM_MatchFirstStatic);
BENCHMARK(BM_MethodMismatchLast);

}  // namespace

BENCHMARK_MAIN();
