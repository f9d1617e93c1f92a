// History queries and manual writes through the running binary with the Cassandra driver, against the loopback CQL
// node of cql_server.h (no Cassandra server is packaged for the distribution): the statements and batches that
// reach the node for each kind of query, ids kept inside their literals, hostile input that must send nothing, a
// broken frame, and the node stopped, stalled and back.
#include "cql_server.h"
#include "driver_e2e.h"

namespace core::tsdb::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string TsdbSection(const CqlServer& server) {
  return fmt::format(R"J(  TSDB:
    DBType: CASSANDRA
    DBName: corehist
    Timeout: 2
    MaxConn: 2
    Cassandra: {{Addrs: ["{}"], Username: cuser, Password: c-secret, Consistency: one}}
)J",
                     server.Addr());
}

class CassandraE2E : public DriverE2E<CqlServer, &CqlServer::Queries> {
 public:
  static void SetUpTestSuite() {
    StartSuite("cass", new CqlServer("cuser", "c-secret"), TsdbSection);
  }

  std::string Table() const { return "\"s_" + project_ + "_t1\""; }
};

TEST_F(CassandraE2E, ModifyReachesTheNodeAsOneBatchInsertWithBoundValues) {
  auto modified = ModifyR1(R"J({"temp":22})J", R"J({"temp":21.5})J");
  ASSERT_EQ(modified.status, 200) << modified.text;
  // The password authenticator was answered with the configured credentials.
  auto auth = server_->Of("AUTH_RESPONSE");
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth[0].text, std::string("\0cuser\0c-secret", 15));
  auto batches = server_->Of("BATCH");
  ASSERT_EQ(batches.size(), 1u) << All(server_->Statements());
  EXPECT_EQ(batches[0].batch_type, 1);
  ASSERT_EQ(batches[0].batch.size(), 1u);
  EXPECT_EQ(batches[0].batch[0].first, "INSERT INTO " + Table() + " (time,id,\"temp\") VALUES (?,?,?)");
  EXPECT_EQ(batches[0].batch[0].second, Json::parse(R"([86400000,"r1",22])")) << batches[0].batch[0].second.dump();
  // The value never stands in a statement text (the table name, made of the project's unique id, may hold any digits).
  for (std::string s : server_->Statements()) {
    for (auto at = s.find(Table()); at != std::string::npos; at = s.find(Table())) s.erase(at, Table().size());
    EXPECT_EQ(s.find("22"), std::string::npos) << s;
  }

  // A text where the column is double: nothing is written, and the write does not answer success.
  auto clash = ModifyR1(R"J({"temp":"hot"})J");
  EXPECT_EQ(clash.status, 400) << clash.text;
  EXPECT_EQ(clash.Code(), 120170011) << clash.text;
  EXPECT_NE(clash.Detail().find("当前数据类型 varchar 与数据库中类型 double 不匹配"), std::string::npos) << clash.text;
  EXPECT_TRUE(server_->Of("BATCH").empty());
}

