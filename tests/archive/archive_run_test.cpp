// Archive runs, the restore of one archived record and the archived records' redirect, over the real record reads
// and writes of the table-data module on every dialect: rows of the table, its twin and both configuration tables
// as a peer sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "archive/archive_run.h"
#include "run_fixture.h"
#include "support/wait.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/table_data_service.h"

namespace core::archive {
namespace {

using testing::AllOf;
using testing::kRoot;

class ArchiveRunTest : public testing::RunTest {};

TEST_P(ArchiveRunTest, TheInstantRunMovesTheSelectedRecordsAndTheirConfigurationRows) {
  BuildArchive([](ModuleDeps& d) { d.instant_wait = std::chrono::seconds(3); });
  const Json before = Rows("t1", Json{{"id", "r0"}}).at(0);
  const auto start = std::chrono::steady_clock::now();
  auto r = Call(kRoot, "GET", "/core/tabledataarchive/instantArchive?query=" + Q(Json{{"filter", Old()}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("归档表记录归档数据指令下发成功"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  core::testing::WaitUntil([&] { return Ids("t1").size() == 2; }, std::chrono::seconds(10),
                           std::chrono::milliseconds(10));
  EXPECT_EQ(Ids("t1"), Range(10, 12));
  EXPECT_EQ(Ids("t1_@archive"), Range(0, 10));
  // An archived record keeps its creator and its creation time.
  const Json after = Rows("t1_@archive", Json{{"id", "r0"}}).at(0);
  EXPECT_EQ(after["creator"], before["creator"]);
  EXPECT_EQ(after["createTime_default"], before["createTime_default"]);
  EXPECT_EQ(after["name"], "n0");
  std::set<std::string> archived_configs;
  for (const auto& row : Rows("table_record_archive")) archived_configs.insert(row.value("tableData", ""));
  EXPECT_EQ(archived_configs, Range(0, 10));
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "t1"}}).size(), 2u);
  // The configuration rows keep their ids.
  EXPECT_EQ(Rows("table_record_archive").size(), 10u);

  auto listed = Send("GET", kRoot, "/core/t/t1/d?archive=true&query=" + Q(Json{{"limit", 100}}));
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> seen;
  for (const auto& rec : listed.Doc()) seen.insert(rec.value("id", ""));
  EXPECT_EQ(seen, Range(0, 10));
}

// A configuration row reaches the archive as it was stored: its id, table, record and function values.
TEST_P(ArchiveRunTest, ArchivedConfigurationRowsAreTheLiveRowsAsStored) {
  Define("fx", Json{{"name", {{"type", "string"}}}}, {"alarm"});
  Json docs = Json::array();
  for (int i = 0; i < 3; ++i) {
    docs.push_back(Json{{"id", fmt::format("r{}", i)}, {"_settings", {{"alarm", fmt::format("level {}", i)}}}});
  }
  ASSERT_EQ(Send("POST", kRoot, "/core/t/fx/d/many", docs.dump()).status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(Age("fx", fmt::format("r{}", i), 10 * 24));
  auto by_record = [&](const std::string& table) {
    std::map<std::string, Json> out;
    for (auto& row : Rows(table, Json{{"tableInfo", "fx"}})) out[row.value("tableData", "")] = row;
    return out;
  };
  const auto live = by_record("table_record");
  ASSERT_EQ(live.size(), 3u);
  ArchiveNow(kRoot, Old("fx"));
  const auto archived = by_record("table_record_archive");
  ASSERT_EQ(archived.size(), 2u);
  for (const std::string id : {"r0", "r1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(archived.contains(id));
    EXPECT_EQ(archived.at(id), live.at(id));
    EXPECT_EQ(archived.at(id)["alarm"], "level " + id.substr(1));
  }
  EXPECT_EQ(by_record("table_record").size(), 1u);
}

// A round cut short inside its transaction (after the twin's and the archived configuration rows went in, before
// the live rows go) leaves every record, and every configuration row, where it was; a reader looking on meanwhile
// finds none in the twin. The next run moves each record once.
TEST_P(ArchiveRunTest, ARoundCutBeforeItsCommitLeavesEveryRecordInTheLiveTableOnly) {
  auto by = [&](const std::string& table, const char* key, Json filter = Json()) {
    std::map<std::string, Json> out;
    for (auto& row : Rows(table, std::move(filter))) out[row.value(key, "")] = row;
    return out;
  };
  const auto live = by("t1", "id");
  const auto live_configs = by("table_record", "tableData", Json{{"tableInfo", "t1"}});
  ASSERT_EQ(live_configs.size(), 12u);

  int cuts = 0;
  std::set<std::string> twin_seen, live_seen;
  auto deps = std::make_shared<RunDeps>(
      RunDeps{Shared(), tables_, module_->Service(), module_->Writer(), module_->TableRecords(), pool_, kRoot});
  deps->round_cut = [&]() -> Status {
    ++cuts;
    twin_seen = Ids("t1_@archive");
    live_seen = Ids("t1");
    return Fail(KindError(ErrorKind::kUnavailable, "cut"));
  };
  {
    testing::LogFile log;
    sql::QueryOption q;
    q.filter = Old();
    ArchiveRun(deps).Run(ctx_, project_, kRoot, std::move(q));
    EXPECT_EQ(log.Count("存储归档表记录失败"), 1u) << log.Text();
  }
  ASSERT_EQ(cuts, 1);
  EXPECT_TRUE(twin_seen.empty());
  EXPECT_EQ(live_seen, Range(0, 12));
  EXPECT_EQ(by("t1", "id"), live);
  EXPECT_TRUE(Rows("t1_@archive").empty());
  EXPECT_EQ(by("table_record", "tableData", Json{{"tableInfo", "t1"}}), live_configs);
  EXPECT_TRUE(Rows("table_record_archive").empty());

  ArchiveNow(kRoot, Old());
  EXPECT_EQ(Ids("t1"), Range(10, 12));
  EXPECT_EQ(Rows("t1_@archive").size(), 10u);
  EXPECT_EQ(Ids("t1_@archive"), Range(0, 10));
  const auto archived_configs = by("table_record_archive", "tableData");
  ASSERT_EQ(Rows("table_record_archive").size(), 10u);
  for (const auto& id : Range(0, 10)) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(archived_configs.contains(id));
    EXPECT_EQ(archived_configs.at(id), live_configs.at(id));
  }
  EXPECT_EQ(ConfigIds("table_record", "t1"), Range(10, 12));
}

// The run in one transaction stores what the separate steps store: two tables seeded alike, one archived by the run
// and one moved step by step (the twin's batch save, the configuration rows copied as read, the batch delete), end
// with the same rows in the twins, the live tables and both configuration tables.
TEST_P(ArchiveRunTest, TheRunStoresWhatTheSeparateStepsStore) {
  const Json props{{"name", {{"type", "string"}}},
                   {"n", {{"type", "number"}}},
                   {"b", {{"type", "boolean"}}},
                   {"o", {{"type", "object"}}},
                   {"l", {{"type", "array"}}}};
  const std::string old_time = DaysAgo(10), new_time = DaysAgo(0);
  for (const char* t : {"ra", "rb"}) {
    Define(t, props, {"alarm"});
    Json docs = Json::array();
    for (int i = 0; i < 4; ++i) {
      docs.push_back(Json{{"id", fmt::format("k{}", i)},
                          {"name", fmt::format("n{}", i)},
                          {"n", i * 7},
                          {"b", i % 2 == 0},
                          {"o", {{"a", i}, {"z", nullptr}}},
                          {"l", Json::array({i, "", false})},
                          {"_settings", {{"alarm", fmt::format("level {}", i)}}}});
    }
    auto seeded = Send("POST", kRoot, std::string("/core/t/") + t + "/d/many", docs.dump());
    ASSERT_EQ(seeded.status, 200) << seeded.body;
    for (int i = 0; i < 4; ++i) {
      ASSERT_NO_FATAL_FAILURE(SetCreated(t, fmt::format("k{}", i), i < 3 ? old_time : new_time));
    }
  }
  ArchiveNow(kRoot, Old("ra"));

  // The same move of rb as separate steps.
  const std::vector<std::string> ids{"k0", "k1", "k2"};
  sql::QueryOption stored_q;
  stored_q.filter = Json{{"id", {{"$in", ids}}}};
  auto stored = module_->Service()->RawQuery(ctx_, project_, "rb", false, std::move(stored_q));
  ASSERT_TRUE(stored) << stored.error().Text();
  tabledata::InputParam save;
  save.project_id = project_;
  save.user_id = kRoot;
  save.table_id = "rb_@archive";
  save.request_type = tabledata::kTriggerService;
  save.archive = "true";
  save.docs = std::make_shared<std::vector<Json>>(stored->records);
  auto saved = module_->Writer()->SaveMany(ctx_, save);
  ASSERT_TRUE(saved) << saved.error().Text();
  for (const auto& row : Rows("table_record", Json{{"tableInfo", "rb"}, {"tableData", ids}})) {
    ASSERT_NO_FATAL_FAILURE(PutRows("table_record_archive", {row}));
  }
  sql::QueryOption dq;
  dq.filter = Json{{"id", ids}};
  ASSERT_TRUE(module_->Writer()->DeleteMany(ctx_, project_, "rb", dq));

  // Rows by record, without the columns that name their own table or are fresh per row.
  auto by_record = [&](const std::string& table, const char* key, Json filter) {
    std::map<std::string, Json> out;
    for (auto row : Rows(table, std::move(filter))) {
      const std::string k = row.value(key, "");
      row.erase("tableInfo");
      if (std::string(key) != "id") row.erase("id");
      out[k] = std::move(row);
    }
    return out;
  };
  EXPECT_EQ(by_record("ra_@archive", "id", Json()), by_record("rb_@archive", "id", Json()));
  EXPECT_EQ(Ids("ra_@archive"), (std::set<std::string>{"k0", "k1", "k2"}));
  EXPECT_EQ(by_record("ra", "id", Json()), by_record("rb", "id", Json()));
  EXPECT_EQ(Ids("ra"), (std::set<std::string>{"k3"}));
  for (const char* config : {"table_record", "table_record_archive"}) {
    SCOPED_TRACE(config);
    const auto a = by_record(config, "tableData", Json{{"tableInfo", "ra"}});
    EXPECT_EQ(a, by_record(config, "tableData", Json{{"tableInfo", "rb"}}));
    EXPECT_EQ(a.size(), std::string(config) == "table_record" ? 1u : 3u);
  }
}

TEST_P(ArchiveRunTest, ALimitBoundsTheRunAndAFilterWithoutATextTableChangesNothing) {
  ArchiveNow(kRoot, Old(), 3);
  EXPECT_EQ(Ids("t1_@archive").size(), 3u);
  EXPECT_EQ(Ids("t1").size(), 9u);
  for (const Json& filter : {Json{{"createTime_default", {{"$lt", DaysAgo(1)}}}}, Json{{"table", Json::array({"t1"})}},
                             Json{{"table", {{"id", "t1"}}}}, Json{{"table", "nowhere"}}}) {
    ArchiveNow(kRoot, filter);
  }
  EXPECT_EQ(Ids("t1").size(), 9u);
  EXPECT_EQ(Ids("t1_@archive").size(), 3u);
  // The next run completes the move; a record the twin holds already (an earlier run cut short) is only deleted.
  // The limited run took any three of the old records, so the twin gets one that it left behind.
  std::string left;
  for (const auto& id : Range(0, 10)) {
    if (Ids("t1").contains(id)) left = id;
  }
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(db_->Save(ctx_, project_, "t1_@archive", sql::Item(Json{{"id", left}, {"name", "n" + left.substr(1)}})));
  ArchiveNow(kRoot, Old());
  EXPECT_EQ(Ids("t1"), Range(10, 12));
  EXPECT_EQ(Ids("t1_@archive"), Range(0, 10));
}

TEST_P(ArchiveRunTest, ARestoreMovesOneRecordBackUnderItsIds) {
  ArchiveNow(kRoot, Old());
  ASSERT_EQ(Ids("t1_@archive"), Range(0, 10));
  auto ok = Call(kRoot, "POST", "/core/tabledataarchive/restore", R"({"id":"r0","tableId":"t1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Doc(), (Json{{"status", "OK"}}));
  EXPECT_TRUE(Ids("t1").contains("r0"));
  EXPECT_FALSE(Ids("t1_@archive").contains("r0"));
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "t1"}, {"tableData", "r0"}}).size(), 1u);
  EXPECT_TRUE(Rows("table_record_archive", Json{{"tableData", "r0"}}).empty());

  struct Case {
    std::string body;
    int status;
    int64_t code;
  };
  const std::vector<Case> refused = {
      {R"({"id":"r1","tableId":""})", 400, 120150001},   {R"({"tableId":"t1"})", 400, 120150002},
      {R"({"id":null,"tableId":"t1"})", 400, 120150002}, {R"({"id":"r404","tableId":"t1"})", 400, 400},
      {R"({"id":"r0","tableId":"t1"})", 400, 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = Call(kRoot, "POST", "/core/tabledataarchive/restore", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Doc().value("code", int64_t{0}), c.code) << r.body;
    if (c.code == 400) EXPECT_TRUE(r.Doc().value("detail", "").starts_with("存储表记录失败: ")) << r.body;
  }
  // A record the live table holds again is refused and stays in the twin.
  ASSERT_EQ(Send("POST", kRoot, "/core/t/t1/d", R"({"id":"r1","name":"again"})").status, 200);
  auto twice = Call(kRoot, "POST", "/core/tabledataarchive/restore", R"({"id":"r1","tableId":"t1"})");
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_TRUE(Ids("t1_@archive").contains("r1"));
  EXPECT_EQ(Ids("t1_@archive").size(), 9u);
}

