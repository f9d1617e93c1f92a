// The spreadsheet import of configuration properties in the running binary on PostgreSQL: what the sheets write
// (replace and merge, conversions by column type, first row wins, warning rules), the sheets that fail alone (an
// unknown or hidden asset), the failures that end the import (a bad cell, a numeric data-point id), the per-sheet
// import entry and the "cronTask" notice; then uploads that are no honest workbook.
#include <zip.h>

#include <mutex>
#include <set>
#include <regex>

#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "prop_import_core.h"
#include "support/test_broker.h"

namespace core::record::testing {
namespace {

// A JSON column may be read back as its text or as a document. Text is parsed without exceptions:
// malformed text gives a discarded value, which Stored() then reports as null because it is not an
// object.
Json Decoded(const Json& v) { return v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false) : v; }

// Reads the store directly, not through the server, so the tests see what was persisted. A failed
// query is recorded as a test failure without stopping the caller, which goes on with the rows
// collected so far.
std::vector<Json> Rows(const std::string& project, const std::string& table, const Json& filter = Json::object()) {
  sql::QueryOption q;
  q.filter = filter;
  std::vector<sql::Row> rows;
  auto n = core::testing::SharedStore("postgres")->FindFilter(Ctx{}, project, table, q, sql::Dest(rows));
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
  return rows;
}

// The cronTask notices of one project as the broker delivers them.
class CronInbox {
 public:
  // False when no broker is configured or when connecting or subscribing fails. Call it before the
  // import whose notice is to be counted. The topic holds the test's random project name, which
  // keeps notices of other projects out of the count.
  bool Listen(const std::string& project) {
    auto conf = core::testing::TestMqttConf("prop-import-test");
    if (conf.MQTT.Host.empty()) return false;
    pool_ = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
    auto opened = mq::NewMQ(conf, "prop-import-test", pool_);
    if (!opened) return false;
    opened_ = std::move(*opened);
    return opened_.mq
        ->Consume(Ctx{}, {"cronTask", project, "all"}, 3,
                  [this](const std::string&, const std::vector<std::string>&, const std::string&) {
                    // The handler may run while the test thread polls Count(), so both take the
                    // lock.
                    std::lock_guard lock(mu_);
                    ++count_;
                  })
        .has_value();
  }
  // cleanup is unset when Listen() was not called or returned early. It runs in the destructor's
  // body, while the mutex and the counter the handler uses still exist.
  ~CronInbox() {
    if (opened_.cleanup) opened_.cleanup();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  // Declared before opened_: members are destroyed in reverse order, so this reference to the pool
  // outlives the connection that was given it.
  std::shared_ptr<task::Pool> pool_;
  mq::Opened opened_;
  std::mutex mu_;
  int count_ = 0;
};

struct Seeded {
  std::string project;
  std::string root;    // the root user's token
  std::string viewer;  // a user who sees the table and the assets d1 and d3 only
};

// One core process serves the whole suite, while SetUp gives each test a freshly named project.
// Tests thus share the process and its upload folder but no rows, and what one test does to the
// process (its peak memory, for instance) is still there for the next.
class PropImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves core_ null without a failure here; the assertion in SetUp then fails each test with
    // the reason instead of skipping it.
    if (EnvOr("CORE_TEST_PG_HOST", "").empty()) return;
    core_ = new PropImportCore();
    std::string why;
    if (!core_->Start(PgAt::Shared(), &why)) {
      ADD_FAILURE() << why;
      // Back to null after a failed start, so that SetUp refuses to run the tests and
      // TearDownTestSuite deletes nothing twice.
      delete core_;
      core_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, but TearDown still runs, which is
    // why TearDown checks core_ again.
    ASSERT_NE(core_, nullptr) << "CORE_TEST_PG_HOST is not set, or core did not start";
    s_.project = core::testing::RandomName("t_");
    std::string why;
    // The callback makes the user it is given an ordinary one and the creator of d1 and d3. d2
    // keeps its creator, so it is the asset the viewer must not reach in the hidden-asset test.
    ASSERT_TRUE(SeedProject(*core_, s_.project, &s_.root, &s_.viewer, &why, [&](const std::string& id) {
      // Static because sql::Item is handed the model's address; it is also built just once for the
      // suite.
      static const sql::TableModel model = entity::User::Model();
      auto* db = core::testing::SharedStore("postgres");
      auto n = db->UpdateByID(Ctx{}, s_.project, entity::User::TableName(), Json(id),
                              sql::Item(Json{{"isSuper", false}}, &model));
      if (!n) {
        ADD_FAILURE() << n.error().message;
        return false;
      }
      for (const char* asset : {"d1", "d3"}) {
        auto m = db->UpdateByID(Ctx{}, s_.project, "t1", Json(asset), sql::Item(Json{{"creator", id}}));
        // An update that matches no record can still succeed, with a count of 0. Requiring exactly
        // 1 stops the setup here instead of letting the visibility test run with a viewer who owns
        // less than expected.
        if (!m || *m != 1) {
          ADD_FAILURE() << asset << ": " << (m ? std::to_string(*m) + " records" : m.error().message);
          return false;
        }
      }
      return true;
    })) << why;
  }
  void TearDown() override {
    if (core_ != nullptr) {
      // Checked after each test whatever it did: no upload may stay in the server's folder once
      // its request is answered. The streamed message is evaluated on failure alone, so front() is
      // not called on an empty list.
      EXPECT_TRUE(core_->UploadFiles().empty()) << core_->UploadFiles().front();
    }
    if (auto* db = core::testing::SharedStore("postgres")) (void)db->DropDB(Ctx{}, s_.project);
  }

