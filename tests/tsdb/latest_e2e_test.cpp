// Latest values and manual writes through the running binary: what Redis served (its command counts), what the
// broker carried, what influxd and the log table hold afterwards, for the root user, a narrowed user and hostile
// requests, over HTTP and gRPC.
#include <grpcpp/grpcpp.h>

#include "core/core.grpc.pb.h"
#include "latest_fixture.h"

namespace core::tsdb::testing {
namespace {

// Each case seeds latest values straight into Redis or sends a write, then compares the answer
// with effects read through another channel: Redis command counters, a broker subscription,
// influxd queries or SQL. The servers and the project are started once for the suite, so cases
// compare against counts taken beforehand and set the table definition and log limit again after
// changing them. root_ reaches both records, while u1_ is admitted to record r1 of Dev only. A
// Watch has to be constructed before the request it observes.
std::string Raw(const std::string& token) { return token.starts_with("Bearer ") ? token.substr(7) : token; }

// Percent-encodes the JSON for use in a query string. The buffer belongs to curl, so it is copied
// before being released with curl_free.
std::string Escaped(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

class LatestE2E : public LatestFixture {};

const char* const kPair = R"([{"tableId":"Dev","id":"r1","tagId":"temp"},{"tableId":"Dev","id":"r1","tagId":"hum"}])";

TEST_F(LatestE2E, LatestValuesComeFromOneReadAndAreOffByTheRecordsTimeout) {
  const int64_t now = NowMs();
  // 700000 ms is 700 s, past the table's timeout of 600 s, so temp is expected with off set; hum
  // is fresh. The stored 3.14159 comes back as 3.14 because temp is defined with 2 decimals.
  PutLatest("r1", "temp", now - 700000, "3.14159");
  PutLatest("r1", "hum", now, R"("abc")");
  // The counter runs since Redis started, so only the difference around the request says anything.
  const int64_t before = redis_->HGetAlls();
  auto r = Http("POST", "/core/data/latest", root_, kPair);
  const int64_t reads = redis_->HGetAlls() - before;
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body.size(), 2u) << r.text;
  EXPECT_EQ(r.body[0], Json({{"tableId", "Dev"},
                             {"id", "r1"},
                             {"tagId", "temp"},
                             {"time", now - 700000},
                             {"value", 3.14},
                             {"off", true}}))
      << r.text << Http("GET", "/core/t/Dev/d/tag/r1", root_).text;
  // Whole-object equality also proves that a live value carries no "off" key at all.
  EXPECT_EQ(r.body[1], Json({{"tableId", "Dev"}, {"id", "r1"}, {"tagId", "hum"}, {"time", now}, {"value", "abc"}}))
      << r.text;
  // Both points live in the hash of one record, so a single HGETALL has to serve them.
  EXPECT_EQ(reads, 1) << redis_->Cli("INFO commandstats");

  // The same list in the URL.
  auto got = Http("GET", "/core/data/latest?query=" + Escaped(kPair), root_);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body, r.body);

  // Every data point of the record.
  auto all = Http("POST", "/core/data/latest", root_, R"([{"tableId":"Dev","id":"r1","allTag":true}])");
  ASSERT_EQ(all.status, 200) << all.text;
  ASSERT_EQ(all.body.size(), 2u) << all.text;
  EXPECT_EQ(all.body[0]["tagId"], "temp");
  EXPECT_EQ(all.body[1]["tagId"], "hum");
  EXPECT_EQ(all.body[0]["value"], 3.14);

  // With a timeout of 800 s the 700 s old value is live.
  auto put = Http("PUT", "/core/t/schema/Dev", root_, DevDefinition(800));
  ASSERT_EQ(put.status, 200) << put.text;
  auto live = Http("POST", "/core/data/latest", root_, kPair);
  ASSERT_EQ(live.status, 200) << live.text;
  EXPECT_FALSE(live.body[0].contains("off")) << live.text;
  EXPECT_EQ(live.body[0]["value"], 3.14) << live.text;
  // The table is shared by the suite, so the timeout goes back to 600.
  ASSERT_EQ(Http("PUT", "/core/t/schema/Dev", root_, DevDefinition(600)).status, 200);

