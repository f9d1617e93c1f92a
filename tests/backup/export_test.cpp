// The backup export on PostgreSQL and the shared broker, over module sources of the test's own: the run's files,
// record and task record, its progress messages, its closing log entry, and the refusals and failures before and
// during a run.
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
#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "support/files.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// A module of fixed items, paged as a store pages; it notes the pages asked for and may hold every call until
// released.
class FakeSource : public ModuleSource {
 public:
  explicit FakeSource(std::vector<Json> items) : items_(std::move(items)) {}
  // Notes the call before it may block, so a test that called Hold can see through WaitCalled that
  // the run has arrived and is standing inside this read. The wait gives up the mutex, which lets
  // Release and the note readers in meanwhile.
  Result<ModulePage> List(const Ctx& ctx, const ModuleQuery& q) const override {
    {
      std::unique_lock lk(mu_);
      skips_.push_back(q.skip);
      reads_.push_back(fmt::format("{} {} {}", q.skip, q.with_count ? "count" : "-", q.after.dump()));
      tables_.push_back(q.table_id);
      calls_cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
    }
    // Looked at after the hold: a run whose context ended while it was held gets an error, not a
    // page.
    if (ctx.Done()) return Fail(Errorf("context canceled"));
    // Judged by the skip asked for, not by the mark: after FailFrom(1000) the read at 0 is served
    // and the one at 1000 refused. A refused read has been noted already, so it shows in Reads.
    if (fail_from_ >= 0 && q.skip >= fail_from_) return Fail(Errorf("page refused"));
    ModulePage page;
    // The total is the number of all items, whatever the page holds and whether or not a count was
    // asked for.
    page.total = static_cast<int64_t>(items_.size());
    // A page continues after the item its mark names, as a marking source does; by position without a mark.
    const int64_t from = q.after.is_object() ? q.after.value("at", int64_t{0}) + 1 : q.skip;
    // With 2500 items and pages of 1000, the mark {"at":999} gives from = 1000 and items 1000 to
    // 1999; the third page starts at 2000 and ends early with 500 items.
    for (int64_t i = from; i < from + q.limit && i < page.total; ++i) page.items.push_back(items_[i]);
    // The mark is the index of the page's last item: 0 + 1000 - 1 = 999 for the first full page.
    // An empty page has no last item and sets no mark.
    if (!page.items.empty()) page.last = Json{{"at", from + static_cast<int64_t>(page.items.size()) - 1}};
    return page;
  }
  // Builds a shape of its own, with "full" and without the other listed fields, so a test can tell
  // from a written file whether its items came from Get or from List. An unknown id answers an
  // empty object.
  Result<Json> Get(const Ctx&, const ModuleQuery&, const std::string& id) const override {
    for (const auto& t : items_)
      if (t.value("id", "") == id) return Json{{"id", id}, {"title", t.value("title", "")}, {"full", true}};
    return Json::object();
  }
  // Returns a copy made under the lock, since a run may be adding notes from another thread.
  std::vector<int64_t> Skips() const {
    std::lock_guard lk(mu_);
    return skips_;
  }
  // Each read as "<skip> <count or -> <mark continued after>".
  std::vector<std::string> Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  // Blocks the List calls that reach the wait from now on, so it has to come before the export it
  // is to stop. Get is not held.
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  // Pages from `skip` on fail; a negative `skip` fails none.
  void FailFrom(int64_t skip) {
    std::lock_guard lk(mu_);
    fail_from_ = skip;
    // The notes start anew with each setting, so Reads then shows the pages of the following run
    // alone.
    skips_.clear();
    reads_.clear();
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns as soon as a page is on note, at once if one was noted since the construction or the
  // last FailFrom; false after ten seconds without any.
  bool WaitCalled() const {
    std::unique_lock lk(mu_);
    return calls_cv_.wait_for(lk, 10s, [&] { return !skips_.empty(); });
  }

 private:
  std::vector<Json> items_;
  // Mutable because List is const in the interface yet has to lock, take notes and wait.
  mutable std::mutex mu_;
  // Two conditions for two directions: cv_ wakes the List calls held in the source, calls_cv_ the
  // test waiting for a call to arrive.
  mutable std::condition_variable cv_, calls_cv_;
  mutable std::vector<int64_t> skips_;
  mutable std::vector<std::string> reads_;
  mutable std::vector<std::string> tables_;
  bool hold_ = false;
  int64_t fail_from_ = -1;
};

// Numbered(3, "d") gives the ids d0, d1 and d2 with n from 0 to 2, so an item's id tells its
// position.
std::vector<Json> Numbered(int n, const std::string& prefix) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(Json{{"id", prefix + std::to_string(i)}, {"n", i}});
  return out;
}

