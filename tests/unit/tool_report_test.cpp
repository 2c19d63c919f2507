// The system report: its collectors over prepared files, its JSON form and the three rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "http/testing.hpp"
#include "test_files.hpp"
#include "tool/system_info.hpp"
#include "tool/tool_server.hpp"

using namespace kestrove;
using namespace kestrove::tool;
namespace fs = std::filesystem;

namespace {

// The tests drive the report from its parts up to its HTTP handlers. Collectors read what a
// SystemRoots value points them to, so prepared files, addresses, environment entries and ids give
// fixed figures, and toJson turns the filled SystemInfo into the text that is checked. A few tests
// use the default roots and compare with what the running process sees. The handlers are called
// directly with a test request and a recorder, with no server in between.
const std::string fixture = std::string(KESTROVE_SOURCE_DIR) + "/tests/unit/fixtures/tool/host";

SystemRoots fixtureRoots() {
  SystemRoots r;
  r.proc = fixture + "/proc";
  r.netClass = fixture + "/net";
  r.passwd = fixture + "/passwd";
  // ifb0 has an entry with no addresses, while wg1 and tun0 have no entry at all; the network test
  // expects null for ifb0 and tun0 alike.
  r.addresses = std::map<std::string, std::vector<std::string>>{
      {"lo", {"127.0.0.1/8", "::1/128"}}, {"eth0", {"192.0.2.2/24", "fe80::fc:ff:fe00:1/64"}}, {"ifb0", {}}};
  r.environ = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/dev"};
  // Fixed ids make the account lookup independent of the user who runs the tests.
  r.uid = 1000;
  r.gid = 1001;
  return r;
}

// A /proc root holding only the given meminfo text (none when text is null).
SystemRoots memRoots(const fs::path& dir, const char* text) {
  // The directory is emptied first, so a null text really means no meminfo, even when an earlier
  // case wrote one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (text) testfiles::spit(dir / "meminfo", text);
  SystemRoots r;
  r.proc = dir.string();
  return r;
}

// The JSON of a report that holds only what set fills in.
template <class F>
nlohmann::ordered_json reportJson(F set) {
  SystemInfo s;
  set(s);
  // Parsing throws on malformed JSON, which fails the test, and ordered_json keeps the keys in the
  // order they were written.
  return nlohmann::ordered_json::parse(toJson(s));
}

}  // namespace

// Steps are of 1024, and plain bytes have no decimal. The unit is chosen before rounding, so
// 1048575 is 1023.999 KiB and prints as "1024.0 KiB", not as "1.0 MiB". UINT64_MAX shows that the
// largest input still fits the last unit.
TEST(ToolReport, FormatBytes) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {512, "512 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"},
               {16694489088ULL, "15.5 GiB"},
               {1ULL << 40, "1.0 TiB"},
               {1ULL << 50, "1.0 PiB"},
               {1ULL << 60, "1.0 EiB"},
               {UINT64_MAX, "16.0 EiB"}};
  for (auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.text) << c.n;
}

TEST(ToolReport, ParseMemInfo) {
  // The key includes its colon, which is why "MemTotalX:" does not match. The result is the number
  // as written in the file, in kB, and 0 stands for missing, unreadable and too large alike.
  struct Case {
    const char* text;
    const char* key;
    uint64_t want;
  } cases[] = {
      {"MemTotal:       16303212 kB\nMemAvailable:    9174344 kB\n", "MemTotal:", 16303212},
      {"MemTotal:       16303212 kB\nMemAvailable:    9174344 kB\n", "MemAvailable:", 9174344},
      {"MemFree: 1 kB\nMemTotal:\t\t 42 kB", "MemTotal:", 42},             // last line without a line feed
      {"MemTotal: 7 kB\nMemTotal: 9 kB\n", "MemTotal:", 7},                 // the first line counts
      {"MemTotal:\nMemTotal: 9 kB\n", "MemTotal:", 9},                      // a line no longer than the key is passed over
      {"MemTotal: lots\n", "MemTotal:", 0},                                 // unreadable
      {"MemTotal: 99999999999999999999999 kB\n", "MemTotal:", 0},           // does not fit
      {"XMemTotal: 5 kB\n", "MemTotal:", 0},                                // must begin the line
      {"MemTotalX: 5 kB\n", "MemTotal:", 0},
      {"", "MemTotal:", 0},
  };
  for (auto& c : cases) EXPECT_EQ(parseMemInfo(c.text, c.key), c.want) << c.text;
}

