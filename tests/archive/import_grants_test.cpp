// The steps of the spreadsheet import of records after the records are written, in the running binary on
// PostgreSQL with workbooks of openpyxl: the departments the created records name get their record grants, and the
// function sheets' settings reach the records' configuration rows through the record-configuration queue.
#include "entity/helpers/store_fixture.h"
#include "record_import_core.h"

namespace core::archive::testing {

using record::testing::EnvOr;

namespace {

sql::Client* Db() { return core::testing::SharedStore("postgres"); }

std::vector<Json> Rows(const std::string& project, const std::string& table, const Json& filter = Json::object()) {
  sql::QueryOption q;
  q.filter = filter;
  std::vector<sql::Row> rows;
  auto n = Db()->FindFilter(Ctx{}, project, table, q, sql::Dest(rows));
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
  return rows;
}

Json Decoded(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return v;
  return Json::parse(v.get<std::string>(), nullptr, false);
}

class ImportGrantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (EnvOr("CORE_TEST_PG_HOST", "").empty()) return;
    server = new PropImportCore();
    std::string why;
    if (!server->Start(PgAt::Shared(), &why, kImportPool)) {
      ADD_FAILURE() << why;
      delete server;
      server = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr) << "CORE_TEST_PG_HOST is not set, or core did not start";
    project_ = core::testing::RandomName("t_");
    std::string why;
    ASSERT_TRUE(SeedGrantProject(*server, project_, {"d1", "d2", "d3", "d4", "d5", "d6"}, &root_, &why)) << why;
  }
  void TearDown() override {
    if (server != nullptr) EXPECT_TRUE(server->UploadFiles().empty());
    if (Db() != nullptr) (void)Db()->DropDB(Ctx{}, project_);
  }

  // Writes a department's settings as they stand (null leaves the column NULL).
  void Settings(const std::string& dept, const Json& table_setting, const Json& table_data_setting) {
    Json doc{{"tableSetting", table_setting}, {"tableDataSetting", table_data_setting}};
    auto n = Db()->Update(Ctx{}, project_, kDeptTable, Json(dept), sql::Item(doc));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  Json Dept(const std::string& id) {
    auto rows = Rows(project_, kDeptTable, {{"id", id}});
    return rows.size() == 1 ? rows[0] : Json();
  }
  Answer Import(const std::string& book, const std::string& switches = "false/false",
                const std::string& columns = kDeviceColumns) {
    return ImportRecords(*server, project_, root_, "dev", book, switches, "devices.xlsx", {{"columns", columns}});
  }
  // The configuration row of a record, its "device" decoded.
  Json Device(const std::string& id) {
    auto rows = Rows(project_, "table_record", {{"tableData", id}});
    return rows.size() == 1 ? Decoded(rows[0].value("device", Json())) : Json("no single configuration row");
  }
  // Waits until the record's configuration holds the driver.
  bool DriverLands(const std::string& id, const std::string& driver) {
    return WaitUntil([&] { return Device(id).is_object() && Device(id).value("driver", "") == driver; }, 30s);
  }
  size_t Count(const std::string& table) { return Rows(project_, table).size(); }

  static PropImportCore* server;
  std::string project_;
  std::string root_;
};
PropImportCore* ImportGrantsTest::server = nullptr;

// A department's grant of another table.
Json OtherGrants() {
  return Json::parse(R"([{"table":{"id":"other","title":"别的"},"selectRecord":[{"id":"x","name":"x"}]}])");
}

TEST_F(ImportGrantsTest, CreatedRecordsJoinTheGrantsOfTheDepartmentsTheyName) {
  const Json other_grants = OtherGrants();
  Settings("d1", nullptr, other_grants.dump());
  Settings("d2", R"([{"id":"dev"}])", "[]");
  Settings("d3", nullptr, "");
  // d4 keeps no settings at all.
  const std::string granted = R"([{"table":{"id":"dev","title":"设备"},"selectRecord":[{"id":"r1","name":"旧"}]}])";
  Settings("d5", nullptr, granted);
  const Json d2_before = Dept("d2");

  auto a = Import(DeviceBook(Json::array({
      {"r1", "n1", R"([{"id":"d1"},{"id":"d2"},{"id":"d4"},{"id":"d5"}])"},
      {"r2", "n2", R"([{"id":"d1"},{"id":"d3"}])"},
      {"r3", "n3", R"([{"id":"d1' or '1'='1"},"d1",{"id":["d1"]}])"},
      {"r4", "n4", "[]"},
      {"r5", "n5"},
  })));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["successCount"], 5) << a.text;

