// A record created over HTTP starts the creation flows of its table: the record writer hands the trigger to the task
// pool, the trigger reaches the fake flow engine. On every dialect.
#include <chrono>
#include <thread>

#include "frame/task/pool.h"
#include "support/wait.h"
#include "tabledata/reads/reads_fixture.h"
#include "trigger_fixture.h"
#include "user/user_store.h"

namespace core::flow::testing {
namespace {

using namespace std::chrono_literals;

// The flow peers and triggers of TriggerTest, held by a fixture of another family.
struct Peers : TriggerTest {
  void TestBody() override {}
  using TriggerTest::SetUp;
  using TriggerTest::TearDown;
  using TriggerTest::Flow;
  using TriggerTest::data_;
  using TriggerTest::engine_;
  using TriggerTest::project_;
  using TriggerTest::Runs;
  using TriggerTest::SetFlows;
  using TriggerTest::triggers_;
};

class RecordCreateFlowTest : public tabledata::testing::ReadsTest {
 protected:
  void SetUp() override {
    ReadsTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    peers_.SetUp();
    if (HasFatalFailure()) return;
    peers_.project_ = project_;  // the caches' Redis keys go with the writer's project
    tabledata::ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.db = Shared();
    deps.tables = tables_;
    deps.records = std::shared_ptr<const tabledata::TableDataStore>(store_.get(), [](const tabledata::TableDataStore*) {});
    deps.permissions = permissions_;
    deps.data_interfaces = interfaces_;
    deps.root_user = "root";
    deps.pool = pool_;
    deps.flows = peers_.triggers_;
    deps.users = std::make_shared<const user::UserStore>(Shared(), tables_, nullptr);
    module_ = std::make_unique<tabledata::Module>(auther_, std::move(deps));
    http::RouteTable table({"/core/t", "/core/t/:table/d"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }
  void TearDown() override {
    pool_.reset();  // the flow tasks finish before the peers go
    peers_.TearDown();
    ReadsTest::TearDown();
  }

  system::testing::Reply Post(const std::string& table, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> h{
        {"x-request-project", project_},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, "root")}};
    return system::testing::Serve(*engine_, "POST", "/core/t/" + table + "/d", h, body);
  }
  std::vector<RunSeen> WaitRuns(size_t n) {
    core::testing::WaitUntil([&] { return peers_.Runs().size() >= n; }, std::chrono::seconds(5), 25ms);
    return peers_.Runs();
  }

  Peers peers_;
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>();
};

TEST_P(RecordCreateFlowTest, CreationStartsTheTablesCreationFlow) {
  entity::TableSchema def;
  def.id = "t1";
  def.title = "泵站";
  def.schema = Json{{"properties", {{"name", {{"type", "string"}}}, {"temp", {{"type", "number"}, {"dbType", "Double"}}},
                                    {"note", {{"type", "string"}}}}}};
  CreateDefinition(def);
  // The trigger reads the definition and the writer through the caches of its own project.
  peers_.data_->Put("table", "t1", def.ToJson());
  peers_.data_->Put("user", "root", Json{{"id", "root"}, {"name", "超级管理员"}});
  peers_.SetFlows("表事件", Json::array({Peers::Flow("f1", {{"eventType", "新增记录时"}, {"table", {{"id", "t1"}}}}),
                                         Peers::Flow("upd", {{"eventType", "更新记录时"}, {"table", {{"id", "t1"}}}})}));
  auto r = Post("t1", R"({"name":"a","temp":21.5})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc()["InsertedID"].get<std::string>();
  auto runs = WaitRuns(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].project_meta, project_);
  EXPECT_EQ(runs[0].element["id"], "f1");
  EXPECT_EQ(runs[0].element["type"], "worksheetRecord");
  const Json& d = runs[0].variables["f1"];
  EXPECT_EQ(d["extFlowType"], "表记录增加");
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["name"], "a");
  EXPECT_EQ(d["temp"], 21.5);
  EXPECT_TRUE(d.contains("note"));
  EXPECT_TRUE(d["note"].is_null());
  EXPECT_EQ(d["__user__"], "root");
  EXPECT_EQ(d["#$table"]["id"], "t1");

  // The engine gone: the write still succeeds; the start fails in its task and is logged.
  peers_.engine_->Stop();
  r = Post("t1", R"({"name":"b"})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// A table-event flow whose "table" is a list (the form other table events use) is not one this trigger can read:
// it is skipped, and the table's own creation flow still runs.
TEST_P(RecordCreateFlowTest, AFlowInAnotherFormDoesNotStopTheOthers) {
  entity::TableSchema def;
  def.id = "t1";
  def.title = "泵站";
  def.schema = Json{{"properties", {{"name", {{"type", "string"}}}}}};
  CreateDefinition(def);
  peers_.data_->Put("table", "t1", def.ToJson());
  peers_.data_->Put("user", "root", Json{{"id", "root"}, {"name", "超级管理员"}});
  peers_.SetFlows("表事件",
                  Json::array({Peers::Flow("listed", {{"eventType", "新增记录时"}, {"table", Json::array({{{"id", "t1"}}})}}),
                               Peers::Flow("f1", {{"eventType", "新增记录时"}, {"table", {{"id", "t1"}}}})}));
  for (const char* name : {"a", "b"}) {
    auto r = Post("t1", Json{{"name", name}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto runs = WaitRuns(2);
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_EQ(run.element["id"], "f1");
}

using sql::testing::DialectName;
CORE_SQL_DIALECTS(RecordCreateFlowTest);

}  // namespace
}  // namespace core::flow::testing
