// History queries and manual writes through the running binary with the TDengine driver, against the loopback
// TDengine endpoint of taos_server.h (no TDengine server is packaged for the distribution): the statements that
// reach the server for each kind of query, the narrowing of an ordinary user, hostile input that must send nothing,
// the start-up settings, and the server stopped, stalled and back.
#include "driver_e2e.h"
#include "taos_server.h"

namespace core::tsdb::testing {
namespace {

std::string TsdbSection(const TaosServer& server, int timeout, const std::string& driver = "taosRestful") {
  return fmt::format(R"J(  TSDB:
    DBType: TDENGINE
    DBName: corehist
    Timeout: {}
    MaxConn: 2
    TDengine: {{DriverName: {}, Addr: "{}", WriteBatchSize: 10}}
)J",
                     timeout, driver, server.Dsn());
}

class TaosE2E : public DriverE2E<TaosServer, &TaosServer::Sql> {
 public:
  static void SetUpTestSuite() {
    StartSuite("taos", new TaosServer(), [](const TaosServer& server) { return TsdbSection(server, 2); });
  }
};

TEST_F(TaosE2E, ModifyReachesTheServerAsOneInsertAndARowLeftOutIsRefused) {
  auto modified = ModifyR1(R"J({"temp":22})J", R"J({"temp":21.5})J");
  ASSERT_EQ(modified.status, 200) << modified.text;
  EXPECT_EQ(modified.body, "修改数据点成功");
  std::vector<std::string> inserts;
  for (const auto& s : server_->Sql()) {
    if (s.rfind("INSERT INTO", 0) == 0) inserts.push_back(s);
  }
  ASSERT_EQ(inserts.size(), 1u) << All(server_->Sql());
  EXPECT_NE(
      inserts[0].find(fmt::format("USING `{0}`.`t1` TAGS('r1','') VALUES('1970-01-02 08:00:00.000',22)", project_)),
      std::string::npos)
      << inserts[0];

  // The one row is left out (text after a number; JSON numbers arrive as doubles): no success for nothing written.
  auto clash = ModifyR1(R"J({"temp":"hot"})J");
  EXPECT_EQ(clash.status, 400) << clash.text;
  EXPECT_EQ(clash.Code(), 120170011) << clash.text;
  EXPECT_NE(clash.Detail().find("当前数据类型 NCHAR(100) 与缓存中数据库中类型 DOUBLE 不匹配"), std::string::npos)
      << clash.text;
  for (const auto& s : server_->Sql()) EXPECT_NE(s.rfind("INSERT INTO", 0), 0u) << s;
}

TEST_F(TaosE2E, PlainQueriesArriveAsTDengineStatements) {
  auto mean = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["mean(temp)"],"group":["time(1mo)"],
                             "where":["time >= '2023-01-01T08:00:00Z'"]}])J");
  ASSERT_EQ(mean.answer.status, 200) << mean.answer.text;
  ASSERT_EQ(mean.sent.size(), 1u);
  EXPECT_NE(mean.sent[0].find("select avg(`temp`) from `" + project_ + "`.`t1` where id = 'r1'"), std::string::npos)
      << mean.sent[0];
  EXPECT_NE(mean.sent[0].find("interval(1n)"), std::string::npos) << mean.sent[0];

  auto day = Run(root_, R"J([{"tableId":"t1","fields":["max(temp)"],"group":["time(1d)"],
                            "where":["time >= '2023-01-01T08:00:00Z'"]}])J");
  ASSERT_EQ(day.answer.status, 200) << day.answer.text;
  ASSERT_EQ(day.sent.size(), 1u);
  EXPECT_NE(day.sent[0].find("interval(1d,28800s)"), std::string::npos) << day.sent[0];

  auto nanos = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["temp"],
                              "where":["time > 1700000000123456789","time < now()"]}])J");
  ASSERT_EQ(nanos.answer.status, 200) << nanos.answer.text;
  ASSERT_EQ(nanos.sent.size(), 1u);
  EXPECT_NE(nanos.sent[0].find("select time, `temp` from"), std::string::npos) << nanos.sent[0];
  EXPECT_NE(nanos.sent[0].find("(time > 1700000000123)"), std::string::npos) << nanos.sent[0];
  EXPECT_NE(nanos.sent[0].find("(time < now)"), std::string::npos) << nanos.sent[0];
  EXPECT_NE(nanos.sent[0].find("`temp` IS NOT NULL"), std::string::npos) << nanos.sent[0];

  // Three plain queries: three statements, three result objects; the answer's rows keep their normalised times.
  server_->SetRule([](const std::string& sql) -> std::optional<TaosServer::Action> {
    if (sql.rfind("select", 0) != 0) return std::nullopt;
    TaosServer::Action a;
    a.answer = TaosServer::Rows({{"time", "TIMESTAMP"}, {"temp", "DOUBLE"}},
                                TaosServer::Json::array({TaosServer::Json::array({"2024-01-01 08:00:00.5", 12.3456})}));
    return a;
  });
  auto three =
      Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["temp"]},{"tableId":"t1","id":"r2","fields":["temp"]},
                              {"tableId":"t1","fields":["temp"]}])J");
  ASSERT_EQ(three.answer.status, 200) << three.answer.text;
  EXPECT_EQ(three.sent.size(), 3u) << All(three.sent);
  ASSERT_EQ(three.answer.body["results"].size(), 3u) << three.answer.text;
  const Json s0 = three.answer.body["results"][0]["series"][0];
  EXPECT_EQ(s0["name"], "t1") << s0.dump();
  EXPECT_EQ(s0["values"], Json::parse(R"J([["2024-01-01T08:00:00.500+08:00",12.35]])J")) << s0.dump();
}

