// The log writes while the database goes away and comes back, on servers of the test's own: an error reply while it
// is gone, and nothing lost once it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "entity/log.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/http/route_table.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;

// Drives the log's HTTP routes in process against a database server that each test starts for
// itself and then restarts, kills or stops. Served puts the settings, the module, the route table
// and the engine over one database client, and its requests go out as root in project p1. Every
// test first writes an entry while the server is up, so that a later error can be laid to the
// outage. Call shows the raw answer during an outage; Settled is for the time after the server is
// back.
struct Served {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::unique_ptr<Module> module;
  // Members are destroyed in reverse order, so the engine goes before the module whose routes it
  // serves.
  std::unique_ptr<http::Engine> engine;

  // GoogleTest's ASSERT macros cannot be used in a constructor, so failures are recorded with
  // EXPECT and the building goes on; this is why the settings are dereferenced below only if they
  // were made.
  explicit Served(std::shared_ptr<sql::Client> db) {
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, db, nullptr, o);
    EXPECT_TRUE(setting.has_value());
    LogStoreDeps deps;
    deps.db = db;
    if (setting) deps.settings = *setting;
    module = std::make_unique<Module>(auther, core::SystemClock(), deps, "root");
    http::RouteTable table({"/core/log"});
    module->Routes(table);
    engine = std::make_unique<http::Engine>("test");
    // The module has to fill the table before it is registered. The guard uses the same auther
    // that signs the tokens in Call.
    EXPECT_TRUE(table.Register(*engine, auth::TokenRuleGuard(auther)).has_value());
  }
  Reply Call(const std::string& method, const std::string& target, std::string body = "") {
    return Serve(*engine, method, target,
                 {{"x-request-project", "p1"},
                  {"Authorization", "Bearer " + system::testing::TokenFor(*auther, "p1", "root")}},
                 std::move(body));
  }
  // Retries a few times: the first call after a restart may meet a connection the restart cut.
  Reply Settled(const std::string& method, const std::string& target, const std::string& body = "") {
    // At most four requests: the first and three repeats, without a pause. It stops at the first
    // 200, and otherwise hands back the last reply for the caller to judge.
    auto r = Call(method, target, body);
    for (int i = 0; i < 3 && r.status != 200; ++i) r = Call(method, target, body);
    return r;
  }
};

// The same client is used before and after the restart, so it has to find its way back to the
// server without being opened again.
TEST(LogFaultTest, RestartedDatabaseLosesNoEntry) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  auto first = s.Call("POST", "/core/log", R"({"type":"表增加","data":{"name":"before"}})");
  ASSERT_EQ(first.status, 200) << first.body;
  // A reply without the key gives an empty text, which the next check stops before it could become
  // part of the PATCH target.
  const std::string id = first.Doc().value("InsertedID", "");
  ASSERT_FALSE(id.empty());

  ASSERT_EQ(pg.Restart(), 0);
  auto again = s.Settled("POST", "/core/log", R"({"type":"表增加","data":{"name":"after"}})");
  ASSERT_EQ(again.status, 200) << again.body;
  // The entry written before the restart is still there: its update finds it.
  EXPECT_EQ(s.Settled("PATCH", "/core/log/" + id, R"({"message":"kept"})").status, 200);
  static const sql::TableModel model = entity::Log::Model();
  sql::Row found = Json::object();
  // Reads the row through the client and not through a route, so the check does not lean on the
  // HTTP read.
  ASSERT_TRUE(opened->client->FindByID(Ctx{}, "p1", "log", id, sql::Dest(found, &model)).has_value());
  entity::Log stored;
  ASSERT_TRUE(stored.FromRow(found).has_value());
  // The first POST carried no message, so this text can only come from the PATCH sent after the
  // restart.
  EXPECT_EQ(stored.message, "kept");
  opened->cleanup();
}

