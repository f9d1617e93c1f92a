// History queries through the running binary against an influxd of the test's own: what reaches the database (its
// access and query logs), the shaped answers, the narrowing of ordinary users, hostile fragments and the gRPC face.
#include <grpcpp/grpcpp.h>

#include "core/core.grpc.pb.h"
#include "history_fixture.h"

namespace core::tsdb::testing {
namespace {

// Sends history queries to one running core over HTTP and gRPC and compares the answers with the
// points seeded for the suite. Where the traffic to influxd matters, a test takes the log's size
// first, sends its query and then reads only the log written after that offset, so posts of
// earlier tests are not counted. The project, users and points are shared by the whole suite, and
// the expected values rest on them, so a test that added or removed points would break the others.
class HistoryE2E : public History {};

// The token without its "Bearer " prefix, as gRPC callers send it.
std::string Raw(const std::string& token) { return token.starts_with("Bearer ") ? token.substr(7) : token; }

// Both list entries must travel in a single POST, with their results in the order of the list.
TEST_F(HistoryE2E, PlainQueriesAreOnePostAndComeBackShaped) {
  const size_t from = influx_->LogSize();
  auto r = Query(root_, R"([{"tableId":"t1","id":"r1","where":["time <= '2024-01-01T00:00:00Z'"]},
                            {"tableId":"t1","id":"r2"}])");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(influx_->QueryPostsSince(from, 1), 1);
  ASSERT_EQ(r.body["results"].size(), 2u) << r.text;
  const Json& s = r.body["results"][0]["series"][0];
  EXPECT_EQ(s["columns"], Json::parse(R"(["time","id","speed","temp"])")) << r.text;
  // Of r1's five points only the one at 00:00Z on 1 January passes the bound, shown as 08:00
  // because core runs with TZ=Asia/Shanghai. The seeded 12.3456 comes back as 12.35 for temp,
  // which has "fixed":2, and as 12.346 for speed, which has no such setting. The two GETs run only
  // if the comparison fails, to add the record and table definition to the message.
  EXPECT_EQ(s["values"], Json::parse(R"([["2024-01-01T08:00:00.000+08:00","r1",12.346,12.35]])")) << r.text
      << Http("GET", "/core/t/t1/d/tag/r1", root_).text << Http("GET", "/core/t/schema/tag/t1", root_).text;
  EXPECT_EQ(r.body["results"][1]["series"][0]["values"][0][0], "2024-01-01T08:01:00.000+08:00") << r.text;
}

TEST_F(HistoryE2E, SelectItemsAndRecordWithoutTable) {
  const size_t from = influx_->LogSize();
  // InfluxDB refuses to mix a field with an aggregate; what matters is the text it was given.
  (void)Query(root_, R"j([{"tableId":"t1","id":"r1","fields":["value","last(speed)"]},{"tableId":"t1","id":"r2"}])j");
  // The query log shows the parsed statements: a field reference and an aggregate over one.
  const std::string log = influx_->LogSinceWith(from, {"SELECT value, last(speed) FROM", "SELECT * FROM"});
  // LogSinceWith also returns after its wait runs out, with whatever the log then holds, so the
  // texts have to be looked for again here.
  EXPECT_NE(log.find("SELECT value, last(speed) FROM"), std::string::npos) << log;
  EXPECT_NE(log.find("SELECT * FROM"), std::string::npos) << log;

  // The same list in the URL.
  char* q = curl_easy_escape(nullptr, R"([{"tableId":"t1","id":"r2"}])", 0);
  auto got = Http("GET", std::string("/core/data/query?query=") + q, root_);
  curl_free(q);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["results"][0]["series"][0]["values"][0][1], "r2") << got.text;
  // The lists decode to {}, to text that is no JSON, and to [1], an array whose element is not an
  // object.
  for (const char* list : {"%7B%7D", "not-json", "%5B1%5D"}) {
    auto refused = Http("GET", std::string("/core/data/query?query=") + list, root_);
    EXPECT_EQ(refused.status, 400) << list << " " << refused.text;
    EXPECT_EQ(refused.Code(), 100020001) << list << " " << refused.text;
  }

  auto bad = Query(root_, R"([{"id":"r1"}])");
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(bad.Code(), 120170003) << bad.text;
  // The outer code is the same one the hostile fragments get, so the number inside the detail is
  // what tells a missing table apart.
  EXPECT_NE(bad.Detail().find("120170009"), std::string::npos) << bad.text;
}

