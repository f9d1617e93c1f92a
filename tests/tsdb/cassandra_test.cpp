// The Cassandra driver and its CQL client against the loopback CQL node of cql_server.h (no Cassandra server is
// packaged for the distribution): the schema statements of a new table and the cache that spares them afterwards,
// one unlogged batch with bound values, rows left out and named, the password authenticator, paged answers and
// their normalised texts, broken frames, stalls against the request limit and the caller's deadline, and the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cql_server.h"
#include "driver_rows.h"
#include "tsdb/cassandra.h"
#include "tsdb/cql.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {
namespace {

using namespace std::chrono_literals;
using testing::CqlServer;
using Clock = std::chrono::steady_clock;

Config Settings(const CqlServer& server, int64_t max_conn = 1, std::string consistency = "one") {
  Config c;
  c.DBType = "cassandra";
  c.DBName = "corehist";
  c.Timeout = 2;
  c.MaxConn = max_conn;
  c.Cassandra.Addrs = {server.Addr()};
  c.Cassandra.Consistency = std::move(consistency);
  return c;
}

using testing::All;
using testing::Open;

// Rows with an empty department, as the record service writes them.
Row MakeRow(const std::string& table, const std::string& record, int64_t millis, std::map<std::string, Json> fields) {
  return testing::MakeRow(table, record, millis, std::move(fields), {{"department", ""}});
}

TEST(CassandraWrite, SchemaOnceThenOneUnloggedBatchWithBoundValuesAndRowsLeftOutNamed) {
  CqlServer server;
  auto driver = Open(Settings(server));
  ASSERT_TRUE(driver);
  // An empty list opens no connection.
  ASSERT_TRUE(driver->Write(Ctx{}, "p1", {}));
  EXPECT_TRUE(server.Requests().empty());

  std::vector<Row> rows = {MakeRow("t1", "r1", 1000, {{"a", "x"}, {"b", 1.5}}),
                           MakeRow("t1", "r2", 2000, {{"a", "y"}, {"b", 2.5}})};
  auto st = driver->Write(Ctx{}, "p1", rows);
  ASSERT_TRUE(st) << st.error().Text();
  const auto startup = server.Of("STARTUP");
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(startup[0].options.at("CQL_VERSION"), "3.0.0");
  const auto stmts = server.Statements();
  ASSERT_EQ(stmts.size(), 4u) << All(stmts);
  EXPECT_EQ(stmts[0], "USE \"corehist\"");
  EXPECT_EQ(stmts[1], "select * from \"s_p1_t1\" limit 1;");
  EXPECT_EQ(stmts[2],
            "create table \"s_p1_t1\" (id text,time timestamp,\"a\" varchar,\"b\" double, primary key (id, time)) "
            "WITH CLUSTERING ORDER BY (time DESC);");
  EXPECT_EQ(stmts[3], "BATCH");
  EXPECT_EQ(server.Columns("s_p1_t1"), (std::map<std::string, std::string>{
                                           {"a", "varchar"}, {"b", "double"}, {"id", "varchar"}, {"time", "timestamp"}}));
  auto batches = server.Of("BATCH");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].batch_type, 1);  // unlogged
  EXPECT_EQ(batches[0].consistency, 0x0001);
  ASSERT_EQ(batches[0].batch.size(), 2u);
  for (const auto& [text, values] : batches[0].batch) {
    EXPECT_EQ(text, "INSERT INTO \"s_p1_t1\" (time,id,\"a\",\"b\") VALUES (?,?,?,?)");
  }
  EXPECT_EQ(batches[0].batch[0].second, Json::parse(R"([1000,"r1","x",1.5])"));
  EXPECT_EQ(batches[0].batch[1].second, Json::parse(R"([2000,"r2","y",2.5])"));

  // The second write: no schema statement, the batch at once; a row whose b turns text is left out and named.
  server.Clear();
  st = driver->Write(Ctx{}, "p1",
                     {MakeRow("t1", "r1", 3000, {{"a", "z"}, {"b", "hot"}}), MakeRow("t1", "r2", 4000, {{"a", "w"}, {"b", 4.0}})});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("当前数据类型 varchar 与数据库中类型 double 不匹配"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("t1/r1@"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(Is(st.error(), ErrorKind::kInvalidInput));
  EXPECT_EQ(server.Statements(), std::vector<std::string>{"BATCH"}) << All(server.Statements());
  batches = server.Of("BATCH");
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].batch.size(), 1u);
  EXPECT_EQ(batches[0].batch[0].second, Json::parse(R"([4000,"r2","w",4.0])"));

  // A new field on the cached table is added with one alter; booleans and integers get their words.
  server.Clear();
  st = driver->Write(Ctx{}, "p1", {MakeRow("t1", "r3", 5000, {{"c", true}, {"d", int64_t{7}}})});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(server.Statements(), (std::vector<std::string>{"alter table \"s_p1_t1\" add \"c\" BOOLEAN;",
                                                           "alter table \"s_p1_t1\" add \"d\" int;", "BATCH"}))
      << All(server.Statements());
}