  // gRPC answers the same list.
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_), grpc::InsecureChannelCredentials());
  auto stub = ::core::DataQueryService::NewStub(channel);
  {
    // A ClientContext serves a single call, hence a block with its own context for each request.
    grpc::ClientContext ctx;
    // The metadata takes the bare token, without the "Bearer " prefix used over HTTP.
    ctx.AddMetadata("authorization", Raw(root_));
    ctx.AddMetadata("x-request-project", project_);
    api::CreateRequest req;
    req.set_data(kPair);
    api::Response rep;
    ASSERT_TRUE(stub->PostLatest(&ctx, req, &rep).ok());
    // The RPC itself can succeed while the reply reports a failure, so both are checked.
    ASSERT_TRUE(rep.status()) << rep.info() << rep.detail();
    EXPECT_EQ(rep.code(), 200);
    EXPECT_EQ(Json::parse(rep.result()), r.body) << rep.result();
  }
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", Raw(root_));
    api::CreateRequest req;
    req.set_data(kPair);
    api::Response rep;
    auto st = stub->PostLatest(&ctx, req, &rep);
    // Without a project the refusal may arrive as an RPC error or inside the reply, so the text is
    // gathered from both places.
    const std::string said = st.error_message() + rep.info() + rep.detail();
    EXPECT_TRUE(!st.ok() || !rep.status()) << rep.result();
    EXPECT_TRUE(rep.result().empty());
    EXPECT_TRUE(said.find("无项目信息") != std::string::npos || said.find("无项目id信息") != std::string::npos) << said;
  }
}

TEST_F(LatestE2E, ANarrowedUserNeitherReadsNorWritesOtherRecords) {
  const int64_t now = NowMs();
  PutLatest("r1", "temp", now, "1");
  // r2 really has a value, so its absence from the answer comes from the user's filter and not
  // from missing data.
  PutLatest("r2", "temp", now, "2");
  auto r = Http("POST", "/core/data/latest", u1_.token,
                R"([{"tableId":"Dev","id":"r1","tagId":"temp"},{"tableId":"Dev","id":"r2","tagId":"temp"},
                    {"tableId":"Dev","id":"r2","allTag":true}])");
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body.size(), 1u) << r.text;
  EXPECT_EQ(r.body[0]["id"], "r1");

  const int64_t logs = ModifyLogRows();
  Watch watch(broker_->port(), "data/" + project_ + "/Dev/#", 2);
  auto saved = Http("POST", "/core/data/save", u1_.token, R"({"tableId":"Dev","id":"r2","fields":{"temp":5}})");
  auto modified =
      Http("PATCH", "/core/data/modify", u1_.token,
           R"({"tableId":"Dev","id":"r2","time":1000,"fields":{"temp":5},"oldFields":{"temp":4},"tagName":"温度"})");
  for (const auto* a : {&saved, &modified}) {
    EXPECT_EQ(a->status, 401) << a->text;
    EXPECT_EQ(a->Code(), 120210039) << a->text;
  }
  // Received blocks until the 2 s watch ends, so an empty string covers both requests.
  EXPECT_EQ(watch.Received(), "");
  // Points gives an empty array when the query ran and found nothing, but null when it failed, so
  // a broken query cannot pass here.
  EXPECT_EQ(Points("r2"), Json::array());
  EXPECT_EQ(ModifyLogRows(), logs);
}