TEST(ToolReport, MemorySection) {
  auto dir = testfiles::perTestDir("tool-mem-");
  // The first row works out as 16303212 - 9174344 = 7128868 kB used, which is 6.8 GiB and 43.7% of
  // the total. When available exceeds total, used is held at 0, as an unsigned subtraction would
  // wrap round. Rows with {} expect every field to be empty.
  struct Case {
    const char* meminfo;  // null: no meminfo file at all
    SystemMemoryInfo want;
  } cases[] = {
      {"MemTotal: 16303212 kB\nMemAvailable: 9174344 kB\n", {"15.5 GiB", "8.7 GiB", "6.8 GiB", "43.7%"}},
      {"MemTotal: 512 kB\n", {"512.0 KiB", "", "", ""}},          // no MemAvailable: only the total
      {"MemTotal: 512 kB\nMemAvailable: 0 kB\n", {"512.0 KiB", "", "", ""}},
      {"MemTotal: 100 kB\nMemAvailable: 400 kB\n", {"100.0 KiB", "400.0 KiB", "0 B", "0.0%"}},  // never a wrapped figure
      {"MemTotal: 0 kB\nMemAvailable: 10 kB\n", {}},
      {"MemFree: 10 kB\nMemAvailable: 10 kB\n", {}},
      {nullptr, {}},
  };
  for (auto& c : cases) {
    auto got = getLinuxMemoryInfo(memRoots(dir, c.meminfo));
    std::string label = c.meminfo ? c.meminfo : "(no file)";
    EXPECT_EQ(got.total, c.want.total) << label;
    EXPECT_EQ(got.available, c.want.available) << label;
    EXPECT_EQ(got.used, c.want.used) << label;
    EXPECT_EQ(got.usedPercent, c.want.usedPercent) << label;
  }
  // Without the system's figures the section falls back to the process's own, labelled.
  for (const char* text : {static_cast<const char*>(nullptr), "MemTotal: 0 kB\n"}) {
    auto got = getSystemMemoryInfo(memRoots(dir, text));
    EXPECT_NE(got.total.find("iB (来自运行时"), std::string::npos) << got.total;
    // The joined text is empty only if all three fields are.
    EXPECT_EQ(got.available + got.used + got.usedPercent, "");
    auto json = reportJson([&](SystemInfo& s) { s.systemMemory = got; });
    // Empty fields are left out of the JSON, so total is the only key.
    EXPECT_EQ(json["system_memory"].size(), 1u) << json["system_memory"];
  }
  fs::remove_all(dir);
}

TEST(ToolReport, NetworkInterfacesInIndexOrder) {
  auto net = getNetworkInfo(fixtureRoots(), "fixture-host");
  EXPECT_EQ(net.hostname, "fixture-host");
  ASSERT_TRUE(net.interfaces);
  auto& list = *net.interfaces;
  // This has to stop the test on a wrong size, because the loop below indexes want by the list's
  // length.
  ASSERT_EQ(list.size(), 5u);
  // Rows follow the interface index, compared as a number: tun0 has index 10 and comes last,
  // whereas as text 10 would sort ahead of 2 to 9.
  struct Want {
    const char* name;
    const char* mac;
    const char* flags;
    int64_t mtu;
    bool up, loopback, multicast;
  } want[] = {
      {"lo", "", "[UP LOOPBACK]", 65536, true, true, false},  // an all-zero address is no address
      {"eth0", "02:fc:00:0a:bc:01", "[UP BROADCAST MULTICAST]", 1500, true, false, true},
      {"ifb0", "ca:82:43:64:d4:37", "[BROADCAST]", 1500, false, false, false},  // down
      {"wg1", "", "[UP POINTTOPOINT]", 1420, true, false, false},              // no address file
      {"tun0", "", "[UP POINTTOPOINT MULTICAST]", 1420, true, false, true},    // empty address, index 10
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].mac, want[i].mac) << want[i].name;
    EXPECT_EQ(list[i].flags, want[i].flags) << want[i].name;
    EXPECT_EQ(list[i].mtu, want[i].mtu) << want[i].name;
    EXPECT_EQ(list[i].isUp, want[i].up) << want[i].name;
    EXPECT_EQ(list[i].isLoopback, want[i].loopback) << want[i].name;
    EXPECT_EQ(list[i].isMulticast, want[i].multicast) << want[i].name;
  }
  EXPECT_EQ(list[0].addresses, (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));
  EXPECT_FALSE(list[2].addresses) << "an empty address list is null";
  EXPECT_FALSE(list[4].addresses);

  auto none = fixtureRoots();
  none.netClass = fixture + "/no-such-dir";
  // Null tells a failed listing apart from a machine with no interfaces, which would be an empty
  // list.
  EXPECT_FALSE(getNetworkInfo(none, "h").interfaces) << "interfaces that cannot be listed are null";
  auto json = reportJson([&](SystemInfo& s) { s.network = getNetworkInfo(none, "h"); });
  // The key is still written, with null as its value, unlike the empty memory fields, which are
  // dropped.
  EXPECT_TRUE(json["network"]["interfaces"].is_null());
}

