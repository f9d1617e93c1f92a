// The restore of a platform module through the wiring's sources and the platform client, against the data
// service's fake: the backup's new data groups go out in batches of fifty, a refused batch is logged with its bounds
// and the next batch is still sent; existing groups are replaced and deleted one by one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "backup/backup_fixture.h"
#include "backup/platform_sources.h"
#include "entity/helpers/store_fixture.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "platform/calls/calls_fixture.h"
#include "support/log_file.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class RestorePlatformTest : public platform::testing::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    ds_ = Start<fakes::DataServicePeer>();
    db_ = core::testing::SharedStore("postgres");
    ASSERT_NE(db_, nullptr);
    project_ = core::testing::RandomName("t_");
  }
  void TearDown() override {
    if (db_ != nullptr) (void)db_->DropDB(Ctx{}, project_);
    CallsTest::TearDown();
  }
  // Runs a restore of `files` under `rules` over the wiring's sources; the log lines of the run.
  std::string Restore(const std::map<std::string, std::string>& files, const Json& rules) {
    const fs::path mongo = dir_.path / "backup" / project_ / "b1" / "mongo";
    fs::create_directories(mongo);
    for (const auto& [name, text] : files) std::ofstream(mongo / name) << text;
    C();
    SourceList sources;
    AddPlatformSources(sources, opened_.client);
    static auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 2});
    auto db = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
    testing::Served s(db, nullptr, pool, project_, (dir_.path / "backup").string(), sources.Take(), ExportConf{}, "u1");
    core::testing::LogFile log_file((dir_.path / "run.log").string());
    auto r = s.Call(
        "GET",
        "/core/backup/import?query=" +
            system::testing::Escape(
                Json{{"id", "b1"}, {"name", "r"}, {"moduleRules", rules}, {"item", {{"mongodb", true}}}}.dump()));
    EXPECT_EQ(r.status, 200) << r.body;
    core::testing::WaitUntil([&] { return !s.module->run_control()->Busy(); }, std::chrono::seconds(60),
                             std::chrono::milliseconds(10));
    EXPECT_FALSE(s.module->run_control()->Busy());
    // The gate opens before the run's closing step; the run is over once the pool let go of it.
    EXPECT_TRUE(s.module->run_control()->WaitIdle(std::chrono::seconds(60)));
    return log_file.Finish();
  }
  std::vector<size_t> BatchSizes(const std::string& method) {
    std::vector<size_t> out;
    for (const auto& call : ds_->Calls(method)) {
      Json data = Json::parse(call.Request<api::CreateRequest>().data(), nullptr, false);
      out.push_back(data.is_array() ? data.size() : 0);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<fakes::DataServicePeer> ds_;
  sql::Client* db_ = nullptr;
  std::string project_;
};

TEST_F(RestorePlatformTest, NewGroupsGoInBatchesOfFiftyAndARefusedBatchIsLoggedWithItsBounds) {
  ds_->Reply("/dataService.DataGroupService/Query", fakes::OkResponse(R"([{"id":"old"}])", 1));
  std::atomic<int> n{0};
  ds_->OnGrpc(
      "/dataService.DataGroupService/CreateMany", [&](const fakes::ReceivedCall&, std::vector<std::string>* out) {
        const auto reply = ++n == 2 ? fakes::FailedResponse(120, "写入失败", "refused") : fakes::OkResponse("", 50);
        out->push_back(reply.SerializeAsString());
        return grpc::Status::OK;
      });
  Json groups = Json::array({Json{{"id", "old"}, {"name", "kept"}}});
  for (int i = 0; i < 120; ++i) groups.push_back(Json{{"id", fmt::format("g{}", i)}});
  const std::string text =
      Restore({{"data_group.json", groups.dump()}, {"data_interface.json", "[]"}}, Json{{"data_interface", 1}});
  EXPECT_EQ(BatchSizes("/dataService.DataGroupService/CreateMany"), (std::vector<size_t>{50, 50, 20}));
  // The existing group is left alone under rule 1; the existing-id query asks for the ids only.
  EXPECT_TRUE(ds_->Calls("/dataService.DataGroupService/Replace").empty());
  auto q = Json::parse(ds_->Calls("/dataService.DataGroupService/Query").at(0).Request<api::QueryRequest>().query(),
                       nullptr, false);
  EXPECT_EQ(q.value("project", Json()), Json({{"id", 1}})) << q.dump();
  EXPECT_NE(text.find(fmt::format("项目[{}]存储数据接口分组数据[50]到[100]失败:", project_)), std::string::npos)
      << text.substr(0, 3000);
  // An empty interface list creates nothing.
  EXPECT_TRUE(ds_->Calls("/dataService.DataInterfaceService/CreateMany").empty());
}

TEST_F(RestorePlatformTest, ExistingGroupsAreReplacedOrDeletedOneByOne) {
  ds_->Reply("/dataService.DataGroupService/Query", fakes::OkResponse(R"([{"id":"a"},{"id":"b"}])", 2));
  (void)Restore({{"data_group.json", R"([{"id":"a","name":"A"},{"id":"c"}])"}}, Json{{"data_interface", 0}});
  ASSERT_EQ(ds_->Calls("/dataService.DataGroupService/Replace").size(), 1u);
  EXPECT_EQ(ds_->Calls("/dataService.DataGroupService/Replace")[0].Request<api::UpdateRequest>().id(), "a");
  EXPECT_EQ(BatchSizes("/dataService.DataGroupService/CreateMany"), (std::vector<size_t>{1}));
  ds_->ClearCalls();
  (void)Restore({{"data_group.json", R"([{"id":"a"}])"}}, Json{{"data_interface", 2}});
  EXPECT_EQ(ds_->Calls("/dataService.DataGroupService/Delete").size(), 2u);
  EXPECT_EQ(BatchSizes("/dataService.DataGroupService/CreateMany"), (std::vector<size_t>{1}));
}

}  // namespace
}  // namespace core::backup
