// The configuration-record list on PostgreSQL, MariaDB and SQLite with Redis: the store's projections (table rows,
// assets, labels), the archive, the callers' record filters, the filter's id keys and time texts, focus, column
// decoding, online states, global rules, the missing-column answer, the gRPC face and hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "frame/log/log.h"
#include "record/record_query_fixture.h"

namespace core::record::testing {
namespace {


using Ids = std::vector<std::string>;

TEST_P(RecordQueryTest, ProjectionsShapeTheRowsAndTheirRelatedRows) {
  // Without a projection: every row, its id alone, and no total unless asked for.
  auto plain = List(kRoot, Json());
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  ASSERT_EQ(plain.Doc().size(), 4u) << plain.body;
  for (const auto& r : plain.Doc()) {
    // The online state needs the table: rows without one carry nothing else.
    EXPECT_EQ(r, (Json{{"id", r["id"]}})) << r.dump();
  }
  auto counted = List(kRoot, {{"withCount", true}});
  EXPECT_EQ(counted.headers.Get("Count"), "4");

  auto titles = ByAsset(List(kRoot, {{"project", {{"tableInfo.title", 1}}}}));
  ASSERT_EQ(titles.size(), 4u);
  for (const auto& [id, r] : titles) {
    EXPECT_EQ(r["tableInfo"].value("id", ""), id == "rd" ? "T2" : "T1") << r.dump();
    EXPECT_TRUE(r["tableInfo"].contains("title")) << r.dump();
    EXPECT_FALSE(r["tableInfo"].contains("schema")) << r.dump();
    EXPECT_FALSE(r["tableInfo"].contains("showField")) << r.dump();
  }

  auto assets = ByAsset(List(kRoot, {{"project", {{"tableInfo", 1}, {"tableData.name", 1}}}}));
  ASSERT_EQ(assets.size(), 4u);
  EXPECT_EQ(assets["a"]["tableData"], (Json{{"id", "a"}, {"name", "A"}}));
  // T2 has no "name": its label field comes instead.
  EXPECT_EQ(assets["d"]["tableData"], (Json{{"id", "d"}, {"code", "D"}, {"_label", {{"code", "D"}}}}));
}

// Definitions asked for by id and title come from the process's definition cache: a definition written (and the
// cache told, as every writer of "table" does) shows on the next page; an empty title, which the cache cannot tell
// from an absent one, is answered as stored; members the cache does not hold are read as stored.
TEST_P(RecordQueryTest, CachedDefinitionsFollowWritesAndAnswerAsStored) {
  // Rows without a projected asset are keyed by their own id (ra: T1's asset a, rd: T2's asset d).
  auto table_of = [&](const Json& projection, const char* row) {
    auto rows = ByAsset(List(kRoot, {{"project", projection}}));
    return rows[row]["tableInfo"];
  };
  const Json titles{{"tableInfo.title", 1}};
  const Json t2 = table_of(titles, "rd");
  ASSERT_EQ(t2.value("id", ""), "T2") << t2.dump();
  Sql(project_, "UPDATE " + Name("table") + " SET " + Quote("title") + " = 'renamed' WHERE " + Quote("id") + " = 'T1'");
  tables_->ForgetDefinitions(project_);
  EXPECT_EQ(table_of(titles, "ra"), (Json{{"id", "T1"}, {"title", "renamed"}}));
  EXPECT_EQ(table_of(titles, "rd"), t2);

  Sql(project_, "UPDATE " + Name("table") + " SET " + Quote("title") + " = '' WHERE " + Quote("id") + " = 'T1'");
  tables_->ForgetDefinitions(project_);
  EXPECT_EQ(table_of(titles, "ra"), (Json{{"id", "T1"}, {"title", ""}}));
  EXPECT_EQ(table_of({{"tableInfo", 1}}, "ra"), (Json{{"id", "T1"}}));
  // showField is no member the cache answers: read as stored.
  EXPECT_EQ(table_of({{"tableInfo.showField", 1}}, "rd"), (Json{{"id", "T2"}, {"showField", "code"}}));
}

TEST_P(RecordQueryTest, TheArchiveFlagCountsOnlyAsTheExactTextTrue) {
  const Json q{{"project", {{"tableInfo", 1}, {"tableData.name", 1}}}};
  auto archived = ByAsset(List(kRoot, q, "archive=true"));
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived["a"]["id"], "old");
  EXPECT_EQ(archived["a"]["tableData"]["name"], "A-old");
  EXPECT_EQ(archived["a"]["tableInfo"]["id"], "T1") << "definitions come from the live table";
  for (const char* flag : {"archive=True", "archive=1", "archive=false&archive=true"}) {
    EXPECT_EQ(List(kRoot, q, flag).Doc().size(), 4u) << flag;
  }
  // The first of two values counts.
  EXPECT_EQ(List(kRoot, q, "archive=true&archive=false").Doc().size(), 1u);
  // Grouped reads follow the flag too.
  const Json grouped{{"groupBy", {{"t", "$tableInfo"}}}, {"groupFields", {{"n", {{"$sum", 1}}}}}};
  auto live = List(kRoot, grouped);
  auto old = List(kRoot, grouped, "archive=true");
  ASSERT_EQ(live.status, 200) << live.body;
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(old.Doc().size(), 1u) << old.body;
  EXPECT_EQ(live.Doc().size(), 2u) << live.body;
}

TEST_P(RecordQueryTest, CallersSeeTheAssetsOfTheirRecordFilters) {
  const Json q{{"project", {{"tableInfo", 1}, {"tableData", 1}}}, {"withCount", true}};
  auto u1 = List("u1", q);
  ASSERT_EQ(u1.status, 200) << u1.body;
  EXPECT_EQ(Assets(u1), (Ids{"a"}));
  EXPECT_EQ(u1.headers.Get("Count"), "1");
  EXPECT_EQ(Assets(List("u1", q, "archive=true")), (Ids{"a"}));

  auto u2 = List("u2", q);
  ASSERT_EQ(u2.status, 200) << u2.body;
  EXPECT_EQ(u2.body, "[]");
  EXPECT_EQ(u2.headers.Get("Count"), "0");

  EXPECT_EQ(Assets(List("boss", q)), (Ids{"a", "b", "c", "d"}));
  EXPECT_EQ(Assets(List(kRoot, q)), (Ids{"a", "b", "c", "d"}));
}

// A grant long enough to go to the statement as a kept list of constants (nine plain ids or more) selects the same
// records as a short one: only the granted assets of the granted table, with the caller's own filter, counted, also
// from the archive; a grant with an id the statement cannot hold as a constant stays in the filter.
TEST_P(RecordQueryTest, ALongGrantOfOneTableSelectsItsAssetsOnly) {
  std::vector<Json> assets, records;
  Json granted = Json::array({"a"});
  for (int i = 0; i < 12; ++i) {
    const std::string id = "g" + std::to_string(i);
    assets.push_back(Json{{"id", id}, {"name", id}});
    records.push_back(Json{{"id", "r" + id}, {"tableInfo", "T1"}, {"tableData", id}, {"creator", i % 2 ? "u1" : "u2"}});
    if (i < 10) granted.push_back(id);
  }
  PutRows("T1", assets);
  // T2 holds an asset of a granted id: another table's asset is not granted.
  PutRows("T2", {Json{{"id", "g1"}, {"code", "X"}}});
  records.push_back(Json{{"id", "rg1-T2"}, {"tableInfo", "T2"}, {"tableData", "g1"}});
  PutRows("table_record", records);
  PutRows("table_record_archive", {Json{{"id", "old-g3"}, {"tableInfo", "T1"}, {"tableData", "g3"}},
                                   Json{{"id", "old-g11"}, {"tableInfo", "T1"}, {"tableData", "g11"}}});
  PutRows("T1_@archive", {Json{{"id", "g3"}, {"name", "g3"}}, Json{{"id", "g11"}, {"name", "g11"}}});
  Json twice = granted;
  twice.push_back("g0");
  SeedContext("u5", {{"nodeInUser", {{{"tableId", "T1"}, {"data", twice}, {"all", false}}}}});

  const Json q{{"project", {{"tableInfo", 1}, {"tableData", 1}}}, {"withCount", true}};
  auto all = List("u5", q);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Assets(all), (Ids{"a", "g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9"}));
  EXPECT_EQ(all.headers.Get("Count"), "11");
  for (const auto& [id, r] : ByAsset(all)) EXPECT_EQ(r["tableInfo"]["id"], "T1") << r.dump();