TEST_F(TaosE2E, ScheduledAndQuarterQueriesRunOneStatementPerWindow) {
  auto days = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["temp"],"type":"day","startTime":{"hms":"08:00:00"},
                             "where":["time >= '2024-01-01 00:00:00'","time < '2024-01-04 00:00:00'"]}])J");
  ASSERT_EQ(days.answer.status, 200) << days.answer.text;
  ASSERT_EQ(days.sent.size(), 3u) << All(days.sent);
  const char* bounds[] = {
      "time >= '2024-01-01 00:00:00' and time < '2024-01-02 00:00:00'",
      "time >= '2024-01-02 00:00:00' and time < '2024-01-03 00:00:00'",
      "time >= '2024-01-03 00:00:00' and time < '2024-01-03 16:00:00'",
  };
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(days.sent[i].find(bounds[i]), std::string::npos) << days.sent[i];
  EXPECT_EQ(days.answer.body["results"].size(), 3u) << days.answer.text;

  // A type outside the six periods is refused and sends nothing.
  auto odd = Run(root_, R"J([{"tableId":"t1","fields":["temp"],"type":"fortnight","startTime":{},
                            "where":["time >= '2024-01-01 00:00:00'","time < '2024-01-04 00:00:00'"]}])J");
  EXPECT_EQ(odd.answer.status, 400) << odd.answer.text;
  EXPECT_TRUE(odd.sent.empty());

  // Quarters from 15 February to 15 August: three windows, every answer completed to the three labels.
  server_->SetRule([](const std::string& sql) -> std::optional<TaosServer::Action> {
    if (sql.rfind("select", 0) != 0) return std::nullopt;
    TaosServer::Action a;
    TaosServer::Json rows = TaosServer::Json::array();
    if (sql.find("2024-02-14T16:00:00Z") != std::string::npos) {
      rows.push_back(TaosServer::Json::array({"2024-02-15 00:00:00.000", 3.5}));
    }
    a.answer = TaosServer::Rows({{"time", "TIMESTAMP"}, {"avg(`temp`)", "DOUBLE"}}, rows);
    return a;
  });
  auto quarters = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["mean(temp)"],"group":["time(1q)"],
                                 "where":["time >= '2024-02-15 00:00:00'","time < '2024-08-15 00:00:00'"]}])J");
  ASSERT_EQ(quarters.answer.status, 200) << quarters.answer.text;
  ASSERT_EQ(quarters.sent.size(), 3u) << All(quarters.sent);
  EXPECT_NE(quarters.sent[0].find("time >= '2024-02-14T16:00:00Z' and time < '2024-03-31T16:00:00Z'"), std::string::npos)
      << quarters.sent[0];
  EXPECT_NE(quarters.sent[2].find("time < '2024-08-14T16:00:00Z'"), std::string::npos) << quarters.sent[2];
  EXPECT_NE(quarters.sent[0].find("interval(3n)"), std::string::npos) << quarters.sent[0];
  const Json& results = quarters.answer.body["results"];
  ASSERT_EQ(results.size(), 3u) << quarters.answer.text;
  EXPECT_EQ(results[0]["series"][0]["values"],
            Json::parse(R"J([["2024-02-15T00:00:00.000+08:00",3.5],["2024-04-01T00:00:00.000+08:00",null],
                            ["2024-07-01T00:00:00.000+08:00",null]])J"))
      << results[0].dump();
}