using core::testing::ReadFile;

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // path that cannot be read leaves the zeroed struct, so its mode is 0 and equals none of the
  // expected ones.
  return st.st_mode & 07777;
}

// Runs the backup module over a real database and broker but with fake sources, in a temporary
// folder. A consumer collects the progress messages while the test thread steers the sources and
// looks at the row, the task record and the files.
class ExportTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function alone; without this check the
    // lines below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    mq_ = SharedMQ();
    ASSERT_TRUE(mq_);
    // The deleter does nothing: this pointer only lends the base fixture's client to code that
    // wants a shared one, and dropping the last copy must not delete it.
    db_ptr_ = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
    dashboards_ = std::make_shared<FakeSource>(Numbered(3, "d"));
    // Listed with "function" and "schema", which the source's Get leaves out; table.json shows by
    // their absence that each table was read again by its id.
    tables_ = std::make_shared<FakeSource>(std::vector<Json>{
        {{"id", "t1"}, {"title", "表一"}, {"function", {"device"}}, {"schema", {{"properties", {{"a", {}}}}}}}});
    // 2500 records make two full pages of 1000 and a last one of 500.
    records_ = std::make_shared<FakeSource>(Numbered(2500, "r"));
    settings_ = std::make_shared<FakeSource>(std::vector<Json>{{{"id", "s1"}, {"log", {{"max", 1}}}}});
    users_ = std::make_shared<FakeSource>(std::vector<Json>{{{"id", "u1"}, {"password", "hash"}}});
    conf_.file_server = (dir_.path / "fileServer").string();
    conf_.media_library_path = "mediaLibrary";
    conf_.html = (dir_.path / "html").string();
    // One gigabyte free is enough here: the default of ten is more than a test machine may have.
    conf_.max_free_gb = 1;
    // Comes after the sources and the settings, which it hands over as they stand now.
    Serve();
    // Subscribed before a test can start an export, so the first progress message is not missed.
    // The callback locks because the test thread reads the same list.
    auto st = mq_->Consume(Ctx{}, {"historycomputed", project_, "#"}, -1,
                           [this](const std::string&, const std::vector<std::string>&, const std::string& body) {
                             std::lock_guard lk(mu_);
                             progress_.push_back(body);
                           });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void TearDown() override {
    // The callback captures this fixture, so the subscription ends before the fixture's members
    // go. The broker is null here if SetUp stopped before getting it.
    if (mq_) (void)mq_->UnSubscription(Ctx{}, {"historycomputed", project_, "#"});
    // The module works on the base's client, so it goes before the base takes its store down.
    served_.reset();
    StoreTest::TearDown();
  }
  // Builds the module anew from the present conf_; a test that changes a setting calls this again
  // for it to take effect. The sources are shared, so their notes and holds outlive the old
  // module. Modules left out of the list, such as role.json, have no source.
  void Serve() {
    ModuleSources sources{{"dashboard.json", dashboards_}, {"table.json", tables_}, {kRecordFiles, records_},
                          {"setting.json", settings_},     {"user.json", users_}};
    served_ = std::make_unique<testing::Served>(db_ptr_, mq_, SharedPool(), project_, (dir_.path / "backup").string(),
                                                sources, conf_);
  }
  // The answer comes when the run has been admitted, not when it is done; a 200 says nothing about
  // the outcome, which is read from Row after WaitRunEnd.
  system::testing::Reply Export(const Json& para) {
    return served_->Call("GET", "/core/backup/export?query=" + system::testing::Escape(para.dump()));
  }
  // The result of the lookup is dropped: an id without a row leaves the empty object, and value()
  // on it then gives the caller's default.
  Json Row(const std::string& id) {
    static const sql::TableModel model = entity::Backup::Model();
    sql::Row found = Json::object();
    (void)db_->FindByID(ctx_, project_, "backup", id, sql::Dest(found, &model));
    return found;
  }
  // Waits until the run's gate is free again (the run's work returned) and its closing entry had a moment.
  void WaitRunEnd() {
    core::testing::WaitUntil([&] { return !served_->module->run_control()->Busy(); }, std::chrono::seconds(60), 10ms);
    // WaitUntil gives up after sixty seconds, so the state is asked once more. The assertion ends
    // this helper, not the calling test, which goes on with its own checks.
    ASSERT_FALSE(served_->module->run_control()->Busy());
    std::this_thread::sleep_for(300ms);
  }
  // A missing task record comes back as a default one, so the checks of a test fail on its values
  // and need no check of their own for presence.
  entity::TaskManager Task(const std::string& id) {
    TaskManagerStore store(db_ptr_, nullptr);
    auto row = store.Get(ctx_, project_, id);
    return row ? *row : entity::TaskManager{};
  }
  // Polls up to 1000 times at 10 ms, about ten seconds, and then returns what has come, perhaps
  // fewer than n. Callers therefore assert the size before they index.
  std::vector<std::string> Progress(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (progress_.size() >= n) return progress_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    return progress_;
  }

  TempDir dir_;
  ExportConf conf_;
  std::shared_ptr<sql::Client> db_ptr_;
  std::shared_ptr<mq::MQ> mq_;
  // Shared with the module, so a test can hold, release or fail a source while a run is reading
  // it.
  std::shared_ptr<FakeSource> dashboards_, tables_, records_, settings_, users_;
  std::unique_ptr<testing::Served> served_;
  // Guards progress_ between the broker's callback and the test thread.
  std::mutex mu_;
  std::vector<std::string> progress_;
};