  Answer Import(const Json& sheets, std::map<std::string, std::string> fields, const std::string& token = "",
                const std::string& file_name = "props.xlsx") {
    // A list of one sheet may arrive as the sheet itself (a braced list of one document).
    Json list = sheets.is_object() ? Json::array({sheets}) : sheets;
    // An empty token stands for root. The table is fixed to t1, so the sheet names select assets
    // of that table.
    return core_->Import(s_.project, token.empty() ? s_.root : token, "t1", fields,
                         Workbook(Json{{"sheets", list}}), file_name);
  }
  // The asset's configuration record rows; the stored list under `block`.`key`.
  std::vector<Json> Config(const std::string& asset) { return Rows(s_.project, "table_record", {{"tableData", asset}}); }
  // Anything but exactly one configuration row gives a string such as "rows: 2", so a comparison
  // with a list fails and shows the count. A missing block and a missing key both give null, which
  // differs from a stored empty list.
  Json Stored(const std::string& asset, const char* block = "device", const char* key = "tags") {
    auto rows = Config(asset);
    if (rows.size() != 1) return Json("rows: " + std::to_string(rows.size()));
    Json b = Decoded(rows[0].value(block, Json()));
    return b.is_object() ? b.value(key, Json()) : Json();
  }
  std::vector<Json> ImportEntries() { return Rows(s_.project, "log", {{"type", "表记录导入"}}); }

  static PropImportCore* core_;
  Seeded s_;
};
PropImportCore* PropImportTest::core_ = nullptr;

// Maps a title in the sheet's first row to a property name and a type. The five columns cover
// string, number, boolean and array conversion; cells given in the tests follow this same order.
const Json kTagColumns = Json::array({{{"title", "标识"}, {"name", "id"}, {"type", "string"}},
                                      {{"title", "名称"}, {"name", "name"}, {"type", "string"}},
                                      {{"title", "数值"}, {"name", "num"}, {"type", "number"}},
                                      {{"title", "启用"}, {"name", "flag"}, {"type", "boolean"}},
                                      {{"title", "列表"}, {"name", "list"}, {"type", "array"}}});
const Json kTitles = Json::array({"标识", "名称", "数值", "启用", "列表"});

// The form fields of a request. Empty arguments are left out rather than sent empty. As the tests
// expect, Tags() replaces the stored list, Tags("id") merges on id, and Tags("id", "true")
// replaces it although an index is given.
std::map<std::string, std::string> Tags(const std::string& index = "", const std::string& override_ = "") {
  std::map<std::string, std::string> f{{"prop", "device.tags"}, {"columns", kTagColumns.dump()}};
  if (!index.empty()) f["index"] = index;
  if (!override_.empty()) f["override"] = override_;
  return f;
}

// Keeps the list's order, so comparing the result also checks positions. A value that is no list
// gives no ids, just like an empty list; where that difference matters, the tests compare Stored()
// with Json::array() instead.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) out.push_back(e.value("id", ""));
  return out;
}

