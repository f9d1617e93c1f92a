// The configuration-record list filtered by the assets' latest data-point values and online states, on PostgreSQL
// and Redis: the conditions and their errors, paging after filtering, the online condition, one HGETALL per asset
// (seen with MONITOR on a Redis of the test's own) and hostile ids and conditions.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "record/record_query_fixture.h"
#include "support/wait.h"

namespace core::record::testing {
namespace {

using Ids = std::vector<std::string>;

class LiveFilterTest : public RecordQueryTest {
 protected:
  void SetUp() override {
    RecordQueryTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    // r1..r6 beside the fixture's a, b, c (T1) and d (T2), which hold no latest values.
    std::vector<Json> assets, configs;
    for (int i = 1; i <= 6; ++i) {
      const std::string id = "r" + std::to_string(i);
      assets.push_back(Json{{"id", id}, {"name", id}});
      configs.push_back(Json{{"id", "c" + id}, {"tableInfo", "T1"}, {"tableData", id}});
    }
    PutRows("T1", assets);
    PutRows("table_record", configs);
  }
  void TearDown() override {
    if (redis_.client) {
      for (const auto& key : written_) (void)redis_.client->Del(ctx_, {key});
    }
    RecordQueryTest::TearDown();
  }

  void Value(const std::string& asset, const std::string& point, const std::string& doc) {
    const std::string key = project_ + ":T1:" + asset + ":data";
    ASSERT_TRUE(redis_.client->HSet(ctx_, key, {{point, doc}}));
    written_.push_back(key);
  }
  // The answered assets in the order answered.
  static Ids InOrder(const Reply& r) {
    Ids out;
    Json doc = r.Doc();
    if (!doc.is_array()) return out;
    for (const auto& rec : doc) {
      const Json& data = rec.value("tableData", Json());
      out.push_back(data.is_object() ? data.value("id", "") : data.is_string() ? data.get<std::string>() : "");
    }
    return out;
  }
  // A query over the live values, its records sorted by their configuration id.
  Reply Live(const Json& filter, Json extra = Json::object()) {
    Json q = std::move(extra);
    q["filter"] = filter;
    q["project"] = {{"tableInfo", 1}, {"tableData", 1}};
    q["sort"] = {{"id", 1}};
    return List(kRoot, q);
  }