TEST(CassandraWrite, AnExistingTableIsReadAndNamesMustBePlain) {
  CqlServer server;
  server.AddTable("s_p1_t2", {{"id", "varchar"}, {"time", "timestamp"}, {"s", "varchar"}, {"on", "boolean"}});
  auto driver = Open(Settings(server));
  ASSERT_TRUE(driver);
  // The reported boolean matches the word BOOLEAN; no create or alter runs.
  auto st = driver->Write(Ctx{}, "p1", {MakeRow("t2", "r1", 1000, {{"s", "x"}, {"on", false}})});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(server.Statements(), (std::vector<std::string>{"USE \"corehist\"", "select * from \"s_p1_t2\" limit 1;", "BATCH"}));

  server.Clear();
  // Project and table ids are letters, digits and underscores; a field name keeps its quotes doubled.
  auto bad_project = driver->Write(Ctx{}, "p-1", {MakeRow("t2", "r1", 1000, {{"s", "x"}})});
  ASSERT_FALSE(bad_project);
  EXPECT_TRUE(Is(bad_project.error(), ErrorKind::kInvalidInput));
  auto bad_table = driver->Write(Ctx{}, "p1", {MakeRow("t\" ; drop", "r1", 1000, {{"s", "x"}})});
  ASSERT_FALSE(bad_table);
  // "s_", the project, "_" and the table make at most 48 characters, the server's limit.
  const std::string p24(24, 'p'), t24(24, 't'), t21(21, 't');
  auto long_name = driver->Write(Ctx{}, p24, {MakeRow(t24, "r1", 1000, {{"s", "x"}})});
  ASSERT_FALSE(long_name);
  EXPECT_TRUE(Is(long_name.error(), ErrorKind::kInvalidInput));
  EXPECT_NE(long_name.error().Text().find("48"), std::string::npos) << long_name.error().Text();
  EXPECT_TRUE(server.Statements().empty()) << All(server.Statements());
  EXPECT_TRUE(driver->Write(Ctx{}, p24, {MakeRow(t21, "r1", 1000, {{"s", "x"}})}));
  server.Clear();
  EXPECT_TRUE(server.Statements().empty()) << All(server.Statements());
  auto quoted = driver->Write(Ctx{}, "p1", {MakeRow("t3", "r1", 1000, {{"a\"b", 1.0}})});
  ASSERT_TRUE(quoted) << quoted.error().Text();
  EXPECT_EQ(server.Columns("s_p1_t3").count("a\"\"b"), 1u);
  // A kind without a column type, and an integer past 32 bits, are left out.
  auto unknown = driver->Write(Ctx{}, "p1", {MakeRow("t3", "r1", 1000, {{"x", Json::array({1})}})});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("未知数据类型"), std::string::npos) << unknown.error().Text();
  auto wide = driver->Write(Ctx{}, "p1", {MakeRow("t3", "r1", 1000, {{"n", int64_t{1} << 40}})});
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().Text().find("超出 int 列的范围"), std::string::npos) << wide.error().Text();
}