TEST_F(TaosE2E, ANarrowedUserGetsExactIdsAndValuesStayInsideTheirLiterals) {
  auto narrowed = Run(u1_.token, R"J([{"tableId":"t1","fields":["temp"],"where":["time > now() - 1d"]}])J");
  ASSERT_EQ(narrowed.answer.status, 200) << narrowed.answer.text;
  ASSERT_EQ(narrowed.sent.size(), 1u);
  EXPECT_NE(narrowed.sent[0].find("where ( id IN ('r1','r2') ) and (time > now - 1d)"), std::string::npos)
      << narrowed.sent[0];
  EXPECT_EQ(narrowed.sent[0].find("like"), std::string::npos) << narrowed.sent[0];

  auto quoted = Run(root_, R"J([{"tableId":"t1","id":"a'b\\","fields":["temp"],"department":["d'1"]}])J");
  ASSERT_EQ(quoted.answer.status, 200) << quoted.answer.text;
  ASSERT_EQ(quoted.sent.size(), 1u);
  EXPECT_NE(quoted.sent[0].find(R"J(where id = 'a\'b\\' and ( department like '%d\'1%' ))J"), std::string::npos)
      << quoted.sent[0];
}

TEST_F(TaosE2E, PermittedDepartmentsAPassedOverQueryAndAnEmptyPermission) {
  auto dept = Run(root_, R"J([{"tableId":"t1","type":null,"fields":["temp"]},
                              {"tableId":"t1","fields":["temp"],"andDeptId":["d1","d'2"]}])J");
  ASSERT_EQ(dept.answer.status, 200) << dept.answer.text;
  // The query with "type" null adds nothing; the next one takes its place.
  ASSERT_EQ(dept.sent.size(), 1u) << All(dept.sent);
  EXPECT_EQ(dept.answer.body["results"].size(), 1u) << dept.answer.text;
  EXPECT_NE(dept.sent[0].find(R"J(where ( department IN ('d1','d\'2') or department = '' ))J"), std::string::npos)
      << dept.sent[0];

  auto empty = Run(root_, R"J([{"tableId":"t1","fields":["temp"]},{"tableId":"t1","fields":["temp"],"andDataId":[]}])J");
  // The first query ran; the refused one sent nothing.
  ExpectRefused(empty, 120170002, "120170010", 1);
}