// A record leaves the archive and comes back as it was stored: its zero values, nulls, nested objects and lists
// included, both in its row and in the API's answer.
TEST_P(ArchiveRunTest, ARestoredRecordKeepsEveryStoredValue) {
  Define("kz", Json{{"name", {{"type", "string"}}},
                    {"n", {{"type", "number"}}},
                    {"b", {{"type", "boolean"}}},
                    {"s", {{"type", "string"}}},
                    {"none", {{"type", "string"}}},
                    {"o", {{"type", "object"}}},
                    {"l", {{"type", "array"}}}});
  const Json doc = {{"id", "k1"},
                    {"name", "keep-me"},
                    {"n", 0},
                    {"b", false},
                    {"s", ""},
                    {"o", {{"a", {{"b", Json::array({1, 2})}}}, {"z", 0}}},
                    {"l", Json::array({0, "", false, Json{{"y", nullptr}}})}};
  ASSERT_EQ(Send("POST", kRoot, "/core/t/kz/d/many", Json::array({doc}).dump()).status, 200);
  ASSERT_NO_FATAL_FAILURE(Age("kz", "k1", 10 * 24));
  const Json before = Rows("kz", Json{{"id", "k1"}}).at(0);
  ArchiveNow(kRoot, Old("kz"));
  ASSERT_EQ(Ids("kz_@archive"), (std::set<std::string>{"k1"}));
  ASSERT_TRUE(Ids("kz").empty());

  auto r = Call(kRoot, "POST", "/core/tabledataarchive/restore", R"({"id":"k1","tableId":"kz"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Ids("kz"), (std::set<std::string>{"k1"}));
  const Json after = Rows("kz", Json{{"id", "k1"}}).at(0);
  for (const char* key : {"name", "n", "b", "s", "none", "o", "l", "creator", "createTime_default"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(after.value(key, Json()), before.value(key, Json()));
  }
  auto read = Send("GET", kRoot,
                   "/core/t/kz/d?query=" + Q(Json{{"filter", {{"id", "k1"}}},
                                                  {"project", {{"name", 1}, {"n", 1}, {"b", 1}, {"o", 1}, {"l", 1}}}}));
  ASSERT_EQ(read.status, 200) << read.body;
  ASSERT_TRUE(read.Doc().is_array() && read.Doc().size() == 1u) << read.body;
  const Json got = read.Doc().at(0);
  EXPECT_EQ(got.value("name", Json()), "keep-me") << read.body;
  EXPECT_EQ(got.value("n", Json()), 0);
  EXPECT_EQ(got.value("b", Json()), false);
  EXPECT_EQ(got.value("o", Json()), doc["o"]);
  EXPECT_EQ(got.value("l", Json()), doc["l"]);
}

// An archived record keeps the serial number it was given: the twin takes the record as stored and hands out no
// numbers of its own (counted from the twin, the two newest records here would come out as S-0001 and S-0002).
TEST_P(ArchiveRunTest, ArchivedRecordsKeepTheirSerialNumbers) {
  const Json number{{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}};
  Define("sn", Json{{"name", {{"type", "string"}}},
                    {"code",
                     {{"type", "string"},
                      {"config", "编号"},
                      {"serialRules", Json::array({Json{{"type", "text"}, {"text", "S-"}},
                                                   Json{{"type", "num"}, {"num", number}}})}}}});
  const Json docs = Json::array({Json{{"id", "s0"}}, Json{{"id", "s1"}}, Json{{"id", "s2"}}});
  ASSERT_EQ(Send("POST", kRoot, "/core/t/sn/d/many", docs.dump()).status, 200);
  ASSERT_EQ(Rows("sn", Json{{"id", "s2"}}).at(0).value("code", ""), "S-0003");
  for (const char* id : {"s1", "s2"}) ASSERT_NO_FATAL_FAILURE(Age("sn", id, 10 * 24));
  ArchiveNow(kRoot, Old("sn"));
  ASSERT_EQ(Ids("sn_@archive"), (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(Rows("sn_@archive", Json{{"id", "s1"}}).at(0).value("code", ""), "S-0002");
  EXPECT_EQ(Rows("sn_@archive", Json{{"id", "s2"}}).at(0).value("code", ""), "S-0003");
}

// An ordinary user's reach, by both roads a caller reaches records: a view open to everyone with the edit entry
// "self" (the grant of the whole table), and a department table whose records are those of his departments. He
// moves, and moves back, only what he may change; root archives the rest.
TEST_P(ArchiveRunTest, AnOrdinaryUserMovesOnlyTheRecordsHeMayChange) {
  Users({UserRow("u2")});
  Define("tp", Json{{"name", {{"type", "string"}}}}, {},
         Json{{"view", {{"permissionLimit", Json::array({"public"})}}},
              {"edit", {{"permissionLimit", Json::array({"self"})}}}});
  Define("dt", Json{{"name", {{"type", "string"}}}}, {"dataAuth"});
  // r0, r1 and r11 are u2's; r11 is new.
  auto mine = [](int i) { return i < 2 || i == 11 ? std::string("u2") : std::string(kRoot); };
  ASSERT_NO_FATAL_FAILURE(Seed("tp", 12, 10, mine));
  ASSERT_NO_FATAL_FAILURE(Seed("dt", 12, 10));
  SeedContext("u2", Json{{"id", "u2"},
                         {"name", "u2"},
                         {"roles", Json::array()},
                         {"nodeInUser", Json::array({AllOf("tp")})},
                         {"departmentIDList", {{"dt", {"r0", "r1", "r11"}}}}});
  for (const std::string table : {"tp", "dt"}) {
    SCOPED_TRACE(table);
    const std::string twin = table + "_@archive";
    ArchiveNow("u2", Old(table));
    EXPECT_EQ(Ids(twin), (std::set<std::string>{"r0", "r1"}));
    EXPECT_EQ(Ids(table).size(), 10u);
    EXPECT_EQ(ConfigIds("table_record_archive", table), (std::set<std::string>{"r0", "r1"}));

    // Root moves every old record; u2 may take back his own, not root's: 401 and nothing moved.
    ArchiveNow(kRoot, Old(table));
    ASSERT_EQ(Ids(twin), Range(0, 10));
    auto denied = Call("u2", "POST", "/core/tabledataarchive/restore", Json{{"id", "r5"}, {"tableId", table}}.dump());
    EXPECT_EQ(denied.status, 401) << denied.body;
    EXPECT_EQ(denied.Doc().value("code", int64_t{0}), 120210039) << denied.body;
    EXPECT_TRUE(Ids(twin).contains("r5"));
    EXPECT_FALSE(Ids(table).contains("r5"));
    EXPECT_TRUE(ConfigIds("table_record_archive", table).contains("r5"));
    auto own = Call("u2", "POST", "/core/tabledataarchive/restore", Json{{"id", "r1"}, {"tableId", table}}.dump());
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_TRUE(Ids(table).contains("r1"));
    EXPECT_FALSE(Ids(twin).contains("r1"));
  }
}

TEST_P(ArchiveRunTest, TheRedirectPointsAtTheArchivedListWithItsTableAsOneSegment) {
  struct Case {
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/core/t/pump/d/archive?query=%7B%7D", "/rest/core/t/pump/d?archive=true&query=%7B%7D"},
      {"/core/t/pump/d/archive", "/rest/core/t/pump/d?archive=true&query="},
      {"/core/t/pump/d/archive?query=" + Q(Json{{"filter", {{"a", "b c"}}}}),
       "/rest/core/t/pump/d?archive=true&query=%7B%22filter%22%3A%7B%22a%22%3A%22b+c%22%7D%7D"},
      {"/core/t/a\r\nb/d/archive?query=%7B%7D", "/rest/core/t/a%0D%0Ab/d?archive=true&query=%7B%7D"},
      {"/core/t/..%2F..%2Fx/d/archive", "/rest/core/t/..%252F..%252Fx/d?archive=true&query="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Call("u1", "GET", c.target);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.headers.Values("Location"), std::vector<std::string>{c.location});
  }
}

TEST_P(ArchiveRunTest, HostileQueriesStartNoRunAndMoveNothing) {
  Json deep = 1;
  for (int i = 0; i < 200; ++i) deep = Json{{"$and", Json::array({deep})}};
  auto nested =
      Call(kRoot, "GET",
           "/core/tabledataarchive/instantArchive?query=" + Q(Json{{"filter", {{"table", "t1"}, {"x", deep}}}}));
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 200);
  ArchiveNow(kRoot, Json{{"table", "t1"}, {"name\"; drop table t1; --", "x"}});
  ArchiveNow(kRoot, Json{{"table", "t1\"; drop table t1 --"}});
  EXPECT_EQ(Ids("t1").size(), 12u);
  EXPECT_TRUE(Rows("t1_@archive").empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ArchiveRunTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::archive