TEST(CassandraWrite, EitherWordingOfAMissingTableMakesTheTable) {
  for (bool version4 : {false, true}) {
    CqlServer server;
    server.SpeakVersion4(version4);
    auto driver = Open(Settings(server));
    ASSERT_TRUE(driver);
    auto st = driver->Write(Ctx{}, "p1", {MakeRow("t1", "r1", 1000, {{"a", "x"}})});
    ASSERT_TRUE(st) << version4 << ": " << st.error().Text();
    EXPECT_EQ(server.Queries(), (std::vector<std::string>{
                                    "select * from \"s_p1_t1\" limit 1;",
                                    "create table \"s_p1_t1\" (id text,time timestamp,\"a\" varchar, primary key (id, "
                                    "time)) WITH CLUSTERING ORDER BY (time DESC);",
                                    "BATCH"}))
        << version4 << ": " << All(server.Statements());
    EXPECT_EQ(server.Columns("s_p1_t1").count("a"), 1u) << version4;
    // Another failure of the probe is no missing table: nothing is created.
    server.SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
      if (text.rfind("select * from \"s_p1_t2\"", 0) != 0) return std::nullopt;
      CqlServer::Action a;
      a.refuse = "table s_p1_t2 is being dropped";
      return a;
    });
    EXPECT_FALSE(driver->Write(Ctx{}, "p1", {MakeRow("t2", "r1", 1000, {{"a", "x"}})}));
    EXPECT_TRUE(server.Columns("s_p1_t2").empty()) << version4;
  }
}

TEST(CassandraWrite, AnAlterThatTimedOutIsNotRepeatedByTheNextRow) {
  CqlServer server;
  server.AddTable("s_p1_t1", {{"id", "varchar"}, {"time", "timestamp"}, {"a", "varchar"}});
  auto driver = Open(Settings(server));
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->Write(Ctx{}, "p1", {MakeRow("t1", "r1", 1000, {{"a", "x"}})}));
  // The node applies the ALTER but answers after the caller's deadline.
  server.SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text.rfind("alter table", 0) != 0) return std::nullopt;
    CqlServer::Action a;
    a.hold = 2500ms;
    return a;
  });
  auto late = driver->Write(Ctx{}.WithTimeout(1s), "p1", {MakeRow("t1", "r2", 2000, {{"c", 1.5}})});
  ASSERT_FALSE(late);
  ASSERT_EQ(server.Columns("s_p1_t1").count("c"), 1u);
  server.SetRule(nullptr);
  server.Clear();
  // The next row reads the table again and finds the column: no second ALTER, which the node would refuse.
  auto st = driver->Write(Ctx{}, "p1", {MakeRow("t1", "r3", 3000, {{"c", 2.5}})});
  ASSERT_TRUE(st) << st.error().Text() << All(server.Statements());
  EXPECT_EQ(server.Queries(), (std::vector<std::string>{"select * from \"s_p1_t1\" limit 1;", "BATCH"}))
      << All(server.Statements());
}

TEST(CassandraAuth, PlainCredentialsAndAWrongPasswordWithTheServersText) {
  CqlServer server("cuser", "c-secret");
  Config c = Settings(server);
  c.Cassandra.Username = "cuser";
  c.Cassandra.Password = "c-secret";
  auto driver = Open(c);
  ASSERT_TRUE(driver);
  auto r = driver->Query(Ctx{}, "corehist", "select * from \"s_p1_t1\";");
  ASSERT_TRUE(r) << r.error().Text();
  auto auth = server.Of("AUTH_RESPONSE");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].text, std::string("\0cuser\0c-secret", 15));

  c.Cassandra.Password = "wrong";
  auto wrong = Open(c);
  ASSERT_TRUE(wrong);
  auto refused = wrong->Query(Ctx{}, "corehist", "select * from \"s_p1_t1\";");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("Provided username cuser and/or password are incorrect"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong"), std::string::npos);

  // Without credentials the server's demand is answered with an error of ours, naming no secret.
  Config none = Settings(server);
  auto anonymous = Open(none);
  ASSERT_TRUE(anonymous);
  auto demanded = anonymous->Query(Ctx{}, "corehist", "select 1;");
  ASSERT_FALSE(demanded);
  EXPECT_NE(demanded.error().Text().find("要求认证"), std::string::npos) << demanded.error().Text();
}