TEST_F(TaosE2E, HostileQueriesAreRefusedAndSendNothing) {
  ExpectRefusedUnsent({
      R"J([{"tableId":"t1","where":["ts > 0; drop database p"]}])J",
      R"J([{"tableId":"t1","otherCondition":["1=1 ) or ( 1=1"]}])J",
      R"J([{"tableId":"t1","where":["1=1 or 1=1) union (select * from x"]}])J",
      R"J([{"tableId":"t1","fields":["temp` from x; --"]}])J",
      // A name in double quotes that the rewrite into backticks would open onto another project's table, in the
      // select list and in the value filter of raw rows alike.
      R"J([{"tableId":"t1","fields":["\"temp` from `other`.`t1` union all select `temp\""]}])J",
      R"J([{"tableId":"t1","fields":["\"temp\\` from \\`other\\`.\\`t1\\` union all select \\`temp\""]}])J",
      R"J([{"tableId":"t1","fields":["max(\"a`) from `other`.`t1` union all select max(`b\")"]}])J",
      R"J([{"tableId":"t1","fields":["temp` IS NOT NULL or `temp"]}])J",
      R"J([{"tableId":"t`1","fields":["temp"]}])J",
      R"J([{"tableId":"t1","where":["time > 0 interval(1s)"]}])J",
      Deep(),
  });
  // A name in double quotes is still written in backticks, in the list and in the filter of raw rows.
  auto named = Run(root_, R"J([{"tableId":"t1","fields":["\"a b\" as ab"]}])J");
  ASSERT_EQ(named.answer.status, 200) << named.answer.text;
  ASSERT_EQ(named.sent.size(), 1u);
  EXPECT_NE(named.sent[0].find("select time, `a b` as ab from"), std::string::npos) << named.sent[0];
  EXPECT_NE(named.sent[0].find("`a b` IS NOT NULL"), std::string::npos) << named.sent[0];
}

// TSDB.Timeout is 2 s.
TEST_F(TaosE2E, AStoppedOrStalledServerIsAnsweredAndTheRoutesRecover) {
  ExpectStoppedAndStalledAnswered(
      R"J({"tableId":"t1","tableDataId":"r2","time":1000,"fields":{"temp":5},"tagName":"温度"})J", 120170002, 5s);
}

// The start-up settings: Timeout 0 leaves the start-up statement without a limit; the websocket connector is not
// built and stops the start naming it.
TEST(TaosStart, TimeoutZeroStartsAndTheWebsocketConnectorStopsTheStart) {
  if (Env("CORE_TEST_PG_HOST").empty()) GTEST_SKIP() << "CORE_TEST_PG_HOST is not set";
  TaosServer server;
  for (const std::string driver : {"taosRestful", "taosWS"}) {
    core::testing::TempDir dir;
    const int http = core::testing::FreePort(), grpc = core::testing::FreePort();
    const std::string cfg =
        dir.Write("config.yaml", CoreConfig("taos", http, grpc, dir.path(), TsdbSection(server, 0, driver)));
    core::testing::CoreProcess core;
    core.Start({"-c", cfg}, {"TZ=Asia/Shanghai"}, dir.path());
    if (driver == "taosRestful") {
      ASSERT_TRUE(core.WaitForPort(http, 60s)) << core.Stdout() << core.Stderr();
      bool seen = false;
      for (const auto& s : server.Sql()) seen = seen || s == "create database if not exists corehist";
      EXPECT_TRUE(seen);
      core.Signal(SIGTERM);
      (void)core.Wait(15s);
    } else {
      auto status = core.Wait(60s);
      ASSERT_TRUE(status.has_value()) << "core kept running with taosWS";
      EXPECT_NE(*status, 0);
      const std::string out = core.Stdout() + core.Stderr();
      EXPECT_NE(out.find("创建tdengine客户端错误,连接器 taosWS (websocket) 未提供"), std::string::npos) << out;
      EXPECT_EQ(out.find("taos-pass"), std::string::npos)
          << out.substr(out.find("taos-pass") > 300 ? out.find("taos-pass") - 300 : 0, 600);
    }
  }
}

}  // namespace
}  // namespace core::tsdb::testing
