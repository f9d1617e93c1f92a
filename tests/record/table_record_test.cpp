// Configuration records on every dialect: record updates whose device settings travel over the queue into the
// asset's configuration record, the queue's consumer (order, skipped and failing items, shutdown), the creation's
// upsert with its display columns and scheduled-computation notice, and the HTTP face.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "core/core.grpc.pb.h"
#include "entity/log.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/import_table_record_channel.h"
#include "oplog/log_service.h"
#include "record/module.h"
#include "schema/fixture.h"
#include "support/wait.h"
#include "support/xlsx_tool.h"
#include "tabledata/config_queue.h"
#include "tabledata/import_export_log.h"
#include "tabledata/permission_service.h"
#include "tabledata/reads/reads_fixture.h"

namespace core::record::testing {
namespace {

using namespace std::chrono_literals;
using sql::testing::DialectName;
using tabledata::testing::Reply;

// Stands in for the message queue and keeps what is published, in order, for the tests to read.
// Consume, Callback and UnSubscription do nothing, so no handler passed to it ever runs. The mutex
// is there because the queue's consumer may be at work while a test reads.
class RecordingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Ctx&, const mq::Parts&, int, mq::Handler) override { return Ok(); }
  Status Publish(const Ctx&, const mq::Parts& topic, std::string_view payload) override {
    std::lock_guard lock(mu_);
    // The topic's parts become one text, as in "cronTask/<project>/all". The payload is copied
    // because a string_view may not outlive the call.
    sent_.emplace_back(mq::Join(topic, "/"), std::string(payload));
    return Ok();
  }
  Status UnSubscription(const Ctx&, const mq::Parts&) override { return Ok(); }
  // Returns a copy made under the lock. The prefix is compared as plain text from position 0, so
  // an empty prefix matches each message, and Sent("").size() is the total count.
  std::vector<std::pair<std::string, std::string>> Sent(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : sent_)
      if (m.first.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// Stands in for the operation log. Only Create stores an entry; Update, Replace and Delete answer
// Ok and change nothing, so Size() is the number of creations and never goes down.
class CountingLog final : public oplog::Log {
 public:
  Status Create(const Ctx&, std::string_view, const std::string&, const std::string&,
                entity::LogSchema& entry) const override {
    std::lock_guard lock(mu_);
    entries_.push_back(entry);
    return Ok();
  }
  Status Update(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Replace(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Delete(const Ctx&, std::string_view, const std::string&) const override { return Ok(); }
  // Walks the entries in the order of their creation and answers the first with this id. An
  // unknown id is an error, not an empty log.
  Result<entity::Log> Get(const Ctx&, std::string_view, const std::string& id) const override {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.id == id) return e.ToEntity();
    return Fail(Errorf("record not found"));
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  // Both members are mutable because the interface's methods, Create among them, are const.
  mutable std::mutex mu_;
  mutable std::vector<entity::LogSchema> entries_;
};

// The stored JSON text of a function column, decoded.
Json Decoded(const Json& v) {
  // The third argument turns off exceptions: a text that is no JSON gives a discarded value, which
  // is no object, so Settings() below answers null for it instead of throwing in the middle of a
  // poll.
  if (v.is_string()) return Json::parse(v.get<std::string>(), nullptr, false);
  return v;
}

// Sets up both ends of the device-setting queue over one database: module_ takes the record
// requests and fills the queue, records_ empties it into "table_record". A test can call Build
// again to swap the queue or to leave out the consumer.
class TableRecordTest : public tabledata::testing::ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    // Stops when the base set-up failed or left no database, since Build needs the connection and
    // the stores.
    if (HasFatalFailure() || db_ == nullptr) return;
    // Room for 100 items and a wait of 300 ms for a free place; the full-queue test builds its own
    // channel with the same numbers.
    channel_ = std::make_shared<task::ImportTableRecordChannel>(100, 300ms);
    Build(channel_, true);
  }
  void TearDown() override {
    // The configuration module goes first: its consumer may still hold an item and works on the
    // database and stores that the base class takes down next.
    records_.reset();
    ReadsTest::TearDown();
  }

  // The record writer and, with `consume`, the configuration records consuming `channel`, on one engine.
  void Build(std::shared_ptr<task::ImportTableRecordChannel> channel, bool consume) {
    // Ends the former consumer before anything it uses is replaced. Destroying the module also
    // closes its queue, so a channel that was consumed once cannot serve a later Build.
    records_.reset();
    tabledata::ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.db = Shared();
    deps.tables = tables_;
    // The deleter does nothing because store_ stays the owner. This pointer does not keep the
    // store alive, so the modules must not be used after the fixture has released it.
    deps.records = std::shared_ptr<const tabledata::TableDataStore>(store_.get(), [](const auto*) {});
    deps.permissions = permissions_;
    deps.data_interfaces = interfaces_;
    deps.root_user = "root";
    deps.log = log_;
    deps.mq = mq_;
    // The writer gets the queue whether or not `consume` is set; with false the updates still
    // enter it and nobody takes them out.
    deps.config_queue = tabledata::ConfigQueueOf(channel);
    module_ = std::make_unique<tabledata::Module>(auther_, std::move(deps));
    TableRecordDeps r;
    r.clock = core::SystemClock();
    r.tables = tables_;
    r.mq = mq_;
    tabledata::PermissionDeps pd;
    pd.clock = core::SystemClock();
    pd.db = Shared();
    pd.tables = tables_;
    pd.root_user = "root";
    r.import.records = std::shared_ptr<const tabledata::TableDataStore>(store_.get(), [](const auto*) {});
    r.import.permissions = std::make_shared<const tabledata::PermissionService>(std::move(pd));
    // The import reads through the record module's service, which is why module_ is built before
    // records_.
    r.import.reads = module_->Service();
    r.import.log = std::make_shared<const tabledata::ImportExportLog>(log_, nullptr, core::SystemClock());
    // Without a channel in its dependencies the configuration module takes nothing from the queue.
    // This is what lets a test fill it and see it stay full.
    if (consume) r.channel = channel;
    records_ = std::make_unique<Module>(auther_, Shared(), "root", std::move(r));
    // Both modules add their routes to one table before it is registered, so one engine serves
    // "/core/t/:table/d" and "/core/t/record", both behind the token guard.
    http::RouteTable table({"/core/t", "/core/t/:table/d", "/core/t/record"});
    module_->Routes(table);
    records_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }

  // A definition as the definition service writes it, with the table's own function blocks (`blocks`), its data
  // table and the configuration table migrated.
  entity::TableSchema Define(const std::string& id, std::vector<std::string> functions, Json blocks = Json::object(),
                             Json schema = Json()) {
    // A null `schema` gives the table a single text property "name"; tests that look at form
    // documents pass their own.
    entity::TableSchema def;
    def.id = id;
    def.title = id;
    def.schema = schema.is_null() ? Json{{"properties", {{"name", {{"type", "string"}}}}}} : std::move(schema);
    def.function = std::move(functions);
    // EXPECT is used throughout because the ASSERT macros need a function that returns nothing.
    // The order counts: the database first, then the table of definitions, then the definition's
    // row, then the tables made from it.
    EXPECT_TRUE(db_->CreateDB(ctx_, project_));
    EXPECT_TRUE(tables_->ChangeTableStructStruct(ctx_, project_, def));
    Json map = def.ToJson();
    // The blocks are merged after ToJson, so a key in `blocks`, such as "computed", replaces the
    // one the definition wrote.
    map.update(blocks);
    auto row = tables_->GetTableStruct(project_, map, def);
    EXPECT_TRUE(row) << row.error().Text();
    // A failed result has no row to dereference, so the function leaves here with the failure
    // already recorded.
    if (!row) return def;
    auto item = row->Item();
    EXPECT_TRUE(tables_->CreateWrap(ctx_, project_, &item, def, schema::DashboardIdsOf(map), {}));
    EXPECT_TRUE(tables_->ChangeTableStruct(ctx_, project_, id, def));
    // The configuration table follows the definition as well; the tests read function columns such
    // as "device" from its rows.
    EXPECT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record", def));
    return def;
  }

  // Sends one request straight to the engine. An empty `user` leaves out the Authorization header
  // altogether, which is how the 401 cases are made.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& user = "root") {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_},
                                                       {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return system::testing::Serve(*engine_, method, target, h, body);
  }

  // Filters on the asset alone, not on its table. Tests that expect exactly one row rely on not
  // using an asset id in two tables.
  std::vector<Json> ConfigRows(const std::string& asset) { return Rows("table_record", Json{{"tableData", asset}}); }

  // Polls until the asset's configuration rows satisfy `done` (a deadline keeps a lost item from hanging the test).
  template <class Done>
  std::vector<Json> WaitForConfig(const std::string& asset, Done&& done) {
    std::vector<Json> rows;
    // The assignment inside the condition keeps the last poll: on success the caller gets the very
    // rows that `done` accepted, after 15 seconds the last ones seen together with a recorded
    // failure.
    if (core::testing::WaitUntil([&] { return done(rows = ConfigRows(asset)); }, 15s, 20ms)) return rows;
    ADD_FAILURE() << "the configuration of " << asset << " did not arrive";
    return rows;
  }
  // Answers the settings of a single row, and null for no row, for several rows or for a device
  // that is no object. A wait built on it therefore also runs into its deadline if an asset ends
  // up with two records.
  static Json Settings(const std::vector<Json>& rows) {
    if (rows.size() != 1) return Json();
    Json device = Decoded(rows[0].value("device", Json()));
    return device.is_object() ? device.value("settings", Json()) : Json();
  }

  // The shape of a queue item. "tableId" is fixed to "t1", so a test that sends items defines that
  // table first; `data` is the configuration document handed to the creation.
  Json Item(const std::string& asset, Json data) {
    return Json{{"tableDataID", asset}, {"tableId", "t1"}, {"projectID", project_}, {"data", std::move(data)}};
  }

  // Ask for it at each use instead of keeping the reference, because Build and records_.reset()
  // destroy the module behind it.
  const TableRecordService& Service() { return *records_->TableRecord(); }

  // The queue made by SetUp. It is not updated when a test builds with another channel, so such a
  // test has to send to its own.
  std::shared_ptr<task::ImportTableRecordChannel> channel_;
  // The message queue and the log outlive a second Build, so their counts run on through the test.
  // Compare with a count taken just before the step under test.
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  std::shared_ptr<CountingLog> log_ = std::make_shared<CountingLog>();
  std::unique_ptr<Module> records_;
};

// The road of a device setting: the update answers at once and changes nothing of the record; the consumer merges
// the setting into the asset's configuration record, and a second setting keeps the first.
TEST_P(TableRecordTest, PatchedDeviceSettingsReachTheAssetsConfigurationRecord) {
  Define("t1", {"device"});
  ASSERT_EQ(Send("POST", "/core/t/t1/d", R"({"id":"r1","name":"x"})").status, 200);
  // Creating the record already left one configuration row, so the items below take the update
  // path, not the insert.
  ASSERT_EQ(ConfigRows("r1").size(), 1u);
  // Taken after the creation, which may log and publish on its own; only what the PATCH adds
  // should show in the comparisons.
  const Json before = Rows("t1", Json{{"id", "r1"}}).at(0);
  const size_t logs = log_->Size();
  const size_t sent = mq_->Sent("").size();

  // A dotted key names a path: {"device.settings.port":502} stands for port 502 inside "settings"
  // inside "device", and leaves the neighbours of each level alone.
  auto r = Send("PATCH", "/core/t/t1/d/r1", R"({"device.settings.port":502})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"status", "OK"}}));
  // The answer says only that the setting was queued. The row has to be polled, since the consumer
  // applies it at a time of its own.
  auto rows = WaitForConfig("r1", [](const std::vector<Json>& rows) {
    return Settings(rows).is_object() && Settings(rows).contains("port");
  });
  EXPECT_EQ(Settings(rows), (Json{{"port", 502}})) << rows.at(0).dump();
  // Checked after the setting has arrived, so these lines also cover the consumer's work: the
  // record is the same, no log entry was added and no message was sent.
  EXPECT_EQ(Rows("t1", Json{{"id", "r1"}}).at(0), before);
  EXPECT_EQ(log_->Size(), logs);
  EXPECT_EQ(mq_->Sent("").size(), sent);

  ASSERT_EQ(Send("PATCH", "/core/t/t1/d/r1", R"({"device.settings.baud":9600})").status, 200);
  // Waits for "baud", not "port": the first setting is already stored, so a wait on "port" would
  // end at once, before the second item was applied.
  rows = WaitForConfig("r1", [](const std::vector<Json>& rows) {
    return Settings(rows).is_object() && Settings(rows).contains("baud");
  });
  EXPECT_EQ(Settings(rows), (Json{{"port", 502}, {"baud", 9600}}));
  EXPECT_EQ(rows.at(0)["tableInfo"], "t1");
}

// Two items of an asset without a configuration record: the first inserts it, the second finds and updates it.
TEST_P(TableRecordTest, ItemsOfOneAssetApplyInTheirOrder) {
  Define("t1", {"device"});
  // Written straight into the table, past the record service, so that no configuration row exists
  // yet for a2.
  PutRows("t1", {Json{{"id", "a2"}, {"name", "n2"}}});
  Ctx ctx;
  ASSERT_TRUE(channel_->Send(ctx, Item("a2", {{"tableInfo", "t1"}, {"tableData", "a2"},
                                              {"device", {{"settings", {{"port", 1}}}}}})));
  // Sent with a dotted key while the first item carries a nested block. If it replaced "device"
  // instead of merging, port 1 would be gone.
  ASSERT_TRUE(channel_->Send(ctx, Item("a2", {{"tableInfo", "t1"}, {"tableData", "a2"},
                                              {"device.settings.baud", 9600}})));
  auto rows = WaitForConfig("a2", [](const std::vector<Json>& rows) {
    return Settings(rows).is_object() && Settings(rows).contains("baud");
  });
  // One row proves that the second item found the record the first had inserted. Settings() would
  // give null for two rows.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Settings(rows), (Json{{"port", 1}, {"baud", 9600}}));
}

// Malformed items go without a word; a failing creation is logged with the item's ids and the next one is stored.
TEST_P(TableRecordTest, SkippedAndFailingItemsDoNotStopTheConsumer) {
  Define("t1", {"device"});
  PutRows("t1", {Json{{"id", "a3"}, {"name", "n3"}}, Json{{"id", "a4"}, {"name", "n4"}}});
  const std::string file =
      (std::filesystem::temp_directory_path() / ("record-log-" + project_ + ".txt")).string();
  // The logger is shared by the whole process, so it is pointed at a file for this test and set
  // back to stderr before the checks that could end the test early.
  log::Options o;
  o.level = 4;
  o.output = "file";
  o.output_file = file;
  ASSERT_TRUE(log::InitLogger(o).has_value());
  Ctx ctx;
  Json no_text_id = Item("a3", {{"tableInfo", "t1"}, {"tableData", "a3"}});
  no_text_id["tableDataID"] = 5;
  Json no_project = Item("a3", {{"tableInfo", "t1"}, {"tableData", "a3"}});
  no_project.erase("projectID");
  // Five items that cannot be used: an id that is a number, no project, data that is a text, an
  // item that is a text, and null. Send accepts them all; they are sorted out by the consumer.
  for (Json bad : {no_text_id, no_project, Item("a3", "text"), Json("not a map"), Json()}) {
    ASSERT_TRUE(channel_->Send(ctx, std::move(bad)));
  }
  // A well-formed item, but its data lacks "tableInfo". It gets past the consumer's own checks and
  // fails in the creation, which makes it the one item that must be logged.
  ASSERT_TRUE(channel_->Send(ctx, Item("a3", {{"tableData", "a3"}, {"device", {{"settings", {{"port", 3}}}}}})));
  ASSERT_TRUE(channel_->Send(ctx, Item("a4", {{"tableInfo", "t1"}, {"tableData", "a4"},
                                              {"device", {{"settings", {{"port", 4}}}}}})));
  // The item for a4 was sent last and items are taken in order, so once its settings are there the
  // six before it have been dealt with and the log line for a3 has been written.
  auto rows = WaitForConfig("a4", [](const std::vector<Json>& rows) { return Settings(rows).is_object(); });
  log::Options back;
  back.output = "stderr";
  ASSERT_TRUE(log::InitLogger(back).has_value());
  EXPECT_EQ(Settings(rows), (Json{{"port", 4}}));
  EXPECT_TRUE(ConfigRows("a3").empty());

  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::filesystem::remove(file);
  const std::string line = "存储项目 " + project_ + " 表 t1 记录 a3 的设备类型配置失败";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("传入参数不含关联的表字段"), std::string::npos) << text;
  // Counts the failure text in the whole file. Exactly one hit means the creation that failed was
  // logged once and the five malformed items left no such line.
  size_t failures = 0;
  for (size_t at = text.find("的设备类型配置失败"); at != std::string::npos; at = text.find("的设备类型配置失败", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << text;
}

// With nobody taking items the 101st update waits for its turn, then answers a clear error and queues nothing.
TEST_P(TableRecordTest, AFullQueueRefusesTheUpdateOnceItsWaitIsOver) {
  Define("t1", {"device"});
  ASSERT_EQ(Send("POST", "/core/t/t1/d", R"({"id":"r1","name":"x"})").status, 200);
  auto idle = std::make_shared<task::ImportTableRecordChannel>(100, 300ms);
  // Replaces the modules of SetUp with a pair whose queue has no consumer. The record r1 stays in
  // the database, so the PATCH below finds it.
  Build(idle, false);
  Ctx ctx;
  // Brings the queue to its limit of 100. The data may be empty because these items are never
  // read.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(idle->Send(ctx, Item("r" + std::to_string(i), Json::object())));
  const auto start = std::chrono::steady_clock::now();
  auto r = Send("PATCH", "/core/t/t1/d/r1", R"({"device.settings.port":502})");
  // The queue waits 300 ms; the bound is 250 ms to leave room for timer differences. An answer
  // before that would mean the update was refused without waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", Json()), 120210040) << r.body;
  EXPECT_NE(r.body.find("设备类型配置队列已满"), std::string::npos) << r.body;
  // Still 100: the refused update did not slip in after its wait.
  EXPECT_EQ(idle->Size(), 100u);
  idle->Close();
}

// The module goes while items wait: the consumer finishes the item in hand and stops, the rest is dropped, and a
// later update is refused instead of waiting on a queue nobody reads.
TEST_P(TableRecordTest, DestroyingTheModuleWithQueuedItemsStopsCleanly) {
  Define("t1", {"device"});
  ASSERT_EQ(Send("POST", "/core/t/t1/d", R"({"id":"r1","name":"x"})").status, 200);
  records_.reset();
  auto queued = std::make_shared<task::ImportTableRecordChannel>();
  Ctx ctx;
  // Filled before any consumer exists, so that Build starts one with 100 items waiting.
  for (int i = 0; i < 100; ++i) {
    const std::string asset = "q" + std::to_string(i);
    ASSERT_TRUE(queued->Send(ctx, Item(asset, {{"tableInfo", "t1"}, {"tableData", asset},
                                               {"device", {{"settings", {{"port", i}}}}}})));
  }
  Build(queued, true);
  const auto start = std::chrono::steady_clock::now();
  // Called right after the start, while most likely much of the queue is still waiting. The bound
  // of 10 seconds below catches a shutdown that hangs.
  records_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(queued->Closed());
  EXPECT_EQ(queued->Size(), 0u);
  // The record r1 has one row and the queue can add at most 100, which makes 101. How many of them
  // were applied depends on timing, so only the upper limit is checked.
  EXPECT_LT(Rows("table_record").size(), 102u);

  // module_ is still alive and still holds the closed queue. The refusal carries the same code as
  // a full queue, 120210040.
  auto r = Send("PATCH", "/core/t/t1/d/r1", R"({"device.settings.port":502})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", Json()), 120210040) << r.body;
}

// The creation's refusals, in the order of its checks.
TEST_P(TableRecordTest, CreationRefusesDocumentsWithoutUsableReferences) {
  Define("t1", {"device"});
  struct Case {
    Json doc;
    int64_t code;
  };
  // Each document gets past the checks of the ones before it: {} lacks the table, the next lacks
  // the asset, then come a table document without an id, an asset that is a number, an empty asset
  // id and, last, a table without a definition.
  const std::vector<Case> cases = {
      {Json::object(), 120220001},
      {Json{{"tableInfo", "t1"}}, 120220002},
      {Json{{"tableInfo", {{"name", "no id"}}}, {"tableData", "a"}}, 120220010},
      {Json{{"tableInfo", "t1"}, {"tableData", 5}}, 120220011},
      {Json{{"tableInfo", "t1"}, {"tableData", ""}}, 120220017},
      {Json{{"tableInfo", "nope"}, {"tableData", "a"}}, 100030002},
  };
  for (const auto& c : cases) {
    // Create takes its document by reference and may change it, so it gets a copy and the messages
    // print the case as written.
    Json doc = c.doc;
    auto r = Service().Create(ctx_, project_, "root", doc);
    ASSERT_FALSE(r) << c.doc.dump();
    EXPECT_EQ(r.error().code, c.code) << c.doc.dump() << " " << r.error().Text();
  }
  EXPECT_TRUE(Rows("table_record").empty());
}

// One record per table and asset: a second creation updates the first one's record and answers its id.
TEST_P(TableRecordTest, CreationIsAnUpsertOfThePairsRecord) {
  Define("t1", {"device"});
  // The id sent along is ignored: 7 goes in and 24 hexadecimal digits come out. The table is given
  // as a document here and as plain text in the second creation, and both name the same pair (t1,
  // a1).
  Json first{{"id", 7}, {"tableInfo", {{"id", "t1"}, {"title", "t1"}}}, {"tableData", "a1"},
             {"device", {{"driver", "modbus"}}}};
  auto r1 = Service().Create(ctx_, project_, "root", first);
  ASSERT_TRUE(r1) << r1.error().Text();
  const std::string id = (*r1)["InsertedID"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  Json second{{"id", "other"}, {"tableInfo", "t1"}, {"tableData", "a1"}, {"device", {{"driver", "opc"}}}};
  auto r2 = Service().Create(ctx_, project_, "root", second);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ((*r2)["InsertedID"], id);
  auto rows = ConfigRows("a1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(Decoded(rows[0]["device"]), (Json{{"driver", "opc"}}));
  // Another asset's pair stays its own: no record may take it over.
  Json other{{"tableInfo", "t1"}, {"tableData", "a9"}};
  ASSERT_TRUE(Service().Create(ctx_, project_, "root", other));
  Json steal{{"tableInfo", "t1"}, {"tableData", "a9"}};
  // `id` is the record of a1. Moving it to the pair (t1, a9), which has a record of its own, would
  // leave two records for one pair and is refused with 120220031.
  auto st = Service().Update(ctx_, project_, id, "root", steal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120220031);
}

// A data point with its display setting. `shown` decides whether it gets a column, and
// `field_schema` is the column's own description; the empty default leaves that to the service.
Json ShownPoint(const std::string& id, const std::string& name, bool shown, Json field_schema = Json::object()) {
  return Json{{"id", id},
              {"name", name},
              {"showInTableSetting", {{"showInTable", shown}, {"fieldSchema", std::move(field_schema)}}}};
}

// The display columns of shown data points follow the records: added for a new record, added and removed for an
// existing one together with the table's form documents; a setting change leaves them alone.
TEST_P(TableRecordTest, ShownDataPointsKeepTheTablesDisplayColumns) {
  Json schema{{"properties", {{"name", {{"type", "string"}}}}}, {"form", {"name"}}, {"listFields", {"name"}},
              {"required", Json::array()}};
  Define("t1", {"device"}, Json::object(), schema);
  // Reads the stored definition afresh on each call. The creations change the row in the database,
  // not the `def` a test already holds.
  auto table_row = [&] {
    entity::TableSchema def;
    auto row = tables_->Get(ctx_, project_, "t1");
    EXPECT_TRUE(row);
    if (row) {
      EXPECT_TRUE(def.FromEntity(*row));
    }
    return def;
  };
  Json doc{{"tableInfo", "t1"}, {"tableData", "a1"},
           {"device", {{"tags", {ShownPoint("p1", "温度", true), ShownPoint("p2", "湿度", false)}}}}};
  ASSERT_TRUE(Service().Create(ctx_, project_, "root", doc));
  auto def = table_row();
  ASSERT_TRUE(def.default_properties.is_object()) << def.default_properties.dump();
  ASSERT_TRUE(def.default_properties.contains("tags_p1")) << def.default_properties.dump();
  EXPECT_FALSE(def.default_properties.contains("tags_p2"));
  const Json& column = def.default_properties["tags_p1"];
  // With an empty "fieldSchema" the column is filled from defaults and has 18 entries. The key is
  // built from the list's name and the point's id: "tags" and "p1" give "tags_p1".
  EXPECT_EQ(column.size(), 18u) << column.dump();
  EXPECT_EQ(column["key"], "tags_p1");
  EXPECT_EQ(column["title"], "温度");
  EXPECT_EQ(def.schema["form"], (Json{"name"}));  // a new record leaves the form documents

  // The same pair again, so this creation updates the record: p1 is switched off and p2 on, which
  // must remove one column and add the other.
  Json change{{"tableInfo", "t1"}, {"tableData", "a1"},
              {"device", {{"tags", {ShownPoint("p1", "温度", false),
                                    ShownPoint("p2", "湿度", true, {{"type", "number"}, {"key", "x"}})}}}}};
  ASSERT_TRUE(Service().Create(ctx_, project_, "root", change));
  def = table_row();
  EXPECT_FALSE(def.default_properties.contains("tags_p1")) << def.default_properties.dump();
  ASSERT_TRUE(def.default_properties.contains("tags_p2")) << def.default_properties.dump();
  // A column with a description of its own is not filled up: "type" is kept, the given key "x"
  // gives way to "tags_p2", and the title is the point's name, which makes three entries.
  EXPECT_EQ(def.default_properties["tags_p2"],
            (Json{{"type", "number"}, {"key", "tags_p2"}, {"title", "湿度"}}));
  EXPECT_TRUE(def.schema["properties"].contains("tags_p2")) << def.schema.dump();
  EXPECT_FALSE(def.schema["properties"].contains("tags_p1"));
  // The new column joins the form list and the existing entry "name" stays.
  const Json& form = def.schema["form"];
  EXPECT_NE(std::find(form.begin(), form.end(), Json("tags_p2")), form.end()) << def.schema.dump();
  EXPECT_NE(std::find(form.begin(), form.end(), Json("name")), form.end()) << def.schema.dump();

  // A document without data points, or with a setting alone, keeps the stored data points and so their columns.
  Json bare{{"tableInfo", "t1"}, {"tableData", "a1"}};
  ASSERT_TRUE(Service().Create(ctx_, project_, "root", bare));
  EXPECT_TRUE(table_row().default_properties.contains("tags_p2"));
  // Names only the port. The stored block keeps its two data points beside the new setting, so the
  // columns have no reason to change.
  Json setting{{"tableInfo", "t1"}, {"tableData", "a1"}, {"device.settings.port", 502}};
  ASSERT_TRUE(Service().Create(ctx_, project_, "root", setting));
  def = table_row();
  EXPECT_TRUE(def.default_properties.contains("tags_p2")) << def.default_properties.dump();
  auto rows = ConfigRows("a1");
  ASSERT_EQ(rows.size(), 1u);
  Json device = Decoded(rows[0]["device"]);
  EXPECT_EQ(device["settings"], (Json{{"port", 502}}));
  EXPECT_EQ(device["tags"].size(), 2u);
}

// A changed schedule of the record's computed data points is announced once on "cronTask", an unchanged one never.
TEST_P(TableRecordTest, ChangedSchedulesAreAnnouncedOnce) {
  // The table itself defines the computed point c1 with a start time; the records below carry
  // their own schedule for the same id.
  Json blocks{{"computed", {{"tags", {{{"id", "c1"}, {"name", "c1"}, {"startTime", {{"hms", "00:00:10"}}}}}}}}};
  Define("t1", {"device", "computed"}, blocks);
  auto point = [](int second) {
    return Json{{"tags", {{{"id", "c1"}, {"name", "c1"}, {"startTime", {{"second", second}}}}}}};
  };
  // Neither this first creation nor the identical one after it sends a message: there is no
  // earlier schedule of the record to differ from, and then an equal one.
  Json doc{{"tableInfo", "t1"}, {"tableData", "a1"}, {"computed", point(1)}};
  ASSERT_TRUE(Service().Create(ctx_, project_, "root", doc));
  EXPECT_TRUE(mq_->Sent("cronTask").empty());
  Json same{{"tableInfo", "t1"}, {"tableData", "a1"}, {"computed", point(1)}};
  ASSERT_TRUE(Service().Create(ctx_, project_, "root", same));
  EXPECT_TRUE(mq_->Sent("cronTask").empty());
  // The second goes from 1 to 2. Three creations thus lead to one message, whose topic carries the
  // project and whose payload is empty.
  Json changed{{"tableInfo", "t1"}, {"tableData", "a1"}, {"computed", point(2)}};
  auto r = Service().Create(ctx_, project_, "root", changed);
  ASSERT_TRUE(r) << r.error().Text();
  auto sent = mq_->Sent("cronTask");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "cronTask/" + project_ + "/all");
  EXPECT_EQ(sent[0].second, "");
}

// The HTTP face: the read shows the definition, the asset and the focus flag; a partial update keeps what it does not
// name and drops merged global parts; a replacement empties the rest; a deletion takes the live row only.
TEST_P(TableRecordTest, TheHttpFaceReadsChangesAndDeletes) {
  const auto def = Define("t1", {"device"});
  ASSERT_EQ(Send("POST", "/core/t/t1/d", R"({"id":"r1","name":"x"})").status, 200);
  auto created = Send("POST", "/core/t/record",
                      R"({"tableInfo":"t1","tableData":"r1","device":{"driver":"m","tags":[{"id":"p","name":"p"}]}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.Doc()["InsertedID"];

  auto got = Send("GET", "/core/t/record/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  Json doc = got.Doc();
  EXPECT_EQ(doc["id"], id);
  // The row stores plain ids, but the read puts documents in their place: "tableInfo" becomes the
  // definition and "tableData" the asset with its name.
  EXPECT_EQ(doc["tableInfo"]["id"], "t1") << got.body;
  EXPECT_EQ(doc["tableData"]["id"], "r1") << got.body;
  EXPECT_EQ(doc["tableData"]["name"], "x") << got.body;
  EXPECT_EQ(doc["device"]["driver"], "m") << got.body;
  EXPECT_EQ(doc["focus"], false);

  // What the read answered goes back in, with a merged global part.
  doc["device"]["tags"][0]["sameValueWarn"] = {{"isGlobal", false}, {"value", 1}};
  doc["device"]["tags"][0]["timeoutWarn"] = {{"value", 2}};
  auto patched = Send("PATCH", "/core/t/record/" + id, doc.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.Doc(), (Json{{"status", "OK"}}));
  auto rows = ConfigRows("r1");
  ASSERT_EQ(rows.size(), 1u);
  Json tag = Decoded(rows[0]["device"])["tags"][0];
  EXPECT_EQ(tag["sameValueWarn"], Json::object());
  EXPECT_EQ(tag["timeoutWarn"], (Json{{"value", 2}}));
  EXPECT_EQ(rows[0]["tableInfo"], "t1");

  // A null block in a partial update counts as not named, so the driver "m" stays.
  ASSERT_EQ(Send("PATCH", "/core/t/record/" + id, R"({"device":null})").status, 200);
  EXPECT_EQ(Decoded(ConfigRows("r1").at(0)["device"])["driver"], "m");
  // A replacement without "device" does empty it. The check below accepts null or an empty text,
  // as the dialects may differ in how they return an empty column.
  ASSERT_EQ(Send("PUT", "/core/t/record/" + id, R"({"tableInfo":"t1","tableData":"r1"})").status, 200);
  rows = ConfigRows("r1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["device"].is_null() || rows[0]["device"] == "") << rows[0].dump();

  EXPECT_EQ(Send("GET", "/core/t/record/nope").Doc(), Json::object());
  // The archive is read only when asked for, and holds nothing of the live record.
  EXPECT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record_archive", def));
  EXPECT_EQ(Send("GET", "/core/t/record/" + id + "?archive=true").Doc(), Json::object());
  // A partial update of an unknown id answers 200 but must not create the record, which the next
  // line checks.
  EXPECT_EQ(Send("PATCH", "/core/t/record/nope", R"({"device":{}})").status, 200);
  EXPECT_TRUE(Rows("table_record", Json{{"id", "nope"}}).empty());
  auto deleted = Send("DELETE", "/core/t/record/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Doc(), (Json{{"status", "OK"}}));
  EXPECT_TRUE(ConfigRows("r1").empty());
  EXPECT_EQ(Send("DELETE", "/core/t/record/nope").status, 200);
}

// Hostile requests answer clear errors and store nothing.
TEST_P(TableRecordTest, HostileRequestsAreRefused) {
  Define("t1", {"device"});
  std::string deep;
  // 5000 opening brackets that are never closed: the body must be refused without exhausting the
  // stack.
  for (int i = 0; i < 5000; ++i) deep += "[";
  std::string dotted = "device";
  // A key of 201 segments, "device" and 200 times ".a". Taken as a path it would build a document
  // just as deep.
  for (int i = 0; i < 200; ++i) dotted += ".a";
  struct Case {
    std::string method, target, body, user;
    int status;
  };
  // The NUL body is built with its length of 9 bytes, because a plain literal would end at the NUL
  // after 6. The deep key comes last and uses the pair (t1, a) of the accepted document, so any
  // effect it had would show in that row.
  const std::vector<Case> cases = {
      {"POST", "/core/t/record", "{", "root", 400},
      {"POST", "/core/t/record", "[1]", "root", 400},
      {"POST", "/core/t/record", deep, "root", 400},
      {"PUT", "/core/t/record/x", std::string("{\"a\":\"\0\"}", 9), "root", 400},
      {"PATCH", "/core/t/record/x", "", "root", 400},
      {"POST", "/core/t/record", R"({"tableInfo":"t1","tableData":"a"})", "", 401},
      {"GET", "/core/t/record/x", "", "", 401},
      {"DELETE", "/core/t/record/x", "", "", 401},
      // A device block that is no document does not fit the data points of a device table.
      {"POST", "/core/t/record", Json{{"tableInfo", "t1"}, {"tableData", "a"}, {"device", "x"}}.dump(), "root", 400},
      {"POST", "/core/t/record", Json{{"tableInfo", "t1"}, {"tableData", "a"}, {"device", {{"driver", "d"}}}}.dump(),
       "root", 200},
      {"POST", "/core/t/record", Json{{"tableInfo", "t1"}, {"tableData", "a"}, {dotted, 1}}.dump(), "root", 400},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.target, c.body, c.user);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40) << " " << r.body;
  }
  // The one accepted document is stored as sent; the deep key reached nothing.
  auto rows = ConfigRows("a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Decoded(rows[0]["device"]), (Json{{"driver", "d"}}));
}

// The gRPC face: the caller's token and project are both required (the token first); the writes answer
// {"status":"ok"}, the creation its id and the read the record of the live table.
TEST_P(TableRecordTest, TheGrpcFaceNeedsTokenAndProject) {
  Define("t1", {"device"});
  auto middleware = auth::TokenMiddleware::New(auther_, "root");
  ASSERT_TRUE(middleware.has_value());
  grpcserver::ServerOptions o;
  o.host = "127.0.0.1";
  o.locale_dir = std::string(CORE_SOURCE_DIR) + "/configs/locales";
  // The check holds its own copy of the middleware pointer, so the middleware lives as long as the
  // server's options do.
  o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto server = grpcserver::GrpcServer::Create(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  grpcserver::ProviderRegistry registry((*server)->Chain());
  // The providers are registered before the router is made from the registry, and the server
  // starts last, so no call can arrive without a handler.
  ASSERT_TRUE(records_->Providers(registry).has_value());
  grpcserver::GrpcRouter router(registry);
  ASSERT_TRUE((*server)->Start(router).has_value());
  // The options name no port, so the client asks the started server for the one it listens on.
  auto stub = ::core::TableRecordService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials()));
  auto call = [&](bool token, bool project) {
    // A gRPC client context serves a single call, so each call gets a new one. The temporary lives
    // until the blocking stub call has returned.
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (project) c->AddMetadata("x-request-project", project_);
    // The token goes in bare here, without the "Bearer " that Send() puts before it for HTTP.
    if (token) c->AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, "root"));
    return c;
  };

  api::CreateRequest create;
  create.set_data(R"({"tableInfo":"t1","tableData":"a1","device":{"driver":"m"}})");
  api::Response reply;
  ASSERT_TRUE(stub->Create(call(true, true).get(), create, &reply).ok());
  // Two results have to hold: ok() covers the transport, while reply.status() says whether the
  // service accepted the request.
  ASSERT_TRUE(reply.status()) << reply.info() << " " << reply.detail();
  const std::string id = Json::parse(reply.result())["InsertedID"];

  api::GetOrDeleteRequest get;
  get.set_id(id);
  ASSERT_TRUE(stub->Get(call(true, true).get(), get, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result())["device"]["driver"], "m");

  api::UpdateRequest update;
  update.set_id(id);
  update.set_data(R"({"device":{"driver":"n"}})");
  // Refused by the token step or by the provider, with the same words either way.
  auto refused = [&](bool token, bool project, const std::string& text) {
    // A refusal can show in either place: the token step ends the call with a gRPC error, the
    // provider answers ok with a false status. The text is taken from whichever applies.
    api::Response r;
    auto st = stub->Update(call(token, project).get(), update, &r);
    const std::string said = st.ok() ? r.info() + " " + r.detail() : st.error_message();
    EXPECT_TRUE(!st.ok() || !r.status()) << said;
    EXPECT_NE(said.find(text), std::string::npos) << said;
  };
  refused(true, false, "项目");
  // With both left out the message names the token, which shows that it is checked before the
  // project.
  refused(false, false, "Token认证信息");
  // Empty data is refused inside an answered call, and the row must still hold the driver "m"
  // before the valid update is sent.
  update.set_data("");
  ASSERT_TRUE(stub->Update(call(true, true).get(), update, &reply).ok());
  EXPECT_FALSE(reply.status());
  EXPECT_EQ(Decoded(ConfigRows("a1").at(0)["device"])["driver"], "m");
  update.set_data(R"({"device":{"driver":"n"}})");
  ASSERT_TRUE(stub->Update(call(true, true).get(), update, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"status", "ok"}}));
  EXPECT_EQ(Decoded(ConfigRows("a1").at(0)["device"])["driver"], "n");

  ASSERT_TRUE(stub->Delete(call(true, true).get(), get, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"status", "ok"}}));
  EXPECT_TRUE(ConfigRows("a1").empty());
  (*server)->Stop();
}

