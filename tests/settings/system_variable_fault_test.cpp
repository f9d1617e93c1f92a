// System variables while their servers go away: a database and a broker of the test's own are killed under the
// routes. A dead database answers every route with an error reply; a dead broker loses only the notices.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "entity/helpers/store_fixture.h"
#include "frame/config/config.h"
#include "frame/task/pool.h"
#include "sql/private_server.h"
#include "support/private_mosquitto.h"
#include "variable_fixture.h"

namespace core::settings {
namespace {

using testing::Inbox;
using testing::WaitUntil;
using namespace std::chrono_literals;

std::shared_ptr<redis::Client> SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    config::RedisConf c;
    c.Addrs = {core::testing::Env("CORE_TEST_REDIS_ADDR")};
    auto opened = redis::NewRedisDB(c);
    return opened ? opened->client : std::shared_ptr<redis::Client>();
  }();
  return client;
}

using core::testing::PrivateMosquitto;

bool ClearError(const system::testing::Reply& r) {
  return r.status >= 400 && r.status < 600 && r.Doc().is_object() && r.Doc().contains("code");
}

TEST(SystemVariableFaultTest, AKilledDatabaseAnswersEveryRouteWithAnError) {
  ASSERT_NE(SharedRedis(), nullptr) << "CORE_TEST_REDIS_ADDR";
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  testing::VariableServer s;
  auto err = s.Build(opened->client, SharedRedis(), nullptr);
  ASSERT_TRUE(err.empty()) << err;
  const std::string p = core::testing::RandomName("t_");
  auto created = s.Call(p, "POST", "/core/systemVariable", R"({"name":"a","uid":"u1","type":"number","value":1})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.Doc().value("InsertedID", "");

  kill(my.Pid(), SIGKILL);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/core/systemVariable", ""},
      {"GET", "/core/systemVariable/" + id, ""},
      {"POST", "/core/systemVariable", R"({"name":"b","uid":"u2","type":"number","value":2})"},
      {"PATCH", "/core/systemVariable/" + id, R"({"value":3})"},
      {"PUT", "/core/systemVariable/" + id, R"({"uid":"u1","type":"number","value":4})"},
      {"DELETE", "/core/systemVariable/" + id, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = s.Call(p, c.method, c.target, c.body);
    EXPECT_TRUE(ClearError(r)) << r.status << " " << r.body;
  }
  opened->cleanup();
}

TEST(SystemVariableFaultTest, AKilledBrokerLosesOnlyTheNotices) {
  ASSERT_NE(SharedRedis(), nullptr) << "CORE_TEST_REDIS_ADDR";
  if (auto miss = core::testing::MissingService("sqlite3"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
  PrivateMosquitto broker;
  ASSERT_TRUE(broker.Start("sysvar_fault"));
  auto mq = mq::NewMQ(broker.Conf(), "core", std::make_shared<task::Pool>(task::PoolOptions{.workers = 2}));
  ASSERT_TRUE(mq.has_value()) << mq.error().Text();
  sql::Client* db = core::testing::SharedStore("sqlite3");
  ASSERT_NE(db, nullptr);
  testing::VariableServer s;
  auto err = s.Build(std::shared_ptr<sql::Client>(db, [](sql::Client*) {}), SharedRedis(), mq->mq);
  ASSERT_TRUE(err.empty()) << err;
  const std::string p = core::testing::RandomName("t_");
  Inbox inbox;
  ASSERT_TRUE(mq->mq->Consume(Ctx{}, {"systemvariable", p, "#"}, -1, inbox.Take()).has_value());

  auto created = s.Call(p, "POST", "/core/systemVariable", R"({"name":"a","uid":"u1","type":"number","value":1})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.Doc().value("InsertedID", "");
  // The acting user's table, which the log's read-back joins.
  entity::User u;
  u.id = "u1";
  static const sql::TableModel user_model = entity::User::Model();
  ASSERT_TRUE(db->Save(Ctx{}, p, entity::User::TableName(), sql::Item(u.ToRow(), &user_model)).has_value());
  ASSERT_EQ(s.Call(p, "PATCH", "/core/systemVariable/" + id, R"({"value":2})").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return !inbox.Under("systemvariable/" + p + "/").empty(); }));

  broker.Kill();
  auto patched = s.Call(p, "PATCH", "/core/systemVariable/" + id, R"({"value":3})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  auto row = s.module->SystemVariable().Store().Get(Ctx{}, p, id);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->value, "3");
  EXPECT_EQ(s.Call(p, "DELETE", "/core/systemVariable/" + id).status, 200);
  EXPECT_EQ(s.Call(p, "GET", "/core/systemVariable/" + id, "", {}, false).body, "{}");
  (void)db->DropDB(Ctx{}, p);
  mq->cleanup();
}

}  // namespace
}  // namespace core::settings