  // One grant of dev in d1 lists both records, beside d1's grant of another table.
  const Json dev_grant = Json::parse(
      R"({"table":{"id":"dev","title":"设备"},"selectRecord":[{"id":"r1","name":"n1"},{"id":"r2","name":"n2"}]})");
  const Json d1 = Decoded(Dept("d1").value("tableDataSetting", Json()));
  EXPECT_EQ(d1, Json::array({other_grants[0], dev_grant})) << d1.dump();
  // d2 sees the whole table and d5 grants r1 already: both as they were.
  EXPECT_EQ(Dept("d2"), d2_before);
  EXPECT_EQ(Dept("d5").value("tableDataSetting", Json()), granted);
  // d4 never had settings: it starts its list, as a department of the empty text does.
  EXPECT_EQ(Decoded(Dept("d4").value("tableDataSetting", Json())),
            Json::parse(R"([{"table":{"id":"dev","title":"设备"},"selectRecord":[{"id":"r1","name":"n1"}]}])"));
  // An empty settings text gets exactly one grant.
  EXPECT_EQ(Decoded(Dept("d3").value("tableDataSetting", Json())),
            Json::parse(R"([{"table":{"id":"dev","title":"设备"},"selectRecord":[{"id":"r2","name":"n2"}]}])"));
  // The id made to look like SQL granted nothing to anybody, and no department row was added.
  EXPECT_EQ(Count(kDeptTable), 6u);

  // Importing r1 again (notSkip updates it) adds nothing.
  const std::string d1_text = Dept("d1").value("tableDataSetting", "");
  auto again = Import(DeviceBook(Json::array({{"r1", "n1改", R"([{"id":"d1"},{"id":"d3"}])"}})), "true/false");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body["successCount"], 1) << again.text;
  EXPECT_EQ(Dept("d1").value("tableDataSetting", ""), d1_text);
}

TEST_F(ImportGrantsTest, ADepartmentWhoseSettingsAreNoJsonEndsTheImportAfterTheRecords) {
  Settings("d1", nullptr, "");
  Settings("d6", nullptr, "not json");
  auto a = Import(DeviceBook(Json::array({{"b1", "n1", R"([{"id":"d1"}])"}, {"b2", "n2", R"([{"id":"d6"}])"}})));
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_EQ(a.Code(), 120210005) << a.text;
  EXPECT_NE(a.text.find("tableDataSetting"), std::string::npos) << a.text;
  // Both records are written, b1's grant (its own transaction) stays, d6 is untouched.
  EXPECT_EQ(Count("dev"), 2u);
  EXPECT_EQ(Rows(project_, "table_record", {{"tableInfo", "dev"}}).size(), 2u);
  EXPECT_EQ(Decoded(Dept("d1").value("tableDataSetting", Json()))[0]["selectRecord"],
            Json::parse(R"([{"id":"b1","name":"n1"}])"));
  EXPECT_EQ(Dept("d6").value("tableDataSetting", ""), "not json");
  // The import entry was not reached.
  EXPECT_TRUE(Rows(project_, "log", {{"type", "表记录导入"}}).empty());
}

TEST_F(ImportGrantsTest, FunctionSheetsReachTheConfigurationOfTheirRecords) {
  // r0 exists: its row of the record sheet is refused, and so its row of the function sheet is skipped.
  ASSERT_EQ(Import(DeviceBook(Json::array({{"r0", "n0"}}))).status, 200);
  const Json r0_before = Device("r0");
  const Json sheet = FunctionSheet(
      "设备配置", kDeviceTitles,
      Json::array({{"modbus", 502, R"({"slave":1})"}, {"refused", 1, "{}"}, {"tcp", "503", R"({"k":"v"})"}}));
  const Json other = FunctionSheet("其它", kDeviceTitles, Json::array({{"ignored", 1, "{}"}, {"ignored", 2, "{}"}}));
  auto a = Import(DeviceBook(Json::array({{"r1", "n1"}, {"r0", "n0"}, {"r2", "n2"}}), Json::array({sheet, other})));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["successCount"], 2) << a.text;
  EXPECT_EQ(a.body["failCount"], 1) << a.text;

  ASSERT_TRUE(DriverLands("r1", "modbus")) << Device("r1").dump();
  ASSERT_TRUE(DriverLands("r2", "tcp")) << Device("r2").dump();
  const Json r1 = Device("r1"), r2 = Device("r2");
  EXPECT_EQ(r1["port"], 502) << r1.dump();
  EXPECT_EQ(r1["args"], Json::parse(R"({"slave":1})")) << r1.dump();
  EXPECT_EQ(r2["port"], 503) << r2.dump();
  EXPECT_EQ(r2["args"], Json::parse(R"({"k":"v"})")) << r2.dump();
  EXPECT_EQ(Device("r0"), r0_before) << "the refused row's settings are skipped";
  // Each record keeps its one configuration row.
  EXPECT_EQ(Rows(project_, "table_record", {{"tableInfo", "dev"}}).size(), 3u);

  // Two function sheets filling r3: both sheets' values arrive.
  const std::string two =
      R"([{"title":"设备配置","name":"device","data":[)"
      R"({"title":"设备配置-设备驱动","name":"device.driver","type":"string"}]},)"
      R"({"title":"通讯","name":"link","data":[{"title":"超时","name":"device.timeout","type":"int"},)"
      R"({"title":"启用","name":"device.on","type":"boolean"}]}])";
  auto both = Import(
      DeviceBook(Json::array({{"r3", "n3"}}),
                 Json::array({FunctionSheet("设备配置", Json::array({"设备配置-设备驱动"}), Json::array({{"opc"}})),
                              FunctionSheet("通讯", Json::array({"超时", "启用"}), Json::array({{"30", "是"}}))})),
      "false/false", two);
  ASSERT_EQ(both.status, 200) << both.text;
  ASSERT_TRUE(DriverLands("r3", "opc")) << Device("r3").dump();
  EXPECT_TRUE(WaitUntil([&] { return Device("r3").value("timeout", 0) == 30; }, 30s)) << Device("r3").dump();
  EXPECT_EQ(Device("r3")["on"], true) << Device("r3").dump();
}