TEST_F(PropImportTest, TitleOnlySheetsAndWorkbooksWithoutSheets) {
  CronInbox cron;
  ASSERT_TRUE(cron.Listen(s_.project));
  auto seeded = Import({Sheet("d1", {kTitles, {"p1", "一"}, {"p2", "二"}})}, Tags());
  ASSERT_EQ(seeded.status, 200) << seeded.text;
  ASSERT_EQ(Ids(Stored("d1")), (std::vector<std::string>{"p1", "p2"}));

  // Merge on "id": the stored list stays.
  auto kept = Import({Sheet("d1", {kTitles})}, Tags("id"));
  ASSERT_EQ(kept.status, 200) << kept.text;
  EXPECT_EQ(kept.body, (Json{{"status", "数据修改完成"}, {"successCount", 1}, {"failCount", 0},
                             {"failList", Json::array()}}));
  EXPECT_EQ(Ids(Stored("d1")), (std::vector<std::string>{"p1", "p2"}));
  // Replace: an empty list.
  auto emptied = Import({Sheet("d1", {kTitles})}, Tags("id", "true"));
  ASSERT_EQ(emptied.status, 200) << emptied.text;
  EXPECT_EQ(emptied.body["successCount"], 1);
  EXPECT_EQ(Stored("d1"), Json::array());
  // One entry per sheet, with its element count.
  auto entries = ImportEntries();
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> diffs;
  for (const auto& e : entries) diffs.push_back(e.value("diff", ""));
  // Sorted by text so that diffs[0] and its message do not depend on the order in which the store
  // returns the rows.
  std::sort(diffs.begin(), diffs.end());
  EXPECT_NE(diffs[0].find("对表记录:设备d1进行表记录导入"), std::string::npos) << diffs[0];
  // Three imports ran: the seeding one with two data rows and two with titles alone. So two
  // entries must end with a count of 0 and one with a count of 2.
  EXPECT_EQ(std::count_if(diffs.begin(), diffs.end(),
                          [](const std::string& d) { return d.ends_with("导入0条数据</span>"); }),
            2);
  EXPECT_EQ(std::count_if(diffs.begin(), diffs.end(),
                          [](const std::string& d) { return d.ends_with("导入2条数据</span>"); }),
            1);
  for (const auto& e : entries) {
    EXPECT_EQ(Decoded(e.value("data", Json()))["name"], "数据点") << e.dump();
    EXPECT_EQ(e.value("extName", ""), "t1") << e.dump();
  }

  // A workbook without sheets (openpyxl will not write one): nothing to do, and still announced.
  const int before = cron.Count();
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &ze);
  ASSERT_NE(z, nullptr);
  // zip_close gives up the archive's reference to its source. This extra reference keeps the
  // buffer alive so that the finished archive can be read back from it; zip_source_free below
  // releases it.
  zip_source_keep(mem);
  // The least a workbook package needs: content types, the root relationship to the workbook, a
  // workbook whose sheets element is empty, and that workbook's own empty relationships.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.)"
       R"(spreadsheetml.sheet.main+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)"
       R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets/>)"
       R"(</workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(</Relationships>)"}};
  for (const auto& [name, content] : parts) {
    // The last argument 0 leaves the memory with the caller. libzip reads it when the archive is
    // closed, so `parts` must live until zip_close has returned.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written into `mem` here; before this call there are no bytes to read back.
  ASSERT_EQ(zip_close(z), 0);
  zip_source_open(mem);
  // The position at the end is the archive's size, which sizes the string before the source is
  // rewound and read in one go.
  zip_source_seek(mem, 0, SEEK_END);
  std::string bytes(static_cast<size_t>(zip_source_tell(mem)), '\0');
  zip_source_seek(mem, 0, SEEK_SET);
  zip_source_read(mem, bytes.data(), bytes.size());
  zip_source_close(mem);
  zip_source_free(mem);
  // Calls the core directly, since the Import() helper would build a workbook from sheets while
  // these bytes already are one.
  auto none = core_->Import(s_.project, s_.root, "t1", Tags(), bytes);
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body, (Json{{"status", "数据修改完成"}, {"successCount", 0}, {"failCount", 0},
                             {"failList", Json::array()}}));
  // The answer and the notice travel separately, so the count is polled rather than read once
  // after the answer.
  EXPECT_TRUE(WaitUntil([&] { return cron.Count() > before; })) << cron.Count();
}

