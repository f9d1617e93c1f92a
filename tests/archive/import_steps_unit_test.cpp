// The steps of the record import after the records are written, without a server: the grant update of one
// department record, the function sheets of workbooks written by openpyxl, and the sends to the
// record-configuration queue when it stays full.
#include <gtest/gtest.h>

#include <chrono>

#include "archive/import_function_sheets.h"
#include "archive/import_grants.h"
#include "frame/task/import_table_record_channel.h"
#include "frame/xlsx/reader.h"
#include "support/process.h"
#include "support/xlsx_tool.h"
#include "tabledata/config_queue.h"

namespace core::archive {
namespace {

using namespace std::chrono_literals;

// ---- the grant update ----

TEST(GrantImportedRecordTest, EachFormOfTheDepartmentsSettings) {
  // Both starting texts are lists of grants as a department row stores them: this one names a
  // different table, with_dev already grants r0 of dev.
  const std::string other = R"([{"table":{"id":"other","title":"别的"},"selectRecord":[{"id":"x","name":"x"}]}])";
  const std::string with_dev = R"([{"table":{"id":"dev","title":"设备"},"selectRecord":[{"id":"r0","name":"n0"}]}])";
  // The grant expected for record r1 wherever dev is not yet in the list. Comparisons use parsed
  // JSON, so key order and spacing in the written text do not matter.
  const Json grant_r1 =
      Json::parse(R"({"table":{"id":"dev","title":"设备"},"selectRecord":[{"id":"r1","name":"n1"}]})");
  struct Case {
    const char* what;
    Json dept;
    std::optional<Json> after;  // nullopt: unchanged
  };
  // The cases separate three outcomes that look alike: an empty or absent column starts a list, a
  // null or a number leaves the department unchanged, and an existing grant of r1 keeps its old
  // name "old" instead of taking "n1".
  const std::vector<Case> cases = {
      {"empty text: one grant", {{"tableDataSetting", ""}}, Json::array({grant_r1})},
      {"a list without the table's grant",
       {{"tableDataSetting", other}},
       Json::array({Json::parse(other)[0], grant_r1})},
      {"the table's grant without the record",
       {{"tableDataSetting", with_dev}},
       Json::parse(
           R"([{"table":{"id":"dev","title":"设备"},"selectRecord":[{"id":"r0","name":"n0"},{"id":"r1","name":"n1"}]}])")},
      {"the record already granted",
       {{"tableDataSetting", R"([{"table":{"id":"dev"},"selectRecord":[{"id":"r1","name":"old"}]}])"}},
       std::nullopt},
      {"selectRecord no list", {{"tableDataSetting", R"([{"table":{"id":"dev"},"selectRecord":"r1"}])"}}, std::nullopt},
      {"tableDataSetting null", {{"tableDataSetting", nullptr}}, std::nullopt},
      {"tableDataSetting absent (the read leaves empty texts out)", Json::object(), Json::array({grant_r1})},
      {"tableDataSetting a number", {{"tableDataSetting", 5}}, std::nullopt},
      {"the whole table granted",
       {{"tableSetting", R"([{"id":"a"},{"id":"dev"}])"}, {"tableDataSetting", ""}},
       std::nullopt},
      {"another table granted whole",
       {{"tableSetting", R"([{"id":"a"}])"}, {"tableDataSetting", ""}},
       Json::array({grant_r1})},
      {"empty tableSetting", {{"tableSetting", ""}, {"tableDataSetting", "[]"}}, Json::array({grant_r1})},
  };
  for (const auto& c : cases) {
    auto got = GrantImportedRecord(c.dept, "dev", "设备", "r1", Json("n1"));
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    // The result has two layers: the outer one tells whether the settings could be read, the inner
    // one whether there is a new text to write. No inner text means the department row needs no
    // update.
    const std::optional<std::string> text = got.value_or(std::nullopt);
    if (!c.after) {
      EXPECT_FALSE(text.has_value()) << c.what << ": " << text.value_or("");
      continue;
    }
    // A missing text becomes JSON null here, which equals none of the expected lists, so an update
    // that was not made shows up as a failed comparison with the case's name.
    EXPECT_EQ(Json::parse(text.value_or("null")), c.after.value_or(Json())) << c.what;
  }
  // A record without a name is granted with a null name.
  auto unnamed = GrantImportedRecord(Json{{"tableDataSetting", ""}}, "dev", "设备", "r9", Json());
  const Json unnamed_grants = Json::parse(unnamed.value_or(std::nullopt).value_or("[]"));
  // Stops the test before the lookups below, since indexing a const JSON array out of range is
  // undefined. An error or a missing update both arrive here as "[]".
  ASSERT_EQ(unnamed_grants.size(), 1u);
  EXPECT_TRUE(unnamed_grants[0]["selectRecord"][0]["name"].is_null());

  // Unlike a null or numeric column, a text that cannot be used as a list of grants is an error.
  // The fourth input has a good tableDataSetting and a broken tableSetting, so the failure must
  // come from the latter. The last one is well-formed JSON, 200 lists deep.
  for (const Json& bad : {Json{{"tableDataSetting", "not json"}}, Json{{"tableDataSetting", "{\"a\":1}"}},
                          Json{{"tableDataSetting", "[1,2]"}}, Json{{"tableSetting", "[x"}, {"tableDataSetting", ""}},
                          Json{{"tableDataSetting", std::string(200, '[') + std::string(200, ']')}}}) {
    EXPECT_FALSE(GrantImportedRecord(bad, "dev", "设备", "r1", Json("n1")).has_value()) << bad.dump();
  }
}

// ---- the function sheets ----

const ImportFunctionColumnMap& DeviceColumns() {
  // Parsed once, on the first call, and kept for the whole run, so the returned reference stays
  // valid. "端口" stands in both groups under the same name device.port, which the merge test relies
  // on.
  static const ImportFunctionColumnMap cols = [] {
    auto m = FunctionColumnsOf(R"([{"title":"设备配置","name":"device","data":[
        {"title":"设备配置-设备驱动","name":"device.driver","type":"string"},
        {"title":"端口","name":"device.port","type":"number"},
        {"title":"参数","name":"device.args","type":"object"},
        {"title":"标签","name":"tags","type":"array"},
        {"title":"启用","name":"on","type":"boolean"}]},
      {"title":"报警配置","name":"warning","data":[{"title":"级别","name":"warning.level","type":"int"},
        {"title":"端口","name":"device.port","type":"number"}]}])");
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed parse is
    // recorded here and the tests go on with an empty map.
    EXPECT_TRUE(m.has_value());
    return m ? *m : ImportFunctionColumnMap{};
  }();
  return cols;
}