TEST_F(ImportGrantsTest, AnUndecodableCellQueuesNothingOfItsImport) {
  // Row 3 is well formed, row 4's object cell is no JSON: the import ends, the records are written.
  const Json sheet = FunctionSheet("设备配置", kDeviceTitles, Json::array({{"modbus", 502, "{}"}, {"tcp", 503, "[1"}}));
  auto a = Import(DeviceBook(Json::array({{"c1", "n1"}, {"c2", "n2"}}), Json::array({sheet})));
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_EQ(a.Code(), 120210005) << a.text;
  EXPECT_EQ(Count("dev"), 2u);
  // A later import's settings arrive through the same queue, in order: by then c1's would have arrived too.
  auto later = Import(DeviceBook(Json::array({{"c3", "n3"}}),
                                 Json::array({FunctionSheet("设备配置", kDeviceTitles, Json::array({{"s7", 102}}))})));
  ASSERT_EQ(later.status, 200) << later.text;
  ASSERT_TRUE(DriverLands("c3", "s7"));
  for (const char* id : {"c1", "c2"}) {
    const Json d = Device(id);
    EXPECT_TRUE(d.is_null() || d == "" || !d.contains("driver")) << id << ": " << d.dump();
  }
}

TEST_F(ImportGrantsTest, HostileColumnsAreRefusedBeforeAnythingIsWritten) {
  const std::string book = DeviceBook(Json::array({{"h1", "n1", R"([{"id":"d1"}])"}}),
                                      Json::array({FunctionSheet("设备配置", kDeviceTitles, Json::array({{"x", 1}}))}));
  Settings("d1", nullptr, "");
  std::string deep_name = "device";
  for (int i = 1; i < 100; ++i) deep_name += ".a";
  struct Case {
    const char* what;
    std::string columns;
    int64_t code;  // 0: any
  };
  const std::vector<Case> cases = {
      {"columns nested 200 deep", std::string(200, '[') + std::string(200, ']'), 0},
      {"a column group nested 200 deep",
       R"([{"title":"设备配置","data":)" + std::string(200, '[') + std::string(200, ']') + "}]", 0},
      {"a column name of 100 dotted segments",
       Json::array({{{"title", "设备配置"}, {"data", Json::array({{{"title", "端口"}, {"name", deep_name}}})}}}).dump(),
       120210005},
      {"a column name that is no text", R"([{"title":"设备配置","data":[{"title":"端口","name":{"a":1}}]}])", 0},
  };
  for (const auto& c : cases) {
    auto a = Import(book, "false/false", c.columns);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.text.substr(0, 300);
    if (c.code != 0) EXPECT_EQ(a.Code(), c.code) << c.what << ": " << a.text.substr(0, 300);
    EXPECT_EQ(Count("dev"), 0u) << c.what;
    EXPECT_EQ(Dept("d1").value("tableDataSetting", Json()), "") << c.what;
  }
  // The same workbook with honest columns is imported.
  auto ok = Import(book);
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_TRUE(DriverLands("h1", "x"));
}

}  // namespace
}  // namespace core::archive::testing
