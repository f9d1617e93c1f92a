// The TDengine driver and its REST connector against the loopback TDengine endpoint of taos_server.h: batches and
// their limit in flight, a batch stalled past the caller's deadline, the schema statements of a new project and the
// cache that spares them afterwards, rows left out and named, the answers of Query, and the construction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver_rows.h"
#include "frame/task/pool.h"
#include "support/wait.h"
#include "taos_server.h"
#include "tsdb/shaping.h"
#include "tsdb/taos_query.h"
#include "tsdb/tdengine.h"
#include "tsdb/tdengine_rest.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {
namespace {

using namespace std::chrono_literals;
using testing::TaosServer;

std::shared_ptr<task::Pool> SharedPool() {
  static auto pool = std::make_shared<task::Pool>(task::PoolOptions{8, 0, 0});
  return pool;
}

Config Settings(const TaosServer& server, int64_t batch, int64_t max_conn, int64_t timeout = 5) {
  Config c;
  c.DBType = "TDENGINE";
  c.DBName = "corehist";
  c.Timeout = timeout;
  c.MaxConn = max_conn;
  c.TDengine.DriverName = "taosRestful";
  c.TDengine.Addr = server.Dsn();
  c.TDengine.WriteBatchSize = batch;
  return c;
}

using testing::MakeRow;

std::shared_ptr<TSDB> Open(const Config& c) { return testing::Open(c, DefaultConstructors(SharedPool())); }

size_t Lines(const std::string& sql) { return static_cast<size_t>(std::count(sql.begin(), sql.end(), '\n')); }

std::vector<std::string> Inserts(const TaosServer& s) {
  std::vector<std::string> out;
  for (const auto& q : s.Sql()) {
    if (q.rfind("INSERT INTO", 0) == 0) out.push_back(q);
  }
  return out;
}

TEST(TDengineWrite, BatchesOfTheSizeAndNeverMoreThanMaxConnInFlight) {
  TaosServer server;
  auto driver = Open(Settings(server, 10, 2));
  ASSERT_TRUE(driver);
  std::vector<Row> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(MakeRow("t", "r" + std::to_string(i), 1000 * i, {{"v", 1.5 * i}}));
  // The schema statements of the first row run first; then each insert is held a while so that batches overlap.
  server.SetRule([](const std::string& sql) -> std::optional<TaosServer::Action> {
    if (sql.rfind("INSERT INTO", 0) != 0) return std::nullopt;
    TaosServer::Action a;
    a.hold = 300ms;
    return a;
  });
  auto st = driver->Write(Ctx{}, "p", rows);
  ASSERT_TRUE(st) << st.error().Text();
  auto inserts = Inserts(server);
  ASSERT_EQ(inserts.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& i : inserts) sizes.push_back(Lines(i));
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 10, 10}));
  EXPECT_EQ(server.MaxOverlap("INSERT INTO"), 2);
  EXPECT_EQ(server.Written().size(), 25u);
}

TEST(TDengineWrite, ABatchStalledPastTheDeadlineFailsAndTheOthersStayWritten) {
  TaosServer server;
  auto driver = Open(Settings(server, 10, 2, 0));
  ASSERT_TRUE(driver);
  std::vector<Row> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(MakeRow("t", "r" + std::to_string(i), 1000 * i, {{"v", i * 1.0}}));
  // The batch holding r12 (the second) never answers in time.
  constexpr auto kHold = 4s;
  server.SetRule([kHold](const std::string& sql) -> std::optional<TaosServer::Action> {
    if (sql.rfind("INSERT INTO", 0) != 0 || sql.find("`p`.`r12`") == std::string::npos) return std::nullopt;
    TaosServer::Action a;
    a.hold = kHold;
    return a;
  });
  const auto started = std::chrono::steady_clock::now();
  auto st = driver->Write(Ctx{}.WithTimeout(1500ms), "p", rows);
  // Ended by the caller's deadline while the server still held the batch, not by the server's late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHold);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "执行插入超时");
  // The first and the last batch were answered (written); only the stalled one was not.
  int answered = 0;
  for (const auto& s : server.Statements()) {
    if (s.sql.rfind("INSERT INTO", 0) != 0) continue;
    if (s.sql.find("`p`.`r12`") != std::string::npos) {
      EXPECT_FALSE(s.answered);
    } else {
      EXPECT_TRUE(s.answered);
      ++answered;
    }
  }
  EXPECT_EQ(answered, 2);
}