class FunctionSheetsTest : public ::testing::Test {
 protected:
  // A workbook of the record sheet and the given function sheets ({"name", "rows"} from row 2 on: the titles first).
  xlsx::Workbook Book(const Json& sheets) {
    Json layout{{"sheets", Json::array({{{"name", "Sheet1"}, {"rows", Json::array({{"记录"}})}}})}};
    for (const auto& s : sheets) {
      // This filler row is row 1, which puts the titles in row 2 and the first values in row 3.
      // Counted from zero that is index 2, the reason the row maps in these tests start at key 2.
      Json rows = Json::array({Json::array({"说明"})});
      for (const auto& r : s["rows"]) rows.push_back(r);
      layout["sheets"].push_back({{"name", s["name"]}, {"rows", rows}});
    }
    // The counter gives each workbook its own path, so a test that reads several, as the loop over
    // undecodable cells does, never reopens an earlier one.
    const std::string path = dir_.path() + "/book" + std::to_string(++n_) + ".xlsx";
    EXPECT_TRUE(core::testing::WriteWorkbook(path, layout));
    auto book = xlsx::Workbook::Open(path);
    EXPECT_TRUE(book.has_value()) << book.error().Text();
    return std::move(*book);
  }
  // The keys of rows are zero-based sheet rows and the values are record ids: {3, "r2"} pairs
  // sheet row 4 with r2. An index missing from the map stands for a refused record.
  Result<PendingSettings> Read(const Json& sheets, const std::map<int64_t, std::string>& rows) {
    return ReadFunctionSheets(Ctx{}, Book(sheets), "dev", DeviceColumns(), rows);
  }

  core::testing::TempDir dir_;
  int n_ = 0;
};

// The first five titles match columns of DeviceColumns. "无描述" and the empty title match none, so
// values below them must not appear in any result.
Json DeviceTitles() { return Json::array({"设备配置-设备驱动", "端口", "参数", "标签", "启用", "无描述", ""}); }

