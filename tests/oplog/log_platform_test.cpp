// The warning and flow of an entry are fetched from their services only while the dependency list names them; a
// service that fails answers the read with its own code; the store's clock tells whether an attached flow has ended.
#include "entity/flow.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "entity/warning.h"
#include "warning/warning.pb.h"
#include "oplog/log_store.h"
#include "platform/calls/calls_fixture.h"
#include "settings/dependencies.h"
#include "sql/client.h"

namespace core::oplog {
namespace {

// Reads one saved log entry through LogStore while fake warning and flow peers stand in for the
// two services. The fixture saves an entry that points to warning w1 and flow f1; a test then sets
// the dependency list, scripts the peers and calls Get. The store and the fixture share one
// FixedDependencies, so a new list counts for the next read without building the store again.
class FixedDependencies : public settings::DependencySource {
 public:
  // The caller gets a share of the list, so one it already holds stays intact when Deploy puts
  // another in place. Null means that there is no list.
  std::shared_ptr<const Json> DependencyList() const override { return list; }
  std::shared_ptr<const Json> list;
};

class LogPlatformTest : public platform::testing::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be looked for
    // before going on.
    if (HasFatalFailure()) return;
    db_ = core::testing::SharedStore("sqlite3");
    ASSERT_NE(db_, nullptr);
    project_ = core::testing::RandomName("t_");
    warning_ = Start<fakes::WarningPeer>();
    flow_ = Start<fakes::FlowPeer>();
    store_ = std::make_unique<LogStore>(StoreDeps(), core::SystemClock());
    // Only the two ids are stored; no warning or flow is saved, so any further detail in a read
    // has to come from the peers.
    entity::Log e;
    e.id = entity::NewObjectId();
    e.type = "报警确认";
    e.warning_id = "w1";
    e.flow_id = "f1";
    id_ = e.id;
    static const sql::TableModel model = entity::Log::Model();
    ASSERT_TRUE(db_->Save(Ctx{}, project_, "log", sql::Item(e.ToRow(), &model)).has_value());
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that gave up early, when there is no store to drop the
    // project from.
    if (db_ != nullptr) (void)db_->DropDB(Ctx{}, project_);
    CallsTest::TearDown();
  }
  // Swaps in a whole new list: [{"name":"flow"}] becomes {"server":[{"name":"flow"}]}.
  void Deploy(const Json& servers) { deps_->list = std::make_shared<const Json>(Json{{"server", servers}}); }
  LogStoreDeps StoreDeps() {
    LogStoreDeps deps;
    // The client and the platform client below are borrowed, so their deleters do nothing; a
    // default deleter would destroy objects that this fixture does not own.
    deps.db = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
    deps.dependencies = deps_;
    deps.api = std::shared_ptr<platform::Client>(&C(), [](platform::Client*) {});
    return deps;
  }

  sql::Client* db_ = nullptr;
  std::string project_;
  std::string id_;
  std::shared_ptr<FixedDependencies> deps_ = std::make_shared<FixedDependencies>();
  std::unique_ptr<fakes::WarningPeer> warning_;
  std::unique_ptr<fakes::FlowPeer> flow_;
  std::unique_ptr<LogStore> store_;
};

TEST_F(LogPlatformTest, AbsentServicesAreNotAskedAndLeaveTheIdAlone) {
  // The null value stands for no list at all, the second is a list without servers, and the third
  // names some other service.
  for (const Json& servers : {Json(), Json::array(), Json::array({{{"name", "report"}}})}) {
    SCOPED_TRACE(servers.dump());
    if (servers.is_null()) {
      deps_->list = nullptr;
    } else {
      Deploy(servers);
    }
    auto got = store_->Get(Ctx{}, project_, id_);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_TRUE(got->warning && got->flow);
    EXPECT_EQ(got->warning->id, "w1");
    // The description is not part of the entry, so its absence fits a warning that holds nothing
    // but the id.
    EXPECT_FALSE(got->warning->desc.has_value());
    EXPECT_EQ(got->flow->id, "f1");
  }
  EXPECT_TRUE(warning_->Calls("/warning.WarnService/Get").empty());
}

TEST_F(LogPlatformTest, DeployedServicesAreReadAndTheirFailuresCarryTheirCodes) {
  Deploy(Json::array({{{"name", "warning"}}, {{"name", "flow"}}}));
  warning_->Reply("/warning.WarnService/Get", fakes::OkResponse(R"({"id":"w1","desc":"超限"})", 0));
  flow_->Reply("/flow.FlowService/Get", fakes::OkResponse(R"({"id":"f1","name":"巡检"})", 0));
  auto got = store_->Get(Ctx{}, project_, id_);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->warning->desc.value_or(""), "超限");
  EXPECT_EQ(warning_->Last("/warning.WarnService/Get").Request<warning::GetOrDeleteWarningRequest>().id(), "w1");
  EXPECT_EQ(got->flow->id, "f1");

  // The flow peer still answers well, so the failure can only come from the warning. The error
  // carries the store's code for that read, not the 100030001 sent by the peer.
  warning_->AnswerAll(fakes::FailedResponse(100030001, "boom", "down"));
  auto failed = store_->Get(Ctx{}, project_, id_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, kCodeWarningRead);

  // The warning peer goes on failing, but it is off the list and not asked, which lets the flow's
  // failure come through.
  Deploy(Json::array({{{"name", "flow"}}}));
  flow_->AnswerAll(fakes::FailedResponse(100030001, "boom", "down"));
  failed = store_->Get(Ctx{}, project_, id_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, kCodeFlowRead);
}

TEST_F(LogPlatformTest, TheStoresClockTellsWhetherTheAttachedFlowHasEnded) {
  // The flow service answers the same flow, ending at the start of 2030, to a store on a clock of its own: before
  // that end by the store's clock the flow reads as valid, after it as invalid, whatever the machine's date.
  Deploy(Json::array({{{"name", "flow"}}}));
  flow_->Reply("/flow.FlowService/Get",
               fakes::OkResponse(R"({"id":"f1","name":"巡检","endTime":"2030-01-01 00:00:00"})", 0));
  // Counted in UTC, 2030 begins at 1'893'456'000, so this moment lies 40 days before the flow's
  // end and the later one about 75 days after it. No time zone offset can change the outcome.
  auto clock = std::make_shared<FakeClock>(TimePoint(std::chrono::seconds(1'890'000'000)));  // November 2029
  LogStore store(StoreDeps(), clock);
  auto before = store.Get(Ctx{}, project_, id_);
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  ASSERT_TRUE(before->flow);
  EXPECT_FALSE(before->flow->invalid.value_or(false));
  // The store shares this clock, so moving it acts on the next read while the peer's answer stays
  // the same.
  clock->Set(TimePoint(std::chrono::seconds(1'900'000'000)));  // March 2030
  auto after = store.Get(Ctx{}, project_, id_);
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  ASSERT_TRUE(after->flow);
  // Compared with the optional itself, so a flag left unset fails too.
  EXPECT_EQ(after->flow->invalid, true);
}

}  // namespace
}  // namespace core::oplog