// Global warning rules over the data points of one record: the single read picks rules by table and asset and then
// matches data points by id alone; the list merge needs table, asset and data point in one range tag.
Json RangeTag(const std::string& table, const std::string& asset, const std::string& point) {
  // One entry of a rule's range: a data point together with the asset and the table it belongs to.
  return Json{{"table", {{"id", table}}}, {"tableData", {{"id", asset}}}, {"id", point}};
}
// A warning rule as the rules source hands it out; `type` decides which warning field of a data
// point it fills.
Json Rule(const std::string& type, Json tags, Json settings) {
  return Json{{"type", type}, {"range", {{"type", "tableData"}, {"tags", std::move(tags)}}},
              {"settings", std::move(settings)}};
}
// A record with two real data points, a text and a point whose id is a number. The last two are
// there to check that a merge steps over them.
Json RecordWith(Json table, Json asset) {
  return Json{{"tableInfo", std::move(table)},
              {"tableData", std::move(asset)},
              {"device", {{"tags", {{{"id", "p1"}}, {{"id", "p2"}}, "not a point", {{"id", 3}}}}}}};
}

TEST(TableRecordGlobalRules, TheSingleReadMatchesDataPointsOfSelectedRulesById) {
  // The rule names p1 of this asset and p2 of another asset; once selected, both data points receive it.
  Json rules = Json::array({Rule("同数据报警", {RangeTag("t1", "a1", "p1"), RangeTag("t1", "other", "p2")},
                                 {{"sameValueWarn", {{"value", 1}}}}),
                            Rule("长时间不上数报警", {RangeTag("t1", "a1", "p2")}, Json::object()),
                            Rule("别的报警", {RangeTag("t1", "a1", "p1")}, {{"sameValueWarn", 9}})});
  // Counts its calls, so that the end of the test can show that the rules were not asked for.
  auto rules_source = std::make_shared<schema::testing::CountingRules>(rules);
  TableRecordStoreDeps deps;
  deps.rules = rules_source;
  deps.dependencies = std::make_shared<schema::testing::FixedDependencies>(tabledata::testing::WarningDeployed());
  TableRecordStore store(deps);
  Json record = RecordWith("t1", "a1");
  // The first rule is selected by its entry (t1, a1, p1). From then on only ids count, so its
  // entry for p2 of "other" applies to p2 of this record as well.
  store.MergeGlobalRule(Ctx(), "p", record, "t1", "a1");
  const Json& tags = record["device"]["tags"];
  EXPECT_EQ(tags[0]["sameValueWarn"], (Json{{"value", 1}, {"isGlobal", true}}));
  EXPECT_EQ(tags[1]["sameValueWarn"], (Json{{"value", 1}, {"isGlobal", true}}));
  // The second rule has no settings, so p2 gets "timeoutWarn" as null: the key is set although
  // there is no value. p1 is not in that rule and has no such key.
  EXPECT_TRUE(tags[1].contains("timeoutWarn") && tags[1]["timeoutWarn"].is_null()) << tags.dump();
  EXPECT_FALSE(tags[0].contains("timeoutWarn"));
  EXPECT_EQ(tags[2], "not a point");
  EXPECT_FALSE(tags[3].contains("sameValueWarn"));

  // Another asset selects nothing; without the warning service no call is made.
  Json untouched = RecordWith("t1", "a2");
  store.MergeGlobalRule(Ctx(), "p", untouched, "t1", "a2");
  EXPECT_EQ(untouched, RecordWith("t1", "a2"));
  deps.dependencies = std::make_shared<schema::testing::FixedDependencies>(Json::object());
  TableRecordStore without(deps);
  // Taken before the merge without the warning service. The same count afterwards means no request
  // was made, and the record stays as it was.
  const int calls = rules_source->calls;
  Json alone = RecordWith("t1", "a1");
  without.MergeGlobalRule(Ctx(), "p", alone, "t1", "a1");
  EXPECT_EQ(rules_source->calls, calls);
  EXPECT_EQ(alone, RecordWith("t1", "a1"));
}