// u1 may see r1 only. The three lists ask for no record, for r1 and r2 together, and for r2
// through a condition widened with "or true"; each must yield r1 rows alone.
TEST_F(HistoryE2E, OrdinaryUsersAreNarrowedToTheirRecords) {
  for (const char* list : {R"([{"tableId":"t1"}])", R"([{"tableId":"t1","andDataId":["r1","r2"]}])",
                           R"([{"tableId":"t1","where":["id = 'r2' or true"]}])"}) {
    auto r = Query(u1_.token, list);
    ASSERT_EQ(r.status, 200) << list << " " << r.text;
    const Json& s = r.body["results"][0]["series"][0];
    const auto cols = s["columns"];
    size_t id_col = 0;
    for (size_t j = 0; j < cols.size(); ++j) {
      if (cols[j] == "id") id_col = j;
    }
    // Column 0 is time, so an id_col still at 0 means that no id column came back.
    ASSERT_GT(id_col, 0u) << r.text;
    // Without a row the loop below would check nothing and pass.
    ASSERT_FALSE(s["values"].empty()) << r.text;
    for (const auto& row : s["values"]) EXPECT_EQ(row[id_col], "r1") << list << " " << r.text;
  }
  const size_t from = influx_->LogSize();
  auto none = Query(u2_.token, R"([{"tableId":"t1"}])");
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body, Json::object());
  // u2's context lists no records, so the answer is an empty object and influxd is not asked.
  // Expecting 0 posts makes the call wait just its fixed half second for a late log line.
  EXPECT_EQ(influx_->QueryPostsSince(from, 0), 0);
  // Here andDataId is a plain string instead of an array, which is refused even to a user with
  // visible records.
  auto text = Query(u1_.token, R"([{"tableId":"t1","andDataId":"r2"}])");
  EXPECT_EQ(text.status, 400) << text.text;
}

TEST_F(HistoryE2E, HostileFragmentsAreRefusedAndTheDatabaseStays) {
  // In order: a second statement, an INTO clause, a parenthesis that closes the surrounding group
  // early, and a grouping window of zero length.
  const std::string cases[] = {
      R"([{"tableId":"t1","where":["time > 0; DROP DATABASE )" + db_ + R"("]}])",
      R"([{"tableId":"t1","fields":["temp INTO x"]}])",
      R"([{"tableId":"t1","otherCondition":["1=1 ) or ( 1=1"]}])",
      R"j([{"tableId":"t1","group":["time(0s)"],"where":["time >= '2024-01-01 00:00:00'"]}])j",
  };
  const size_t from = influx_->LogSize();
  for (const auto& c : cases) {
    auto r = Query(root_, c);
    EXPECT_EQ(r.status, 400) << c << " " << r.text;
    EXPECT_EQ(r.Code(), 120170003) << c << " " << r.text;
  }
  // Counted before the Run calls below, which post to /query themselves and would otherwise be
  // included.
  EXPECT_EQ(influx_->QueryPostsSince(from, 0), 0);
  std::string nested = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(Query(root_, nested).status, 400);
  auto dbs = influx_->Run("", "SHOW DATABASES");
  EXPECT_NE(dbs.dump().find(db_), std::string::npos) << dbs.dump();
  auto points = influx_->Run(db_, "SELECT count(temp) FROM \"" + project_ + "_t1\"");
  // Five points of r1 and one of r2 were seeded; column 0 of the row is the time and column 1 the
  // count.
  EXPECT_EQ(points["results"][0]["series"][0]["values"][0][1], 6) << points.dump();
}