  Json mine = q;
  mine["filter"] = Json{{"creatorId", "u1"}};
  EXPECT_EQ(Assets(List("u5", mine)), (Ids{"a", "g1", "g3", "g5", "g7", "g9"}));
  Json either = q;
  either["filter"] = Json{{"$or", Json::array({Json{{"tableData", "g2"}}, Json{{"tableData", "g11"}}})}};
  EXPECT_EQ(Assets(List("u5", either)), (Ids{"g2"}));
  EXPECT_EQ(Assets(List("u5", q, "archive=true")), (Ids{"a", "g3"}));

  // A quote in an id: the grant is written into the filter as before, with the same answer.
  Json quoted = granted;
  quoted.push_back("it's");
  SeedContext("u6", {{"nodeInUser", {{{"tableId", "T1"}, {"data", quoted}, {"all", false}}}}});
  EXPECT_EQ(Assets(List("u6", q)), (Ids{"a", "g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9"}));
}

TEST_P(RecordQueryTest, IdKeysAndTimeTextsOfTheFilter) {
  auto mine = List(kRoot, {{"filter", {{"creatorId", "u1"}}}, {"project", {{"tableData", 1}, {"tableInfo", 1}}}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Assets(mine), (Ids{"a", "d"}));

  auto bad = List(kRoot, {{"filter", {{"createTime", {{"$gte", "2024-13-01"}}}}}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.Doc().value("code", 0), 120050006) << bad.body;
}

TEST_P(RecordQueryTest, FocusKeysSelectAndFocusMarksShowTheCallersOwnFlags) {
  const Json project{{"tableInfo", 1}, {"tableData", 1}};
  auto focused = List("u3", {{"filter", {{"focus", true}}}, {"project", project}});
  ASSERT_EQ(focused.status, 200) << focused.body;
  EXPECT_EQ(Assets(focused), (Ids{"a"}));
  auto none = List("u4", {{"filter", {{"focus", true}}}, {"project", project}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");

  Json marked = project;
  marked["focus"] = 1;
  auto marks = ByAsset(List("u3", {{"project", marked}}));
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks["a"]["focus"], true);
  EXPECT_EQ(marks["b"]["focus"], false);
  EXPECT_EQ(marks["c"]["focus"], false);
  for (const auto& [id, r] : ByAsset(List(kRoot, {{"project", marked}}))) {
    EXPECT_FALSE(r.contains("focus")) << "the unrestricted pipeline writes no marks: " << r.dump();
  }
}

TEST_P(RecordQueryTest, ColumnsOnlineStatesAndGlobalRules) {
  const int64_t now = NowMilli();
  ASSERT_TRUE(redis_.client->HSet(
      ctx_, project_ + ":T1:dataOnline",
      {{"a", Json{{"id", "a"}, {"tableId", "T1"}, {"connectTime", now - 1000}, {"timeoutTime", now + 60000}}.dump()}}));
  auto got = List(kRoot, {{"project", {{"tableInfo", 1}, {"tableData", 1}, {"device", 1}}}});
  ASSERT_EQ(got.status, 200) << got.body;
  auto by = ByAsset(got);
  ASSERT_EQ(by.size(), 4u);
  const Json& a = by["a"];
  ASSERT_TRUE(a["device"].is_object()) << a.dump();
  EXPECT_EQ(a["online"], true);
  EXPECT_TRUE(a.contains("connectTime") && a.contains("timeoutTime")) << a.dump();
  // The rule naming a's data point t1 is merged and marked global; the one naming an outside asset is not.
  const Json& t1 = a["device"]["tags"][0];
  EXPECT_EQ(t1["sameValueWarn"], (Json{{"enable", true}, {"isGlobal", true}})) << a.dump();
  EXPECT_FALSE(t1.contains("timeoutWarn")) << a.dump();
  EXPECT_FALSE(a["device"]["tags"][1].contains("sameValueWarn")) << a.dump();

  const Json& b = by["b"];
  // The store leaves empty columns out of its rows; where an empty text reaches the answer it becomes {}.
  EXPECT_EQ(b.value("device", Json::object()), Json::object()) << b.dump();
  EXPECT_EQ(b["online"], false);
  EXPECT_FALSE(b.contains("connectTime") || b.contains("timeoutTime")) << b.dump();
  EXPECT_FALSE(by["c"].contains("device")) << "a zero time text is removed: " << by["c"].dump();

  // The column decoding on its own.
  Json rec{{"id", ""},        {"tableInfo", ""},         {"x", "[1,2]"},       {"y", "word"}, {"v", ""},
           {"z", "null"},     {"w", "12"},               {"createTime", "2024-01-01 00:00:00"},
           {"modifyTime", "0001-01-01 00:00:00"}};
  RecordQuery::DecodeColumns(rec);
  EXPECT_EQ(rec, (Json{{"id", ""},
                       {"tableInfo", ""},
                       {"x", {1, 2}},
                       {"v", Json::object()},
                       {"y", "word"},
                       {"z", nullptr},
                       {"w", "12"},
                       {"createTime", "2024-01-01 00:00:00"}}));
}

TEST_P(RecordQueryTest, AMissingColumnAnswersAnEmptyListAndOneLogLine) {
  const std::string file = (std::filesystem::temp_directory_path() / ("record-query-" + project_ + ".txt")).string();
  log::Options o;
  o.level = 4;
  o.output = "file";
  o.output_file = file;
  ASSERT_TRUE(log::InitLogger(o).has_value());
  auto got = List(kRoot, {{"filter", {{"nosuch", 1}}}});
  log::Options back;
  back.output = "stderr";
  ASSERT_TRUE(log::InitLogger(back).has_value());
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "[]");
  EXPECT_EQ(got.headers.Get("Count"), "0");
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  size_t lines = 0;
  for (size_t at = text.find("表记录配置查询结果时出现缺少字段错误"); at != std::string::npos;
       at = text.find("表记录配置查询结果时出现缺少字段错误", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  std::filesystem::remove(file);
}

TEST_P(RecordQueryTest, LiveValuesAndTheOnlineConditionFilterThenPage) {
  auto put = [&](const std::string& asset, const std::string& value) {
    ASSERT_TRUE(redis_.client->HSet(ctx_, project_ + ":T1:" + asset + ":data", {{"t1", value}}));
  };
  put("a", R"({"value":10})");
  put("b", R"({"value":20})");
  put("c", R"({"value":"12"})");
  const int64_t now = NowMilli();
  ASSERT_TRUE(redis_.client->HSet(ctx_, project_ + ":T1:dataOnline",
                                  {{"a", Json{{"id", "a"}, {"tableId", "T1"}, {"timeoutTime", now + 60000}}.dump()}}));
  const Json project{{"tableInfo", 1}, {"tableData", 1}};
  auto range = List(kRoot, {{"filter", {{"param-t1", {{"$gte", 10}, {"$lt", 20}}}}}, {"project", project}});
  ASSERT_EQ(range.status, 200) << range.body;
  EXPECT_EQ(Assets(range), (Ids{"a"}));
  EXPECT_EQ(range.headers.Get("Count"), "1");
  // A text value counts as none; without a projection the same records come back, with their ids alone.
  auto neq = List(kRoot, {{"filter", {{"param-t1-extra", {{"$neq", 0}}}}}});
  ASSERT_EQ(neq.status, 200) << neq.body;
  EXPECT_EQ(neq.Doc().size(), 2u) << neq.body;
  for (const auto& r : neq.Doc()) EXPECT_FALSE(r.contains("tableInfo") || r.contains("tableData")) << r.dump();

  // Paging after filtering.
  auto page = List(kRoot, {{"filter", {{"param-t1", Json::object()}}}, {"project", project}, {"skip", 1}, {"limit", 1}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Doc().size(), 1u);
  EXPECT_EQ(page.headers.Get("Count"), "2");
  for (const Json& q : {Json{{"filter", {{"param-t1", Json::object()}}}, {"skip", 3}, {"limit", 1}},
                        Json{{"filter", {{"param-t1", Json::object()}}}, {"skip", 1}},
                        Json{{"filter", {{"param-t1", 5}}}}}) {
    auto refused = List(kRoot, q);
    EXPECT_EQ(refused.status, 400) << q.dump() << refused.body;
    EXPECT_EQ(refused.Doc().value("code", 0), 120220007) << refused.body;
  }

  EXPECT_EQ(Assets(List(kRoot, {{"filter", {{"online", true}}}, {"project", project}})), (Ids{"a"}));
  auto offline = List(kRoot, {{"filter", {{"online", false}}}, {"project", project}, {"withCount", true}});
  EXPECT_EQ(Assets(offline), (Ids{"b", "c", "d"}));
  EXPECT_EQ(offline.headers.Get("Count"), "4") << "the online condition alone keeps the store's count";
  // A non-boolean "online" is an ordinary column condition (one table_record lacks).
  EXPECT_EQ(List(kRoot, {{"filter", {{"online", "yes"}}}}).body, "[]");
  for (const char* asset : {"a", "b", "c"}) (void)redis_.client->Del(ctx_, {project_ + ":T1:" + asset + ":data"});
}

TEST_P(RecordQueryTest, GrpcQuery) {
  ASSERT_NO_FATAL_FAILURE(StartGrpc());
  api::QueryRequest req;
  req.set_query(R"({"project":{"tableInfo":1,"tableData":1},"withCount":true})");
  api::Response res;
  auto c = system::testing::GrpcContext(*auther_, project_, kRoot);
  ASSERT_TRUE(stub_->Query(c.get(), req, &res).ok());
  EXPECT_TRUE(res.status()) << res.detail();
  EXPECT_EQ(res.code(), 200);
  EXPECT_EQ(res.count(), 0) << "the total is not answered";
  EXPECT_EQ(Json::parse(res.result()).size(), 4u);

  // Failures come back as the error envelope or as the call's status, depending on the step that refused.
  auto refusal = [&](std::unique_ptr<grpc::ClientContext> ctx) {
    api::Response out;
    auto st = stub_->Query(ctx.get(), req, &out);
    EXPECT_FALSE(st.ok() && out.status());
    return st.error_message() + "|" + out.info() + "|" + out.detail();
  };
  req.set_query("{");
  auto bad = refusal(system::testing::GrpcContext(*auther_, project_, kRoot));
  EXPECT_NE(bad.find("unmarshal query err,"), std::string::npos) << bad;

  req.set_query("");
  auto no_token = refusal(system::testing::GrpcContext(*auther_, project_, ""));
  EXPECT_NE(no_token.find("元数据中无Token认证信息"), std::string::npos) << no_token;

  // A project token without the project in the metadata.
  auto bare = std::make_unique<grpc::ClientContext>();
  bare->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  bare->AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, "u1"));
  auto no_project = refusal(std::move(bare));
  EXPECT_NE(no_project.find("元数据中无项目id信息"), std::string::npos) << no_project;
}

TEST_P(RecordQueryTest, HostileInput) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"$and":[)";
  deep += "{}";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  auto nested = system::testing::Serve(
      *engine_, "GET", "/core/t/record?query=" + system::testing::Escape(R"({"filter":)" + deep + "}"),
      system::testing::ProjectHeaders(*auther_, project_, kRoot));
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 200);

  // A projection key is a column name, never SQL: the asset read that names it fails alone and is logged.
  const std::string evil = R"(tableData.name"; drop table "T1"; --)";
  auto odd = List(kRoot, {{"project", {{"tableInfo", 1}, {evil, 1}}}});
  EXPECT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(Rows("T1").size(), 3u);

  // PostgreSQL's text cannot hold NUL, so the filter is refused there; the other servers compare it and find none.
  auto nul = List(kRoot, {{"filter", {{"tableData", std::string("a\0b", 3)}}}});
  if (GetParam() == "postgres") {
    EXPECT_EQ(nul.status, 400) << nul.body;
  } else {
    EXPECT_EQ(nul.status, 200) << nul.body;
    EXPECT_EQ(nul.body, "[]");
  }
}