TEST(TableRecordGlobalRules, TheListMergeNeedsTableAssetAndDataPointTogether) {
  Json rules = Json::array({Rule("同数据报警", {RangeTag("t1", "a1", "p1"), RangeTag("t1", "other", "p2")},
                                 {{"sameValueWarn", {{"value", 1}}}})});
  struct Case {
    Json table, asset;
    bool merged;
  };
  // Only p1, the first data point, is checked. Table and asset may be plain ids or documents with
  // an "id"; a number or null matches no rule.
  const std::vector<Case> cases = {
      {"t1", "a1", true},
      {Json{{"id", "t1"}, {"title", "x"}}, Json{{"id", "a1"}}, true},
      {"t1", "other", false},  // p2 is named for "other", but p1 is not
      {"t2", "a1", false},
      {5, "a1", false},
      {Json(), "a1", false},
      {"t1", Json(), false},
  };
  for (const auto& c : cases) {
    Json record = RecordWith(c.table, c.asset);
    TableRecordStore::MergeGlobalRuleMulti(record, rules);
    EXPECT_EQ(record["device"]["tags"][0].contains("sameValueWarn"), c.merged) << c.table << " " << c.asset;
  }
  // The other side of the third case: for the asset "other" the entry (t1, other, p2) does hold,
  // so its second data point gets the warning, marked as global.
  Json other = RecordWith("t1", "other");
  TableRecordStore::MergeGlobalRuleMulti(other, rules);
  EXPECT_EQ(other["device"]["tags"][1]["sameValueWarn"], (Json{{"value", 1}, {"isGlobal", true}}));
  // The caller's rules stay as they were.
  EXPECT_FALSE(rules[0]["settings"]["sameValueWarn"].contains("isGlobal"));
}

