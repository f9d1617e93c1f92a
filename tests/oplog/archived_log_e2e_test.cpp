// The running binary on PostgreSQL and the test broker: entries archived by a one-shot run are restored into the
// log with their ids, and the restore announces nothing on "logHandle".
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "frame/auth/auther.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;

// Lets the test sign tokens itself without a revocation store: Check answers false for every token
// and Set keeps nothing.
class NoRevocation : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  [[nodiscard]] Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

// Runs a shell command and returns what it printed, blocking until its output ends. The exit
// status is dropped, and a command that cannot be started gives an empty string, so callers must
// judge by the text.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

TEST(ArchivedLogE2ETest, ARestoreBringsTheEntryBackAndAnnouncesNothing) {
  auto env = [](const char* name, const std::string& fallback = "") { return core::testing::Env(name, fallback); };
  if (env("CORE_TEST_PG_HOST").empty()) GTEST_FAIL() << "CORE_TEST_PG_HOST is not set";
  const std::string mqtt_host = env("CORE_TEST_MQTT_HOST", "127.0.0.1");
  const std::string mqtt_port = env("CORE_TEST_MQTT_PORT", "51883");
  core::testing::TempDir dir;
  int http = core::testing::FreePort(), grpc = core::testing::FreePort();
  auto cfg = core::testing::CoreConfig("core-arclog-" + std::to_string(http), http, grpc)
                 .Set("App.Log.Level", 2)
                 .Set("App.JWTAuth.SigningKey", "arclog-e2e-key")
                 .Set("App.MQ.MQTT.Host", mqtt_host)
                 .Set("App.MQ.MQTT.Port", mqtt_port)
                 .Set("App.MQ.MQTT.ClientIdPrefix", "corearclog")
                 .Postgres(core::testing::PgConn::Shared())
                 .Set("App.Gorm.LogLevel", 2)
                 .Write(dir);
  core::testing::CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();

  auth::Options o;
  // Has to equal App.JWTAuth.SigningKey in the configuration above, because the running process
  // verifies the tokens that are signed here.
  o.signing_key = "arclog-e2e-key";
  o.expired = 3600;
  auth::JWTAuth auther(o, std::make_shared<NoRevocation>(), core::SystemClock());
  const std::string project = core::testing::RandomName("t_");
  auto token = auther.GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, "root");
  ASSERT_TRUE(token.has_value());
  const std::string base = fmt::format("http://127.0.0.1:{}/core", http);
  const std::vector<std::string> headers = {"x-request-project: " + project,
                                            "Authorization: Bearer " + token->access_token,
                                            "Content-Type: application/json"};
  core::testing::Client client;
  // The project's users: an archived entry's acting user is read from them (a project without the table fails the
  // read, as for every related table it lacks).
  auto* shared = core::testing::SharedStore("postgres");
  ASSERT_NE(shared, nullptr);
  // The project name is random, so its tables start empty and the counts of exactly 1 further down
  // hold. It is dropped again at the end.
  ASSERT_TRUE(shared->CreateDB(Ctx{}, project).has_value());
  static const sql::TableModel users = entity::User::Model();
  ASSERT_TRUE(shared->UpdateTable(Ctx{}, project, "user", &users).has_value());

  auto created = client.Do("POST", base + "/log", headers, R"({"type":"表增加","data":{"name":"alpha"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  // A missing InsertedID becomes an empty string, which the next line catches before the id is
  // used in any path.
  const std::string id = Json::parse(created.body).value("InsertedID", "");
  ASSERT_FALSE(id.empty());
  auto archived = client.Do("POST", base + "/archivecycle/archiveonce", headers,
                            R"({"time":{"$lte":"2999-01-01 00:00:00"},"type":"表增加"})");
  ASSERT_EQ(archived.status, 200) << archived.body;
  // The count is known when the request is answered, although the entry may not have moved yet.
  // The type filter keeps it at 1.
  EXPECT_EQ(Json::parse(archived.body), Json("一次性日志归档指令下发成功, 归档日志1条, 目标日志类型:[表增加]"));
  // The move runs after the answer.
  Json listed;
  // Parsing without exceptions turns a half-ready or failed answer into a discarded value, which
  // is no array, so the poll simply tries again for up to ten seconds.
  core::testing::WaitUntil(
      [&] {
        auto r =
            client.Do("GET", base + "/archivedlog?query=" + system::testing::Escape(R"({"withCount":true})"), headers);
        listed = Json::parse(r.body, nullptr, false);
        return listed.is_array() && listed.size() == 1;
      },
      10s, 100ms);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  EXPECT_EQ(listed[0].value("id", ""), id);

  // Everything on the project's "logHandle" topics while the restore runs; a message of the test's own shows the
  // subscription works.
  const std::string topic = "logHandle/" + project + "/#";
  // The subscriber needs a thread of its own, since Output blocks until mosquitto_sub gives up
  // after its 4 seconds (-W 4). The restore and the probe must both fall inside that window.
  auto heard = std::async(std::launch::async, [&] {
    return Output(fmt::format("mosquitto_sub -h {} -p {} -t '{}' -v -W 4 2>/dev/null", mqtt_host, mqtt_port, topic));
  });
  // Gives the subscriber time to connect. The broker does not deliver an ordinary message to
  // someone who subscribes after it was sent, so an announcement made too early would go
  // unnoticed.
  std::this_thread::sleep_for(800ms);
  auto restored = client.Do("POST", base + "/archivedlog/restore/" + id, headers);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Json::parse(restored.body), Json({{"status", "OK"}}));
  // Sent after the restore has answered, on a topic the subscription covers. Without it, silence
  // could also mean that the subscriber never connected.
  Output(fmt::format("mosquitto_pub -h {} -p {} -t 'logHandle/{}/probe' -m probe", mqtt_host, mqtt_port, project));
  const std::string messages = heard.get();
  // get() waits for the subscriber to end. With -v each message is printed as topic, space and
  // payload, so the exact match fails both on an additional announcement and on a lost probe.
  EXPECT_EQ(messages, "logHandle/" + project + "/probe probe\n");

  auto back = client.Do("GET", base + "/log/" + id, headers);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Json::parse(back.body).value("id", ""), id) << back.body;
  auto empty = client.Do("GET", base + "/archivedlog?query=" + system::testing::Escape("{}"), headers);
  EXPECT_EQ(Json::parse(empty.body, nullptr, false), Json::array()) << empty.body;
  // The list needs its "query", every route a token.
  auto no_query = client.Do("GET", base + "/archivedlog", headers);
  EXPECT_EQ(no_query.status, 400);
  EXPECT_EQ(Json::parse(no_query.body, nullptr, false).value("code", 0), 120230001) << no_query.body;
  // The project header alone is sent here, without Authorization, so the refusal comes from the
  // missing token.
  EXPECT_EQ(client.Do("DELETE", base + "/archivedlog/" + id, {"x-request-project: " + project}).status, 401);

  // The process is stopped before the project is dropped, so it is not still working on those
  // tables.
  p.Signal(SIGTERM);
  p.Wait(std::chrono::seconds(15));
  if (auto* db = core::testing::SharedStore("postgres")) (void)db->DropDB(Ctx{}, project);
}

}  // namespace
}  // namespace core::oplog
