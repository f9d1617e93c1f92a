// The restore on PostgreSQL and the shared broker, over module stores of the test's own and backup folders written
// in the export's layout: the rules per module, the steps' progress, the batches of the platform's modules, the
// folder copies, the run's record, task record and closing log entry, and the refusals before and during a run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "backup/backup_fixture.h"
#include "backup/shared_clients.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "frame/config/config.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "support/files.h"
#include "support/log_file.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// A module held in memory: its items in order, every write noted ("create <id>", "replace <id>", "delete <id>",
// "many <n>", "all <n>"). It may refuse its n-th batch and hold its id query until released.
class Store : public ModuleSource {
 public:
  explicit Store(std::vector<Json> items = {}) : items_(std::move(items)) {}
  Result<ModulePage> List(const Ctx&, const ModuleQuery&) const override {
    std::lock_guard lk(mu_);
    return ModulePage{static_cast<int64_t>(items_.size()), items_};
  }
  bool Writable() const override { return true; }
  Result<std::vector<std::string>> Ids(const Ctx& ctx, const ModuleWrite& w) const override {
    {
      std::unique_lock lk(mu_);
      ids_asked_++;
      tables_.push_back(w.table_id);
      called_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
    }
    if (ctx.Done()) return Fail(Errorf("context canceled"));
    std::lock_guard lk(mu_);
    if (fail_ids_) return Fail(Errorf("查询失败"));
    std::vector<std::string> out;
    for (const auto& i : items_)
      if (i.contains("id") && i["id"].is_string()) out.push_back(i["id"]);
    return out;
  }
  Status Create(const Ctx& ctx, const ModuleWrite&, const Json& item) const override {
    std::lock_guard lk(mu_);
    calls_.push_back("create " + Id(item));
    if (fail_creates_from_ > 0 && ++creates_ >= fail_creates_from_) return Fail(Errorf("连接已断开"));
    items_.push_back(item);
    return Ok();
  }
  // One call noted "create <id>,<id>,...", or "create <n> items" beyond ten; each item fails as its Create would.
  std::vector<Status> CreateEach(const Ctx&, const ModuleWrite&, const std::vector<Json>& items) const override {
    std::lock_guard lk(mu_);
    std::string ids;
    std::vector<Status> out;
    for (const auto& item : items) {
      ids += (ids.empty() ? "" : ",") + Id(item);
      if (fail_creates_from_ > 0 && ++creates_ >= fail_creates_from_) {
        out.push_back(Fail(Errorf("连接已断开")));
        continue;
      }
      items_.push_back(item);
      out.push_back(Ok());
    }
    calls_.push_back(items.size() > 10 ? fmt::format("create {} items", items.size()) : "create " + ids);
    return out;
  }
  Status Replace(const Ctx&, const ModuleWrite&, const std::string& id, const Json& item) const override {
    std::lock_guard lk(mu_);
    calls_.push_back("replace " + id);
    for (auto& i : items_)
      if (i.value("id", "") == id) i = item;
    return Ok();
  }
  // One call noted "replace <id>,<id>,...", or "replace <n> items" beyond ten; an id marked refused fails alone.
  std::vector<Status> ReplaceMany(const Ctx&, const ModuleWrite&,
                                  const std::vector<std::pair<std::string, Json>>& items) const override {
    std::lock_guard lk(mu_);
    std::string ids;
    std::vector<Status> out;
    for (const auto& [id, item] : items) {
      ids += (ids.empty() ? "" : ",") + id;
      if (id == refuse_id_) {
        out.push_back(Fail(Errorf("替换被拒绝")));
        continue;
      }
      for (auto& i : items_)
        if (i.value("id", "") == id) i = item;
      out.push_back(Ok());
    }
    calls_.push_back(items.size() > 10 ? fmt::format("replace {} items", items.size()) : "replace " + ids);
    return out;
  }
  Status Delete(const Ctx&, const ModuleWrite&, const std::string& id) const override {
    std::lock_guard lk(mu_);
    calls_.push_back("delete " + id);
    std::erase_if(items_, [&](const Json& i) { return i.value("id", "") == id; });
    return Ok();
  }
  Status CreateMany(const Ctx&, const ModuleWrite&, const std::vector<Json>& items) const override {
    std::lock_guard lk(mu_);
    calls_.push_back("many " + std::to_string(items.size()));
    if (++batches_ == refuse_batch_) return Fail(Errorf("批量写入被拒绝"));
    for (const auto& i : items) items_.push_back(i);
    return Ok();
  }
  Status DeleteAll(const Ctx&, const ModuleWrite&, const std::vector<std::string>& ids) const override {
    std::lock_guard lk(mu_);
    calls_.push_back("all " + std::to_string(ids.size()));
    items_.clear();
    return Ok();
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Json> Items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  int IdsAsked() const {
    std::lock_guard lk(mu_);
    return ids_asked_;
  }
  std::vector<std::string> Tables() const {
    std::lock_guard lk(mu_);
    return tables_;
  }
  void RefuseBatch(int n) { refuse_batch_ = n; }
  void RefuseReplace(std::string id) { refuse_id_ = std::move(id); }
  void FailIds() { fail_ids_ = true; }
  // Every create from the n-th on fails, as when the database goes away in the middle of a module.
  void FailCreatesFrom(int n) { fail_creates_from_ = n; }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitCalled() const {
    std::unique_lock lk(mu_);
    return called_.wait_for(lk, 30s, [&] { return ids_asked_ > 0; });
  }

 private:
  static std::string Id(const Json& item) {
    if (item.is_object() && item.contains("id")) return item["id"].is_string() ? item["id"].get<std::string>() : "?";
    return "-";
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_, called_;
  mutable std::vector<Json> items_;
  mutable std::vector<std::string> calls_, tables_;
  mutable int ids_asked_ = 0, batches_ = 0, creates_ = 0;
  int refuse_batch_ = 0, fail_creates_from_ = 0;
  std::string refuse_id_;
  bool fail_ids_ = false;
  bool hold_ = false;
};

std::vector<Json> Numbered(int n, const std::string& prefix) {
  std::vector<Json> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(Json{{"id", prefix + std::to_string(i)}, {"n", i}});
  return out;
}

using core::testing::ReadFile;

class RestoreTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    mq_ = SharedMQ();
    ASSERT_TRUE(mq_);
    db_ptr_ = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
    conf_.file_server = (dir_.path / "fileServer").string();
    conf_.media_library_path = "mediaLibrary";
    conf_.html = (dir_.path / "html").string();
    conf_.max_free_gb = 1;
    for (const char* file :
         {"catalog.json", "site.json", "role.json", "theme.json", "system_variable.json", "setting.json", "table.json",
          kRecordFiles, "data_group.json", "data_interface.json", "flow.json", "flow_task.json", "user.json"}) {
      stores_[file] = std::make_shared<Store>();
    }
    Serve();
    auto st = mq_->Consume(Ctx{}, {"historycomputed", project_, "#"}, -1,
                           [this](const std::string&, const std::vector<std::string>&, const std::string& body) {
                             std::lock_guard lk(mu_);
                             progress_.push_back(body);
                           });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void TearDown() override {
    if (mq_) (void)mq_->UnSubscription(Ctx{}, {"historycomputed", project_, "#"});
    served_.reset();
    StoreTest::TearDown();
  }
  void Serve() {
    ModuleSources sources;
    for (const auto& [k, v] : stores_) sources[k] = v;
    served_ = std::make_unique<testing::Served>(db_ptr_, mq_, SharedPool(), project_, (dir_.path / "backup").string(),
                                                sources, conf_, "u1");
  }
  Store& S(const std::string& file) { return *stores_.at(file); }
  void Put(const std::string& file, std::vector<Json> items) {
    stores_[file] = std::make_shared<Store>(std::move(items));
  }

  // The backup folder of backup `id` with the module files given.
  fs::path Backup(const std::string& id, const std::map<std::string, std::string>& files) {
    const fs::path dir = dir_.path / "backup" / project_ / id;
    fs::create_directories(dir / "mongo");
    for (const auto& [name, text] : files) std::ofstream(dir / "mongo" / name) << text;
    return dir;
  }
  system::testing::Reply Import(const Json& para, const std::string& user = "u1") {
    return system::testing::Serve(
        *served_->engine, "GET", "/core/backup/import?query=" + system::testing::Escape(para.dump()),
        {{"x-request-project", project_},
         {"Authorization", "Bearer " + system::testing::TokenFor(*served_->auther, project_, user)}});
  }
  Json Row(const std::string& id) {
    static const sql::TableModel model = entity::Backup::Model();
    sql::Row found = Json::object();
    (void)db_->FindByID(ctx_, project_, "backup", id, sql::Dest(found, &model));
    return found;
  }
  void WaitRunEnd() {
    core::testing::WaitUntil([&] { return !served_->module->run_control()->Busy(); }, std::chrono::seconds(60), 10ms);
    ASSERT_FALSE(served_->module->run_control()->Busy());
    std::this_thread::sleep_for(300ms);
  }
  entity::TaskManager Task(const std::string& id) {
    TaskManagerStore store(db_ptr_, nullptr);
    auto row = store.Get(ctx_, project_, id);
    return row ? *row : entity::TaskManager{};
  }
  std::vector<std::string> Progress(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (progress_.size() >= n) return progress_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    return progress_;
  }
  // The restores' closing entries, once there are `n` of them (they are written after the gate is freed), or as
  // many as came within a minute.
  std::vector<sql::Row> LogEntries(size_t n) {
    static const sql::TableModel log_model = entity::Log::Model();
    sql::QueryOption q;
    q.filter = {{"type", "还原数据"}};
    std::vector<sql::Row> entries;
    core::testing::WaitUntil(
        [&] {
          entries.clear();
          (void)db_->FindFilter(ctx_, project_, "log", q, sql::Dest(entries, &log_model));
          return entries.size() >= n;
        },
        60s, 100ms);
    return entries;
  }

  TempDir dir_;
  ExportConf conf_;
  std::shared_ptr<sql::Client> db_ptr_;
  std::shared_ptr<mq::MQ> mq_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
  std::unique_ptr<testing::Served> served_;
  std::mutex mu_;
  std::vector<std::string> progress_;
};

// Every rule on the modules of one backup: replace-and-add, add-only, renew, read-only; the steps report in order.
TEST_P(RestoreTest, EachModuleFollowsItsRuleAndEveryStepReports) {
  Put("theme.json", {{{"id", "th1"}, {"name", "renamed"}}, {{"id", "th9"}, {"name", "own"}}});
  Put("system_variable.json", {{{"id", "v1"}, {"value", "new"}}});
  Put("role.json", {{{"id", "admin"}, {"name", "超级管理员"}}, {{"id", "r2"}, {"name", "r2"}}});
  Put("catalog.json", {{{"id", "c1"}}});
  Put("site.json", {{{"id", "s1"}}});
  Put("setting.json", {{{"id", "set1"}, {"log", 2}}});
  Serve();
  const fs::path dir = Backup(
      "b1", {
                {"theme.json", R"([{"id":"th1","name":"old"},{"id":"th2","name":"second"},{"name":"no id"},{"id":7}])"},
                {"system_variable.json", R"([{"id":"v1","value":"old"},{"id":"v2","value":"two"}])"},
                {"role.json", R"([{"id":"admin","name":"超级管理员"},{"id":"r1","name":"r1"}])"},
                {"catalog.json", R"([{"id":"c1","name":"x"},{"id":"c2"}])"},
                {"site.json", "[]"},
                {"setting.json", "[null]"},
            });
  auto r = Import({{"id", "b1"},
                   {"name", "r"},
                   {"moduleRules",
                    {{"theme", 0},
                     {"system_variable", 1},
                     {"role", 2},
                     {"catalog", 3},
                     {"site", 2},
                     {"setting", 0},
                     {"table_data", 1}}},
                   {"item", {{"mongodb", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("id", "");
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << r.body;
  WaitRunEnd();

  // Rule 0: the existing theme replaced, the others created; items without a text id are never matched.
  EXPECT_EQ(S("theme.json").Calls(), (std::vector<std::string>{"replace th1", "create th2", "create -", "create ?"}));
  EXPECT_EQ(S("theme.json").Items()[0].value("name", ""), "old");
  // Rule 1: only the missing variable; the changed one keeps its value.
  EXPECT_EQ(S("system_variable.json").Calls(), (std::vector<std::string>{"create v2"}));
  EXPECT_EQ(S("system_variable.json").Items()[0].value("value", ""), "new");
  // Rule 2: every existing role goes, then the backup's come.
  EXPECT_EQ(S("role.json").Calls(),
            (std::vector<std::string>{"delete admin", "delete r2", "create admin", "create r1"}));
  // Rule 3 reads and writes nothing; an empty site list keeps the sites under rule 2; a null setting is no document.
  EXPECT_TRUE(S("catalog.json").Calls().empty());
  EXPECT_EQ(S("catalog.json").IdsAsked(), 1);
  EXPECT_TRUE(S("site.json").Calls().empty());
  EXPECT_TRUE(S("setting.json").Calls().empty());
  EXPECT_EQ(S("setting.json").Items()[0].value("log", 0), 2);
  // Records without "table": none restored, nothing asked.
  EXPECT_EQ(S(kRecordFiles).IdsAsked(), 0);
  // Modules without a rule are not touched.
  EXPECT_EQ(S("user.json").IdsAsked(), 0);

  Json row = Row(id);
  EXPECT_EQ(row.value("type", ""), "import");
  EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
  EXPECT_EQ(row.value("log", ""), "完成还原！");
  EXPECT_EQ(row.value("name", ""), "r");
  EXPECT_EQ(row.value("path", ""), dir.string());
  EXPECT_EQ(row.value("item", ""), R"({"fileServer":false,"html":false,"influxdb":false,"mongodb":true})");
  auto task = Task(id);
  EXPECT_EQ(task.type.value_or(""), "还原数据");
  EXPECT_EQ(task.status.value_or(""), "finish");
  EXPECT_EQ(task.progress, 1.0);
  EXPECT_EQ(task.content.value_or(""), R"({"finish":"完成还原！"})");
  EXPECT_EQ(task.creator_id, "u1");

  auto got = Progress(8);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"progress":0.02})", R"({"progress":0.03})", R"({"progress":0.13})",
                                           R"({"progress":0.15})", R"({"progress":0.17})", R"({"progress":0.18})",
                                           R"({"progress":0.2})", R"({"progress":1})"}));
  auto entries = LogEntries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::regex_match(entries[0].value("diff", ""),
                               std::regex(R"(u1于\d{4}-\d\d-\d\d \d\d:\d\d:\d\d还原备份\[r\]成功！)")))
      << entries[0].dump();
  EXPECT_EQ(entries[0].value("message", ""), "还原数据");
}