  // The HGETALL commands a Redis of the test's own (`port`) sees while `run` runs, by hash key, seen with MONITOR.
  std::map<std::string, int> HashReads(int port, const std::function<void()>& run) {
    const std::string log = (std::filesystem::temp_directory_path() / ("monitor-" + project_ + ".log")).string();
    const pid_t monitor = fork();
    if (monitor == 0) {
      freopen(log.c_str(), "w", stdout);
      const std::string p = std::to_string(port);
      execlp("redis-cli", "redis-cli", "-p", p.c_str(), "monitor", static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_GT(monitor, 0);
    auto read_log = [&] {
      std::ifstream in(log);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    // MONITOR answers OK once it listens.
    core::testing::WaitUntil([&] { return read_log().find("OK") != std::string::npos; }, std::chrono::seconds(5),
                             std::chrono::milliseconds(50));
    run();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
    std::map<std::string, int> reads;
    std::istringstream lines(read_log());
    for (std::string line; std::getline(lines, line);) {
      std::string lower = line;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const auto at = lower.find("\"hgetall\" \"");
      if (at == std::string::npos) continue;
      const auto from = at + 11;
      reads[line.substr(from, line.find('"', from) - from)]++;
    }
    std::filesystem::remove(log);
    return reads;
  }

  std::vector<std::string> written_;
};

TEST_P(LiveFilterTest, ConditionsOnTheLatestValues) {
  Value("r1", "t1", R"({"value":10})");
  Value("r2", "t1", R"({"value":19.5})");
  Value("r3", "t1", R"({"value":20})");
  Value("r4", "t1", R"({"value":0})");
  Value("r5", "t1", R"({"value":"12"})");  // a text: no number, one error line
  Value("r1", "t2", R"({"value":1})");
  Value("r2", "t2", R"({"value":-1})");

  struct Case {
    const char* name;
    Json filter;
    Ids assets;
  } cases[] = {
      {"a range", {{"param-t1", {{"$gte", 10}, {"$lt", 20}}}}, {"r1", "r2"}},
      {"$neq drops the equal value, the text and the asset without one", {{"param-t1", {{"$neq", 0}}}},
       {"r1", "r2", "r3"}},
      {"an empty condition keeps every numeric value", {{"param-t1", Json::object()}}, {"r1", "r2", "r3", "r4"}},
      {"$ne is no operator of the filter", {{"param-t1", {{"$ne", 0}}}}, {"r1", "r2", "r3", "r4"}},
      {"both conditions must hold", {{"param-t1", {{"$gte", 10}}}, {"param-t2", {{"$gt", 0}}}}, {"r1"}},
      {"a longer key names the same data point", {{"param-t1-extra", {{"$gt", 19}}}}, {"r2", "r3"}},
      {"a data point no asset has", {{"param-t9", Json::object()}}, {}},
  };
  for (const auto& c : cases) {
    auto r = Live(c.filter);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(InOrder(r), c.assets) << c.name;
    EXPECT_EQ(r.headers.Get("Count"), std::to_string(c.assets.size())) << c.name;
  }
  // Without any projection the same records come back (the filter reads their tables and assets itself).
  auto bare = List(kRoot, {{"filter", {{"param-t1", {{"$gte", 10}, {"$lt", 20}}}}}, {"sort", {{"id", 1}}}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  Ids ids;
  for (const auto& rec : bare.Doc()) {
    ids.push_back(rec.value("id", ""));
    EXPECT_FALSE(rec.contains("tableInfo") || rec.contains("tableData")) << rec.dump();
  }
  EXPECT_EQ(ids, (Ids{"cr1", "cr2"}));
}

TEST_P(LiveFilterTest, PagingComesAfterFiltering) {
  for (int i = 1; i <= 6; ++i) Value("r" + std::to_string(i), "t1", R"({"value":1})");
  const Json all{{"param-t1", {{"$gte", 0}}}};
  auto page = Live(all, {{"skip", 2}, {"limit", 5}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(InOrder(page), (Ids{"r3", "r4", "r5", "r6"}));
  EXPECT_EQ(page.headers.Get("Count"), "6");
  auto end = Live(all, {{"skip", 6}, {"limit", 5}});
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_EQ(end.body, "[]");
  EXPECT_EQ(end.headers.Get("Count"), "6");
  auto none = Live(all, {{"limit", 0}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(none.headers.Get("Count"), "6");

  struct Refusal {
    const char* name;
    Json filter;
    Json extra;
    const char* text;
  } refusals[] = {
      {"skip past the end", all, {{"skip", 7}, {"limit", 5}}, "分页时skip字段超过返回结果总量"},
      {"skip without limit", all, {{"skip", 1}}, "该字段值为空"},
      {"a condition that is no object", {{"param-t1", 5}}, Json::object(), "实时数据筛选用的逻辑对象类型错误"},
      {"a threshold that is no number", {{"param-t1", {{"$gte", {1}}}}}, Json::object(), "该字段不是数字"},
  };
  for (const auto& c : refusals) {
    auto r = Live(c.filter, c.extra);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 120220007) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.name << ": " << r.body;
  }
  // When the store finds no record nothing reaches the condition test: neither refusal is raised.
  for (const Json& filter : {Json{{"param-t1", 5}, {"id", "none"}}, Json{{"param-t1", {{"$gte", {1}}}}, {"id", "none"}}}) {
    auto r = Live(filter);
    EXPECT_EQ(r.status, 200) << filter.dump() << r.body;
    EXPECT_EQ(r.body, "[]");
  }
}

TEST_P(LiveFilterTest, TheOnlineCondition) {
  const int64_t now = NowMilli();
  auto state = [](const std::string& id, int64_t timeout) {
    return Json{{"id", id}, {"tableId", "T1"}, {"timeoutTime", timeout}}.dump();
  };
  ASSERT_TRUE(redis_.client->HSet(ctx_, project_ + ":T1:dataOnline",
                                  {{"r1", state("r1", now + 60000)}, {"r2", state("r2", now - 60000)}}));
  EXPECT_EQ(InOrder(Live({{"online", true}})), (Ids{"r1"}));
  // Without a state (r3 and the rest) an asset is offline; T2's asset has none either.
  auto offline = Live({{"online", false}});
  ASSERT_EQ(offline.status, 200) << offline.body;
  EXPECT_EQ(Assets(offline), (Ids{"a", "b", "c", "d", "r2", "r3", "r4", "r5", "r6"}));
  // The online condition alone narrows the store's page and keeps its count.
  auto paged = Live({{"online", false}}, {{"limit", 2}, {"withCount", true}});
  ASSERT_EQ(paged.status, 200) << paged.body;
  EXPECT_LE(paged.Doc().size(), 2u);
  EXPECT_EQ(paged.headers.Get("Count"), "10");
}

TEST_P(LiveFilterTest, HostileIdsAndConditions) {
  // Ids holding the key separator or line ends read their own hash, never a neighbour's.
  const std::string colon = "x:y", crlf = "x\r\ny";
  PutRows("T1", {Json{{"id", colon}, {"name", "colon"}}, Json{{"id", crlf}, {"name", "crlf"}}});
  PutRows("table_record", {Json{{"id", "cx1"}, {"tableInfo", "T1"}, {"tableData", colon}},
                           Json{{"id", "cx2"}, {"tableInfo", "T1"}, {"tableData", crlf}}});
  Value(colon, "t1", R"({"value":5})");
  Value(crlf, "t1", R"({"value":7})");
  Value("x", "t1", R"({"value":100})");  // the hash a key cut at the first ":" would read
  EXPECT_EQ(Assets(Live({{"param-t1", {{"$lt", 6}}}})), (Ids{colon}));
  EXPECT_EQ(Assets(Live({{"param-t1", {{"$gt", 6}, {"$lt", 8}}}})), (Ids{crlf}));

  // 200 conditions on 200 data points of one asset.
  redis::FieldValues fields;
  std::vector<std::pair<std::string, std::string>> pairs;
  Json many = Json::object();
  for (int i = 0; i < 200; ++i) {
    pairs.emplace_back("p" + std::to_string(i), Json{{"value", i}}.dump());
    many["param-p" + std::to_string(i)] = {{"$gte", i}};
  }
  const std::string key = project_ + ":T1:r1:data";
  ASSERT_TRUE(redis_.client->HSet(ctx_, key, redis::FieldValues(pairs)));
  written_.push_back(key);
  auto all = Live(many);
  ASSERT_EQ(all.status, 200) << all.body.substr(0, 300);
  EXPECT_EQ(InOrder(all), (Ids{"r1"}));
  many["param-p199"] = {{"$gt", 199}};
  EXPECT_EQ(Live(many).body, "[]");

  // Up to 256 data points are filtered on; one more is refused before any record is read.
  Json bound = Json::object();
  for (int i = 0; i < 256; ++i) bound["param-p" + std::to_string(i)] = {{"$gte", i < 200 ? i : 0}};
  auto at_bound = Live(bound);
  ASSERT_EQ(at_bound.status, 200) << at_bound.body.substr(0, 300);
  EXPECT_EQ(at_bound.body, "[]");  // r1 has no p200..p255
  bound["param-p256"] = Json::object();
  auto past = Live(bound);
  EXPECT_EQ(past.status, 400) << past.body.substr(0, 300);
  EXPECT_EQ(past.Doc().value("code", 0), 120220019) << past.body.substr(0, 300);
  EXPECT_NE(past.body.find("实时数据筛选的数据点超过256个"), std::string::npos) << past.body.substr(0, 300);

  // A condition nested 5,000 deep is refused before anything is read.
  std::string deep = R"({"filter":{"param-t1":)";
  for (int i = 0; i < 5000; ++i) deep += R"({"$gte":)";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}";
  deep += "}}";
  auto nested = system::testing::Serve(*engine_, "GET", "/core/t/record?query=" + system::testing::Escape(deep),
                                       system::testing::ProjectHeaders(*auther_, project_, kRoot));
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 200);
}

// Records naming one asset twice cost one HGETALL: the commands as a Redis of the test's own sees them.
TEST_P(LiveFilterTest, OneHashReadPerAsset) {
  tabledata::testing::PrivateRedis own;
  auto opened = own.Open();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Build(opened->client);
  PutRows("table_record", {Json{{"id", "cr1b"}, {"tableInfo", "T1"}, {"tableData", "r1"}}});
  for (const char* asset : {"r1", "r2"}) {
    ASSERT_TRUE(opened->client->HSet(ctx_, project_ + ":T1:" + asset + ":data", {{"t1", R"({"value":3})"}}));
  }

  Reply r;
  auto reads = HashReads(own.port(), [&] { r = Live({{"param-t1", {{"$gte", 0}}}}); });
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(InOrder(r), (Ids{"r1", "r1", "r2"}));
  EXPECT_EQ(reads[project_ + ":T1:r1:data"], 1);
  // One per distinct asset of the records read (a, b, c, r1..r6 of T1 and d of T2), none twice.
  EXPECT_EQ(reads.size(), 10u);
  for (const auto& [key, n] : reads) EXPECT_EQ(n, 1) << key;
}

// More records than the store is read at once: the filter goes over them a page at a time and answers as over the
// whole list (the page of the filtered records, their count, the skip checked against that count), reading each
// asset's hash once even when its records lie on different pages.
TEST_P(LiveFilterTest, ManyRecordsAreFilteredAPageAtATime) {
  tabledata::testing::PrivateRedis own;
  auto opened = own.Open();
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Build(opened->client);
  constexpr int kMany = 1234;
  std::vector<Json> assets, configs;
  for (int i = 0; i < kMany; ++i) {
    const std::string id = fmt::format("m{:04}", i);
    assets.push_back(Json{{"id", id}, {"name", id}});
    configs.push_back(Json{{"id", "c" + id}, {"tableInfo", "T1"}, {"tableData", id}});
    ASSERT_TRUE(opened->client->HSet(ctx_, project_ + ":T1:" + id + ":data",
                                     {{"t1", Json{{"value", i % 10}}.dump()}}));
  }
  // A second record of the first asset, sorted after all the others (another page).
  configs.push_back(Json{{"id", "cz"}, {"tableInfo", "T1"}, {"tableData", "m0007"}});
  PutRows("T1", assets);
  PutRows("table_record", configs);
  // Values 7, 8 and 9, in the order of the configuration ids.
  Ids matching;
  for (int i = 0; i < kMany; ++i) {
    if (i % 10 >= 7) matching.push_back(fmt::format("m{:04}", i));
  }
  matching.push_back("m0007");
  const auto total = std::to_string(matching.size());
  const Json cond{{"param-t1", {{"$gte", 7}}}};

  Reply page;
  auto reads = HashReads(own.port(), [&] { page = Live(cond, {{"skip", 300}, {"limit", 50}}); });
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_EQ(InOrder(page), Ids(matching.begin() + 300, matching.begin() + 350));
  EXPECT_EQ(page.headers.Get("Count"), total);
  EXPECT_EQ(reads[project_ + ":T1:m0007:data"], 1);
  // Every asset of T1 (the fixture's three, r1..r6 and these) and T2's one, each once.
  EXPECT_EQ(reads.size(), static_cast<size_t>(kMany + 10));
  for (const auto& [key, n] : reads) EXPECT_EQ(n, 1) << key;

  auto all = Live(cond);
  ASSERT_EQ(all.status, 200) << all.body.substr(0, 300);
  EXPECT_EQ(InOrder(all), matching);
  EXPECT_EQ(all.headers.Get("Count"), total);
  // In the order of another column (the asset): the second record of m0007 follows its first.
  Ids by_asset = matching;
  by_asset.pop_back();
  by_asset.insert(by_asset.begin() + 1, "m0007");
  auto sorted = List(kRoot, {{"filter", cond},
                             {"project", {{"tableInfo", 1}, {"tableData", 1}}},
                             {"sort", {{"tableData", 1}}},
                             {"skip", 1},
                             {"limit", 600}});
  ASSERT_EQ(sorted.status, 200) << sorted.body.substr(0, 300);
  EXPECT_EQ(InOrder(sorted), Ids(by_asset.begin() + 1, by_asset.end()));
  EXPECT_EQ(sorted.headers.Get("Count"), total);
  auto tail = Live(cond, {{"skip", matching.size() - 3}, {"limit", 50}});
  EXPECT_EQ(InOrder(tail), Ids(matching.end() - 3, matching.end()));
  auto end = Live(cond, {{"skip", matching.size()}, {"limit", 5}});
  EXPECT_EQ(end.body, "[]");
  EXPECT_EQ(end.headers.Get("Count"), total);
  auto beyond = Live(cond, {{"skip", matching.size() + 1}, {"limit", 5}});
  EXPECT_EQ(beyond.status, 400) << beyond.body;
  EXPECT_NE(beyond.body.find("分页时skip字段超过返回结果总量"), std::string::npos) << beyond.body;
  // A condition that is no object is refused, whichever page its first record lies on.
  auto refused = Live({{"param-t1", 5}}, {{"skip", 10000}, {"limit", 1}});
  EXPECT_EQ(refused.Doc().value("code", 0), 120220007) << refused.body;
  EXPECT_NE(refused.body.find("实时数据筛选用的逻辑对象类型错误"), std::string::npos) << refused.body;
}

// Assets of the same ids in two tables, their records alternating, over several store pages and with two data
// points: each record is judged by its own table's values, also when its asset comes back on a later page.
TEST_P(LiveFilterTest, SameAssetIdsInTwoTablesOverManyPages) {
  constexpr int kAssets = 600;
  std::vector<Json> t1, t2, configs;
  auto put = [&](const std::string& table, const std::string& asset, int t1_value, bool with_t2) {
    const std::string key = project_ + ":" + table + ":" + asset + ":data";
    std::vector<std::pair<std::string, std::string>> fields{{"t1", Json{{"value", t1_value}}.dump()}};
    if (with_t2) fields.emplace_back("t2", R"({"value":1})");
    ASSERT_TRUE(redis_.client->HSet(ctx_, key, fields));
    written_.push_back(key);
  };
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = fmt::format("s{:04}", i);
    t1.push_back(Json{{"id", id}, {"name", id}});
    t2.push_back(Json{{"id", id}, {"code", id}});
    // "…a" sorts before "…b": the tables alternate in the records' order.
    configs.push_back(Json{{"id", "c" + id + "a"}, {"tableInfo", "T1"}, {"tableData", id}});
    configs.push_back(Json{{"id", "c" + id + "b"}, {"tableInfo", "T2"}, {"tableData", id}});
    put("T1", id, i % 10, i % 2 == 0);
    put("T2", id, (i + 5) % 10, i % 3 == 0);
  }
  // Second records of T1's and T2's s0001, after all the others.
  configs.push_back(Json{{"id", "cz1"}, {"tableInfo", "T1"}, {"tableData", "s0001"}});
  configs.push_back(Json{{"id", "cz2"}, {"tableInfo", "T2"}, {"tableData", "s0001"}});
  PutRows("T1", t1);
  PutRows("T2", t2);
  PutRows("table_record", configs);

  const Json cond{{"param-t1", {{"$gte", 5}}}, {"param-t2", Json::object()}};
  Ids matching;  // "<table>/<asset>" in the order of the configuration ids
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = fmt::format("s{:04}", i);
    if (i % 10 >= 5 && i % 2 == 0) matching.push_back("T1/" + id);
    if ((i + 5) % 10 >= 5 && i % 3 == 0) matching.push_back("T2/" + id);
  }
  // s0001: T1's has no t2, T2's has t1 6 but no t2 either (1 % 3 != 0); neither passes.
  auto tables_and_assets = [](const Reply& r) {
    Ids out;
    for (const auto& rec : r.Doc()) {
      const Json& info = rec.value("tableInfo", Json());
      const Json& data = rec.value("tableData", Json());
      out.push_back((info.is_object() ? info.value("id", "") : info.get<std::string>()) + "/" +
                    (data.is_object() ? data.value("id", "") : data.get<std::string>()));
    }
    return out;
  };
  const auto total = std::to_string(matching.size());
  auto all = Live(cond);
  ASSERT_EQ(all.status, 200) << all.body.substr(0, 300);
  EXPECT_EQ(tables_and_assets(all), matching);
  EXPECT_EQ(all.headers.Get("Count"), total);
  // A page whose records come from two store pages.
  ASSERT_GT(matching.size(), 180u);
  auto page = Live(cond, {{"skip", 150}, {"limit", 30}});
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_EQ(tables_and_assets(page), Ids(matching.begin() + 150, matching.begin() + 180));
  EXPECT_EQ(page.headers.Get("Count"), total);

  // The repeated assets pass on their later page when their values do.
  const Json t1_only{{"param-t1", {{"$eq", 6}}}};
  auto sixes = Live(t1_only);
  ASSERT_EQ(sixes.status, 200) << sixes.body.substr(0, 300);
  Ids six;
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = fmt::format("s{:04}", i);
    if (i % 10 == 6) six.push_back("T1/" + id);
    if ((i + 5) % 10 == 6) six.push_back("T2/" + id);
  }
  six.push_back("T2/s0001");
  EXPECT_EQ(tables_and_assets(sixes), six);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LiveFilterTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::record::testing