TEST_F(PropImportTest, CellsConvertByColumnTypeAndABadCellEndsTheImport) {
  // The rows stop at different columns on purpose. A cell that is missing leaves its property out
  // of the element, and so does number text that does not convert: p3 with "12a" gets no num at
  // all, neither null nor 0.
  auto r = Import({Sheet("d1", {kTitles,
                                {"p1", "一", "12", "是", "[1,\"a\"]"},
                                {"p2", "二", "12.5", "1"},
                                {"p3", "三", "12a", "否"},
                                {"p4", "四", {{"v", 7}, {"fmt", "0.00"}}, "TRUE"}})},
                  Tags());
  ASSERT_EQ(r.status, 200) << r.text;
  Json tags = Stored("d1");
  ASSERT_EQ(tags.size(), 4u) << tags.dump();
  EXPECT_EQ(tags[0], (Json{{"id", "p1"}, {"name", "一"}, {"num", 12}, {"flag", true}, {"list", {1, "a"}}}));
  // Json treats 12 and 12.0 as equal, so the comparison above would pass for a float too; the type
  // needs its own check.
  EXPECT_TRUE(tags[0]["num"].is_number_integer());
  EXPECT_EQ(tags[1], (Json{{"id", "p2"}, {"name", "二"}, {"num", 12.5}}));
  EXPECT_EQ(tags[2], (Json{{"id", "p3"}, {"name", "三"}, {"flag", false}}));
  // The cell's displayed text: 7 shown as "7.00" is a float.
  EXPECT_EQ(tags[3]["num"], 7.0);
  EXPECT_EQ(tags[3]["flag"], true);

  // A bad list in a row whose first cell is empty, on the second sheet: the first sheet is written, the second
  // not, and nothing is announced.
  CronInbox cron;
  ASSERT_TRUE(cron.Listen(s_.project));
  // Taken before the import, so the check below holds whatever the seeding stored for d2.
  const Json d2_before = Stored("d2");
  // The second row of d2 has no id, yet its other cells keep it from counting as blank: the
  // unfinished "[1," sits in the fifth column, the array one, and must still be converted and
  // refused.
  auto bad = Import({Sheet("d1", {kTitles, {"q1", "新"}}), Sheet("d2", {kTitles, {"r1", "x"}, {nullptr, "y", nullptr,
                                                                                              nullptr, "[1,"}})},
                    Tags());
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(bad.Code(), 120210005) << bad.text;
  // p1 to p4 from the import above are gone: without an index a sheet replaces the list. It also
  // shows that a later failure does not undo a sheet already written.
  EXPECT_EQ(Ids(Stored("d1")), (std::vector<std::string>{"q1"}));
  EXPECT_EQ(Stored("d2"), d2_before);
  // That a notice stays away cannot be polled for. The fixed wait gives one sent by mistake time
  // to arrive before the count is read.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cron.Count(), 0);
}