TEST_P(ExportTest, ARunWritesItsModulesRecordsAndReportsEachStep) {
  auto r = Export({{"name", "b1"}, {"item", {{"mongodb", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("id", "");
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << r.body;
  WaitRunEnd();

  Json row = Row(id);
  EXPECT_EQ(row.value("status", ""), "succeed") << row.dump();
  EXPECT_EQ(row.value("log", ""), "完成备份！");
  const fs::path dir = dir_.path / "backup" / project_ / id;
  EXPECT_EQ(row.value("path", ""), dir.string());
  EXPECT_EQ(row.value("tableIds", ""), R"(["t1"])");
  EXPECT_EQ(row.value("tableTitles", ""), R"(["表一"])");
  // The request named mongodb alone; the other parts are stored as false.
  EXPECT_EQ(row.value("item", ""), R"({"fileServer":false,"html":false,"influxdb":false,"mongodb":true})");
  auto task = Task(id);
  EXPECT_EQ(task.status.value_or(""), "finish");
  EXPECT_EQ(task.progress, 1.0);
  EXPECT_EQ(task.content.value_or(""), R"({"finish":"完成备份！"})");
  EXPECT_EQ(task.type.value_or(""), "备份数据");
  EXPECT_EQ(task.creator_id, "u1");

  const fs::path mongo = dir / "mongo";
  // The files carry password hashes, as user.json below shows, so folder and files are open to
  // their owner only.
  EXPECT_EQ(Mode(mongo), 0700u);
  EXPECT_EQ(Json::parse(ReadFile(mongo / "dashboard.json")).size(), 3u);
  EXPECT_EQ(Mode(mongo / "dashboard.json"), 0600u);
  // The records file bears the id of its table, not the key the source was registered under.
  Json records = Json::parse(ReadFile(mongo / "t1.json"));
  ASSERT_EQ(records.size(), 2500u);
  EXPECT_EQ(records[2499]["id"], "r2499");
  EXPECT_EQ(records_->Skips(), (std::vector<int64_t>{0, 1000, 2000}));
  // Only the first page is counted; the others continue after the previous page's mark.
  EXPECT_EQ(records_->Reads(),
            (std::vector<std::string>{"0 count null", R"(1000 - {"at":999})", R"(2000 - {"at":1999})"}));
  // The count alone would not notice a page that repeats some records in place of others.
  std::set<std::string> ids;
  for (const auto& rec : records) ids.insert(rec.value("id", ""));
  EXPECT_EQ(ids.size(), 2500u);
  EXPECT_EQ(Json::parse(ReadFile(mongo / "setting.json")), Json::array({{{"id", "s1"}, {"log", {{"max", 1}}}}}));
  EXPECT_EQ(Json::parse(ReadFile(mongo / "table.json")), Json::array({{{"id", "t1"}, {"title", "表一"}, {"full", true}}}));
  EXPECT_EQ(Json::parse(ReadFile(mongo / "user.json"))[0]["password"], "hash");
  // A module without a source gets no file: an empty list would read as "no items" to a restore.
  EXPECT_FALSE(fs::exists(mongo / "role.json"));
  EXPECT_FALSE(fs::exists(mongo / "table_record.json"));
  EXPECT_TRUE(fs::exists(mongo / "table.json"));
  for (const auto& e : fs::directory_iterator(mongo)) EXPECT_FALSE(e.path().filename().string().starts_with("."));

  // 27 steps and the closing message. Step n reports (n + 1) / 100, so the first says 0.02 and the
  // 27th 0.28. The messages are compared as text, where the closing value is the integer 1, not
  // 1.0.
  auto got = Progress(28);
  ASSERT_EQ(got.size(), 28u);
  for (int n = 1; n <= 27; ++n) {
    const std::string want = Json{{"progress", (n + 1) / 100.0}}.dump();
    EXPECT_EQ(got[n - 1], want) << n;
  }
  EXPECT_EQ(got[27], R"({"progress":1})");

  static const sql::TableModel log_model = entity::Log::Model();
  sql::QueryOption q;
  q.filter = {{"type", "备份数据"}};
  std::vector<sql::Row> entries;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "log", q, sql::Dest(entries, &log_model)).has_value());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::regex_match(entries[0].value("diff", ""),
                               std::regex(R"(u1于\d{4}-\d\d-\d\d \d\d:\d\d:\d\d备份\[b1\]成功！)")))
      << entries[0].dump();
}

TEST_P(ExportTest, RefusalsBeforeTheRunMakeNothing) {
  // Another run holds the gate.
  {
    // The test takes the gate itself, so the refusal does not hang on the timing of a real run.
    auto gate = served_->module->run_control()->TryTake();
    ASSERT_TRUE(gate.has_value());
    auto busy = Export({{"name", "b1"}, {"item", {{"mongodb", true}}}});
    EXPECT_EQ(busy.status, 400);
    // The busy gate, the unusable project name and the full disk share this code; the message is
    // what tells them apart.
    EXPECT_EQ(busy.Doc().value("code", 0), 120240001) << busy.body;
    EXPECT_EQ(busy.Doc().value("message", ""), "一次仅能有一个备份任务，已有正在备份的任务，请稍等！");
  }
  // A query that is none, and a project that cannot be a folder.
  for (const std::string& q : std::vector<std::string>{
           "", "?query=%7Bno", "?query=" + system::testing::Escape(R"({"item":{"html":"x"}})")}) {
    auto bad = served_->Call("GET", "/core/backup/export" + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.Doc().value("code", 0), 100020001) << q << " " << bad.body;
  }
  // The token is made for the same odd project name as the header, so the request gets as far as
  // the export's own check and is refused with its code.
  auto token = system::testing::TokenFor(*served_->auther, "../x", "u1");
  auto hostile = system::testing::Serve(
      *served_->engine, "GET",
      "/core/backup/export?query=" + system::testing::Escape(R"({"name":"b","item":{"mongodb":true}})"),
      {{"x-request-project", "../x"}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(hostile.status, 400) << hostile.body;
  EXPECT_EQ(hostile.Doc().value("code", 0), 120240001) << hostile.body;
  // More free space asked than any disk has.
  conf_.max_free_gb = uint64_t{1} << 40;
  // 2^40 is the 1099511627776 the message below must name. The module has to be built again to see
  // it.
  Serve();
  auto full = Export({{"name", "b1"}, {"item", {{"mongodb", true}}}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.Doc().value("code", 0), 120240001) << full.body;
  EXPECT_TRUE(std::regex_search(full.Doc().value("message", ""),
                                std::regex(R"(磁盘剩余可用空间\[\d+\.\d\dGB\]低于配置的最大空间\[1099511627776GB\])")))
      << full.body;
  // None of the refusals above may have left even the project's folder behind.
  EXPECT_FALSE(fs::exists(dir_.path / "backup" / project_));
  EXPECT_EQ(Row("x").size(), 0u);
}

TEST_P(ExportTest, FailuresEndTheRowAndTheTaskRecord) {
  // Without parts the run ends at once.
  auto r = Export({{"name", "b0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("id", "");
  WaitRunEnd();
  EXPECT_EQ(Row(id).value("status", ""), "fail");
  EXPECT_EQ(Row(id).value("log", ""), "备份项目不能为空！");
  // The request carried no "item" at all, which is stored as the JSON text null; b3 below sends
  // one and does not end this way.
  EXPECT_EQ(Row(id).value("item", ""), "null");
  EXPECT_EQ(Task(id).status.value_or(""), "fail");
  EXPECT_EQ(Task(id).progress, 0.01);
  EXPECT_FALSE(fs::exists(dir_.path / "backup" / project_ / id));

  // A missing web-page folder fails the copy and takes the backup folder with it.
  auto html = Export({{"name", "b2"}, {"item", {{"fileServer", true}, {"html", true}}}});
  ASSERT_EQ(html.status, 200) << html.body;
  const std::string hid = html.Doc().value("id", "");
  WaitRunEnd();
  EXPECT_EQ(Row(hid).value("status", ""), "fail");
  EXPECT_TRUE(Row(hid).value("log", "").starts_with("复制HTML数据到备份目录错误: ")) << Row(hid).dump();
  // The file-server part was through before the web pages failed, so the progress stands past the
  // 0.29 of a failed file copy. The whole folder goes, the finished copy included.
  EXPECT_EQ(Task(hid).progress, 0.31);
  EXPECT_FALSE(fs::exists(dir_.path / "backup" / project_ / hid));
  EXPECT_TRUE(fs::is_directory(dir_.path / "fileServer" / project_)) << "a missing project folder is made";

  // All parts off: an empty folder and success.
  auto none = Export({{"name", "b3"}, {"item", {{"influxdb", true}}}});
  const std::string nid = none.Doc().value("id", "");
  WaitRunEnd();
  EXPECT_EQ(Row(nid).value("status", ""), "succeed");
  // An item was sent, so the run is not refused as empty, but the influxdb part writes nothing
  // into the folder.
  EXPECT_TRUE(fs::is_empty(dir_.path / "backup" / project_ / nid));

  // Without a file-server folder configured the copy fails; nothing is made in the working folder.
  conf_.file_server.clear();
  Serve();
  auto unset = Export({{"name", "b4"}, {"item", {{"fileServer", true}}}});
  ASSERT_EQ(unset.status, 200) << unset.body;
  const std::string uid = unset.Doc().value("id", "");
  WaitRunEnd();
  EXPECT_EQ(Row(uid).value("status", ""), "fail");
  EXPECT_EQ(Row(uid).value("log", ""), "复制FileServer数据到备份目录错误: 未配置文件服务器目录(FileServer)");
  EXPECT_EQ(Task(uid).progress, 0.29);
  // An empty folder setting joined with the project gives a bare relative path, which would be
  // resolved against the working folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / project_));
  EXPECT_FALSE(fs::exists(dir_.path / "backup" / project_ / uid));
}

TEST_P(ExportTest, TheFolderCopiesLeaveLinksOutOfTheProjectFolderBehind) {
  const fs::path files = fs::path(conf_.file_server) / project_;
  fs::create_directories(files / "sub");
  std::ofstream(files / "sub" / "a.txt") << "a";
  // One link to a folder and one to a file, since a copy may treat the two differently.
  fs::create_symlink("/etc", files / "etc");
  fs::create_symlink("/etc/hostname", files / "hostname");
  // The library lies beside the project's folder, not in it, so it takes a copy of its own.
  const fs::path media = fs::path(conf_.file_server) / conf_.media_library_path / project_;
  fs::create_directories(media);
  std::ofstream(media / "m.png") << "m";
  auto r = Export({{"name", "b1"}, {"item", {{"fileServer", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("id", "");
  WaitRunEnd();
  EXPECT_EQ(Row(id).value("status", ""), "succeed") << Row(id).dump();
  const fs::path dir = dir_.path / "backup" / project_ / id;
  EXPECT_EQ(ReadFile(dir / "fileServer" / "sub" / "a.txt"), "a");
  // symlink_status looks at the link itself. A plain exists() would follow it and miss a copied
  // link whose target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "fileServer" / "etc")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "fileServer" / "hostname")));
  EXPECT_EQ(ReadFile(dir / conf_.media_library_path / "m.png"), "m");
  EXPECT_FALSE(fs::exists(dir / "mongo"));
  auto got = Progress(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"progress":0.3})");
  EXPECT_EQ(got[1], R"({"progress":1})");

  // Without a media-library path the library is the project's folder itself: copied once, under "fileServer",
  // and nothing of it lands in the top of the backup folder.
  conf_.media_library_path.clear();
  Serve();
  auto plain = Export({{"name", "b2"}, {"item", {{"fileServer", true}}}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::string pid = plain.Doc().value("id", "");
  WaitRunEnd();
  EXPECT_EQ(Row(pid).value("status", ""), "succeed") << Row(pid).dump();
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dir_.path / "backup" / project_ / pid)) {
    top.push_back(e.path().filename().string());
  }
  EXPECT_EQ(top, std::vector<std::string>{"fileServer"});
  EXPECT_EQ(ReadFile(dir_.path / "backup" / project_ / pid / "fileServer" / "sub" / "a.txt"), "a");
}

TEST_P(ExportTest, ARecordPageThatFailsLeavesNoRecordFileAndNoFurtherPageIsRead) {
  struct Case {
    int64_t fail_from;
    std::vector<std::string> reads;
  };
  for (const auto& c : std::vector<Case>{{1000, {"0 count null", R"(1000 - {"at":999})"}},
                                         {2000, {"0 count null", R"(1000 - {"at":999})", R"(2000 - {"at":1999})"}}}) {
    // Also clears the notes, so each case compares the reads of its own run.
    records_->FailFrom(c.fail_from);
    auto r = Export({{"name", "b1"}, {"item", {{"mongodb", true}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.Doc().value("id", "");
    WaitRunEnd();
    // The backup lacks the table's records, and says so.
    EXPECT_EQ(Row(id).value("status", ""), "fail") << c.fail_from;
    EXPECT_EQ(Row(id).value("log", ""), "备份未完成，有模块整体失败: 表记录[t1]: 整个模块失败") << c.fail_from;
    const fs::path mongo = dir_.path / "backup" / project_ / id / "mongo";
    // The refused read is the last: with 1000 there is no read at 2000, and no page is asked for
    // twice.
    EXPECT_EQ(records_->Reads(), c.reads) << c.fail_from;
    // The pages read before the failure must not stay behind as a shorter file, which a restore
    // could take for the whole table.
    EXPECT_FALSE(fs::exists(mongo / "t1.json")) << c.fail_from;
    for (const auto& e : fs::directory_iterator(mongo)) EXPECT_FALSE(e.path().filename().string().starts_with("."));
    EXPECT_EQ(Json::parse(ReadFile(mongo / "user.json"))[0]["id"], "u1") << "the modules after it are written";
  }
}

// Waits until `p` exists (the copy beside the module files has got there).
bool WaitExists(const fs::path& p) {
  core::testing::WaitUntil([&] { return fs::exists(p); }, std::chrono::seconds(10), 10ms);
  // Asked again after the wait, which may have ended by its time limit; false then.
  return fs::exists(p);
}

TEST_P(ExportTest, TheFolderCopiesGoBesideTheModuleFilesAndAStopTakesThemBack) {
  const fs::path files = fs::path(conf_.file_server) / project_;
  fs::create_directories(files / "sub");
  std::ofstream(files / "sub" / "a.txt") << "a";
  const fs::path media = fs::path(conf_.file_server) / conf_.media_library_path / project_;

  // The record files wait while the project's folder is copied; the missing media library is made in its turn.
  records_->Hold();
  auto r = Export({{"name", "b1"}, {"item", {{"mongodb", true}, {"fileServer", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("id", "");
  const fs::path dir = dir_.path / "backup" / project_ / id;
  // From here the run stands in the table's records, so what appears in the backup folder
  // meanwhile comes from the copy beside it, and user.json, written later, cannot exist yet.
  ASSERT_TRUE(records_->WaitCalled());
  EXPECT_TRUE(WaitExists(dir / "fileServer" / "sub" / "a.txt"));
  EXPECT_FALSE(fs::exists(media)) << "made only after the module files";
  EXPECT_FALSE(fs::exists(dir / "mongo" / "user.json"));
  records_->Release();
  WaitRunEnd();
  EXPECT_EQ(Row(id).value("status", ""), "succeed") << Row(id).dump();
  EXPECT_EQ(ReadFile(dir / "fileServer" / "sub" / "a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(media));
  EXPECT_TRUE(fs::is_empty(dir / conf_.media_library_path));
  EXPECT_EQ(Json::parse(ReadFile(dir / "mongo" / "t1.json")).size(), 2500u);
  // One more than a run of module files alone: 27 steps, 0.3 for the folder copies and the closing
  // 1.
  auto got = Progress(29);
  ASSERT_EQ(got.size(), 29u);
  for (int n = 1; n <= 27; ++n) EXPECT_EQ(got[n - 1], (Json{{"progress", (n + 1) / 100.0}}.dump())) << n;
  EXPECT_EQ(got[27], R"({"progress":0.3})");
  EXPECT_EQ(got[28], R"({"progress":1})");

  // A pause while the record files are written: the run stops after them, and the backup folder holds what the
  // module files wrote so far, none of the copy made beside them.
  {
    std::lock_guard lk(mu_);
    progress_.clear();
  }
  records_->Hold();
  auto p = Export({{"name", "b2"}, {"item", {{"mongodb", true}, {"fileServer", true}}}});
  ASSERT_EQ(p.status, 200) << p.body;
  const std::string pid = p.Doc().value("id", "");
  const fs::path pdir = dir_.path / "backup" / project_ / pid;
  ASSERT_TRUE(records_->WaitCalled());
  // The first run made the library's folder, so this time its copy too is there while the records
  // are held.
  EXPECT_TRUE(WaitExists(pdir / conf_.media_library_path));
  ASSERT_EQ(served_->Call("PATCH", "/core/taskmanager/" + pid, R"({"status":"pause"})").status, 200);
  // Released only once the pause has been accepted; the other way round the run could get past its
  // last module before the pause arrives.
  records_->Release();
  WaitRunEnd();
  EXPECT_EQ(Row(pid).value("status", ""), "pause") << Row(pid).dump();
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(pdir)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"mongo"});
  EXPECT_FALSE(fs::exists(pdir / "mongo" / "user.json"));
}

TEST_P(ExportTest, AFolderCopyThatFailsBesideTheModuleFilesEndsTheRunAfterThem) {
  struct Case {
    std::string name;
    fs::path blocked;  // a file where the copy's source folder should be
    std::string text;
  };
  const std::vector<Case> cases{
      {"file server", fs::path(conf_.file_server) / project_, "复制FileServer数据到备份目录错误: "},
      {"media library", fs::path(conf_.file_server) / conf_.media_library_path / project_,
       "复制mediaLibrary数据到备份目录错误: "}};
  for (const auto& c : cases) {
    // Each case starts without the folders of the one before. The project's folder is then made
    // for both cases, and in the first it is the blocked path itself, so it is removed again to
    // make room for the file.
    fs::remove_all(conf_.file_server);
    fs::create_directories(fs::path(conf_.file_server) / project_);
    fs::create_directories(c.blocked.parent_path());
    fs::remove_all(c.blocked);
    std::ofstream(c.blocked) << "no folder";
    {
      // Without this the second case's wait for 28 messages would be met by those of the first.
      std::lock_guard lk(mu_);
      progress_.clear();
    }
    records_->Hold();
    auto r = Export({{"name", "b1"}, {"item", {{"mongodb", true}, {"fileServer", true}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.Doc().value("id", "");
    ASSERT_TRUE(records_->WaitCalled()) << c.name;
    // The copy has failed by now or fails meanwhile; the run goes on with its module files all the same.
    std::this_thread::sleep_for(200ms);
    // The copy's failure is held back until the module files are through: the row must not turn
    // "fail" while they are still being written.
    EXPECT_EQ(Row(id).value("status", ""), "running") << c.name;
    records_->Release();
    WaitRunEnd();
    Json row = Row(id);
    EXPECT_EQ(row.value("status", ""), "fail") << c.name;
    EXPECT_TRUE(row.value("log", "").starts_with(c.text)) << c.name << ": " << row.dump();
    EXPECT_EQ(Task(id).progress, 0.29) << c.name;
    // A failed run's task record holds its text under "error", where a finished one has "finish".
    EXPECT_EQ(Task(id).content.value_or(""), Json({{"error", row.value("log", "")}}).dump()) << c.name;
    EXPECT_FALSE(fs::exists(dir_.path / "backup" / project_ / id)) << c.name;
    // The 27 module steps are all reported, then 0.29 in place of 0.3, and no closing 1 follows.
    auto got = Progress(28);
    ASSERT_EQ(got.size(), 28u) << c.name;
    for (int n = 1; n <= 27; ++n) {
      EXPECT_EQ(got[n - 1], (Json{{"progress", (n + 1) / 100.0}}.dump())) << c.name << " " << n;
    }
    EXPECT_EQ(got[27], R"({"progress":0.29})") << c.name;
  }
}

TEST_P(ExportTest, APauseStopsTheRunAfterItsModuleAndTheNextRunIsAdmitted) {
  dashboards_->Hold();
  auto r = Export({{"name", "b1"}, {"item", {{"mongodb", true}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("id", "");
  // Makes sure the run is inside its module before the second export is tried and the pause is
  // sent; both are about a run under way.
  ASSERT_TRUE(dashboards_->WaitCalled());
  auto again = Export({{"name", "b2"}, {"item", {{"mongodb", true}}}});
  EXPECT_EQ(again.Doc().value("code", 0), 120240001) << again.body;
  auto paused = served_->Call("PATCH", "/core/taskmanager/" + id, R"({"status":"pause"})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  dashboards_->Release();
  WaitRunEnd();
  EXPECT_EQ(Row(id).value("status", ""), "pause") << Row(id).dump();
  EXPECT_EQ(Row(id).value("log", ""), "手动终止任务！");
  EXPECT_EQ(Task(id).status.value_or(""), "pause");
  // The held module may end, but no later one is begun.
  EXPECT_FALSE(fs::exists(dir_.path / "backup" / project_ / id / "mongo" / "user.json"));

  // A paused run must give the gate back as a finished one does, or this export would be refused
  // as busy.
  auto next = Export({{"name", "b2"}, {"item", {{"mongodb", true}}}});
  ASSERT_EQ(next.status, 200) << next.body;
  WaitRunEnd();
  EXPECT_EQ(Row(next.Doc().value("id", "")).value("status", ""), "succeed");
}

// The TEST_P bodies run only through this instantiation, once for each value listed.
INSTANTIATE_TEST_SUITE_P(Dialects, ExportTest, ::testing::Values("postgres"), core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