TEST_F(CassandraE2E, PlainQueriesArriveAsCqlStatements) {
  auto plain = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["mean(temp)","max(temp)"],
                              "where":["time >= '2024-01-01 00:00:00'","time < '2024-01-02 00:00:00'"],
                              "order":"time desc","limit":10}])J");
  ASSERT_EQ(plain.answer.status, 200) << plain.answer.text;
  ASSERT_EQ(plain.sent.size(), 1u) << All(plain.sent);
  const std::string& s = plain.sent[0];
  EXPECT_EQ(s.rfind("select avg(\"temp\"), max(\"temp\") from " + Table() + " ", 0), 0u) << s;
  EXPECT_NE(s.find(" where id = 'r1' and time >= '2024-01-01 00:00:00' and time < '2024-01-02 00:00:00'"),
            std::string::npos)
      << s;
  EXPECT_TRUE(s.ends_with("order by time desc limit 10;")) << s;
  EXPECT_EQ(plain.answer.body["results"].size(), 1u) << plain.answer.text;

  // Permitted departments: records without a department pass too.
  auto dept = Run(root_, R"J([{"tableId":"t1","fields":["temp"],"andDeptId":["d1","d2"]}])J");
  ASSERT_EQ(dept.answer.status, 200) << dept.answer.text;
  ASSERT_EQ(dept.sent.size(), 1u);
  EXPECT_NE(dept.sent[0].find("select time, \"temp\" from " + Table() + "  where  department IN ( 'd1','d2' ,'' ) "),
            std::string::npos)
      << dept.sent[0];

  // An id with an apostrophe stays one literal.
  auto quoted = Run(root_, R"J([{"tableId":"t1","id":"a'b","fields":["temp"],"department":["d'1"]}])J");
  ASSERT_EQ(quoted.answer.status, 200) << quoted.answer.text;
  ASSERT_EQ(quoted.sent.size(), 1u);
  EXPECT_NE(quoted.sent[0].find("where id = 'a''b' and  department IN ( 'd''1' ) "), std::string::npos)
      << quoted.sent[0];

  // A narrowed user reads only his records.
  auto narrowed = Run(u1_.token, R"J([{"tableId":"t1","fields":["temp"]}])J");
  ASSERT_EQ(narrowed.answer.status, 200) << narrowed.answer.text;
  ASSERT_EQ(narrowed.sent.size(), 1u);
  EXPECT_NE(narrowed.sent[0].find(" where  id IN ( 'r1','r2' ) "), std::string::npos) << narrowed.sent[0];

  // An empty permission list answers before anything runs.
  auto empty = Run(root_, R"J([{"tableId":"t1","fields":["temp"],"andDataId":[]}])J");
  ExpectRefused(empty, 120170003, "120170010", 0);

  // The node's answer is shaped: times in local wall time, the value at its decimals.
  server_->SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text.rfind("select", 0) != 0) return std::nullopt;
    CqlServer::Action a;
    a.answer = true;
    a.columns = {{"time", "timestamp"}, {"temp", "double"}};
    a.pages = {Json::parse(R"([[1704067200500, 12.3456]])")};
    return a;
  });
  auto shaped = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["temp"]}])J");
  ASSERT_EQ(shaped.answer.status, 200) << shaped.answer.text;
  EXPECT_EQ(shaped.answer.body["results"][0]["series"][0]["values"],
            Json::parse(R"J([["2024-01-01T08:00:00.500+08:00",12.35]])J"))
      << shaped.answer.text;
}