TEST_F(LatestE2E, SavePublishesTheMessageOfTheRecord) {
  {
    Watch watch(broker_->port(), "data/" + project_ + "/Dev/#", 2);
    auto saved = Http("POST", "/core/data/save", root_,
                      R"({"tableId":"Dev","id":"r1","tableDataId":"r2","fields":{"temp":5},"extra":"dropped"})");
    ASSERT_EQ(saved.status, 200) << saved.text;
    EXPECT_EQ(saved.body, "存储数据点成功");
    // The topic follows id, not tableDataId. The unknown key is dropped, and the absent time and
    // inputMap are filled in as 0 and null. Doubled braces stand for single ones in the format
    // string.
    EXPECT_EQ(
        watch.Received(),
        fmt::format("data/{}/Dev/r1 "
                    R"({{"tableId":"Dev","tableDataId":"r2","fields":{{"temp":5}},"id":"r1","time":0,"inputMap":null}})"
                    "\n",
                    project_));
  }
  // The wider filter would also catch a message published under a different table.
  Watch watch(broker_->port(), "data/" + project_ + "/#", 2);
  auto none = Http("POST", "/core/data/save", root_, R"({"tableId":"Dev","fields":{"temp":5}})");
  EXPECT_EQ(none.status, 400) << none.text;
  EXPECT_EQ(none.Code(), 120170006) << none.text;
  EXPECT_EQ(watch.Received(), "");
}

TEST_F(LatestE2E, ModifyWritesThePointAndLogsTheChangeUntilTheLogIsFull) {
  const int64_t logs = ModifyLogRows();
  // ModifyLogRows returns -1 when the query fails, which would make the later comparisons
  // meaningless.
  ASSERT_GE(logs, 0);
  // With no id given, the numeric tableDataId 12 names the record and is stored as the tag "12".
  // 86400000 ms is exactly one day after the epoch.
  auto modified = Http("PATCH", "/core/data/modify", root_,
                       R"({"tableId":"Dev","tableDataId":12,"time":86400000,"fields":{"temp":22},
                           "oldFields":{"temp":21.5},"tagName":"温度"})");
  ASSERT_EQ(modified.status, 200) << modified.text;
  EXPECT_EQ(modified.body, "修改数据点成功");
  const Json s = Points("12");
  ASSERT_TRUE(s.is_object()) << s.dump();
  // SELECT * lists every field of the measurement, so this exact match needs temp to be the only
  // one so far. The case must therefore run before the one that stores the field "a,b=1 c".
  EXPECT_EQ(s["columns"], Json::parse(R"(["time","id","temp"])")) << s.dump();
  EXPECT_EQ(s["values"], Json::parse(R"([["1970-01-02T00:00:00Z","12",22]])")) << s.dump();
  ASSERT_EQ(ModifyLogRows(), logs + 1);
  // Sql puts the query inside double quotes for the shell, so it may use single quotes but no bare
  // double quotes.
  const std::string diff = Sql("SELECT diff FROM log WHERE type = '数据分析' ORDER BY time DESC LIMIT 1");
  EXPECT_TRUE(
      diff.ends_with("将数据点【温度】在1970-01-02 08:00:00的值21.5<span style=\"color: blue\">修改</span>为22"))
      << diff;
  EXPECT_TRUE(diff.starts_with("root于")) << diff;

  // At the log limit the value is written and no entry is added.
  auto full = Http("PATCH", "/core/setting", root_, R"({"log":{"logCountLimit":{"maxCount":-1}}})");
  ASSERT_EQ(full.status, 200) << full.text;
  // Uses another timestamp on purpose: with the same time and tag InfluxDB would overwrite the
  // first point, and the count would stay at 1.
  auto again = Http("PATCH", "/core/data/modify", root_,
                    R"({"tableId":"Dev","tableDataId":12,"time":172800000,"fields":{"temp":23},"tagName":"温度"})");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(Points("12")["values"].size(), 2u) << Points("12").dump();
  EXPECT_EQ(ModifyLogRows(), logs + 1);
  // The setting outlives the request, so the limit is changed again before other cases run.
  ASSERT_EQ(Http("PATCH", "/core/setting", root_, R"({"log":{"logCountLimit":{"maxCount":0}}})").status, 200);
}

