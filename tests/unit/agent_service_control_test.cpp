/*
 * Checks how services are started, stopped and queried through pm2 and systemctl without having
 * either. The fixture puts a temporary folder first on PATH, tool() writes shell scripts there
 * under the programs' names, and each script logs its arguments before acting its part. Tests then
 * compare the returned result, the error text and, in some cases, the logged calls. Since PATH
 * belongs to the whole process, it is restored after each test.
 */
#include "agent/service_control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "test_files.hpp"

using namespace kestrove::agent;
namespace fs = std::filesystem;

namespace {

// Stand-ins for pm2 and systemctl on PATH that log their arguments, one per line.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testfiles::perTestDir("ksvc-");
    fs::create_directories(dir_);
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // from getenv.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Each argument is logged in brackets on its own line, so "my app" passed as one argument reads
  // "[my app]" and a split one would show as two lines. The body follows and decides output and
  // exit status.
  void tool(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The stream is closed at the end of the statement; Linux refuses to run a script that is
    // still open for writing.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> " << (dir_ / "calls").string()
                     << "; done\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string calls() { return testfiles::slurp(dir_ / "calls"); }
  fs::path dir_;
  std::string oldPath_;
};

}  // namespace

TEST(Service, LabelsAndDomains) {
  EXPECT_EQ(NewService("api", "pm2")->String(), "PM2(api)");
  EXPECT_EQ(NewService("nginx", "linux")->String(), "Systemd(nginx)");
  EXPECT_EQ(NewService("svc", "windows")->String(), "WindowsService(svc)");
  // Domain names are case-sensitive, and an unknown or empty one gives a null pointer.
  EXPECT_EQ(NewService("x", "PM2"), nullptr);
  EXPECT_EQ(NewService("x", ""), nullptr);
  auto w = NewService("svc", "windows");
  EXPECT_TRUE(w->Running());
  EXPECT_TRUE(w->Start());
  EXPECT_TRUE(w->Stop());
}

TEST_F(ServiceControlTest, UnknownDomainRunsNothing) {
  tool("pm2", "exit 0");
  tool("systemctl", "exit 0");
  EXPECT_FALSE(StartServer("api", "docker"));
  EXPECT_FALSE(StopServer("api", "pm"));
  // The tools exist and would succeed, so an empty log shows that the domain was refused before
  // any program was started.
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceControlTest, Pm2) {
  tool("pm2",
       "case \"$1\" in\n"
       "  jlist) echo '[{\"name\":\"api\",\"pid\":1},{\"name\":\"api server\"}]'; echo 'noise' >&2 ;;\n"
       "  stop) echo \"[PM2][ERROR] Process or Namespace $2 not found\"; exit 1 ;;\n"
       "esac\nexit 0");
  EXPECT_TRUE(StartServer("my app", "pm2"));
  auto r = StopServer("web", "pm2");
  ASSERT_FALSE(r);
  // The message joins the exit status and the program's output, whose final line break is kept.
  EXPECT_EQ(r.error().text, "执行 pm2 stop 失败: exit status 1, 输出: [PM2][ERROR] Process or Namespace web not found\n");
  // The name must equal an entry's name exactly: "ap" and "api2" fail beside "api". The noise on
  // standard error must not get mixed into the JSON.
  EXPECT_TRUE(pm2Service("api").Running());
  EXPECT_TRUE(pm2Service("api server").Running());
  EXPECT_FALSE(pm2Service("ap").Running());
  EXPECT_FALSE(pm2Service("api2").Running());
  // Four queries give four jlist calls, so the list is not cached.
  EXPECT_EQ(calls(), "[start]\n[my app]\n[stop]\n[web]\n[jlist]\n[jlist]\n[jlist]\n[jlist]\n");
}

TEST_F(ServiceControlTest, Systemd) {
  tool("systemctl",
       "case \"$1\" in\n"
       "  is-active) [ \"$2\" = nginx ] && { echo '  active  '; exit 0; }; echo inactive; exit 3 ;;\n"
       "  start) [ \"$2\" = broken ] && { echo 'Job failed' >&2; exit 1; } ;;\n"
       "esac\nexit 0");
  EXPECT_TRUE(StartServer("nginx", "linux"));
  EXPECT_TRUE(StopServer("nginx", "linux"));
  auto r = StartServer("broken", "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exit status 1");  // output is not captured
  // The tool prints "active" with blanks around it, so the output has to be trimmed before it is
  // compared.
  EXPECT_TRUE(linuxService("nginx").Running());
  EXPECT_FALSE(linuxService("redis").Running());
}

TEST_F(ServiceControlTest, MissingProgram) {
  ::setenv("PATH", dir_.c_str(), 1);  // neither program on the search path
  auto r = StartServer("api", "pm2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "执行 pm2 start 失败: exec: \"pm2\": executable file not found in $PATH, 输出: ");
  // A query that can't be run counts as not running.
  EXPECT_FALSE(pm2Service("api").Running());
  r = StopServer("nginx", "linux");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exec: \"systemctl\": executable file not found in $PATH");
}