// Lists of alternatives that PostgreSQL and MariaDB take must be taken by SQLite too, whose parser refuses an
// expression deeper than 1000: a grant of a thousand tables, a thousand focus rows.
TEST_P(RecordQueryTest, LongGrantsAndFocusListsAnswerOnEveryServer) {
  Json entries = Json::array();
  for (int i = 0; i < 1100; ++i) {
    entries.push_back(Json{{"tableId", "N" + std::to_string(i)}, {"data", {"x" + std::to_string(i)}}, {"all", false}});
  }
  entries.push_back(Json{{"tableId", "T1"}, {"data", {"b"}}, {"all", false}});
  SeedContext("u6", {{"nodeInUser", entries}});
  const Json q{{"project", {{"tableInfo", 1}, {"tableData", 1}}}, {"withCount", true}};
  auto granted = List("u6", q);
  ASSERT_EQ(granted.status, 200) << granted.body.substr(0, 300);
  EXPECT_EQ(Assets(granted), (Ids{"b"}));
  EXPECT_EQ(granted.headers.Get("Count"), "1");

  std::vector<entity::TableDataStatusFocus> focus;
  for (uint64_t i = 0; i < 1200; ++i) focus.push_back({100 + i, "T1", "f" + std::to_string(i), "u4", true});
  focus.push_back({1400, "T1", "c", "u4", true});
  Put<entity::TableDataStatusFocus>(focus);
  Json f = q;
  f["filter"] = Json{{"focus", true}};
  auto focused = List("u4", f);
  ASSERT_EQ(focused.status, 200) << focused.body.substr(0, 300);
  EXPECT_EQ(Assets(focused), (Ids{"c"}));
  EXPECT_EQ(focused.headers.Get("Count"), "1");
}