TEST(TDengineWrite, ANewProjectGetsItsSchemaOnceAndARowOfTheWrongKindIsLeftOutAndNamed) {
  TaosServer server;
  auto driver = Open(Settings(server, 10, 2));
  ASSERT_TRUE(driver);
  server.Clear();
  ASSERT_TRUE(driver->Write(Ctx{}, "p", {MakeRow("t", "r1", 0, {{"temp", 21.5}, {"name", "a'b\\"}})}));
  auto sql = server.Sql();
  ASSERT_EQ(sql.size(), 5u);
  EXPECT_EQ(sql[0], "SELECT count(*) as c FROM INFORMATION_SCHEMA.INS_DATABASES WHERE NAME='p';");
  EXPECT_EQ(sql[1], "create database if not exists `p`");
  EXPECT_EQ(sql[2], "select * from `p`.`t` limit 1;");
  EXPECT_EQ(sql[3],
            "create table if not exists `p`.`t` (time TIMESTAMP,`name` NCHAR(100),`temp` DOUBLE) "
            "TAGS(id BINARY(24), department BINARY(96))");
  EXPECT_EQ(sql[4].rfind("INSERT INTO `p`.`r1`(time,`name`,`temp`) USING `p`.`t` TAGS('r1','') VALUES(", 0), 0u)
      << sql[4];
  EXPECT_NE(sql[4].find(",'a\\'b\\\\',21.5)"), std::string::npos) << sql[4];

  // Cached: the next rows run no schema statement; a new field one ALTER.
  server.Clear();
  ASSERT_TRUE(driver->Write(Ctx{}, "p", {MakeRow("t", "r2", 1000, {{"temp", 1e6}})}));
  ASSERT_EQ(server.Sql().size(), 1u);
  EXPECT_NE(server.Sql()[0].find("VALUES('"), std::string::npos);
  EXPECT_NE(server.Sql()[0].find(",1e+06)"), std::string::npos) << server.Sql()[0];
  server.Clear();
  ASSERT_TRUE(driver->Write(Ctx{}, "p", {MakeRow("t", "r2", 2000, {{"on", true}})}));
  ASSERT_EQ(server.Sql().size(), 2u);
  EXPECT_EQ(server.Sql()[0], "ALTER TABLE `p`.`t` ADD COLUMN `on` BOOL;");
  EXPECT_EQ(server.Columns("p", "t").at("on"), "BOOL");

  // Text after double: that row is left out and named, the other one is written.
  server.Clear();
  auto st = driver->Write(Ctx{}, "p",
                          {MakeRow("t", "r3", 3000, {{"temp", "hot"}}), MakeRow("t", "r4", 3000, {{"temp", 7.25}})});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("当前数据类型 NCHAR(100) 与缓存中数据库中类型 DOUBLE 不匹配"), std::string::npos)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("t/r3@"), std::string::npos) << st.error().Text();
  auto inserts = Inserts(server);
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(Lines(inserts[0]), 1u);
  EXPECT_NE(inserts[0].find("`p`.`r4`"), std::string::npos) << inserts[0];

  // A row without fields: nothing to write and no error; a record id with a back quote is refused and named.
  server.Clear();
  EXPECT_TRUE(driver->Write(Ctx{}, "p", {MakeRow("t", "r5", 0, {{"temp", nullptr}})}));
  EXPECT_TRUE(server.Sql().empty());
  auto quoted = driver->Write(Ctx{}, "p", {MakeRow("t", "r`x", 0, {{"temp", 1.0}})});
  ASSERT_FALSE(quoted);
  EXPECT_NE(quoted.error().Text().find("反引号"), std::string::npos) << quoted.error().Text();
  for (const auto& s : server.Sql()) EXPECT_EQ(s.find("r`x"), std::string::npos) << s;
}

