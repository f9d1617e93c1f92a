// The data points and the commands of a record over HTTP and gRPC, and the data-point count of a project: merges
// of table, record and child-table points, device time-outs, command ids and titles from the name caches, reads
// in the caller's name, and hostile input.
#include <optional>

#include "cache/client.h"
#include "entity/user.h"
#include "points_fixture.h"

namespace core::tabledata::testing {
namespace {

// Seeds a device table Dev, its related table C and a per-record override, then checks what the
// point and command routes, the gRPC calls and the point counter make of them. Most tests send a
// request through the engine that the fixture wired and compare ids in order, since the position
// in the list is part of the contract. Redis keys are noted in keys_ so that the fixture's
// tear-down deletes them. The last two tests call TagService's static functions on plain JSON and
// need no store.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.value("id", ""));
  return out;
}

// Dev has points from four sources: device tags, computed tags, a property with metricStore, and
// r1's own row in table_record. The ids overlap on purpose, so each merge rule shows in the
// result. Record "5" has no override row and so shows the table's points unchanged.
class TabledataPoints : public PointsTest {
 protected:
  void SetUp() override {
    PointsTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the state is
    // checked again before db_ is used.
    if (HasFatalFailure() || db_ == nullptr) return;
    // Only "power" sets metricStore, so it is the one property that turns up as a point, named by
    // its title. "sub" relates Dev to C, which brings C's commands to Dev and Dev's points to C.
    Json props{{"name", {{"type", "string"}}},
               {"power", {{"type", "number"}, {"title", "功率"}, {"metricStore", true}}},
               {"sub", {{"type", "array"}, {"relate", {{"id", "C"}}}}}};
    def_ = Definition("Dev", props, std::vector<std::string>{"device", "computed"});
    // The bare 5 among the tags is not an object and must be skipped without failing the rest.
    // "temp" stands under both device and computed, yet may be listed only once.
    CreateWith(def_, Json{{"device",
                           {{"tags", {{{"id", "temp"}, {"name", "温度"}, {"unit", "C"}}, {{"id", "hum"}}, 5}},
                            {"commands", {{{"name", "stop"}, {"type", "switch"}}}}}},
                          {"computed", {{"tags", {{{"id", "temp"}}, {{"id", "avg"}}}}}}});
    child_ = Definition("C", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"device", "computed"});
    // C computes from the device tables that relate to it (Dev, through "sub").
    CreateWith(child_, Json{{"device", {{"commands", {{{"name", "reset"}, {"type", "button"}}}}}},
                            {"computed", {{"auto", true}}}});
    // The last six characters of the project id make the record ids differ between projects.
    // project_ must have at least six characters, or substr throws.
    r1_ = "r1" + project_.substr(project_.size() - 6);
    c1_ = "c1" + project_.substr(project_.size() - 6);
    PutRows("Dev", {Json{{"id", r1_}, {"name", "一"}, {"creator", "u1"}}, Json{{"id", "5"}, {"name", "五"}}});
    PutRows("C", {Json{{"id", c1_}, {"name", "子"}}});
    // The device column is JSON kept as text. Its "temp" changes the unit but has an empty name,
    // "own" exists on this record alone, and the time-out has a fraction to show how it is cut.
    PutRows("table_record",
            {Json{{"id", "s1"},
                  {"tableInfo", "Dev"},
                  {"tableData", r1_},
                  {"device", R"({"settings":{"network":{"timeout":30.7}},"tags":[{"id":"temp","unit":"F","name":""},)"
                             R"({"id":"own"}],"commands":[{"name":"start","type":"switch"}]})"}}});
    entity::User u1;
    u1.id = "u1";
    u1.name = "用户一";
    Put(std::vector{u1});
  }
  // The record r1 of Dev is the parent of the child record of C.
  void Link(const std::string& child) {
    // Tests call this only when they need the relation, so without it a command list holds no
    // child commands. The relation table is set up from its model before the row is put.
    entity::TableDataParent l;
    l.table_id = "C";
    l.table_data_id = child;
    l.table_parent_id = "Dev";
    l.table_data_parent_id = r1_;
    static const sql::TableModel model = entity::TableDataParent::Model();
    ASSERT_TRUE(db_->UpdateTable(ctx_, project_, entity::TableDataParent::TableName(), &model));
    Put(std::vector{l});
  }
  entity::TableSchema def_;
  entity::TableSchema child_;
  // Record ids of this test alone: the name caches are keyed by the bare id in the shared Redis.
  std::string r1_;
  std::string c1_;
};