TEST(CassandraQuery, PagesAreFollowedAndTextsNormalised) {
  CqlServer server;
  server.SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text.rfind("select", 0) != 0) return std::nullopt;
    CqlServer::Action a;
    a.answer = true;
    a.columns = {{"time", "timestamp"}, {"v", "double"}, {"s", "varchar"}};
    a.pages = {Json::parse(R"([[1000, 1.5, "2024-05-01 10:00:05.12"]])"),
               Json::array({Json::array({2000, nullptr, std::string("a\0b", 3)})})};
    return a;
  });
  auto driver = Open(Settings(server, 1, "LOCAL_QUORUM"));
  ASSERT_TRUE(driver);
  auto r = driver->Query(Ctx{}, "corehist", "select time, \"v\", \"s\" from \"s_p1_t1\";");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Json::parse(R"([{"statement_id":0,"series":[{"columns":["time","v","s"],
              "values":[[1000,1.5,"2024-05-01T10:00:05.120+08:00"],[2000,null,"ab"]]}]}])"));
  auto queries = server.Of("QUERY");
  ASSERT_EQ(queries.size(), 3u);  // USE and two pages
  EXPECT_EQ(queries[1].page_size, 5000);
  EXPECT_EQ(queries[1].consistency, 0x0006);
  EXPECT_FALSE(queries[1].paging_state.has_value());
  EXPECT_EQ(queries[2].paging_state.value_or(""), "1");

  // A statement the node refuses fails with its text.
  server.SetRule([](const std::string&) -> std::optional<CqlServer::Action> {
    CqlServer::Action a;
    a.refuse = "Cannot execute this query as it might involve data filtering";
    return a;
  });
  auto refused = driver->Query(Ctx{}, "corehist", "select * from \"s_p1_t1\" where department IN ('d');");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Cannot execute this query as it might involve data filtering");
  EXPECT_EQ(driver->QueryField(Ctx{}, "p1", "t1").value(), FieldTypes{});
  auto filter = driver->QueryFilter(Ctx{}, "p1", Json::array());
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().Text(), "implement me");
}

TEST(CassandraFaults, ABrokenFrameAStallAndTheCallersDeadline) {
  CqlServer server;
  auto driver = Open(Settings(server));
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->Query(Ctx{}, "corehist", "select 1;"));
  // A frame announcing a body of 2^31 bytes ends the call at once and the connection is dropped.
  server.SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text != "select 2;") return std::nullopt;
    CqlServer::Action a;
    a.broken = true;
    return a;
  });
  auto started = Clock::now();
  auto broken = driver->Query(Ctx{}, "corehist", "select 2;");
  ASSERT_FALSE(broken);
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_NE(broken.error().Text().find("帧长度"), std::string::npos) << broken.error().Text();
  // The next call opens another connection and succeeds.
  server.Clear();
  ASSERT_TRUE(driver->Query(Ctx{}, "corehist", "select 1;"));
  EXPECT_EQ(server.Of("STARTUP").size(), 1u);

  // Stalled: a call on an open connection ends at the request limit of 11 seconds.
  server.Stall(true);
  started = Clock::now();
  auto limited = driver->Query(Ctx{}, "corehist", "select 1;");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrorKind::kDeadline)) << limited.error().Text();
  EXPECT_GE(Clock::now() - started, 10s);
  EXPECT_LT(Clock::now() - started, 30s);
  // The caller's own deadline comes first (here while the new connection waits for its STARTUP answer).
  started = Clock::now();
  auto stalled = driver->Query(Ctx{}.WithTimeout(1s), "corehist", "select 1;");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), ErrorKind::kDeadline)) << stalled.error().Text();
  EXPECT_LT(Clock::now() - started, 8s);
  server.Stall(false);

  // Stopped, then started again on the same port: a clear error, then the next call reconnects.
  server.Stop();
  auto stopped = driver->Query(Ctx{}, "corehist", "select 1;");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrorKind::kConnection)) << stopped.error().Text();
  server.Start();
  auto back = driver->Query(Ctx{}, "corehist", "select 1;");
  EXPECT_TRUE(back) << back.error().Text();
}