TEST(TDengineWrite, AFailedCreationIsForgottenSoTheNextRowTriesAgain) {
  TaosServer server;
  auto driver = Open(Settings(server, 10, 1));
  ASSERT_TRUE(driver);
  std::atomic<bool> refuse{true};
  server.SetRule([&](const std::string& sql) -> std::optional<TaosServer::Action> {
    if (!refuse || sql.rfind("create table", 0) != 0) return std::nullopt;
    TaosServer::Action a;
    a.refuse = "Out of memory";
    return a;
  });
  auto st = driver->Write(Ctx{}, "p", {MakeRow("t", "r1", 0, {{"temp", 1.0}})});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("创建表"), std::string::npos) << st.error().Text();
  refuse = false;
  ASSERT_TRUE(driver->Write(Ctx{}, "p", {MakeRow("t", "r1", 0, {{"temp", 1.0}})}));
  EXPECT_EQ(server.Columns("p", "t").at("temp"), "DOUBLE");
}

TEST(TDengineWrite, AnAlterThatTimedOutIsNotRepeatedByTheNextRow) {
  TaosServer server;
  auto driver = Open(Settings(server, 10, 1));
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->Write(Ctx{}, "p", {MakeRow("t", "r1", 0, {{"temp", 1.0}})}));
  // The server applies the ALTER after the caller has given up waiting.
  server.SetRule([](const std::string& sql) -> std::optional<TaosServer::Action> {
    if (sql.rfind("ALTER TABLE", 0) != 0) return std::nullopt;
    TaosServer::Action a;
    a.hold = 2s;
    return a;
  });
  auto late = driver->Write(Ctx{}.WithTimeout(800ms), "p", {MakeRow("t", "r1", 1000, {{"on", true}})});
  ASSERT_FALSE(late);
  core::testing::WaitUntil([&] { return server.Columns("p", "t").count("on") != 0; }, 5s, 50ms);
  ASSERT_EQ(server.Columns("p", "t").count("on"), 1u);
  server.SetRule(nullptr);
  server.Clear();
  // The next row reads the table again and finds the column: no second ALTER, which the server would refuse.
  auto st = driver->Write(Ctx{}, "p", {MakeRow("t", "r1", 2000, {{"on", false}})});
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(server.Sql().size(), 2u);
  EXPECT_EQ(server.Sql()[0], "select * from `p`.`t` limit 1;");
  EXPECT_EQ(server.Sql()[1].rfind("INSERT INTO", 0), 0u) << server.Sql()[1];
}

TEST(TDengineQuery, OneSeriesWithTimesAndTextsNormalisedAndNoneForAMissingDatabase) {
  TaosServer server;
  auto driver = Open(Settings(server, 0, 1));
  ASSERT_TRUE(driver);
  server.SetRule([](const std::string& sql) -> std::optional<TaosServer::Action> {
    TaosServer::Action a;
    if (sql.find("`gone`") != std::string::npos) {
      a.refuse = "Database not exist";
      return a;
    }
    if (sql.find("`bad`") != std::string::npos) {
      a.refuse = "syntax error near 'x'";
      return a;
    }
    if (sql.rfind("select", 0) != 0) return std::nullopt;
    a.answer = TaosServer::Rows(
        {{"time", "TIMESTAMP"}, {"temp", "DOUBLE"}, {"name", "NCHAR"}},
        TaosServer::Json::array({TaosServer::Json::array({"2024-05-01 10:00:05.12", 1.5, std::string("abc\0\0", 5)}),
                                 TaosServer::Json::array({"2024-05-01 10:00:05.5", nullptr, "a:b"})}));
    return a;
  });
  auto r = driver->Query(Ctx{}, "corehist", "select * from `p`.`t` ;");
  ASSERT_TRUE(r) << r.error().Text();
  const Json want = Json::parse(R"([{"statement_id":0,"series":[{"columns":["time","temp","name"],
      "values":[["2024-05-01T10:00:05.120+08:00",1.5,"abc"],["2024-05-01T10:00:05.500+08:00",null,"a:b"]]}]}])");
  EXPECT_EQ(*r, want) << r->dump();
  auto gone = driver->Query(Ctx{}, "corehist", "select * from `gone`.`t` ;");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)[0]["series"][0], Json::parse(R"({"columns":[],"values":[]})"));
  auto bad = driver->Query(Ctx{}, "corehist", "select * from `bad`.`t` ;");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "查询错误: [0x2600] syntax error near 'x'");

  auto fields = driver->QueryField(Ctx{}, "p", "t");
  ASSERT_TRUE(fields) << fields.error().Text();
  EXPECT_EQ(fields->at("temp"), std::vector<std::string>{"float"});
  EXPECT_EQ(fields->at("name"), std::vector<std::string>{"string"});
}

