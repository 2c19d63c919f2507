/*
 * Checks which proxy URL, or which empty string for no proxy, comes out of the environment for a
 * scheme and host. Environment variables belong to the whole process, so each test first clears
 * the six names, then sets what the case needs, calls proxyFromEnvironment, and clears the names
 * again at the end so that nothing reaches the tests that run after it.
 */
#include "core/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace kestrove;

namespace {
void clearProxyEnvironment() {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
}
}  // namespace

TEST(ProxyEnvironment, Table) {
  struct Case {
    const char* var;  // the proxy variable set to "http://p:1"
    const char* noProxy;
    const char* scheme;
    const char* host;
    std::string want;
  } cases[] = {
      {"HTTP_PROXY", nullptr, "http", "example.com", "http://p:1"},
      {"http_proxy", nullptr, "ws", "example.com", "http://p:1"},
      {"HTTP_PROXY", nullptr, "https", "example.com", ""},
      {"https_proxy", nullptr, "wss", "example.com", "http://p:1"},
      {"HTTPS_PROXY", nullptr, "HTTPS", "example.com", "http://p:1"},
      {"HTTP_PROXY", nullptr, "ftp", "example.com", ""},
      {"HTTP_PROXY", nullptr, "http", "LOCALHOST", ""},
      {"HTTP_PROXY", nullptr, "http", "app.localhost", ""},
      {"HTTP_PROXY", nullptr, "http", "127.1.2.3", ""},
      {"HTTP_PROXY", nullptr, "http", "[::1]", ""},
      {"HTTP_PROXY", nullptr, "http", "notlocalhost", "http://p:1"},
      {"HTTP_PROXY", "example.com", "http", "API.Example.com", ""},
      {"HTTP_PROXY", " .example.com ,x", "http", "example.com", ""},
      {"HTTP_PROXY", "example.com", "http", "badexample.com", "http://p:1"},
      {"HTTP_PROXY", "*", "http", "example.com", ""},
      {"HTTP_PROXY", ",,", "http", "example.com", "http://p:1"},
  };
  for (const auto& c : cases) {
    clearProxyEnvironment();
    ::setenv(c.var, "http://p:1", 1);
    // A null noProxy leaves no_proxy unset. The ",," row does set it, to a list with only empty
    // entries, and such a list must exempt no host.
    if (c.noProxy) ::setenv("no_proxy", c.noProxy, 1);
    EXPECT_EQ(proxyFromEnvironment(c.scheme, c.host), c.want) << c.var << " " << c.scheme << "://" << c.host;
  }
  clearProxyEnvironment();
}

TEST(ProxyEnvironment, UpperCaseWinsOverLowerCase) {
  clearProxyEnvironment();
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  EXPECT_EQ(proxyFromEnvironment("http", "example.com"), "http://upper:1");
  ::setenv("HTTP_PROXY", "", 1);
  // An empty HTTP_PROXY counts as not set, so the lower-case variable is used rather than no proxy
  // at all.
  EXPECT_EQ(proxyFromEnvironment("http", "example.com"), "http://lower:1");
  clearProxyEnvironment();
}
