// Resuming a paused record while the broker is stopped, stalled and back: the change is stored every time, the
// request answers in bounded time, and announcements flow again once the broker is back. The broker is a
// Mosquitto of the test's own on a free port, so the shared one keeps serving everyone else.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "backup/module.h"
#include "entity/helpers/store_fixture.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq_env.h"
#include "frame/task/pool.h"
#include "support/private_mosquitto.h"
#include "support/process.h"
#include "system/endpoint_fixture.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using core::testing::PrivateMosquitto;
using mq::testing::Child;
using system::testing::Reply;
using system::testing::Serve;

TEST(TaskManagerBrokerFault, ResumeIsStoredWhileTheBrokerIsStoppedOrStalled) {
  ASSERT_FALSE(core::testing::Env("CORE_TEST_SQLITE_DIR").empty()) << "source <(scripts/services.sh env)";
  PrivateMosquitto broker;
  ASSERT_TRUE(broker.Start("bk-fault"));
  ASSERT_GT(broker.port(), 0);

  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  auto opened = mq::NewMQ(broker.Conf(), "core-test", pool);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();

  sql::Client* db = core::testing::SharedStore("sqlite3");
  ASSERT_NE(db, nullptr);
  const std::string project = core::testing::RandomName("t_");
  Module module(std::shared_ptr<sql::Client>(db, [](sql::Client*) {}), opened->mq, pool, core::SystemClock());
  http::RouteTable table({"/core/taskmanager"});
  module.Routes(table);
  http::Engine engine("test");
  auto auther = system::testing::TestAuther();
  ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)).has_value());
  const std::string token = system::testing::TokenFor(*auther, project, "u1");
  auto call = [&](const std::string& method, const std::string& target, std::string body = "") {
    return Serve(engine, method, target, {{"x-request-project", project}, {"Authorization", "Bearer " + token}},
                 std::move(body));
  };
  auto status_of = [&](const std::string& id) {
    return call("GET", "/core/taskmanager/" + id).Doc().value("status", "");
  };
  // Pauses the record and sets it going again; answers the resume's reply and how long it took.
  auto resume = [&](const std::string& id) {
    EXPECT_EQ(call("PATCH", "/core/taskmanager/" + id, R"({"status":"pause"})").status, 200);
    auto t0 = std::chrono::steady_clock::now();
    auto r = call("PATCH", "/core/taskmanager/" + id, R"({"status":"ongoing"})");
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };

  ASSERT_EQ(call("POST", "/core/taskmanager", R"({"id":"t1","type":"备份数据","status":"ongoing"})").status, 200);

  broker.Stop();
  auto [stopped, stopped_took] = resume("t1");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_LT(stopped_took, 15s);
  EXPECT_EQ(status_of("t1"), "ongoing") << "the change is stored without the broker";

  ASSERT_TRUE(broker.Restart());
  // The client reconnects on its own; announcements reach a subscriber of the broker again.
  Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-v", "-t",
             "taskmanagerrun/" + project + "/#"});
  bool delivered = false;
  for (int i = 0; i < 30 && !delivered; ++i) {
    EXPECT_EQ(resume("t1").first.status, 200);
    delivered = !sub.WaitLine("taskmanagerrun/" + project + "/t1", 1s).empty();
  }
  EXPECT_TRUE(delivered) << sub.Seen();

  // A stalled broker holds the announcement at most for its bound; the change is stored all the same.
  broker.Stall();
  auto [stalled, stalled_took] = resume("t1");
  EXPECT_EQ(stalled.status, 200) << stalled.body;
  EXPECT_LT(stalled_took, 15s);
  EXPECT_EQ(status_of("t1"), "ongoing");
  broker.Resume();

  (void)db->DropDB(Ctx{}, project);
  opened->cleanup();
  pool->Shutdown(2s);
}

}  // namespace
}  // namespace core::backup