TEST_F(FunctionSheetsTest, RowsPairWithTheRecordsAndDottedNamesNest) {
  // Sheet rows 3, 4, 5 and 7; the record sheet's row 5 (index 4) was refused, row 6 (index 5) gave r6.
  auto got = Read(Json::array({{{"name", "设备配置"},
                                {"rows", Json::array({DeviceTitles(),
                                                      {"modbus", 502, R"({"a":1})", "[1,2]", "是", "x", "y"},
                                                      {" tcp ", "1.5", nullptr, nullptr, "True", nullptr},
                                                      {"lost", 1},
                                                      nullptr,
                                                      {nullptr, "abc", " ", nullptr, "maybe", "z"}})}},
                               {{"name", "其它"}, {"rows", Json::array({DeviceTitles(), {"ignored"}})}}}),
                  {{2, "r1"}, {3, "r2"}, {5, "r6"}, {6, "r7"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Just r1 and r2 remain: "lost" sits at index 4, which has no record, and the sheet "其它" has no
  // group in the column map.
  EXPECT_EQ(got->size(), 2u) << Json(*got).dump();
  // A dotted name is kept twice, as the flat key and nested under its first segment, while "tags"
  // and "on" have no dot and appear once. The table and record ids are added to the settings.
  EXPECT_EQ(got->at("r1"), Json::parse(R"({"device.driver":"modbus","device.port":502,"device.args":{"a":1},
      "device":{"driver":"modbus","port":502,"args":{"a":1}},"tags":[1,2],"on":true,"tableInfo":"dev",
      "tableData":"r1"})"));
  // Texts trimmed, "1.5" a float, a boolean text that is none left out.
  EXPECT_EQ(got->at("r2"), Json::parse(R"({"device.driver":"tcp","device.port":1.5,
      "device":{"driver":"tcp","port":1.5},"tableInfo":"dev","tableData":"r2"})"));
  // The empty row (index 5) and the row of values no column takes (index 6) give nothing.
  EXPECT_FALSE(got->contains("r6"));
  // Here "abc" is no number, " " is empty once trimmed, "maybe" is no boolean and "z" has an
  // unknown title. The record gets no entry at all, not one holding its ids alone.
  EXPECT_FALSE(got->contains("r7"));
}

TEST_F(FunctionSheetsTest, TwoSheetsFillingOneRecordMergeByTopLevelKey) {
  // Both sheets have their first values at index 2, so both fill r1. The second sheet's cells are
  // texts, and "3" and "503" come out as numbers by their column types.
  auto got = Read(Json::array({{{"name", "设备配置"}, {"rows", Json::array({DeviceTitles(), {"modbus", 502}})}},
                               {{"name", "报警配置"}, {"rows", Json::array({{"级别", "端口"}, {"3", "503"}})}}}),
                  {{2, "r1"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const Json& r1 = got->at("r1");
  EXPECT_EQ(r1["warning"], Json::parse(R"({"level":3})"));
  EXPECT_EQ(r1["device.driver"], "modbus");
  // The later sheet's "device" (its own nested port) replaces the earlier one's as a whole, key by key.
  EXPECT_EQ(r1["device.port"], 503);
  // The nested driver is lost with the replaced object, although the flat "device.driver" checked
  // above survives because the second sheet has no such key.
  EXPECT_EQ(r1["device"], Json::parse(R"({"port":503})"));
}

TEST_F(FunctionSheetsTest, CellsThatDoNotDecodeEndTheReadNamingRowAndTitle) {
  struct Case {
    const char* what;
    Json row;
    int64_t code;
    const char* title;
  };
  // Valid JSON of the wrong kind fails like broken JSON: a list in an object column, an object in
  // an array column.
  const std::vector<Case> cases = {
      {"an object cell no JSON", {nullptr, nullptr, "[1"}, kCodeFunctionObjectCell, "参数"},
      {"an object cell a list", {nullptr, nullptr, "[1]"}, kCodeFunctionObjectCell, "参数"},
      {"an array cell an object", {nullptr, nullptr, nullptr, "{}"}, kCodeFunctionArrayCell, "标签"},
      {"an array cell nested too deep",
       {nullptr, nullptr, nullptr, std::string(200, '[') + std::string(200, ']')},
       kCodeFunctionArrayCell,
       "标签"},
  };
  for (const auto& c : cases) {
    // The good row "ok" comes first, so the read must fail on a later row even though an earlier
    // one decoded.
    auto got = Read(Json::array({{{"name", "设备配置"}, {"rows", Json::array({DeviceTitles(), {"ok"}, c.row})}}}),
                    {{2, "r1"}, {3, "r2"}});
    ASSERT_FALSE(got.has_value()) << c.what;
    const Error& e = got.error();
    EXPECT_EQ(e.status, 400) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    // The bad row has zero-based index 3, but the error gives 4, the row number as a spreadsheet
    // shows it.
    EXPECT_EQ(e.data, (Json{{"index", 4}, {"colTitle", c.title}})) << c.what;
  }
  // A dotted name under a key that holds a text cannot be nested.
  auto clash = ReadFunctionSheets(
      Ctx{}, Book(Json::array({{{"name", "s"}, {"rows", Json::array({{"a", "b"}, {"x", "y"}})}}})), "dev",
      *FunctionColumnsOf(R"([{"title":"s","data":[{"title":"a","name":"device","type":"string"},
                                                  {"title":"b","name":"device.driver","type":"string"}]}])"),
      {{2, "r1"}});
  // Column "a" stores the text "x" at device, so device.driver has no object to go into. The read
  // fails instead of overwriting the text.
  EXPECT_FALSE(clash.has_value());
}

TEST(FunctionColumnsCheckTest, NamesNestedTooDeepAreRefused) {
  auto columns = [](const std::string& name) {
    return *FunctionColumnsOf(
        Json::array({{{"title", "s"}, {"data", Json::array({{{"title", "t"}, {"name", name}}})}}}).dump());
  };
  // Builds a name of the given number of segments: dotted(3) is "a.a.a".
  auto dotted = [](int segments) {
    std::string s = "a";
    for (int i = 1; i < segments; ++i) s += ".a";
    return s;
  };
  // 63 segments is the deepest name accepted and 64 the first refused, so the pair pins the limit
  // from both sides.
  EXPECT_TRUE(CheckFunctionColumns(columns(dotted(63))).has_value());
  for (int segments : {64, 100}) {
    auto st = CheckFunctionColumns(columns(dotted(segments)));
    ASSERT_FALSE(st.has_value()) << segments;
    EXPECT_EQ(st.error().Text(), "配置键层级过深");
  }
}

// ---- the sends ----

TEST(FunctionSettingsSendTest, AQueueThatStaysFullFailsTheImportAfterItsWait) {
  // The channel holds one message and nothing receives during the send, so r1 takes the place and
  // r2 has to wait for room.
  auto channel = std::make_shared<task::ImportTableRecordChannel>(1, 30s);
  auto queue = tabledata::ConfigQueueOf(channel);
  PendingSettings pending{{"r1", Json{{"a", 1}}}, {"r2", Json{{"b", 2}}}};
  // The context gets 300 ms, far less than the 30 s the channel is built with.
  Ctx ctx = NewTaskCtx(Ctx{}, 300ms);
  auto st = SendFunctionSettings(ctx, queue.get(), "p", "dev", pending);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().status, 400);
  EXPECT_EQ(st.error().code, 120210040);
  EXPECT_EQ(st.error().Text(), "设备类型配置队列已满,等待超时");
  // The message sent before stays queued, whole.
  ASSERT_EQ(channel->Size(), 1u);
  // The message carries the ids of record, table and project beside that record's own settings. An
  // empty channel would give null here and fail the comparison.
  EXPECT_EQ(channel->Receive().value_or(Json()),
            (Json{{"tableDataID", "r1"}, {"tableId", "dev"}, {"projectID", "p"}, {"data", {{"a", 1}}}}));

  // No queue: nothing to send is no failure, something to send is.
  EXPECT_TRUE(SendFunctionSettings(Ctx{}, nullptr, "p", "dev", {}).has_value());
  // A missing queue gives the same code as a full one, so the code alone does not tell the two
  // apart.
  auto none = SendFunctionSettings(Ctx{}, nullptr, "p", "dev", pending);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, 120210040);
}

}  // namespace
}  // namespace core::archive