TEST(LogFaultTest, KilledDatabaseAnswersEveryWriteWithAnError) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  auto first = s.Call("POST", "/core/log", R"({"type":"表增加"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Doc().value("InsertedID", "");

  const int pid = my.Pid();
  // kill() with zero or a negative number addresses process groups, so a pid that was not found
  // has to end the test here.
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  // Signal 0 delivers nothing and only probes, so the call fails once the process is gone. Without
  // the wait, the writes below could still meet a dying server.
  core::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5), 50ms);
  struct Case {
    std::string method, target, body;
  };
  for (const auto& c : std::vector<Case>{{"POST", "/core/log", R"({"type":"表增加"})"},
                                         {"PATCH", "/core/log/" + id, R"({"message":"x"})"},
                                         {"PUT", "/core/log/" + id, R"({"type":"表增加"})"},
                                         {"DELETE", "/core/log/" + id, ""}}) {
    // Call and not Settled: an error is the expected answer, and it has to come on the first try.
    auto r = s.Call(c.method, c.target, c.body);
    EXPECT_GE(r.status, 400) << c.method << " " << c.target << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << c.method << ": " << r.body;
    EXPECT_FALSE(r.Doc().value("message", "").empty()) << c.method << ": " << r.body;
  }
  // The catalogue needs no database.
  EXPECT_EQ(s.Call("GET", "/core/log/type").status, 200);
  opened->cleanup();
}

TEST(LogFaultTest, StoppedDatabaseFailsTheListUntilItIsBack) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  auto first = s.Call("POST", "/core/log", R"({"type":"表增加","data":{"name":"kept"}})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.Doc().value("InsertedID", "");
  const std::string list = "/core/log?query=" + system::testing::Escape(R"({"project":{"user.name":1}})");
  ASSERT_EQ(s.Call("GET", list).status, 200);
  // Status and body are kept as they are, and the read after the stop is compared with them
  // instead of with fixed values.
  const auto before = s.Call("GET", "/core/log/" + id);

  ASSERT_EQ(pg.Stop(), 0);
  // One clock spans both reads, so the 60 seconds are their sum. A read that waits long on the
  // stopped server shows up there.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& target : {list, "/core/log/" + id}) {
    auto r = s.Call("GET", target);
    EXPECT_GE(r.status, 400) << target << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << target << ": " << r.body;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  ASSERT_EQ(pg.Resume(), 0);
  // Retrying here lets the list absorb a connection that the stop cut, and the single read after
  // it can then use a plain Call.
  auto back = s.Settled("GET", list);
  ASSERT_EQ(back.status, 200) << back.body;
  ASSERT_TRUE(back.Doc().is_array()) << back.body;
  // Exactly one entry: the one written before the stop, neither lost nor doubled.
  ASSERT_EQ(back.Doc().size(), 1u) << back.body;
  EXPECT_EQ(back.Doc()[0].value("id", ""), id);
  // The single read answers as it did before the stop.
  auto one = s.Call("GET", "/core/log/" + id);
  EXPECT_EQ(one.status, before.status) << one.body;
  EXPECT_EQ(one.body, before.body);
  opened->cleanup();
}

TEST(LogFaultTest, StoppedDatabaseFailsTheExportWithoutAFile) {
  sql::testing::PrivatePostgres pg;
  ASSERT_TRUE(pg.Start());
  auto opened = sql::NewDB(pg.Conf(), core::SystemClock());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Served s(opened->client);
  ASSERT_EQ(s.Call("POST", "/core/log", R"({"type":"表增加","data":{"name":"kept"}})").status, 200);
  const std::string query = "?query=" + system::testing::Escape(R"({"project":{"time":1,"type":1}})");
  // Both formats have to work first, or a failure after the stop would prove nothing.
  for (const char* type : {"excel", "pdf"}) {
    auto r = s.Call("GET", std::string("/core/log/export/") + type + query);
    ASSERT_EQ(r.status, 200) << type << ": " << r.body.substr(0, 200);
  }

  ASSERT_EQ(pg.Stop(), 0);
  const auto start = std::chrono::steady_clock::now();
  for (const char* type : {"excel", "pdf"}) {
    auto r = s.Call("GET", std::string("/core/log/export/") + type + query);
    // Bodies are cut to 200 characters in the messages because a successful export would be a
    // whole document.
    EXPECT_GE(r.status, 400) << type << ": " << r.body.substr(0, 200);
    EXPECT_TRUE(r.Doc().contains("code")) << type << ": " << r.body.substr(0, 200);
    // This header is what offers a reply as a download, so its absence shows that the error is not
    // handed over as a file.
    EXPECT_TRUE(r.headers.Get("Content-Disposition").empty()) << type;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
  // The handlers that need no database still answer.
  EXPECT_EQ(s.Call("GET", "/core/log/type").status, 200);

  ASSERT_EQ(pg.Resume(), 0);
  auto back = s.Settled("GET", "/core/log/export/excel" + query);
  EXPECT_EQ(back.status, 200) << back.body.substr(0, 200);
  opened->cleanup();
}

}  // namespace
}  // namespace core::oplog