TEST(ToolReport, LiveInterfacesAndAddresses) {
  // The live system always has a loopback interface holding 127.0.0.1.
  auto net = getNetworkInfo(SystemRoots{}, "h");
  ASSERT_TRUE(net.interfaces);
  bool found = false;
  for (auto& i : *net.interfaces) {
    if (!i.isLoopback) continue;
    found = true;
    // The list is optional, so it must be present before the search below dereferences it.
    ASSERT_TRUE(i.addresses);
    EXPECT_NE(std::find(i.addresses->begin(), i.addresses->end(), "127.0.0.1/8"), i.addresses->end());
  }
  // Without this the test would pass when the loop met no loopback interface.
  EXPECT_TRUE(found);
}

TEST(ToolReport, EnvironmentSection) {
  // A value of 1 MiB shows that long values are neither cut in the collector nor in the JSON.
  std::string big(1 << 20, 'v');
  auto roots = fixtureRoots();
  // There are 17 entries and one has no equals sign, so 16 become variables. MONKEY and TOKENIZER
  // hold no secret but contain KEY and TOKEN: names are matched by parts and in any letter case,
  // so too much is masked sooner than too little.
  roots.environ = std::vector<std::string>{
      "PATH=/usr/bin", "NOEQUALS", "USERPROFILE=/win/home", "LC_ALL=C.UTF-8", "EMPTY=", "A=b=c", "BIG=" + big,
      "GITHUB_TOKEN=t1", "aws_secret_access_key=t2", "DB_PASSWORD=t3", "MYSQL_PASSWD=t4", "API_KEY=t5",
      "BasicAuth=t6", "GOOGLE_APPLICATION_CREDENTIALS=t7", "SESSION_COOKIE=t8", "MONKEY=t9", "TOKENIZER=t10"};
  auto env = getEnvironmentInfo(roots, {});
  EXPECT_EQ(env.count, 17) << "entries without \"=\" are counted";
  ASSERT_TRUE(env.variables);
  auto& v = *env.variables;
  EXPECT_EQ(v.size(), 16u);
  EXPECT_FALSE(v.count("NOEQUALS"));
  EXPECT_EQ(v.at("EMPTY"), "");
  EXPECT_EQ(v.at("A"), "b=c") << "split at the first equals sign";
  EXPECT_EQ(v.at("BIG"), big);
  for (const char* secret : {"GITHUB_TOKEN", "aws_secret_access_key", "DB_PASSWORD", "MYSQL_PASSWD", "API_KEY",
                             "BasicAuth", "GOOGLE_APPLICATION_CREDENTIALS", "SESSION_COOKIE", "MONKEY", "TOKENIZER"})
    EXPECT_EQ(v.at(secret), "*") << secret;
  EXPECT_EQ(v.at("PATH"), "/usr/bin");
  EXPECT_EQ(env.path, "/usr/bin");
  EXPECT_EQ(env.home, "/win/home") << "USERPROFILE stands in for an empty HOME";
  // The entries name no temporary directory, so this is the default.
  EXPECT_EQ(env.temp, "/tmp");
  EXPECT_EQ(env.shell, "");
  EXPECT_EQ(env.lang, "C.UTF-8") << "LC_ALL stands in for an empty LANG";
  // The entries hold no PWD; the value is the process's current directory.
  EXPECT_EQ(env.pwd, fs::current_path().string());

  auto json = reportJson([&](SystemInfo& s) { s.environment = env; });
  EXPECT_EQ(json["environment"]["variables"]["BIG"].get<std::string>().size(), big.size());
  std::vector<std::string> keys;
  for (auto& [k, _] : json["environment"].items()) keys.push_back(k);
  // shell is missing because it is empty, and the rest must keep this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"variables", "count", "path", "home", "temp", "lang", "pwd"}));

  // Leaving out the list must not change the count, which is still taken from all entries.
  auto hidden = getEnvironmentInfo(roots, {.listEnvironment = false});
  EXPECT_FALSE(hidden.variables);
  EXPECT_EQ(hidden.count, 17);
  auto hiddenJson = reportJson([&](SystemInfo& s) { s.environment = hidden; });
  EXPECT_FALSE(hiddenJson["environment"].contains("variables"));
}