TEST_P(TabledataPoints, TagRouteMergesTheRecordOverItsTableWithTheRecordsTimeout) {
  auto r = Call("root", "/core/t/Dev/d/tag/" + r1_);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json points = r.Doc();
  EXPECT_EQ(r.headers.Get("Count"), std::to_string(points.size()));
  // Table points come first, in the order device, computed, property; a point known only to the
  // record goes to the end. So "own" follows "power" although it is a device point.
  EXPECT_EQ(Ids(points), (std::vector<std::string>{"temp", "hum", "avg", "power", "own"})) << r.body;
  // The record's non-empty members over the table's, in the table's position; the device's time-out on the
  // device points only.
  EXPECT_EQ(points[0], Json({{"id", "temp"}, {"name", "温度"}, {"unit", "F"}, {"timeout", 30}})) << r.body;
  EXPECT_EQ(points[1]["timeout"], 30);
  EXPECT_FALSE(points[2].contains("timeout")) << r.body;
  EXPECT_EQ(points[3], Json({{"id", "power"}, {"name", "功率"}}));
  EXPECT_EQ(points[4]["timeout"], 30);

  // Nothing configured on the record or the table: 600.
  auto plain = Call("root", "/core/t/Dev/d/tag/5");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.Doc()[0]["timeout"], 600) << plain.body;

  // No such record: an empty list, count 0.
  auto none = Call("root", "/core/t/Dev/d/tag/zz");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.headers.Get("Count"), "0");
}

TEST_P(TabledataPoints, AComputingTableListsThePointsOfItsChildTables) {
  // C declares no tags itself, so all four points come from Dev. The 30 seconds set on r1 do not
  // show here, because they belong to that record and not to the Dev table.
  auto r = Call("root", "/core/t/C/d/tag/" + c1_);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json points = r.Doc();
  EXPECT_EQ(Ids(points), (std::vector<std::string>{"temp", "hum", "avg", "power"})) << r.body;
  // The child's computed points carry the running time-out too.
  for (size_t i = 0; i < 3 && i < points.size(); ++i) EXPECT_EQ(points[i]["timeout"], 600) << r.body;
}

TEST_P(TabledataPoints, TagsRouteKeysEachIdOnceByItsText) {
  // r1 is sent twice and 5 as a number, while the stored id is the text "5". Three entries
  // therefore give two keys.
  auto r = Post("root", "/core/t/Dev/d/tags", Json::array({r1_, r1_, 5}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json doc = r.Doc();
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc.size(), 2u) << r.body;
  EXPECT_EQ(doc[r1_].size(), 5u) << r.body;
  EXPECT_EQ(Ids(doc["5"]), (std::vector<std::string>{"temp", "hum", "avg", "power"})) << r.body;
}

TEST_P(TabledataPoints, TagRoutesReadInTheCallersName) {
  // u1 is granted r1 only; "5" is not his to see.
  const std::string key = project_ + ":loginInfo";
  // The hash is written directly and not through Text or Latest, so its key has to be noted by
  // hand for the tear-down.
  keys_.push_back(key);
  Json context{{"roles", Json::array()},
               {"nodeInUser", Json::array({Json{{"tableId", "Dev"}, {"data", {r1_}}, {"all", false}}})}};
  ASSERT_TRUE(redis_.client->HSet(ctx_, key, {{"u1", context.dump()}}).has_value());
  auto own = Call("u1", "/core/t/Dev/d/tag/" + r1_);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Doc().size(), 5u) << own.body;
  // A record outside the grant keeps its key with an empty list, so the caller gets a 200 and not
  // an error.
  auto other = Post("u1", "/core/t/Dev/d/tags", R"(["5"])");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.Doc(), Json({{"5", Json::array()}})) << other.body;
  EXPECT_EQ(Call("", "/core/t/Dev/d/tag/" + r1_).status, 401);
}