// A grouped read answers its group keys and group fields only, whatever the filter marks for the record read; a
// dotted key over a column that holds no JSON matches nothing rather than failing the query.
TEST_P(RecordQueryTest, GroupedReadsAndDottedKeysAnswerAlikeOnEveryServer) {
  auto grouped = List(kRoot, {{"groupBy", {{"t", "$tableData"}}}, {"filter", {{"tableInfo", "T1"}}}});
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  std::set<std::string> groups;
  for (const auto& g : grouped.Doc()) {
    ASSERT_TRUE(g.is_object()) << grouped.body;
    std::set<std::string> keys;
    for (const auto& [k, v] : g.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"t"})) << g.dump();
    if (g.contains("t") && g["t"].is_string()) groups.insert(g["t"].get<std::string>());
  }
  EXPECT_EQ(groups, (std::set<std::string>{"a", "b", "c"})) << grouped.body;

  for (const Json& filter : {Json{{"tableInfo.title", "x"}}, Json{{"tableData.name", "x"}}}) {
    auto r = List(kRoot, {{"filter", filter}});
    EXPECT_EQ(r.status, 200) << filter.dump() << " " << r.body;
    EXPECT_EQ(r.body, "[]") << filter.dump();
  }
  // ra's device holds JSON, rb's the empty text, rc's a time text, rk's the document that matches.
  auto ids = [&](const Json& filter) {
    auto r = List(kRoot, {{"filter", filter}});
    EXPECT_EQ(r.status, 200) << filter.dump() << " " << r.body;
    std::vector<std::string> out;
    for (const auto& rec : r.Doc()) out.push_back(rec.value("id", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  PutRows("table_record", {Json{{"id", "rk"}, {"tableInfo", "T2"}, {"tableData", "d"}, {"device", R"({"k":2})"}}});
  EXPECT_EQ(ids(Json{{"device.k", 2}}), (Ids{"rk"}));
  EXPECT_EQ(ids(Json{{"device.k", 3}}), (Ids{}));
}

// Filters shaped to step around the narrowing ("$and" as text or object, "$or" as an object, groupings, focus) keep
// a restricted caller to his granted assets.
TEST_P(RecordQueryTest, HostileFilterShapesKeepARestrictedCallerToHisGrant) {
  const Json shapes[] = {
      Json{{"$and", "[{\"tableInfo\":\"T1\"}]"}},
      Json{{"$and", {{"tableInfo", "T1"}}}},
      Json{{"$or", {{"tableInfo", "T1"}}}},
      Json{{"$or", Json::array({Json{{"tableInfo", "T1"}}, Json{{"tableInfo", "T2"}}})}},
      Json{{"$and", Json::array({Json{{"$or", Json::array({Json{{"tableData", "b"}}, Json{{"tableData", "c"}}})}}})}},
      Json{{"tableData", {{"$in", {"a", "b", "c", "d"}}}}},
      Json{{"focus", false}},
  };
  for (const auto& filter : shapes) {
    auto r = List("u1", {{"filter", filter}, {"project", {{"tableInfo", 1}, {"tableData", 1}}}});
    if (r.status != 200) {
      EXPECT_EQ(r.status, 400) << filter.dump() << " " << r.body;
      continue;
    }
    for (const auto& id : Assets(r)) EXPECT_EQ(id, "a") << filter.dump() << " " << r.body;
  }
  auto grouped = List("u1", {{"groupBy", {{"t", "$tableData"}}}, {"filter", {{"$or", {{"tableInfo", "T1"}}}}}});
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  for (const auto& g : grouped.Doc()) EXPECT_EQ(g.value("t", Json()), "a") << grouped.body;
}

// The store's department-table read, which no query calls yet: the records of department-type tables that the
// assets' fields name, written under each field's key beside "tableData", held per asset table and field.
TEST_P(RecordQueryTest, DepartmentTableReadAttachesTheNamedRecordsUnderTheFieldKey) {
  ASSERT_NO_FATAL_FAILURE(CreateDefinition(tabledata::testing::Definition(
      "DT", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"dataAuth"})));
  auto t3 = tabledata::testing::Definition(
      "T3", Json{{"name", {{"type", "string"}}}, {"depts", {{"type", "array"}, {"relate", {{"id", "DT"}}}}}},
      std::vector<std::string>{"device"});
  ASSERT_NO_FATAL_FAILURE(CreateDefinition(t3));
  PutRows("DT", {Json{{"id", "x1"}, {"name", "X1"}}, Json{{"id", "x2"}, {"name", "X2"}}});
  PutRows("T3", {Json{{"id", "e1"}, {"name", "E1"}, {"depts", R"(["x1","x9"])"}},
                 Json{{"id", "e2"}, {"name", "E2"}, {"depts", "[]"}}, Json{{"id", "e3"}, {"name", "E3"}}});
  PutRows("table_record", {Json{{"id", "r1"}, {"tableInfo", "T3"}, {"tableData", "e1"}},
                           Json{{"id", "r2"}, {"tableInfo", "T3"}, {"tableData", "e2"}},
                           Json{{"id", "r3"}, {"tableInfo", "T3"}, {"tableData", "e3"}}});
  tabledata::TableRecordStore store(Shared(), tables_);
  sql::QueryOption q;
  q.filter = Json{{"tableInfo", "T3"}};
  q.project = Json{{"tableInfo", 1}, {"tableData", 1}, {"DT.name", 1}};
  std::vector<Json> rows;
  auto n = store.QueryV3(ctx_, project_, "", t3, q, rows);
  ASSERT_TRUE(n) << n.error().Text();
  std::map<std::string, Json> by;
  for (auto& r : rows) by[r["id"].get<std::string>()] = r;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["r1"]["depts"], (Json::array({Json{{"id", "x1"}, {"name", "X1"}}}))) << by["r1"].dump();
  EXPECT_EQ(by["r2"]["depts"], Json::array()) << by["r2"].dump();
  EXPECT_FALSE(by["r3"].contains("depts")) << by["r3"].dump();
  EXPECT_EQ(by["r1"]["tableData"]["id"], "e1");
  EXPECT_FALSE(by["r1"].contains("_department"));

  // Without the department-type table in the projection nothing is attached.
  q.project = Json{{"tableInfo", 1}, {"tableData", 1}};
  ASSERT_TRUE(store.QueryV3(ctx_, project_, "", t3, q, rows));
  for (const auto& r : rows) EXPECT_FALSE(r.contains("depts")) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(Dialects, RecordQueryTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::record::testing