TEST(CassandraPool, AtMostMaxConnConnectionsPerContactPoint) {
  CqlServer server;
  server.SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text != "select 1;") return std::nullopt;
    CqlServer::Action a;
    a.hold = 300ms;
    return a;
  });
  auto driver = Open(Settings(server, 2));
  ASSERT_TRUE(driver);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  std::atomic<size_t> most{0};
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      if (driver->Query(Ctx{}, "corehist", "select 1;")) ++ok;
      size_t n = server.Connections();
      size_t seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_LE(most.load(), 2u);
  EXPECT_LE(server.Of("STARTUP").size(), 2u);
}

TEST(CqlSession, BoundValuesArePreparedAndAForgottenStatementIsPreparedAgain) {
  CqlServer server;
  server.AddTable("s_p1_t9", {{"id", "varchar"}, {"time", "timestamp"}, {"v", "double"}, {"n", "int"}});
  cql::ClusterConfig cfg;
  cfg.hosts = {server.Addr()};
  cfg.keyspace = "corehist";
  cql::Session session(cfg);
  const std::string insert = "INSERT INTO \"s_p1_t9\" (time,id,\"v\",\"n\") VALUES (?,?,?,?)";
  auto r = session.Query(Ctx{}, insert, {Json(int64_t{1000}), Json("r1"), Json(2.5), Json(nullptr)});
  ASSERT_TRUE(r) << r.error().Text();
  auto executed = server.Of("EXECUTE");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].values, Json::parse(R"J([1000,"r1",2.5,null])J"));
  EXPECT_EQ(executed[0].consistency, 0x0004);  // QUORUM by default
  // A value that does not fit its marker's type is refused before anything is sent.
  server.Clear();
  auto wrong = session.Query(Ctx{}, insert, {Json(int64_t{1000}), Json("r1"), Json("text"), Json(1)});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrorKind::kInvalidInput)) << wrong.error().Text();
  EXPECT_TRUE(server.Of("EXECUTE").empty());
  // The node forgot the statement: it is prepared again once, for an execution and for a batch.
  server.ForgetPrepared();
  ASSERT_TRUE(session.Query(Ctx{}, insert, {Json(int64_t{2000}), Json("r2"), Json(1.0), Json(3)}));
  server.ForgetPrepared();
  auto batch = session.Batch(Ctx{}, {{insert, {Json(int64_t{3000}), Json("r3"), Json(1.0), Json(4)}}});
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ(server.Of("PREPARE").size(), 2u);
  auto batches = server.Of("BATCH");
  ASSERT_EQ(batches.size(), 2u);  // refused as unprepared, then accepted
  EXPECT_EQ(batches[1].batch[0].second, Json::parse(R"J([3000,"r3",1.0,4])J"));
  EXPECT_EQ(session.Open(), 1u);
}

TEST(CassandraConstruct, ConsistencyNamesAndTheDefaultConstructor) {
  for (const char* name : {"", "any", "ONE", "Two", "three", "QUORUM", "all", "local_quorum", "EACH_QUORUM", "local_one"}) {
    EXPECT_TRUE(cql::ParseConsistency(name)) << name;
  }
  EXPECT_EQ(cql::ParseConsistency("").value(), cql::Consistency::kQuorum);
  EXPECT_FALSE(cql::ParseConsistency("serial"));
  Config c;
  c.DBType = "CASSANDRA";
  c.DBName = "corehist";
  c.Cassandra.Addrs = {"127.0.0.1:1"};
  c.Cassandra.Consistency = "most";
  EXPECT_FALSE(NewTSDB(c));
  c.Cassandra.Consistency = "";
  c.DBName = "core\"hist";
  EXPECT_FALSE(NewTSDB(c));
  c.DBName = "corehist";
  // Nobody is contacted at construction: an unreachable node still builds.
  auto opened = NewTSDB(c, DefaultConstructors());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto* driver = dynamic_cast<Cassandra*>(opened->client.get());
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->Cluster().conns_per_host, 1u);
  EXPECT_EQ(driver->Cluster().consistency, cql::Consistency::kQuorum);
  EXPECT_EQ(driver->Cluster().request_timeout, 11s);
}

}  // namespace
}  // namespace core::tsdb