TEST(ToolReport, UserFromTheAccountFile) {
  auto roots = fixtureRoots();
  auto u = getUserInfo(roots);
  EXPECT_EQ(u.uid, "1000");
  EXPECT_EQ(u.gid, "1001");
  EXPECT_EQ(u.username, "dev");
  EXPECT_EQ(u.name, "Dev Eloper") << "the full name ends at the first comma";
  EXPECT_EQ(u.homeDir, "/home/dev");
  roots.uid = 1002;  // a line with too few fields
  EXPECT_EQ(getUserInfo(roots).username, "");
  roots.uid = 4242;
  // Even uid is empty here, so an unknown id is not echoed back.
  EXPECT_EQ(getUserInfo(roots).uid, "") << "no entry: all empty";
  roots.passwd = fixture + "/no-such-file";
  roots.uid = 0;
  // An account file that cannot be read gives the same result as a missing entry, even for uid 0.
  EXPECT_EQ(getUserInfo(roots).username, "");
}

TEST(ToolReport, WholeReportOverFixtures) {
  auto json = nlohmann::ordered_json::parse(toJson(getSystemInfo(fixtureRoots())));
  std::vector<std::string> keys;
  for (auto& [k, _] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "unix", "hostname", "os", "runtime", "cpu", "system_memory",
                                            "network", "environment", "process", "user"}));
  EXPECT_EQ(json["hostname"], "fixture-host");
  EXPECT_EQ(json["network"]["hostname"], "fixture-host");
  // The architecture is copied from the report itself, so the check holds on any machine and fixes
  // only the other fields.
  EXPECT_EQ(json["os"], nlohmann::ordered_json::parse(R"({"type":"linux","arch":")" + json["os"]["arch"].get<std::string>() +
                                                      R"(","family":"Unix"})"));
  EXPECT_EQ(json["runtime"]["tasks"], 7);
  // The unfinished "C++2" accepts C++20 as well as later standards of that decade.
  EXPECT_NE(json["runtime"]["version"].get<std::string>().find(", C++2"), std::string::npos) << json["runtime"];
  EXPECT_GE(json["runtime"]["max_procs"].get<int>(), 1);
  EXPECT_EQ(json["runtime"]["gc_enabled"], true);
  EXPECT_EQ(json["cpu"].size(), 2u) << "model, mhz and cache_size are left out";
  EXPECT_EQ(json["system_memory"]["used_percent"], "43.7%");
  EXPECT_EQ(json["process"]["uid"], 1000);
  EXPECT_EQ(json["process"]["gid"], 1001);
  EXPECT_EQ(json["process"]["pid"], ::getpid());
  EXPECT_EQ(json["user"]["username"], "dev");
  EXPECT_FALSE(json["user"].contains("group"));
  // Local time in RFC 3339 with its offset, the same instant as "unix".
  std::string ts = json["timestamp"];
  // Date and time take 19 characters. A final Z makes 20, and an offset such as +08:00 makes 25
  // with its colon at index 22.
  EXPECT_TRUE(ts.size() == 20 ? ts.back() == 'Z' : ts.size() == 25 && ts[22] == ':') << ts;
  // Two seconds of slack cover the time between building the report and reading the clock.
  EXPECT_LE(std::abs(json["unix"].get<int64_t>() - static_cast<int64_t>(std::time(nullptr))), 2);

  // Two spaces per level; <, > and & escaped as in any JSON this program writes.
  std::string text = toJson(getSystemInfo(fixtureRoots()));
  // The 17 characters are the brace, the line feed, two spaces, the quoted key (11), the colon and
  // one space.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"timestamp\": ");
  EXPECT_NE(text.find("\n    \"type\": \"linux\",\n"), std::string::npos);
}

