// The running binary registers the first administrator of new projects on a PostgreSQL server of the test's own:
// the set-up commits a handful of transactions whatever the pool keeps idle, a table missing later is made again on
// first use, and a set-up whose server stops halfway leaves no schema and answers a clear error.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "sql/private_server.h"
#include "sql/store.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::auth {
namespace {

using namespace std::chrono_literals;

class SetupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg_.Start()) << "could not start a PostgreSQL server of the test's own";
    auto opened = sql::NewDB(pg_.Conf(), core::SystemClock());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    core_.reset();
    if (db_.cleanup) db_.cleanup();
  }
  sql::Store& store() { return dynamic_cast<sql::Store&>(*db_.client); }

  // Starts the binary on the private server with the pool given.
  void StartCore(int max_idle) {
    core_.reset();
    http_ = core::testing::FreePort();
    int grpc = core::testing::FreePort();
    core::testing::PgConn pg{.host = "127.0.0.1", .port = std::to_string(pg_.port()), .user = "core", .db = "postgres"};
    auto cfg = core::testing::CoreConfig("core-setup-" + std::to_string(http_), http_, grpc)
                   .Set("App.Log.Level", 2)
                   .Set("App.JWTAuth.SigningKey", "setup-test-key")
                   .Set("App.MQ.MQTT.ClientIdPrefix", "coresetup" + std::to_string(http_))
                   .Postgres(pg, max_idle)
                   .Erase("App.Gorm.Postgres.Password")
                   .Set("App.Gorm.LogLevel", 2)
                   .Set("App.Gorm.MaxOpenConns", 16)
                   .Write(dir_, "config-" + std::to_string(http_) + ".yaml");
    core_ = std::make_unique<core::testing::CoreProcess>();
    core_->Start({"-c", cfg});
    ASSERT_TRUE(core_->WaitForPort(http_)) << core_->Stdout() << core_->Stderr();
  }
  // Stops the binary, so that its server sessions end and report what they did.
  void StopCore() {
    if (!core_) return;
    core_->Signal(SIGTERM);
    core_->Wait(20s);
    core_.reset();
  }

  core::testing::Reply Register(const std::string& project) {
    core::testing::Client c;
    return c.Do("POST", fmt::format("http://127.0.0.1:{}/core/register/admin", http_),
                {"x-request-project: " + project, "Content-Type: application/json"}, R"({"password":"Secret-1"})");
  }

  int64_t Number(const std::string& text, std::vector<sql::Value> args = {}) {
    sql::SqlText q(text);
    q.args() = std::move(args);
    sql::Rows rows;
    auto st = store().Query(Ctx{}, "", q, rows);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    if (!st || rows.values.empty() || rows.values[0].empty() || !rows.values[0][0].is_number()) return -1;
    return rows.values[0][0].get<int64_t>();
  }
  int64_t Tables(const std::string& project) {
    return Number("SELECT count(*) FROM information_schema.tables WHERE table_schema = $1", {sql::Value::Text(project)});
  }
  int64_t Schemas(const std::string& project) {
    return Number("SELECT count(*) FROM information_schema.schemata WHERE schema_name = $1",
                  {sql::Value::Text(project)});
  }
  // The transactions the server's sessions committed in the database, as far as they have reported them.
  int64_t Commits() {
    // This session's own reads are kept apart: a new connection each time, which reports when it closes.
    db_.cleanup();
    auto opened = sql::NewDB(pg_.Conf(), core::SystemClock());
    EXPECT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    std::this_thread::sleep_for(1200ms);  // sessions that just ended report within a second
    return Number("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()");
  }

  sql::testing::PrivatePostgres pg_;
  sql::Opened db_;
  core::testing::TempDir dir_;
  std::unique_ptr<core::testing::CoreProcess> core_;
  int http_ = 0;
};

TEST_F(SetupE2ETest, RegistrationCommitsFewTransactionsWhateverThePool) {
  for (int idle : {4, 0}) {
    SCOPED_TRACE("MaxIdleConns " + std::to_string(idle));
    StartCore(idle);
    const std::string project = "setup" + std::to_string(idle);
    int64_t before = Commits();
    auto r = Register(project);
    ASSERT_EQ(r.status, 200) << r.body;
    StopCore();
    int64_t after = Commits();
    EXPECT_EQ(Tables(project), 51);  // the fifty and the safe zones
    EXPECT_GT(after - before, 0);
    EXPECT_LT(after - before, 100) << "transactions committed by one registration";
    RecordProperty("commits_max_idle_" + std::to_string(idle), static_cast<int>(after - before));

    // A table gone later is made again on its first write, in one piece.
    StartCore(idle);
    auto token = nlohmann::json::parse(r.body).value("token", "");
    ASSERT_TRUE(Number("SELECT count(*) FROM (SELECT 1) x") == 1);
    sql::SqlText drop("DROP TABLE " + store().GetTableName(project, "setting"));
    sql::Rows none;
    ASSERT_TRUE(store().Query(Ctx{}, "", drop, none).has_value());
    core::testing::Client c;
    auto put = c.Do("PUT", fmt::format("http://127.0.0.1:{}/core/setting", http_),
                    {"x-request-project: " + project, "Content-Type: application/json", "Authorization: " + token},
                    R"({"name":"after"})");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(Number("SELECT count(*) FROM " + store().GetTableName(project, "setting")), 1);
    EXPECT_GT(Number("SELECT count(*) FROM pg_indexes WHERE schemaname = $1 AND tablename = 'setting'",
                     {sql::Value::Text(project)}),
              0);
    StopCore();
  }
}

TEST_F(SetupE2ETest, RegistrationWhoseServerStopsHalfwayLeavesNoSchema) {
  StartCore(4);
  const std::string project = "halfway";
  // Another session holds the lock that the set-up takes before it makes the operation log's table (the tenth of
  // fifty): the set-up waits there with its schema and nine tables made in its open transaction.
  sql::PostgresParams pp{"127.0.0.1", pg_.port(), "core", "", "postgres", "disable"};
  auto holder = sql::OpenPostgres(pp);
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  ASSERT_TRUE((*holder)->Exec("SELECT pg_advisory_lock(" + std::to_string(sql::DdlLockKey(project, "log")) + ")", {})
                  .has_value());
  auto reply = std::async(std::launch::async, [&] { return Register(project); });
  const bool waiting = core::testing::WaitUntil(
      [&] {
        return Number(
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'advisory' AND application_name = "
                   "'core'") > 0;
      },
      10s, 100ms);
  ASSERT_TRUE(waiting) << "the set-up never reached the lock";
  EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);

  // The server stops under the waiting set-up (and the lock's holder).
  db_.cleanup();
  ASSERT_EQ(pg_.Stop(), 0);
  holder->reset();
  auto r = reply.get();
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_LT(r.status, 600) << r.body;
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_NE(doc.value("code", 0), 0) << r.body;

  ASSERT_EQ(pg_.Resume(), 0);
  auto opened = sql::NewDB(pg_.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  db_ = std::move(*opened);
  EXPECT_EQ(Schemas(project), 0) << "the cut-off set-up left its schema";

  auto again = Register(project);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Tables(project), 51);
}

}  // namespace
}  // namespace core::auth