TEST_F(PropImportTest, FirstRowWinsMergesReplaceInPlaceAndRulesAlwaysAppend) {
  // Both p1 rows share the index value, so the second is dropped, not merged into the first: the
  // name stays that of the first row.
  auto r = Import({Sheet("d1", {kTitles, {"p1", "一"}, {"p1", "重复"}, {"p2", "二", "12"}})}, Tags("id", "true"));
  ASSERT_EQ(r.status, 200) << r.text;
  Json tags = Stored("d1");
  ASSERT_EQ(Ids(tags), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(tags[0]["name"], "一");

  // Merge on "id": p2 in place, p3 after the stored points.
  auto merged = Import({Sheet("d1", {kTitles, {"p3", "三"}, {"p2", "改", "12"}})}, Tags("id", "false"));
  ASSERT_EQ(merged.status, 200) << merged.text;
  tags = Stored("d1");
  ASSERT_EQ(Ids(tags), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(tags[1], (Json{{"id", "p2"}, {"name", "改"}, {"num", 12}}));
  // Merge on a number: 12 from the sheet is the stored 12.
  auto by_number = Import({Sheet("d1", {kTitles, {"p9", "九", "12"}})}, Tags("num"));
  ASSERT_EQ(by_number.status, 200) << by_number.text;
  EXPECT_EQ(Ids(Stored("d1")), (std::vector<std::string>{"p1", "p9", "p3"}));

  // Warning rules get fresh ids and are appended, even on "id".
  Json rule_cols = Json::array({{{"title", "规则名称"}, {"name", "warningname"}, {"type", "string"}},
                                {{"title", "类别"}, {"name", "type"}, {"type", "string"}},
                                {{"title", "级别"}, {"name", "level"}, {"type", "string"}},
                                {{"title", "描述"}, {"name", "description"}, {"type", "string"}},
                                {{"title", "报警逻辑"}, {"name", "logic"}, {"type", "object"}},
                                {{"title", "标识"}, {"name", "id"}, {"type", "string"}}});
  // The index names id and both rows carry the id "same". Were the usual rules applied, the second
  // row would be dropped and the second import would overwrite the first.
  std::map<std::string, std::string> rules{{"prop", "warning.rules"}, {"index", "id"}, {"columns", rule_cols.dump()}};
  Json rows = {{"规则名称", "类别", "级别", "描述", "报警逻辑", "标识"},
               {"高温", "k1", "1", "太热", R"({"op":">"})", "same"},
               {"低温", "k1", "2", "太冷", R"({"op":"<"})", "same"}};
  // Two imports of two rows each must leave 2 x 2 = 4 rules.
  for (int i = 0; i < 2; ++i) {
    auto w = Import({Sheet("d1", rows)}, rules);
    ASSERT_EQ(w.status, 200) << w.text;
  }
  Json stored = Stored("d1", "warning", "rules");
  ASSERT_EQ(stored.size(), 4u) << stored.dump();
  std::set<std::string> ids;
  for (const auto& rule : stored) {
    const std::string id = rule.value("id", "");
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. The sheet's "same" would not match.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(stored[0]["logic"], (Json{{"op", ">"}}));

  // The asset lists of a rule name their assets, whichever type their columns have; an id not found is dropped.
  for (const char* type : {"string", "array"}) {
    // A copy for each pass, so that the columns added for "string" are not still there when
    // "array" is tried.
    Json cols = rule_cols;
    cols.push_back({{"title", "白名单资产"}, {"name", "whiteList"}, {"type", type}});
    cols.push_back({{"title", "黑名单资产"}, {"name", "blackList"}, {"type", type}});
    std::map<std::string, std::string> listed{{"prop", "warning.rules"}, {"index", "id"}, {"columns", cols.dump()}};
    Json sheet = {{"规则名称", "类别", "级别", "描述", "报警逻辑", "标识", "白名单资产", "黑名单资产"},
                  {"名单", "k1", "1", "d", R"({"op":">"})", "x", "d2,d3,nosuch", "d1"}};
    auto w = Import({Sheet("d1", sheet)}, listed);
    ASSERT_EQ(w.status, 200) << type << ": " << w.text;
    // Rules are appended, so the last one is the rule this pass has just imported, whatever the
    // earlier passes left.
    const Json rule = Stored("d1", "warning", "rules").back();
    EXPECT_EQ(rule["whiteList"], (Json{{{"id", "d2"}, {"name", "设备d2"}, {"uid", "d2"}},
                                       {{"id", "d3"}, {"name", "设备d3"}, {"uid", "d3"}}}))
        << type << ": " << rule.dump();
    EXPECT_EQ(rule["blackList"], (Json{{{"id", "d1"}, {"name", "设备d1"}, {"uid", "d1"}}}))
        << type << ": " << rule.dump();
  }

  // A purely numeric data-point id ends the import on its row; nothing of the sheet is written.
  const Json before = Stored("d1");
  // The valid row comes first, to show that rows before the bad one are not written either.
  // Without an index a write would replace the list, so even a partial one would differ from
  // `before`.
  auto numeric = Import({Sheet("d1", {kTitles, {"ok", "好"}, {"123", "数字"}})}, Tags());
  EXPECT_EQ(numeric.status, 400) << numeric.text;
  EXPECT_EQ(numeric.Code(), 120210005) << numeric.text;
  EXPECT_EQ(Stored("d1"), before);
}

TEST_F(PropImportTest, SheetsOfUnknownOrHiddenAssetsFailAlone) {
  // d3 has no configuration record before the import.
  auto rows = Config("d3");
  ASSERT_EQ(rows.size(), 1u);
  // Removes the record the seeding made, so the import has to create one. The later Stored("d3")
  // check accepts exactly one row and thus also rules out duplicates.
  ASSERT_EQ(core_->Http("DELETE", "/core/t/record/" + rows[0].value("id", ""), s_.project, s_.root).status, 200);
  ASSERT_TRUE(Config("d3").empty());

  Json sheet_rows = {kTitles, {"p1", "一"}};
  // Two of the four names resolve: "  d1 " is matched without its surrounding blanks, and d3. The
  // name with quotes must be looked up as plain text; if it became part of a condition, it would
  // match assets instead of none.
  auto r = Import({Sheet("nope", sheet_rows), Sheet("  d1 ", sheet_rows), Sheet("d3", sheet_rows),
                   Sheet("x' or '1'='1", sheet_rows)},
                  Tags());
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["successCount"], 2) << r.text;
  EXPECT_EQ(r.body["failCount"], 2) << r.text;
  std::vector<std::string> reasons;
  for (const auto& f : r.body["failList"]) {
    reasons.push_back(f.value("reason", ""));
    // A failed sheet comes back with its elements already converted, under the name of the
    // property they were meant for.
    EXPECT_EQ(f["device.tags"], Json::array({{{"id", "p1"}, {"name", "一"}}})) << f.dump();
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"查询资产(nope)结果为空", "查询资产(x' or '1'='1)结果为空"}));
  EXPECT_EQ(Ids(Stored("d1")), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(Ids(Stored("d3")), (std::vector<std::string>{"p1"}));
  EXPECT_TRUE(Ids(Stored("d2")).empty());

  // As another user the import writes exactly the assets that user's own list read shows, and lists the rest.
  auto seen = core_->Http("GET", "/core/t/t1/d", s_.project, s_.viewer);
  ASSERT_EQ(seen.status, 200) << seen.text;
  std::set<std::string> visible;
  for (const auto& rec : seen.body) visible.insert(rec.value("id", ""));
  // The expected set comes from the viewer's own list and is pinned to d1 and d3 first; otherwise
  // a viewer who sees nothing, or everything, would let the checks below pass without testing the
  // boundary.
  ASSERT_EQ(visible, (std::set<std::string>{"d1", "d3"})) << seen.text;
  Json other_rows = {kTitles, {"v1", "视"}};
  auto as_viewer = Import({Sheet("d1", other_rows), Sheet("d2", other_rows), Sheet("d3", other_rows)}, Tags(),
                          s_.viewer);
  ASSERT_EQ(as_viewer.status, 200) << as_viewer.text;
  EXPECT_EQ(as_viewer.body["successCount"], static_cast<int>(visible.size())) << as_viewer.text;
  ASSERT_EQ(as_viewer.body["failList"].size(), 1u) << as_viewer.text;
  EXPECT_EQ(as_viewer.body["failList"][0].value("reason", ""), "查询资产(d2)结果为空") << as_viewer.text;
  for (const char* asset : {"d1", "d2", "d3"}) {
    // Compares two truth values: an asset holds v1 exactly when the viewer sees it. d2 must
    // therefore be unchanged, not merely be named in the failures.
    EXPECT_EQ(Ids(Stored(asset)) == std::vector<std::string>{"v1"}, visible.contains(asset)) << asset;
  }
}

// A workbook of its parts, as a hostile client would zip them.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  core::testing::TempDir d;
  const std::string path = d.path() + "/raw.xlsx";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : parts) {
    // Entry names are stored as given, including ones with "..", which is what lets a test place a
    // part outside the package.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8), 0) << name;
  }
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parts of a one-sheet workbook named d1 whose sheet holds `sheet_data`.
std::vector<std::pair<std::string, std::string>> OneSheet(const std::string& sheet_data,
                                                          const std::string& sheet_part = "xl/worksheets/sheet1.xml",
                                                          const std::string& target = "worksheets/sheet1.xml") {
  // The sheet's r:id and the workbook relationship must both be rId1, or the sheet has no part.
  // The target is relative to xl/, so "worksheets/sheet1.xml" means xl/worksheets/sheet1.xml, and
  // "../../../sheet1.xml" climbs to "../../sheet1.xml", the entry name the outside case uses.
  return {{"[Content_Types].xml",
           R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
          {"_rels/.rels",
           R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)"
           R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
          {"xl/workbook.xml",
           R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
           R"(<sheet name="d1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
          {"xl/_rels/workbook.xml.rels",
           R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)"
           R"(worksheet" Target=")" + target + R"("/></Relationships>)"},
          {sheet_part, R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/)"
                       R"(2006/main"><sheetData>)" + sheet_data + "</sheetData></worksheet>"}};
}

// Inline strings spare the package a shared-strings part. Cell text is inserted unescaped, so a
// caller can pass character references such as &#10; through to the server's parser.
std::string InlineRow(int r, const std::vector<std::string>& cells) {
  std::string out = "<row r=\"" + std::to_string(r) + "\">";
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string ref;
    // Column letters are base 26 without a zero, hence n - 1 in both places. Index 25 gives n = 26
    // and "Z"; index 26 gives n = 27, first "A" with n = 1 left, then another "A", so "AA".
    for (size_t n = i + 1; n > 0; n = (n - 1) / 26) ref.insert(ref.begin(), static_cast<char>('A' + (n - 1) % 26));
    out += "<c r=\"" + ref + std::to_string(r) + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + cells[i] +
           "</t></is></c>";
  }
  return out + "</row>";
}