// The spreadsheet import's refusals of one row: 120210005 whose cause names the row (and the field or column) in
// its data, and nothing of the sheet written; the sheets before it stay written and nothing is announced.
TEST_P(TableRecordTest, PropImportRefusalsNameTheirRow) {
  Define("t1", {"device"});
  PutRows("t1", {Json{{"id", "d1"}, {"name", "设备1"}}, Json{{"id", "d2"}, {"name", "设备2"}}});
  // "title" is the text of the header cell and "name" the key in the stored data point; "type"
  // says how a cell is read, so the list and object cells must hold JSON of that kind.
  const Json cols = Json::array({{{"title", "标识"}, {"name", "id"}, {"type", "string"}},
                                 {{"title", "名称"}, {"name", "name"}, {"type", "string"}},
                                 {{"title", "列表"}, {"name", "list"}, {"type", "array"}},
                                 {{"title", "对象"}, {"name", "obj"}, {"type", "object"}}});
  const Json titles = {"标识", "名称", "列表", "对象"};
  struct Case {
    const char* what;
    Json rows;  // of the second sheet (d2); the first (d1) is good
    int64_t code;
    Json data;
  };
  // "index" is the row's number in the sheet with the title row as 1, so the first data row is 2.
  // In the first case "ok" stands in row 2 and "123" in row 3, hence index 3.
  const std::vector<Case> cases = {
      {"a numeric id", {titles, {"ok", "n"}, {"123", "n"}}, 120220021, {{"index", 3}}},
      {"an id with a sign", {titles, {"a b", "n"}}, 120220022, {{"index", 2}}},
      {"no name", {titles, {"p1"}}, 120220029, {{"index", 2}, {"field", "数据点名称"}}},
      {"a bad list with an empty first cell", {titles, {nullptr, "n", "[1,"}}, 120220025,
       {{"index", 2}, {"colTitle", "列表"}}},
      {"an object cell that is a list", {titles, {"p1", "n", nullptr, "[1]"}}, 120220026,
       {{"index", 2}, {"colTitle", "对象"}}},
  };
  const std::string folder = (std::filesystem::temp_directory_path() / ("prop-" + project_)).string();
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder + "/book.xlsx";
    // Each case writes the same good sheet for d1 first. It is expected to be stored although the
    // second sheet fails, because sheets are written one after the other.
    Json good = {titles, {"g1", "好"}};
    ASSERT_TRUE(core::testing::WriteWorkbook(
        path, {{"sheets", {{{"name", "d1"}, {"rows", good}}, {{"name", "d2"}, {"rows", c.rows}}}}}));
    tabledata::InputParam in;
    in.project_id = project_;
    in.user_id = "root";
    in.table_id = "t1";
    // The path at which the rows of a sheet are stored: the list "tags" in the block "device". The
    // sheet's name is the asset's id.
    in.prop_string = "device.tags";
    in.columns = cols.dump();
    in.file = path;
    const size_t sent = mq_->Sent("cronTask").size();
    auto r = Service().UpdatePropExcel(ctx_, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, 120210005);
    // 120210005 is the same for each case; what was wrong with the row is in the cause, so its
    // code and data are compared.
    ASSERT_TRUE(r.error().cause) << r.error().Text();
    EXPECT_EQ(r.error().cause->code, c.code) << r.error().Text();
    EXPECT_EQ(r.error().cause->data, c.data);
    EXPECT_EQ(mq_->Sent("cronTask").size(), sent);
    auto d1 = ConfigRows("d1");
    // Holds in each round although d1 is imported again every time: the import updates the one
    // record and replaces its list, so g1 does not pile up.
    ASSERT_EQ(d1.size(), 1u);
    EXPECT_EQ(Decoded(d1[0]["device"])["tags"], Json::array({{{"id", "g1"}, {"name", "好"}}}));
    EXPECT_TRUE(ConfigRows("d2").empty());
  }
  std::filesystem::remove_all(folder);
}

// TEST_P bodies run only once they are instantiated, here for the database dialects. The two
// TableRecordGlobalRules tests are plain tests and work without a database.
CORE_SQL_DIALECTS(TableRecordTest);

}  // namespace
}  // namespace core::record::testing