// With default roots the ids must be the process's real ones, compared with the system calls
// directly.
TEST(ToolReport, LiveReportNamesTheRealIds) {
  auto s = getSystemInfo();
  EXPECT_EQ(s.process.uid, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(s.process.gid, static_cast<int64_t>(::getgid()));
  EXPECT_EQ(s.process.ppid, static_cast<int64_t>(::getppid()));
  EXPECT_EQ(s.user.uid, std::to_string(::getuid()));
  EXPECT_EQ(s.process.execPath, fs::read_symlink("/proc/self/exe").string());
  EXPECT_GE(s.runtime.tasks, 1);
  EXPECT_NE(s.hostname, "");
}

namespace {
struct Answer {
  int status;
  std::string contentType, location, body;
};
// Runs the handler to its end on the calling thread and copies out what the recorder caught. The
// path in target does not choose the handler; the caller has done that already.
Answer call(const http::Handler& h, const std::string& method, const std::string& target) {
  auto t = http::newTestRequest(method, target);
  http::ResponseRecorder w;
  http::runSync(h(w, t->req));
  return {w.code, w.headers.get("Content-Type"), w.headers.get("Location"), w.body};
}
http::Handler row(const std::vector<ToolRoute>& rows, const std::string& path) {
  for (auto& r : rows)
    if (r.path == path) return r.handler;
  // ADD_FAILURE marks the test as failed but goes on, which a function with a return value needs,
  // as FAIL would return without one.
  ADD_FAILURE() << "no row " << path;
  return {};
}
}  // namespace

TEST(ToolRoutes, MethodsRedirectAndPage) {
  auto rows = toolRoutes({});
  ASSERT_EQ(rows.size(), 3u);
  auto info = call(row(rows, "/tool/sys-info"), "GET", "/tool/sys-info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(info.body)["process"]["pid"], ::getpid());
  // HEAD is refused like the others, so GET is the only method these two rows answer.
  for (const char* m : {"POST", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
    for (const char* path : {"/tool/sys-info", "/tool/"}) {
      auto a = call(row(rows, path), m, path);
      EXPECT_EQ(a.status, 405) << m << " " << path;
      EXPECT_EQ(a.body, "") << m << " " << path;
    }
  }
  // The row for "/tool/" gives the same page for paths below it.
  auto page = call(row(rows, "/tool/"), "GET", "/tool/anything/below");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("工具箱</title>"), std::string::npos);
  // The redirect, unlike the other two rows, does not depend on the method.
  for (const char* m : {"GET", "POST", "HEAD"}) {
    auto r = call(row(rows, "/tool"), m, "/tool");
    EXPECT_EQ(r.status, 301) << m;
    EXPECT_EQ(r.location, "/tool/") << m;
  }
}

TEST(ToolRoutes, EnvironmentCanBeLeftOut) {
  auto shown = nlohmann::json::parse(call(row(toolRoutes({}), "/tool/sys-info"), "GET", "/").body);
  auto hidden = nlohmann::json::parse(call(row(toolRoutes({.listEnvironment = false}), "/tool/sys-info"), "GET", "/").body);
  EXPECT_TRUE(shown["environment"].contains("variables"));
  EXPECT_FALSE(hidden["environment"].contains("variables"));
  // Both reports come from the same process, so the counts agree although one hides the list.
  EXPECT_EQ(hidden["environment"]["count"], shown["environment"]["count"]);
}

TEST(ToolRoutes, AFailedReportIsA500WithValidJson) {
  SysInfoSettings s;
  // Replacing build forces the failure. The message holds quotes, angle brackets and a line feed,
  // so the reply parses back to the same text only if it was escaped properly.
  s.build = [](const SysInfoSettings&) -> std::string { throw std::runtime_error("read \"/proc\": <gone>\n"); };
  auto a = call(sysInfoHandler(std::move(s)), "GET", "/tool/sys-info");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json({{"error", "read \"/proc\": <gone>\n"}}));
}