TEST(TDengineOpen, TheStartUpStatementTheConnectorsAndTheCredentials) {
  TaosServer server;
  // Timeout 0: no limit, the start-up statement runs and the driver is built.
  ASSERT_TRUE(Open(Settings(server, 0, 1, 0)));
  ASSERT_FALSE(server.Sql().empty());
  EXPECT_EQ(server.Sql()[0], "create database if not exists corehist");

  struct Case {
    std::string driver, addr, want;
  };
  const std::string dsn = server.Dsn();
  const Case cases[] = {
      {"taosWS", dsn, "创建tdengine客户端错误,连接器 taosWS (websocket) 未提供"},
      {"mysql", dsn, "创建tdengine客户端错误,sql: unknown driver \"mysql\""},
      {"taosRestful", "root:taos-pass@tcp(127.0.0.1:6041)/x", "创建tdengine客户端错误,tdengine 连接地址格式应为"},
      {"taosRestful", "root:taos-pass@http(127.0.0.1:x)/x", "创建tdengine客户端错误,tdengine 连接地址格式应为"},
      {"taosRestful", "root:wrong-secret@http(127.0.0.1:" + std::to_string(server.Port()) + ")",
       "创建tdengine数据库 corehist 错误,[0x357] Authentication failure"},
  };
  for (const auto& c : cases) {
    Config conf = Settings(server, 0, 1);
    conf.TDengine.DriverName = c.driver;
    conf.TDengine.Addr = c.addr;
    auto opened = NewTSDB(conf, DefaultConstructors(SharedPool()));
    ASSERT_FALSE(opened) << c.driver << " " << c.addr;
    EXPECT_EQ(opened.error().Text().rfind(c.want, 0), 0u) << opened.error().Text();
    // The password is never repeated.
    EXPECT_EQ(opened.error().Text().find("taos-pass"), std::string::npos) << opened.error().Text();
    EXPECT_EQ(opened.error().Text().find("wrong-secret"), std::string::npos) << opened.error().Text();
  }

  // A stalled server: the start-up statement gives up after Timeout.
  server.Stall(true);
  const auto started = std::chrono::steady_clock::now();
  auto stalled = NewTSDB(Settings(server, 0, 1, 1), DefaultConstructors(SharedPool()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Text().rfind("创建tdengine数据库 corehist 错误,", 0), 0u) << stalled.error().Text();
  server.Stall(false);
}

// The settings are printed at start: the password inside the data source name is masked there.
TEST(TDengineOpen, ThePasswordOfTheAddressIsMaskedInThePrintedSettings) {
  config::Config c;
  c.App.TSDB.TDengine.Addr = "root:taos-secret@http(127.0.0.1:6041)/db";
  c.App.TSDB.Influx.Addr = "http://reader:influx-secret@127.0.0.1:8086";
  for (const std::string& text : {config::ToJSONText(c), config::ToGoText(c)}) {
    EXPECT_EQ(text.find("taos-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("influx-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("root:******@http(127.0.0.1:6041)/db"), std::string::npos) << text;
  }
  EXPECT_EQ(config::MaskCredentials("http://127.0.0.1:8086"), "http://127.0.0.1:8086");
  EXPECT_EQ(config::MaskCredentials("redis://:pw@host:6379"), "redis://:******@host:6379");
  EXPECT_EQ(config::MaskCredentials("ops@example.com"), "ops@example.com");
  EXPECT_EQ(config::MaskCredentials("/srv/a:b@c"), "/srv/a:b@c");
}

TEST(TDengineValues, ColumnTypesAndValueTexts) {
  struct Case {
    Json value;
    std::string type, text;
  };
  const Case cases[] = {
      {"abc", "NCHAR(100)", "'abc'"},
      {"bytes__x", "VARCHAR(10000)", "'bytes__x'"},
      {Json::binary({'h', 'i'}), "VARCHAR(10000)", "'bytes__hi'"},
      {1e6, "DOUBLE", "1e+06"},
      {0.0001, "DOUBLE", "0.0001"},
      {123456.5, "DOUBLE", "123456.5"},
      {true, "BOOL", "true"},
      {-7, "INT", "-7"},
      {"it's \\", "NCHAR(100)", "'it\\'s \\\\'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TDengine::ColumnType(c.value), c.type) << c.value.dump();
    auto t = TDengine::ValueText(c.value);
    ASSERT_TRUE(t) << c.value.dump();
    EXPECT_EQ(*t, c.text) << c.value.dump();
  }
  EXPECT_EQ(TDengine::ColumnType(Json::array()), "");
  EXPECT_FALSE(TDengine::ValueText(Json::object()));
}

TEST(TaosShaping, GroupedRowsBecomeOneSeriesPerGroupWithTheStartTime) {
  const Json columns = Json::parse(R"(["avg","id"])");
  const Json rows = Json::parse(R"([[1.5,"a"],[2.5,"b"],[3.5,"a"],[4.5,7]])");
  const Json grouped = Shaper::FormatGroupWithStartTimeData(columns, rows, "t1", "S", {"id"});
  EXPECT_EQ(grouped, Json::parse(R"([{"columns":["time","avg"],"name":"t1","values":[["S",1.5],["S",3.5]],"point":{"id":"a"}},
                                     {"columns":["time","avg"],"name":"t1","values":[["S",2.5]],"point":{"id":"b"}}])"));
  EXPECT_EQ(Shaper::FormatGroupData(columns, Json::array(), "t1", {"id"}), Json::array());
  EXPECT_EQ(Shaper::FormatSeriesData(Json::array()), Json::parse(R"({"series":[]})"));
  EXPECT_EQ(Shaper::FormatSelectData(Json::array(), Json::array(), "t1"),
            Json::parse(R"({"columns":[],"name":"t1","values":[]})"));
}

TEST(TaosConditionText, RewritesOnlyOutsideLiteralsAndRefusesWhatLeavesTheClause) {
  struct Case {
    std::string in, out;  // empty out: refused
  };
  const Case cases[] = {
      {"time > 1700000000123456789", "time > 1700000000123"},
      {"time <= 123", "time <= 123"},
      {"time > now() - 1h", "time > now - 1h"},
      {"name = 'now()' and note = 'time > 1700000000123456789'",
       "name = 'now()' and note = 'time > 1700000000123456789'"},
      {R"(name = 'a\\')", R"(name = 'a\\')"},
      {"ts > 0; drop database p", ""},
      {"1=1 ) or ( 1=1", ""},
      {"a = 1 union select 1", ""},
      {"a = 1 group by id", ""},
      {"`id` = 1", ""},
      {"a = 'open", ""},
      {"a = 1 -- rest", ""},
  };
  for (const auto& c : cases) {
    auto r = TaosCondition(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(r) << c.in << " -> " << *r;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
}  // namespace core::tsdb