TEST_F(PropImportTest, HostileUploadsGetClearAnswers) {
  const Json rows = {kTitles, {"p1", "一"}};
  // The client's file name plays no part in any path.
  auto named = Import({Sheet("d1", rows)}, Tags(), "", "../../x.xlsx");
  ASSERT_EQ(named.status, 200) << named.text;
  EXPECT_FALSE(std::filesystem::exists(core_->UploadFolder() + "/../../x.xlsx"));
  EXPECT_FALSE(std::filesystem::exists(core_->Folder() + "/x.xlsx"));
  EXPECT_TRUE(core_->StrayFiles().empty()) << core_->StrayFiles().front();
  EXPECT_TRUE(core_->UploadFiles().empty());

  // Holds p1 from the import just accepted; each refused upload below must leave exactly this.
  const Json before = Stored("d1");
  struct Case {
    const char* what;
    std::map<std::string, std::string> fields;
    std::string body;
    long status;
    int64_t code;
  };
  std::string deep_prop = "device";
  // "device" plus 99 times ".x" makes 100 segments.
  for (int i = 0; i < 99; ++i) deep_prop += ".x";
  auto deep = Tags();
  deep["prop"] = deep_prop;
  auto no_prop = Tags();
  no_prop.erase("prop");
  std::vector<std::string> wide_titles;
  // 20,000 titles end at column ACOF, beyond the 16,384 columns (XFD) a worksheet can have.
  for (int i = 0; i < 20000; ++i) wide_titles.push_back("c" + std::to_string(i));
  const std::vector<Case> cases = {
      {"no prop", no_prop, Workbook({{"sheets", Json::array({Sheet("d1", rows)})}}), 400, 120030001},
      {"a prop of 100 segments", deep, Workbook({{"sheets", Json::array({Sheet("d1", rows)})}}), 400, 120210005},
      {"a body that is no zip", Tags(), std::string(4096, 'x'), 400, 120210005},
      {"a zip whose sheet lies outside the package",
       Tags(), Zip(OneSheet(InlineRow(1, {"标识", "名称"}) + InlineRow(2, {"z1", "z"}), "../../sheet1.xml",
                            "../../../sheet1.xml")),
       400, 120210005},
      {"a row past the column limit", Tags(), Zip(OneSheet(InlineRow(1, wide_titles))), 400, 120210005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = core_->Import(s_.project, s_.root, "t1", c.fields, c.body);
    EXPECT_EQ(a.status, c.status) << a.text.substr(0, 300);
    EXPECT_EQ(a.Code(), c.code) << a.text.substr(0, 300);
    EXPECT_EQ(Stored("d1"), before);
    EXPECT_TRUE(core_->UploadFiles().empty());
  }
  EXPECT_TRUE(core_->StrayFiles().empty()) << core_->StrayFiles().front();

  // Cells that hold a NUL, line breaks or a formula, and 5,000 titled columns: stored as the sheet shows them.
  std::vector<std::string> titles{"标识", "名称", "描述"};
  // With the three named ones this makes 5,003 columns, wide but within a worksheet's limit. The
  // c0, c1 and further titles match no entry of the column list.
  for (int i = 0; i < 5000; ++i) titles.push_back("c" + std::to_string(i));
  std::string formula = R"(<row r="3"><c r="A3" t="inlineStr"><is><t>p3</t></is></c><c r="B3" t="inlineStr"><is><t>)"
                        R"(三</t></is></c><c r="C3" t="str"><f>HYPERLINK("http://x","y")&amp;A1</f><v>cached</v></c></row>)";
  Json cols = kTagColumns;
  cols.push_back({{"title", "描述"}, {"name", "description"}, {"type", "string"}});
  auto odd = Tags();
  odd["columns"] = cols.dump();
  auto cells = core_->Import(s_.project, s_.root, "t1", odd,
                             Zip(OneSheet(InlineRow(1, titles) + InlineRow(2, {"p2", "a&#10;b&#13;c", "x&#0;y"}) + formula)));
  // Both answers are accepted because XML 1.0 does not allow the reference &#0;: a strict parser
  // refuses the whole sheet. What matters is that a success stores the right text and a refusal
  // carries the import's code.
  EXPECT_TRUE(cells.status == 200 || cells.status == 400) << cells.text;
  if (cells.status == 200) {
    Json tags = Stored("d1");
    ASSERT_EQ(tags.size(), 2u) << tags.dump();
    // A carriage return written as a reference survives parsing, unlike a literal one, which XML
    // turns into a line feed.
    EXPECT_EQ(tags[0]["name"], "a\nb\rc");
    EXPECT_EQ(tags[1]["description"], "cached");
  } else {
    EXPECT_EQ(cells.Code(), 120210005) << cells.text;
  }
  EXPECT_TRUE(core_->UploadFiles().empty());

  // An upload past the server's limit is refused as it arrives, and nothing stays.
  // (The server answers from the declared length and closes; a client still sending may see the close first.)
  auto huge = core_->Import(s_.project, s_.root, "t1", Tags(), std::string(40u << 20, 'x'));
  EXPECT_TRUE(huge.status == 413 || huge.status == -1) << huge.status << " " << huge.text.substr(0, 200);
  if (huge.status == 413) EXPECT_EQ(huge.Code(), 413) << huge.text.substr(0, 200);
  EXPECT_TRUE(core_->UploadFiles().empty());
  // Still serving.
  EXPECT_EQ(core_->Http("GET", "/core/time", s_.project, "").status, 200);
}

TEST_F(PropImportTest, ASheetThatInflatesPastTheBoundIsRefusedInLittleMemory) {
  // 1 GiB of one repeated row, deflated to about a megabyte.
  core::testing::TempDir d;
  const std::string path = d.path() + "/bomb.xlsx";
  ASSERT_TRUE(core::testing::WriteInflatingWorkbook(path, "d1"));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Shows that the upload itself is small, so the refusal must come from reading the sheet and not
  // from the request's size, which is answered with 413.
  ASSERT_LT(bytes.size(), 8u << 20);
  const long before = StatusKiB(core_->Process().pid(), "VmRSS:");
  auto a = core_->Import(s_.project, s_.root, "t1", Tags(), bytes);
  EXPECT_EQ(a.status, 400) << a.text.substr(0, 300);
  EXPECT_EQ(a.Code(), 120210005) << a.text.substr(0, 300);
  // VmHWM is the highest resident size the process has ever had, so a short spike cannot be missed
  // as it could with VmRSS samples. It also counts the tests that ran earlier against the same
  // process.
  const long peak = StatusKiB(core_->Process().pid(), "VmHWM:");
#ifndef __SANITIZE_ADDRESS__
  // 256 MiB, a quarter of what the sheet inflates to, so holding the inflated sheet in memory
  // would exceed it. Skipped under AddressSanitizer, whose own bookkeeping inflates the resident
  // size.
  EXPECT_LT(peak, 256 * 1024) << "resident KiB before " << before << ", peak " << peak;
#else
  (void)before;
  (void)peak;
#endif
}

}  // namespace
}  // namespace core::record::testing