TEST_P(TabledataPoints, CommandsCarryIdsAndTitlesFromTheNameCaches) {
  const std::string& record = r1_;
  // The cache key is the bare record id plus "_Cache", with no project in front.
  Text(record + "_Cache", R"({"name":"Pump"})");
  Link(c1_);
  Text(c1_ + "_Cache", "not json");
  auto r = Call("root", "/core/t/Dev/d/command/" + r1_);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.Doc();
  // Stops the test on a short list, since the lines below index up to 2. The order is the record's
  // command, the table's, then the child's. An id is joined as name, record id, type ("start", r1,
  // "switch"), a title as cached name, type, name ("Pump-switch-start"); a missing part is dropped
  // with its dash.
  ASSERT_EQ(list.size(), 3u) << r.body;
  EXPECT_EQ(list[0]["id"], "start-" + r1_ + "-switch");
  EXPECT_EQ(list[0]["title"], "Pump-switch-start");
  EXPECT_EQ(list[0]["tableDataId"], r1_);
  // The table's own command has no record part.
  EXPECT_EQ(list[1]["id"], "stop-switch");
  EXPECT_EQ(list[1]["title"], "switch-stop");
  EXPECT_FALSE(list[1].contains("tableDataId"));
  // The child table's command belongs to the child record; an unreadable name cache leaves its name out.
  EXPECT_EQ(list[2]["id"], "reset-" + c1_ + "-button");
  EXPECT_EQ(list[2]["title"], "button-reset");

  EXPECT_EQ(Call("root", "/core/t/Dev/d/command/zz").body, "[]");
}

TEST_P(TabledataPoints, AChildRecordWithAnEmptyIdIsRefused) {
  PutRows("C", {Json{{"id", ""}, {"name", "坏"}}});
  Link("");
  // The child's command id would be built around the empty record id. The whole request is
  // refused, and not just that one command left out.
  auto r = Call("root", "/core/t/Dev/d/command/" + r1_);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), 120210006) << r.body;
}