// The table definitions list the tables of the records step whatever their own rule; rule 2 for records deletes
// all of a table's records in one call; a table id that is no file name is never read.
TEST_P(RestoreTest, RecordsFollowTheListedTablesAndRenewInOneDeletion) {
  Put("table.json", {{{"id", "t1"}, {"title", "old"}}});
  Put(kRecordFiles, Numbered(3, "x"));
  Serve();
  Backup("b2", {
                   {"table.json", R"([{"id":"t1","title":"表一"},{"id":"t2"},{"id":"../t"},{"title":"no id"}])"},
                   {"t1.json", R"([{"id":"a1"},{"id":"a2"}])"},
                   {"t2.json", R"([{"id":"b1"}])"},
               });
  std::ofstream(dir_.path / "backup" / project_ / "t.json") << R"([{"id":"outside"}])";
  auto r = Import(
      {{"id", "b2"}, {"name", "r"}, {"moduleRules", {{"table", 3}, {"table_data", 2}}}, {"item", {{"mongodb", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  WaitRunEnd();
  EXPECT_TRUE(S("table.json").Calls().empty()) << "the definitions stay under rule 3";
  EXPECT_EQ(S(kRecordFiles).Tables(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(S(kRecordFiles).Calls(), (std::vector<std::string>{"all 3", "create a1,a2", "all 2", "create b1"}));
  auto got = Progress(3);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"progress":0.19})", R"({"progress":0.2})", R"({"progress":1})"}));
}

// Rule 0 for records: the existing records are replaced and the new ones created in calls of up to 2000 each; a
// second item of one id waits until everything before it is written, so it meets what the first wrote. A refused
// replace is logged alone and the others of its call are written. Other modules write one by one.
TEST_P(RestoreTest, ExistingRecordsAreReplacedInCallsThatKeepTheFileOrder) {
  std::vector<Json> existing = Numbered(4203, "e");
  existing.push_back(Json{{"id", "x1"}, {"v", 0}});
  existing.push_back(Json{{"id", "x2"}, {"v", 0}});
  Put(kRecordFiles, existing);
  Put("catalog.json", {{{"id", "c1"}}});
  Serve();
  S(kRecordFiles).RefuseReplace("x2");
  const Json big = Numbered(4203, "e");
  Backup("b5", {{"table.json", R"([{"id":"t1"},{"id":"t2"},{"id":"t3"}])"},
                {"t1.json", R"([{"id":"x1","v":1},{"id":"x2","v":1},{"id":"n1"},{"id":"x2","v":2},{"id":"x1","v":2},)"
                            R"({"id":"x1","v":3},{"id":"n2"},{"id":"n2"},{"v":"no id"}])"},
                {"t2.json", big.dump()},
                {"t3.json", Json(Numbered(2500, "k")).dump()},
                {"catalog.json", R"([{"id":"c1"},{"id":"c2"}])"}});
  core::testing::LogFile log_file((dir_.path / "run.log").string());
  auto r = Import({{"id", "b5"},
                   {"name", "r"},
                   {"moduleRules", {{"table", 3}, {"table_data", 0}, {"catalog", 0}}},
                   {"item", {{"mongodb", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  WaitRunEnd();
  const std::string text = log_file.Finish();

  EXPECT_EQ(S(kRecordFiles).Calls(),
            (std::vector<std::string>{"create n1", "replace x1,x2", "replace x2,x1", "create n2", "replace x1",
                                      "create n2,-", "replace 2000 items", "replace 2000 items", "replace 203 items",
                                      "create 2000 items", "create 500 items"}));
  EXPECT_EQ(S("catalog.json").Calls(), (std::vector<std::string>{"replace c1", "create c2"}));
  for (const auto& i : S(kRecordFiles).Items()) {
    if (i.value("id", "") == "x1") {
      EXPECT_EQ(i.value("v", -1), 3) << i.dump();
    }
    if (i.value("id", "") == "x2") {
      EXPECT_EQ(i.value("v", -1), 0) << i.dump();
    }
  }
  size_t refused = 0;
  for (size_t at = 0;
       (at = text.find(fmt::format("项目[{}]更新表记录[t1]数据失败:替换被拒绝", project_), at)) != std::string::npos;
       ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, 2u) << text;
  EXPECT_EQ(text.find(fmt::format("项目[{}]更新表记录[t2]数据失败", project_)), std::string::npos);
}

// The platform's modules: duplicates replaced one by one, the rest created in batches of fifty; a refused batch is
// logged with its bounds and the next is still sent. One rule key governs two steps.
TEST_P(RestoreTest, PlatformModulesAreCreatedInBatchesOfFifty) {
  Put("flow.json", {{{"id", "f1"}}});
  Serve();
  stores_["data_group.json"]->RefuseBatch(2);
  Json groups = Numbered(120, "g");
  Backup("b3", {{"data_group.json", groups.dump()},
                {"data_interface.json", R"([{"id":"i1"}])"},
                {"flow.json", R"([{"id":"f1","v":2},{"id":"f2"}])"},
                {"flow_task.json", R"([{"id":"k1"}])"}});
  core::testing::LogFile log_file((dir_.path / "run.log").string());
  auto r = Import({{"id", "b3"},
                   {"name", "r"},
                   {"moduleRules", {{"data_interface", 1}, {"flow", 0}, {"data_group", 2}, {"flow_task", 2}}},
                   {"item", {{"mongodb", true}}}});
  EXPECT_EQ(r.status, 200) << r.body;
  WaitRunEnd();
  const std::string text = log_file.Finish();

  EXPECT_EQ(S("data_group.json").Calls(), (std::vector<std::string>{"many 50", "many 50", "many 20"}));
  EXPECT_EQ(S("data_group.json").Items().size(), 70u);
  EXPECT_EQ(S("data_interface.json").Calls(), (std::vector<std::string>{"many 1"}));
  EXPECT_EQ(S("flow.json").Calls(), (std::vector<std::string>{"replace f1", "many 1"}));
  EXPECT_EQ(S("flow_task.json").Calls(), (std::vector<std::string>{"many 1"}));
  EXPECT_NE(text.find(fmt::format("项目[{}]存储数据接口分组数据[50]到[100]失败:批量写入被拒绝", project_)),
            std::string::npos)
      << text.substr(0, 2000);
  auto got = Progress(5);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"progress":0.22})", R"({"progress":0.23})", R"({"progress":0.27})",
                                           R"({"progress":0.28})", R"({"progress":1})"}));
}

// Refusals before the gate: an ordinary caller, a backup id that is no plain segment, no parts, no query, a busy
// gate; and files that cannot be read or nest too deep write nothing.
TEST_P(RestoreTest, HostileAndRefusedRequestsChangeNothing) {
  Put("role.json", {{{"id", "r1"}}});
  Serve();
  // u2 is an ordinary user of the project: neither the root user nor in the administrators' role.
  static const sql::TableModel user_model = entity::User::Model();
  entity::User u2;
  u2.id = "u2";
  u2.name = "u2";
  ASSERT_TRUE(db_->Save(ctx_, project_, "user", sql::Item(u2.ToRow(), &user_model)).has_value());
  const Json good{{"id", "b4"}, {"name", "r"}, {"moduleRules", {{"role", 2}}}, {"item", {{"mongodb", true}}}};
  auto ordinary = Import(good, "u2");
  EXPECT_EQ(ordinary.status, 401) << ordinary.body;
  EXPECT_EQ(ordinary.Doc().value("code", 0), 401) << ordinary.body;

  for (const std::string& bad_id :
       std::vector<std::string>{"../x", "a/b", "..", ".", "", std::string("x\0y", 3), "x\r\ny"}) {
    Json para = good;
    para["id"] = bad_id;
    auto hostile = Import(para);
    EXPECT_EQ(hostile.status, 400) << hostile.body;
    EXPECT_EQ(hostile.Doc().value("code", 0), 120240002) << hostile.body;
  }
  Json no_item = good;
  no_item.erase("item");
  auto missing = Import(no_item);
  EXPECT_EQ(missing.Doc().value("code", 0), 120240002) << missing.body;
  EXPECT_EQ(missing.Doc().value("message", ""), "备份项目不能为空！") << missing.body;
  for (const std::string& q :
       std::vector<std::string>{std::string(), std::string("?query=%7Bno"),
                                "?query=" + system::testing::Escape(R"({"moduleRules":{"a":"x"}})"),
                                "?query=" + system::testing::Escape(std::string(5000, '[') + std::string(5000, ']'))}) {
    auto bad = served_->Call("GET", "/core/backup/import" + q);
    EXPECT_EQ(bad.status, 400) << q.substr(0, 40);
    EXPECT_EQ(bad.Doc().value("code", 0), 100020001) << bad.body;
  }
  {
    auto gate = served_->module->run_control()->TryTake();
    ASSERT_TRUE(gate.has_value());
    auto busy = Import(good);
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(busy.Doc().value("code", 0), 120240002) << busy.body;
    EXPECT_EQ(busy.Doc().value("message", ""), "一次仅能有一个备份任务，已有正在备份的任务，请稍等！");
  }
  EXPECT_EQ(S("role.json").IdsAsked(), 0);
  EXPECT_FALSE(served_->module->run_control()->Busy());

  // A file nested two hundred levels deep, and one that is no array: logged, nothing deleted or created.
  Put("theme.json", {{{"id", "th1"}}});
  Serve();
  std::string deep = "[" + std::string(200, '[') + std::string(200, ']') + "]";
  Backup("b4", {{"role.json", deep}, {"theme.json", R"({"id":"th2"})"}});
  auto r = Import({{"id", "b4"},
                   {"name", "r"},
                   {"moduleRules", {{"role", 2}, {"theme", 2}, {"catalog", 2}}},
                   {"item", {{"mongodb", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  WaitRunEnd();
  EXPECT_TRUE(S("role.json").Calls().empty());
  EXPECT_TRUE(S("theme.json").Calls().empty());
  EXPECT_EQ(S("role.json").Items().size(), 1u);
  // Both modules are lost to the restore, and its end says so.
  const Json row = Row(r.Doc().value("id", ""));
  EXPECT_EQ(row.value("status", ""), "fail");
  EXPECT_EQ(row.value("log", ""), "还原未完成，有模块整体失败: 角色: 整个模块失败; 主题: 整个模块失败");
}

// Writes that fail are counted per module: a restore that lost some records keeps "succeed" and "finish" but its
// row, its task record and its closing entry name them; one that lost a whole module ends "fail".
TEST_P(RestoreTest, FailedWritesAreNamedInTheRowTheTaskRecordAndTheClosingEntry) {
  struct Case {
    const char* name;
    bool users_fail;
    const char* status;
    const char* task_status;
    const char* log;
    Json content;
    const char* diff;  // after "u1于<time>还原备份[r]"
  };
  const Json records_failed = {{"表记录[t1]", {{"failed", 7}, {"total", 10}}}};
  const std::vector<Case> cases = {
      {"some records", false, "succeed", "finish", "完成还原！部分数据未能写入: 表记录[t1]: 7/10条失败",
       Json{{"finish", "完成还原！"}, {"failed", records_failed}},
       "完成，部分数据未能写入: 表记录\\[t1\\]: 7/10条失败"},
      {"every user", true, "fail", "fail", "还原未完成，有模块整体失败: 用户: 2/2条失败; 表记录[t1]: 7/10条失败",
       Json{{"error", "还原未完成，有模块整体失败: 用户: 2/2条失败; 表记录[t1]: 7/10条失败"},
            {"failed", {{"用户", {{"failed", 2}, {"total", 2}}}, {"表记录[t1]", {{"failed", 7}, {"total", 10}}}}}},
       "失败，还原未完成，有模块整体失败: 用户: 2/2条失败; 表记录\\[t1\\]: 7/10条失败"},
  };
  Backup("bf", {{"table.json", R"([{"id":"t1"}])"},
                {"t1.json", Json(Numbered(10, "a")).dump()},
                {"user.json", R"([{"id":"u7"},{"id":"u8"}])"}});
  size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kRecordFiles, {});
    Put("user.json", {});
    Serve();
    S(kRecordFiles).FailCreatesFrom(4);
    if (c.users_fail) S("user.json").FailCreatesFrom(1);
    auto r = Import({{"id", "bf"},
                     {"name", "r"},
                     {"moduleRules", {{"table", 3}, {"table_data", 1}, {"user", 1}}},
                     {"item", {{"mongodb", true}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.Doc().value("id", "");
    WaitRunEnd();
    ++runs;
    EXPECT_EQ(S(kRecordFiles).Items().size(), 3u);
    const Json row = Row(id);
    EXPECT_EQ(row.value("status", ""), c.status) << row.dump();
    EXPECT_EQ(row.value("log", ""), c.log);
    auto task = Task(id);
    EXPECT_EQ(task.status.value_or(""), c.task_status);
    EXPECT_EQ(task.progress, 1.0);
    EXPECT_EQ(Json::parse(task.content.value_or("null")), c.content);
    auto entries = LogEntries(runs);
    ASSERT_EQ(entries.size(), runs);
    bool found = false;
    for (const auto& e : entries) {
      found = found ||
              std::regex_match(e.value("diff", ""),
                               std::regex(std::string(R"(u1于\d{4}-\d\d-\d\d \d\d:\d\d:\d\d还原备份\[r\])") + c.diff));
    }
    EXPECT_TRUE(found) << Json(entries).dump();
  }
}

// The folder copies: the backup's files over the project's, others left; the deployment's web pages only for its
// operator.
TEST_P(RestoreTest, FolderCopiesOverwriteLeaveOthersAndOnlyTheOperatorRestoresHtml) {
  const fs::path dir = Backup("b5", {});
  fs::create_directories(dir / "fileServer" / "sub");
  std::ofstream(dir / "fileServer" / "sub" / "a.txt") << "backup";
  fs::create_directories(dir / "mediaLibrary");
  std::ofstream(dir / "mediaLibrary" / "m.png") << "m";
  const fs::path files = fs::path(conf_.file_server) / project_;
  fs::create_directories(files / "sub");
  std::ofstream(files / "sub" / "a.txt") << "current";
  std::ofstream(files / "keep.txt") << "keep";
  auto r = Import({{"id", "b5"}, {"name", "r"}, {"moduleRules", Json::object()}, {"item", {{"fileServer", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  WaitRunEnd();
  EXPECT_EQ(Row(r.Doc().value("id", "")).value("status", ""), "succeed");
  EXPECT_EQ(ReadFile(files / "sub" / "a.txt"), "backup");
  EXPECT_EQ(ReadFile(files / "keep.txt"), "keep");
  EXPECT_EQ(ReadFile(fs::path(conf_.file_server) / "mediaLibrary" / project_ / "m.png"), "m");

  // The Html folder serves the whole deployment: a project's root (here "u1" of a project other than "default")
  // restores everything else of the backup, and the folder stays as it was.
  fs::create_directories(dir / "html");
  std::ofstream(dir / "html" / "index.html") << "<script>backup</script>";
  fs::create_directories(conf_.html);
  std::ofstream(fs::path(conf_.html) / "index.html") << "deployment";
  auto html = Import(
      {{"id", "b5"}, {"name", "r"}, {"moduleRules", Json::object()}, {"item", {{"html", true}, {"fileServer", true}}}});
  ASSERT_EQ(html.status, 200) << html.body;
  const std::string hid = html.Doc().value("id", "");
  WaitRunEnd();
  EXPECT_EQ(Row(hid).value("status", ""), "succeed") << Row(hid).dump();
  EXPECT_EQ(ReadFile(fs::path(conf_.html) / "index.html"), "deployment");
  EXPECT_EQ(ReadFile(files / "sub" / "a.txt"), "backup");
  auto entries = LogEntries(2);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_NE(e.value("diff", "").find("还原备份[r]成功"), std::string::npos) << e.dump();
}

// A pause during a step lets the step finish, then the run stops; while it runs a second restore and an export
// are refused, and once it ended the next restore is admitted.
TEST_P(RestoreTest, APauseStopsAfterTheStepAndBusyRunsAreRefused) {
  Backup("b6", {{"role.json", R"([{"id":"r1"}])"}, {"theme.json", R"([{"id":"t1"}])"}});
  S("role.json").Hold();
  const Json para{
      {"id", "b6"}, {"name", "r"}, {"moduleRules", {{"role", 0}, {"theme", 0}}}, {"item", {{"mongodb", true}}}};
  auto r = Import(para);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("id", "");
  ASSERT_TRUE(S("role.json").WaitCalled());
  auto again = Import(para);
  EXPECT_EQ(again.Doc().value("code", 0), 120240002) << again.body;
  auto exp = served_->Call(
      "GET", "/core/backup/export?query=" + system::testing::Escape(R"({"name":"e","item":{"mongodb":true}})"));
  EXPECT_EQ(exp.Doc().value("code", 0), 120240001) << exp.body;
  EXPECT_EQ(exp.Doc().value("message", ""), "一次仅能有一个备份任务，已有正在备份的任务，请稍等！");
  auto paused = served_->Call("PATCH", "/core/taskmanager/" + id, R"({"status":"pause"})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  S("role.json").Release();
  WaitRunEnd();
  EXPECT_EQ(Row(id).value("status", ""), "pause") << Row(id).dump();
  EXPECT_EQ(Row(id).value("log", ""), "手动终止任务！");
  EXPECT_EQ(Task(id).status.value_or(""), "pause");
  EXPECT_EQ(S("theme.json").IdsAsked(), 0) << "the steps after the stop do not run";
  auto entries = LogEntries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].value("diff", "").ends_with("还原备份[r]失败，手动终止任务！")) << entries[0].dump();

  auto next = Import(para);
  ASSERT_EQ(next.status, 200) << next.body;
  WaitRunEnd();
  EXPECT_EQ(Row(next.Doc().value("id", "")).value("status", ""), "succeed");
  EXPECT_EQ(S("theme.json").Calls(), (std::vector<std::string>{"create t1"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, RestoreTest, ::testing::Values("postgres"), core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
