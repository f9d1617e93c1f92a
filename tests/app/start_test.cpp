// The whole start as a peer sees it: the registration in etcd, the signal loop, the shutdown order.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "frame/etcd/etcd.h"
#include "support/command.h"
#include "support/core_config.h"
#include "support/process.h"
#include "support/wait.h"
#include "util/json_text.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

// Both numbers are chosen when the object is built and are copied with it, so the configuration
// and the checks of a test must share one object.
struct Ports {
  int http = FreePort();
  int grpc = FreePort();
};

CoreConfig BaseConfig(const std::string& name, const Ports& p, const TempDir& dir) {
  CoreConfig c(name, p.http, p.grpc);
  c.Set("App.Server.Metadata", {{"zone", "test"}}).SqliteIn(dir.path());
  return c;
}

std::shared_ptr<etcd::Client> Etcd() {
  etcd::Options o;
  o.endpoints = {Env("CORE_TEST_ETCD_ENDPOINT", "http://127.0.0.1:52379")};
  o.dial_timeout_seconds = 5;
  auto c = etcd::NewConn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

// The slash after the name keeps core-start-4100 from also matching the records of
// core-start-41000. A failed read gives an empty vector, the same as no records, so a wait for a
// count simply tries again.
std::vector<nlohmann::json> Records(etcd::Client& cli, const std::string& name) {
  Ctx ctx;
  auto r = cli.GetPrefix(ctx.WithTimeout(5s), "/microservices/" + name + "/");
  std::vector<nlohmann::json> out;
  if (!r) return out;
  for (auto& kv : r->kvs) out.push_back(nlohmann::json::parse(kv.value));
  return out;
}

// The whole reply (status line, headers, body) of a GET, through the curl command.
std::string Curl(const std::string& url) {
  std::string out;
  FILE* f = popen(("curl -si --max-time 10 '" + url + "'").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(StartTest, RegistersInEtcdAndShutsDownOnSigterm) {
  TempDir dir;
  Ports ports;
  std::string name = "core-start-" + std::to_string(ports.http);
  // Beside the server's own endpoints the configuration lists two more, one of them with an empty
  // Host. That one yields no record, which is why the wait below expects two and not three.
  auto cfg = BaseConfig(name, ports, dir)
                 .Merge(R"(  Endpoints:
    - Host: 10.9.8.7
      Metadata: {role: extra}
    - Host: ""
)",
                        "App")
                 .Write(dir);
  CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(ports.http)) << p.Stdout() << p.Stderr();
  auto cli = Etcd();
  ASSERT_TRUE(cli);
  ASSERT_TRUE(WaitUntil([&] { return Records(*cli, name).size() == 2; }, 10s)) << p.Stdout();
  auto recs = Records(*cli, name);
  const nlohmann::json* own = nullptr;
  const nlohmann::json* extra = nullptr;
  // Of the two records only the configured extra endpoint carries "role", which tells them apart.
  // The pointers reach into recs, so it must stay unchanged while they are used. Were both records
  // of one sort, the other pointer would stay null and fail the next assertion.
  for (auto& r : recs) (r["metadata"].contains("role") ? extra : own) = &r;
  ASSERT_TRUE(own && extra);
  EXPECT_EQ((*own)["version"], "");
  EXPECT_EQ((*own)["name"], name);
  EXPECT_EQ((*own)["metadata"]["zone"], "test");
  EXPECT_EQ((*own)["endpoints"], nlohmann::json::array({fmt::format("http://127.0.0.1:{}", ports.http),
                                                        fmt::format("grpc://127.0.0.1:{}", ports.grpc)}));
  // The extra endpoint names only a host; its record takes both ports from the server.
  EXPECT_EQ((*extra)["endpoints"], nlohmann::json::array({fmt::format("http://10.9.8.7:{}", ports.http),
                                                          fmt::format("grpc://10.9.8.7:{}", ports.grpc)}));
  EXPECT_EQ((*own)["id"].get<std::string>().size(), 36u);

  // The lease is about 15 seconds.
  Ctx ctx;
  auto kvs = cli->GetPrefix(ctx.WithTimeout(5s), "/microservices/" + name + "/");
  ASSERT_TRUE(kvs);
  // Lease 0 means in etcd that the key has none, and it would then outlive a process that died.
  ASSERT_NE(kvs->kvs[0].lease, 0);

  // The process answers through the whole chain.
  auto time_reply = Curl(fmt::format("http://127.0.0.1:{}/core/time", ports.http));
  EXPECT_NE(time_reply.find("HTTP/1.1 200"), std::string::npos) << time_reply;
  auto body = time_reply.substr(time_reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), 13u) << body;
  auto nope = Curl(fmt::format("http://127.0.0.1:{}/core/nope", ports.http));
  EXPECT_NE(nope.find("HTTP/1.1 404"), std::string::npos) << nope;
  EXPECT_NE(nope.find("X-Trace-Id"), std::string::npos) << nope;
  EXPECT_NE(nope.find("\"code\":100030003"), std::string::npos) << nope;

  // Unhandled, SIGHUP would end the process; here it is logged and the port must stay open.
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForOutput("接收到信号[hangup]"));
  EXPECT_TRUE(PortOpen(ports.http));

  // Taken before the signal, so the lower bound of 900 ms checked further down covers the whole
  // shutdown, from SIGTERM to exit.
  auto before = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForOutput("接收到信号[terminated]"));
  // The own record goes at once; the extra one stays until its lease expires.
  ASSERT_TRUE(WaitUntil([&] { return Records(*cli, name).size() == 1; }, 5s));
  EXPECT_TRUE(Records(*cli, name)[0]["metadata"].contains("role"));
  auto rc = p.Wait(15s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
  auto out = p.Stdout();
  EXPECT_NE(out.find("服务退出"), std::string::npos);
  // Clients are released newest first.
  std::vector<size_t> at;
  for (const char* name : {"task", "mq", "cron", "sql", "platform", "etcd", "redis"}) {
    // The closing quote makes the name match to its end, not as the start of a longer one. The
    // offsets, gathered in the expected order of release, must then rise.
    at.push_back(out.find(std::string("释放资源: ") + name + "\""));
    ASSERT_NE(at.back(), std::string::npos) << name << "\n" << out;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;
  Ctx del;
  (void)cli->DeletePrefix(del.WithTimeout(5s), "/microservices/" + name + "/");  // tidying only
}

// The name is checked before the servers listen, so both ports must still be closed after the
// exit.
TEST(StartTest, EmptyServerNameStopsBeforeAnyPortOpens) {
  TempDir dir;
  Ports ports;
  auto cfg = BaseConfig("", ports, dir).Write(dir);
  CoreProcess p;
  p.Start({"-c", cfg});
  // Wait gives an empty result when the process has not ended within the limit, so the assertion
  // separates a hang from a wrong status.
  auto rc = p.Wait(20s);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
  EXPECT_NE((p.Stdout() + p.Stderr()).find("服务名为空"), std::string::npos) << p.Stdout() << p.Stderr();
  EXPECT_FALSE(PortOpen(ports.http));
  EXPECT_FALSE(PortOpen(ports.grpc));
}

// The start pings Redis, so an address that refuses connections must end the process with a
// nonzero status.
TEST(StartTest, UnreachableRedisStopsTheStart) {
  TempDir dir;
  Ports ports;
  auto cfg = BaseConfig("core-noredis", ports, dir)
                 .Set("App.Redis.Addrs", nlohmann::json::array({"127.0.0.1:" + std::to_string(RefusedPort())}))
                 .Write(dir);
  CoreProcess p;
  p.Start({"-c", cfg});
  auto rc = p.Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
  EXPECT_NE((p.Stdout() + p.Stderr()).find("Redis客户端Ping错误:"), std::string::npos);
}

TEST(StartTest, UnknownBrokerKindStopsTheStart) {
  TempDir dir;
  Ports ports;
  auto cfg = BaseConfig("core-nomq", ports, dir).Set("App.MQ.MQType", "foo").Write(dir);
  CoreProcess p;
  p.Start({"-c", cfg});
  auto rc = p.Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
  auto out = p.Stdout() + p.Stderr();
  EXPECT_NE(out.find("未知mq类型"), std::string::npos) << out;
  // The clients built before the broker are released, newest first.
  auto cron = out.find("释放资源: cron");
  // Offsets in the output stand for time: redis is built before cron, so its release line must
  // come later.
  auto redis = out.find("释放资源: redis");
  ASSERT_NE(cron, std::string::npos) << out;
  EXPECT_LT(cron, redis);
  EXPECT_FALSE(PortOpen(ports.http));
}

TEST(StartTest, EmptySigningKeyStopsTheStart) {
  TempDir dir;
  Ports ports;
  // A null takes the place of the key.
  auto cfg = BaseConfig("core-nokey", ports, dir).Set("App.JWTAuth.SigningKey", nullptr).Write(dir);
  CoreProcess p;
  p.Start({"-c", cfg});
  auto rc = p.Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_NE(*rc, 0);
  EXPECT_FALSE(PortOpen(ports.http));
}

// Stops and restarts the shared etcd: serialised with the other tests that touch services.
TEST(StartRecoveryTest, RecordComesBackAfterEtcdRestart) {
  TempDir dir;
  Ports ports;
  std::string name = "core-etcd-restart-" + std::to_string(ports.http);
  auto cfg = BaseConfig(name, ports, dir).Write(dir);
  CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(ports.http));
  auto cli = Etcd();
  ASSERT_TRUE(WaitUntil([&] { return Records(*cli, name).size() == 1; }, 10s));
  std::string script = Env("CORE_SERVICES_SCRIPT", CORE_SOURCE_DIR "/scripts/services.sh");
  ASSERT_EQ(RunCommand({"bash", script, "stop", "etcd"}), 0);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(RunCommand({"bash", script, "start", "etcd"}), 0);
  // etcd keeps its data: the old record may come back with its old lease and expire; a new one must appear.
  EXPECT_TRUE(WaitUntil([&] { return Records(*cli, name).size() >= 1; }, 40s)) << p.Stdout();
  // The lease lasts about 15 seconds, so after 20 an old record from before the restart is gone,
  // while the new one remains only if the process keeps its lease alive. Hence at least one record
  // above and exactly one below.
  std::this_thread::sleep_for(20s);  // past the old lease
  EXPECT_EQ(Records(*cli, name).size(), 1u) << p.Stdout();

  // A lease that etcd drops (revoked here) takes the record with it; the process writes it again.
  Ctx ctx;
  auto kvs = cli->GetPrefix(ctx.WithTimeout(5s), "/microservices/" + name + "/");
  ASSERT_TRUE(kvs && kvs->kvs.size() == 1);
  // etcd deletes the keys attached to a lease when it is revoked, so the read right after finds
  // nothing until the process registers again.
  ASSERT_TRUE(cli->Revoke(ctx.WithTimeout(5s), kvs->kvs[0].lease));
  EXPECT_TRUE(Records(*cli, name).empty());
  EXPECT_TRUE(WaitUntil([&] { return Records(*cli, name).size() == 1; }, 20s)) << p.Stdout();
  p.Signal(SIGTERM);
  // An empty result from Wait never equals 0, so a timeout fails here as well as a bad status.
  EXPECT_EQ(p.Wait(20s), 0);
}

}  // namespace
}  // namespace core::testing