TEST_P(TabledataPoints, HostileInputIsAnsweredWithAClearError) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // The NUL case passes the length 4 because the string would otherwise end at the zero byte and
  // become the harmless ["r1"]. The "1" stands in a literal of its own, as "\01" would be read as
  // one octal escape.
  for (const auto& c : std::vector<Case>{
           {"POST", "/core/t/Dev/d/tags", deep},
           {"POST", "/core/t/Dev/d/tags", R"({"a":1})"},
           {"POST", "/core/t/Dev/d/tags", "not json"},
           {"POST", "/core/t/Dev/d/tags", std::string("[\"r\0", 4) + "1\"]"},
           {"POST", "/core/t/Dev/d/tags", "[" + std::string(200000, ' ') + "{\"id\":1}]"},
           {"GET", "/core/t/Dev/d/tag/" + r1_ + "?query=" + system::testing::Escape(std::string(3000, '{')), ""},
           {"GET", "/core/t/Dev/d/tag/" + r1_ + "?query=" + system::testing::Escape(R"({"filter":5})"), ""},
           {"GET", "/core/t/%ZZ/d/tag/r1", ""},
           {"GET", "/core/t/Dev/d/command/r%0D%0A1", ""},
           {"GET", "/core/t/Dev/d/tag/r%001", ""},
           {"GET", "/core/t/nope/d/tag/r1", ""},
       }) {
    std::vector<std::pair<std::string, std::string>> h{
        {"x-request-project", project_},
        {"Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, "root")}};
    auto r = system::testing::Serve(*engine_, c.method, c.target, h, c.body);
    const std::string what = c.method + " " + c.target.substr(0, 60);
    // Either refused with a code, or (a harmless id) answered with nothing.
    if (r.status == 200) {
      // Taken together, the two checks allow an empty array or any object; an array with entries
      // fails.
      EXPECT_TRUE(r.Doc().is_array() || r.Doc().is_object()) << what << " " << r.body.substr(0, 200);
      EXPECT_TRUE(r.Doc().empty() || r.Doc().is_object()) << what << " " << r.body.substr(0, 200);
    } else {
      EXPECT_EQ(r.status, 400) << what << " " << r.body.substr(0, 200);
      EXPECT_TRUE(r.Doc().is_object() && r.Doc().contains("code")) << what << " " << r.body.substr(0, 200);
    }
  }
}

TEST_P(TabledataPoints, GrpcFaceAnswersPointsAndCommands) {
  StartGrpc();
  GetOrDeleteDataRequest req;
  req.set_table("Dev");
  req.set_id(r1_);
  api::Response out;
  auto ctx = GrpcContext("root");
  auto st = grpc_.stub->FindTagByID(ctx.get(), req, &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The gRPC status tells only that the call went through; the module reports its own outcome in
  // the response, so both are checked.
  ASSERT_TRUE(out.status()) << out.info();
  EXPECT_EQ(Ids(Json::parse(out.result())), (std::vector<std::string>{"temp", "hum", "avg", "power", "own"}));

  api::Response cmds;
  // A gRPC client context serves one call only, so the second call gets a new one.
  auto ctx2 = GrpcContext("root");
  st = grpc_.stub->FindCommandByID(ctx2.get(), req, &cmds);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(cmds.status()) << cmds.info();
  // No child is linked in this test, so only "start" and "stop" are found.
  EXPECT_EQ(Json::parse(cmds.result()).size(), 2u) << cmds.result();

  // Without a token the call is refused.
  api::Response refused;
  auto bare = GrpcContext("");
  st = grpc_.stub->FindTagByID(bare.get(), req, &refused);
  EXPECT_TRUE(!st.ok() || !refused.status());
}

// The device tables as the local data access lists them.
class FixedTables final : public cache::DataAquisitionClient {
 public:
  Result<std::string> Get(const Ctx&, const std::string&, const std::string&, const std::string&) override {
    return Fail(Errorf("not used"));
  }
  Result<std::string> GetData(const Ctx&, const std::string&, const std::string&, const Json&) override {
    return Fail(Errorf("not used"));
  }
  Result<cache::QueryResult> Query(const Ctx&, const std::string& resource, const std::string&,
                                   const sql::QueryOption& option) override {
    asked = option.filter;
    if (fail) return Fail(Errorf("local data down"));
    return cache::QueryResult{static_cast<int64_t>(tables.size()), tables};
  }
  Json tables = Json::array();
  Json asked;
  bool fail = false;
};

TEST_P(TabledataPoints, PointCountAddsRecordsAndTables) {
  auto tables = std::make_shared<FixedTables>();
  // "temp" is listed twice to show that a repeated id counts once.
  tables->tables = Json::array({Json{{"id", "Dev"},
                                     {"device", {{"tags", {{{"id", "temp"}}, {{"id", "hum"}}, {{"id", "temp"}}}}}},
                                     {"computed", {{"tags", {{{"id", "avg"}}}}}}},
                                Json{{"id", "C"}}});
  auto service = module_->Service();
  PointCountService counter(service, tables, "root");
  // The device total is summed per record: r1 has temp, hum and own (3), "5" has temp and hum (2),
  // C's record has none, which makes 5. The computed total takes avg once for each of the two Dev
  // records, which makes 2.
  auto info = counter.GetTagCountInfo(ctx_, project_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(tables->asked, Json({{"function", {{"$regex", "device"}}}}));
  // r1 declares temp (also on its table) and own; "5" declares nothing; C has records but no points.
  EXPECT_EQ(info->ToJson(), Json({{"devPointCounts", 3 + 2 + 0},
                                  {"comPointCounts", 1 + 1 + 0},
                                  {"modelDevCounts", 2},
                                  {"modelComCounts", 1},
                                  {"nodeDevCounts", 2},
                                  {"nodeComCounts", 0}}))
      << info->ToJson().dump();

  // A failed listing must surface as an error, whereas an empty listing is a valid answer with
  // every count at zero.
  tables->fail = true;
  EXPECT_FALSE(counter.GetTagCountInfo(ctx_, project_));
  tables->tables = Json::array();
  tables->fail = false;
  auto empty = counter.GetTagCountInfo(ctx_, project_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ToJson(), Json({{"devPointCounts", 0}, {"comPointCounts", 0}, {"modelDevCounts", 0},
                                   {"modelComCounts", 0}, {"nodeDevCounts", 0}, {"nodeComCounts", 0}}));
  PointCountService unwired(service, nullptr, "root");
  auto refused = unwired.GetTagCountInfo(ctx_, project_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("本地数据服务"), std::string::npos);
}

// TEST_P bodies run only once they are instantiated with parameters; the plain tests below need
// none.
TABLEDATA_DIALECTS(TabledataPoints);

TEST(TabledataTagTimeout, DeviceSettingsGiveTheTimeout) {
  struct Case {
    const char* device;
    std::optional<int64_t> want;
  };
  // A numeric network time-out wins and is cut to whole seconds, 30.7 to 30. Without one, three
  // times the interval is used: 2.5 gives 7.5, cut to 7, and the text "9" is ignored so that
  // interval 1 gives 3. With no network object there is no result, even if an interval is set.
  for (const auto& c : std::vector<Case>{{R"({"settings":{"interval":5}})", std::nullopt},
                                         {R"({"settings":{"network":{"timeout":30.7}}})", 30},
                                         {R"({"settings":{"network":{},"interval":2.5}})", 7},
                                         {R"({"settings":{"network":{"timeout":"9"},"interval":1}})", 3},
                                         {R"({"settings":"x"})", std::nullopt},
                                         {R"({})", std::nullopt}}) {
    EXPECT_EQ(TagService::DeviceTimeout(Json::parse(c.device)), c.want) << c.device;
  }
}

TEST(TabledataTagTimeout, ChildTablesCarryTheRunningTimeout) {
  std::vector<Json> children{
      Json::parse(R"({"computed":{"tags":[{"id":"c0"}]}})"),
      Json::parse(R"({"device":{"settings":{"network":{"timeout":12}},"tags":[{"id":"a"},{"id":"skip"}]},
                      "computed":{"tags":[{"id":"c1"},{"id":"a"}]}})"),
      Json::parse(R"({"computed":{"tags":[{"id":"c2"}]},
                      "schema":{"properties":{"p":{"metricStore":true,"title":"P"},"q":{"metricStore":false}}}})")};
  Json points = Json::array({Json{{"id", "a"}, {"unit", "m"}}});
  // The time-out starts at 600 and changes when a child sets its own, so the order of the children
  // matters: c0 gets 600, the second child sets 12, and c2 inherits 12. The existing "a" stays
  // untouched, "skip" is excluded by the last argument, and "p" takes its title as name without a
  // time-out.
  TagService::HandleChildTagMerge(children, points, {"skip"});
  EXPECT_EQ(points, Json::parse(R"([{"id":"a","unit":"m"},{"id":"c0","timeout":600},{"id":"c1","timeout":12},
                                    {"id":"c2","timeout":12},{"id":"p","name":"P"}])"));
}

}  // namespace
}  // namespace core::tabledata::testing
