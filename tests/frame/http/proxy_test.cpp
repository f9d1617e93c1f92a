// The client address behind proxies, as configured in Server.HTTP.TrustedProxies: a real server on an ephemeral
// port, requests from 127.0.0.1 (the proxy, when listed) with forwarding headers.
#include <gtest/gtest.h>

#include "client.h"
#include "frame/config/config.h"
#include "frame/http/http_server.h"
#include "frame/http/reply.h"

namespace core::http {
namespace {

// A one-route server echoes the client address it resolved, so a test can read the outcome of the
// proxy rules from the reply body. The first test builds a configuration per case, starts a server
// on it, sends the case's headers and compares the body. The second expects Start to fail on a
// malformed proxy entry.
class IpRouter : public IRouter {
 public:
  std::string Prefixes() const override { return "/core"; }
  Status Register(Engine& e) override {
    e.GET("/core/ip", [](Context& c) { c.Write(200, "text/plain", c.ClientIP()); });
    return Ok();
  }
};

config::AppConfig ProxyConfig(config::Strings proxies) {
  config::AppConfig conf;
  conf.RunMode = "test";
  conf.Server.HTTP.Host = "127.0.0.1";
  conf.Server.HTTP.Port = 0;
  conf.Server.HTTP.Timeout = 30;
  conf.Server.HTTP.TrustedProxies = std::move(proxies);
  return conf;
}

struct Running {
  std::unique_ptr<Server> server;
  std::string base;
};

// On failure this records the error and returns an empty Running, so callers must check server
// before using it. The port is read only after Start, because port 0 in the configuration leaves
// the choice to the system.
Running StartServer(IRouter& router, const config::AppConfig& conf) {
  auto server = InitHttpServer(router, {}, nullptr, conf);
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  if (!server) return {};
  auto st = (*server)->Start();
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  if (!st) return {};
  std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());
  return {std::move(*server), base};
}

TEST(TrustedProxyTest, ForwardedAddressIsBelievedOnlyFromConfiguredProxies) {
  IpRouter router;
  struct Case {
    std::string name;
    config::Strings proxies;
    std::vector<std::string> headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing configured", {}, {"X-Forwarded-For: 203.0.113.7"}, "127.0.0.1"},
      {"proxy listed", {"127.0.0.1"}, {"X-Forwarded-For: 203.0.113.7"}, "203.0.113.7"},
      // Read from the last entry back: the entries added by trusted proxies are skipped.
      {"chain of proxies", {" 10.0.0.0/8", "127.0.0.1 "}, {"X-Forwarded-For: 198.51.100.1, 203.0.113.7, 10.1.2.3"},
       "203.0.113.7"},
      {"network given", {"127.0.0.0/8"}, {"X-Real-IP: 203.0.113.9"}, "203.0.113.9"},
      {"other network", {"10.0.0.0/8"}, {"X-Forwarded-For: 203.0.113.7"}, "127.0.0.1"},
      {"no valid address", {"127.0.0.1"}, {"X-Forwarded-For: not-an-ip"}, "127.0.0.1"},
      {"only proxies", {"127.0.0.1", "10.0.0.0/8"}, {"X-Forwarded-For: 10.0.0.1, 10.0.0.2"}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = StartServer(router, ProxyConfig(c.proxies));
    ASSERT_TRUE(running.server);
    testing::Client client;
    auto r = client.Do("GET", running.base + "/core/ip", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    running.server->Stop();
  }
}

TEST(TrustedProxyTest, MalformedEntryFailsTheStart) {
  IpRouter router;
  // A prefix beyond IPv4's 32 bits, a host name and a prefix that is no number.
  for (const char* bad : {"10.0.0.0/33", "proxy.example", "10.0.0.1/x"}) {
    SCOPED_TRACE(bad);
    // Creating the server still succeeds with the bad entry; the valid one before it must not keep
    // Start from failing.
    auto server = InitHttpServer(router, {}, nullptr, ProxyConfig({"127.0.0.1", bad}));
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    auto st = (*server)->Start();
    ASSERT_FALSE(st.has_value());
    // The error has to quote the entry, so that it can be found in the configured list.
    EXPECT_NE(st.error().Text().find(bad), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace core::http