TEST_F(CassandraE2E, ScheduledAndCalendarQueriesRunOneStatementPerWindow) {
  auto days = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["temp"],"type":"day","startTime":{"hms":"08:00:00"},
                             "where":["time >= '2024-01-01 00:00:00'","time < '2024-01-04 00:00:00'"]}])J");
  ASSERT_EQ(days.answer.status, 200) << days.answer.text;
  ASSERT_EQ(days.sent.size(), 3u) << All(days.sent);
  for (const auto& s : days.sent) EXPECT_EQ(s.find("order by"), std::string::npos) << s;
  EXPECT_NE(days.sent[0].find("and time >= '2024-01-01 00:00:00' and time < '2024-01-02 00:00:00'"), std::string::npos)
      << days.sent[0];
  EXPECT_EQ(days.answer.body["results"].size(), 3u) << days.answer.text;

  // Quarters from 15 February to 15 August: three windows, one map with a row for each.
  server_->SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text.rfind("select", 0) != 0) return std::nullopt;
    CqlServer::Action a;
    a.answer = true;
    a.columns = {{"time", "timestamp"}, {"system.avg(temp)", "double"}};
    Json rows = Json::array();
    if (text.find("2024-02-14T16:00:00Z") != std::string::npos) rows.push_back(Json::array({1707926400000, 3.5}));
    a.pages = {rows};
    return a;
  });
  auto quarters = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["mean(temp)"],"group":["time(1q)"],
                                 "where":["time >= '2024-02-15 00:00:00'","time < '2024-08-15 00:00:00'"]}])J");
  ASSERT_EQ(quarters.answer.status, 200) << quarters.answer.text;
  ASSERT_EQ(quarters.sent.size(), 3u) << All(quarters.sent);
  EXPECT_NE(quarters.sent[0].find("time >= '2024-02-14T16:00:00Z' and time < '2024-03-31T16:00:00Z'"),
            std::string::npos)
      << quarters.sent[0];
  EXPECT_NE(quarters.sent[2].find("time < '2024-08-14T16:00:00Z'"), std::string::npos) << quarters.sent[2];
  for (const auto& s : quarters.sent) EXPECT_EQ(s.find("group by"), std::string::npos) << s;
  const Json& results = quarters.answer.body["results"];
  ASSERT_EQ(results.size(), 1u) << quarters.answer.text;
  ASSERT_EQ(results[0]["series"][0]["values"].size(), 3u) << results.dump();
  EXPECT_EQ(results[0]["series"][0]["values"][0][0], "2024-02-15T00:00:00.000+08:00") << results.dump();
  EXPECT_EQ(results[0]["series"][0]["values"][1], Json::parse(R"(["2024-04-01T00:00:00.000+08:00",null])"))
      << results.dump();

  // The node refuses the second window: the translation stops there and the third is not sent.
  server_->SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text.find("2024-03-31T16:00:00Z' and time < '2024-06-30") == std::string::npos) return std::nullopt;
    CqlServer::Action a;
    a.refuse = "Cannot execute this query as it might involve data filtering";
    return a;
  });
  auto refused = Run(root_, R"J([{"tableId":"t1","id":"r1","fields":["mean(temp)"],"group":["time(1q)"],
                                "where":["time >= '2024-02-15 00:00:00'","time < '2024-08-15 00:00:00'"]}])J");
  ExpectRefused(refused, 120170003, "120170011", 2);
}

TEST_F(CassandraE2E, HostileQueriesAreRefusedAndSendNothing) {
  ExpectRefusedUnsent({
      R"J([{"tableId":"t1","where":["time > 0; drop table x"]}])J",
      R"J([{"tableId":"t1","where":["time > 0 // comment"]}])J",
      R"J([{"tableId":"t1","where":["a = 'x\\' or 1=1"]}])J",
      R"J([{"tableId":"t1","where":["time > 0 allow filtering"]}])J",
      R"J([{"tableId":"t1","otherCondition":["1=1 ) or ( 1=1"]}])J",
      R"J([{"tableId":"t1","fields":["temp\" from x"]}])J",
      R"J([{"tableId":"t\"1","fields":["temp"]}])J",
      R"J([{"tableId":"t1","order":"time desc limit 1"}])J",
      Deep(),
  });
  // A frame announcing a body of 2^31 bytes: a clear 400 within the request limit, and the next call works.
  server_->SetRule([](const std::string& text) -> std::optional<CqlServer::Action> {
    if (text.rfind("select", 0) != 0) return std::nullopt;
    CqlServer::Action a;
    a.broken = true;
    return a;
  });
  const auto started = Clock::now();
  auto broken = Query(root_, R"J([{"tableId":"t1","id":"r1","fields":["temp"]}])J");
  EXPECT_LT(Clock::now() - started, 11s);
  EXPECT_EQ(broken.status, 400) << broken.text;
  EXPECT_EQ(broken.Code(), 120170003) << broken.text;
  server_->SetRule(nullptr);
  EXPECT_EQ(Query(root_, R"J([{"tableId":"t1","id":"r1","fields":["temp"]}])J").status, 200);
}

// Stalled: each call ends at the request limit of 11 seconds (or at the connect limit of 2 for a new connection).
TEST_F(CassandraE2E, AStoppedOrStalledNodeIsAnsweredAndTheRoutesRecover) {
  ExpectStoppedAndStalledAnswered(
      R"J({"tableId":"t1","tableDataId":"r2","time":1000,"fields":{"temp":5.5},"tagName":"温度"})J", 120170003, 25s);
}

}  // namespace
}  // namespace core::tsdb::testing