TEST_F(LatestE2E, HostileBodiesChangeNothingTheyShouldNot) {
  // In the raw string \n is a JSON escape, so the parsed field name holds a real newline. That is
  // refused, whereas the comma, equals sign and space of the next name are stored as they are.
  auto newline = Http("PATCH", "/core/data/modify", root_, R"({"tableId":"Dev","id":"h1","fields":{"te\nmp":1}})");
  EXPECT_EQ(newline.status, 400) << newline.text;
  EXPECT_EQ(newline.Code(), 120170011) << newline.text;
  EXPECT_EQ(Points("h1"), Json::array());

  auto odd =
      Http("PATCH", "/core/data/modify", root_, R"({"tableId":"Dev","id":"h2","time":1000,"fields":{"a,b=1 c":2}})");
  ASSERT_EQ(odd.status, 200) << odd.text;
  // One point whose only field is the whole name (the measurement's other fields read null in it).
  const Json s = Points("h2");
  ASSERT_TRUE(s.is_object()) << s.dump();
  ASSERT_EQ(s["values"].size(), 1u) << s.dump();
  // Collects the non-null columns only; time 1000 ms reads back as one second past the epoch.
  Json carried = Json::object();
  for (size_t j = 0; j < s["columns"].size(); ++j) {
    if (!s["values"][0][j].is_null()) carried[s["columns"][j].get<std::string>()] = s["values"][0][j];
  }
  EXPECT_EQ(carried, Json({{"time", "1970-01-01T00:00:01Z"}, {"a,b=1 c", 2}, {"id", "h2"}})) << s.dump();

  std::string deep = R"({"tableId":"Dev","id":"r1","tagId":"temp"})";
  // Wraps the item in 100 arrays; both the body and the URL form must answer 400 with the same
  // code.
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  for (const char* method : {"POST", "GET"}) {
    auto r = std::string(method) == "POST" ? Http("POST", "/core/data/latest", root_, deep)
                                           : Http("GET", "/core/data/latest?query=" + Escaped(deep), root_);
    EXPECT_EQ(r.status, 400) << method << " " << r.text;
    EXPECT_EQ(r.Code(), 100020001) << r.text;
  }
  // Covers a missing id, bodies that are no object, a time that is no number, a NUL character in
  // the id, and a slash, which would add a level to the topic.
  for (const char* body : {R"({"tableId":"Dev"})", R"([1])", R"("x")", R"({"tableId":"Dev","id":"r1","time":"soon"})",
                           "{\"tableId\":\"Dev\",\"id\":\"r\\u0000\",\"fields\":{\"temp\":1}}",
                           R"({"tableId":"Dev","id":"r1/x","fields":{"temp":1}})"}) {
    // A new watch for each body ties any message to the body that caused it, at the cost of at
    // least a second per round.
    Watch watch(broker_->port(), "data/" + project_ + "/#", 1);
    auto r = Http("POST", "/core/data/save", root_, body);
    EXPECT_EQ(r.status, 400) << body << " " << r.text;
    EXPECT_EQ(watch.Received(), "") << body;
  }
  // Items with keys of the wrong kind are left out; a list that is no list of objects is refused.
  auto mixed = Http("POST", "/core/data/latest", root_,
                    R"([{"tableId":5,"id":"r1","tagId":"temp"},{"id":[1],"tableId":"Dev"}])");
  EXPECT_EQ(mixed.status, 200) << mixed.text;
  EXPECT_EQ(mixed.body, Json::array());
  // One element that is no object refuses the whole list, even with a valid item beside it.
  for (const char* list : {R"({"tableId":"Dev"})", R"([1,{"tableId":"Dev","id":"r1","tagId":"temp"}])", "nul\u0000l"}) {
    EXPECT_EQ(Http("POST", "/core/data/latest", root_, list).status, 400) << list;
  }
  // Without a token nothing is answered.
  EXPECT_EQ(Http("POST", "/core/data/latest", "", kPair).status, 401);
  EXPECT_EQ(Http("POST", "/core/data/save", "", R"({"tableId":"Dev","id":"r1","fields":{"temp":1}})").status, 401);
}

}  // namespace
}  // namespace core::tsdb::testing