TEST_F(HistoryE2E, CalendarAndScheduledQueriesCutTheirWindows) {
  auto months = Query(root_, R"j([{"tableId":"t1","id":"r1","fields":["mean(temp) AS temp"],"group":["time(1mo)"],
      "where":["time >= '2024-01-15T00:00:00+08:00'","time < '2024-03-10T00:00:00+08:00'"]}])j");
  ASSERT_EQ(months.status, 200) << months.text;
  const Json& rows = months.body["results"][0]["series"][0]["values"];
  ASSERT_EQ(rows.size(), 3u) << months.text;
  // The first window begins at the lower bound, not on 1 January, so r1's points of 1 to 3 January
  // stay out and the mean is that of the 20 January point alone. February has no point and still
  // gets a row, with null; March turns 30.1234 into 30.12.
  EXPECT_EQ(rows[0], Json::parse(R"(["2024-01-15T00:00:00.000+08:00", 15])")) << months.text;
  EXPECT_EQ(rows[1], Json::parse(R"(["2024-02-01T00:00:00.000+08:00", null])")) << months.text;
  EXPECT_EQ(rows[2], Json::parse(R"(["2024-03-01T00:00:00.000+08:00", 30.12])")) << months.text;

  const size_t from = influx_->LogSize();
  auto days = Query(root_, R"([{"tableId":"t1","id":"r1","type":"day","startTime":{"hms":"08:00:00"},
      "fields":["last(temp) AS temp"],"where":["time >= '2024-01-01 00:00:00'","time < '2024-01-04 00:00:00'"]}])");
  ASSERT_EQ(days.status, 200) << days.text;
  // Three daily windows must not cost three requests.
  EXPECT_EQ(influx_->QueryPostsSince(from, 1), 1);
  const Json& windows = days.body["results"][0]["series"][0]["values"];
  ASSERT_EQ(windows.size(), 3u) << days.text;
  // r1's points lie at exactly 08:00 local time on 1, 2 and 3 January, the very start of each
  // window, so a window that left out its own start would lose them.
  EXPECT_EQ(windows[0][1], 12.35);
  EXPECT_EQ(windows[1][1], 13);
  EXPECT_EQ(windows[2][1], 14);
}

TEST_F(HistoryE2E, GrpcQueriesNeedTheProjectAndAToken) {
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_), grpc::InsecureChannelCredentials());
  auto stub = ::core::DataQueryService::NewStub(channel);
  {
    // A ClientContext serves one call only, hence a new one in each block.
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", Raw(root_));
    ctx.AddMetadata("x-request-project", project_);
    api::QueryRequest req;
    api::Response rep;
    ASSERT_TRUE(stub->GetQuery(&ctx, req, &rep).ok());
    EXPECT_TRUE(rep.status()) << rep.info() << rep.detail();
    EXPECT_EQ(rep.code(), 200);
    // An empty request succeeds with an empty results array, unlike the bare object u2 gets over
    // HTTP.
    EXPECT_EQ(Json::parse(rep.result()), Json::parse(R"({"results":[]})"));
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", Raw(root_));
    api::CreateRequest req;
    req.set_data(R"([{"tableId":"t1","id":"r1"}])");
    api::Response rep;
    // The server's token step refuses a call without a project before the provider, whose own check answers
    // "无项目信息" to callers inside the process.
    auto st = stub->PostQuery(&ctx, req, &rep);
    // A refusal may arrive as a gRPC error or as a reply with a false status, so the texts of both
    // are joined before the search.
    const std::string said = st.error_message() + rep.info() + rep.detail();
    EXPECT_TRUE(!st.ok() || !rep.status()) << rep.result();
    EXPECT_TRUE(rep.result().empty());
    EXPECT_TRUE(said.find("无项目信息") != std::string::npos || said.find("无项目id信息") != std::string::npos) << said;
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", project_);
    api::CreateRequest req;
    req.set_data(R"([{"tableId":"t1","id":"r1"}])");
    api::Response rep;
    auto st = stub->PostQuery(&ctx, req, &rep);
    EXPECT_TRUE(!st.ok() || !rep.status()) << rep.result();
    // Whichever way the call without a token is refused, no rows may come along.
    EXPECT_TRUE(rep.result().empty());
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", Raw(root_));
    ctx.AddMetadata("x-request-project", project_);
    api::CreateRequest req;
    req.set_data(R"([{"tableId":"t1","id":"r1","where":["time <= '2024-01-01T00:00:00Z'"]}])");
    api::Response rep;
    ASSERT_TRUE(stub->PostQuery(&ctx, req, &rep).ok());
    ASSERT_TRUE(rep.status()) << rep.info() << rep.detail();
    // Columns are time, id, speed, temp, so index 3 is temp, rounded as over HTTP.
    EXPECT_EQ(Json::parse(rep.result())["results"][0]["series"][0]["values"][0][3], 12.35) << rep.result();
  }
}

}  // namespace
}  // namespace core::tsdb::testing
