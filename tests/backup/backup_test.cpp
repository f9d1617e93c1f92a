// Backup records over HTTP on real databases: the list and its projection, the row as stored, the changes as given,
// the deletion that takes an export's folder (and only a folder below the project's backup folder) with it and
// notes it in the operation log, and the progress report of the runs on the shared broker.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "backup/backup_fixture.h"
#include "backup/shared_clients.h"
#include "entity/helpers/store_fixture.h"
#include "frame/config/config.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using testing::AllExist;
using testing::Fill;
using testing::TempDir;
namespace fs = std::filesystem;

std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.insert(k);
  return keys;
}

entity::Backup Row(const std::string& id, const std::string& name, const std::string& type,
                   const std::string& path = "") {
  entity::Backup b;
  b.id = id;
  b.name = name;
  b.type = type;
  b.status = "succeed";
  b.log = "完成备份！";
  b.path = path;
  b.table_ids = R"(["t1","t2"])";
  b.table_titles = R"(["表一","表二"])";
  b.item = R"({"fileServer":true,"html":false,"influxdb":false,"mongodb":true})";
  return b;
}

class BackupTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(core::testing::Env("CORE_TEST_MQTT_HOST").empty())
        << "CORE_TEST_MQTT_HOST is not set: source <(scripts/services.sh env)";
    mq_ = SharedMQ();
    ASSERT_TRUE(mq_);
    // The store client is shared by the whole program; the module only borrows it.
    db_ptr_ = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
    root_ = dir_.path / "backup";
    // The caller is the configured root user: these cases are about what the routes do, the guard has its own tests.
    served_ = std::make_unique<testing::Served>(db_ptr_, mq_, SharedPool(), project_, root_.string(), ModuleSources{},
                                                ExportConf{}, "u1");
  }
  void TearDown() override {
    served_.reset();
    StoreTest::TearDown();
  }

  system::testing::Reply Call(const std::string& method, const std::string& target, std::string body = "",
                              std::vector<std::pair<std::string, std::string>> extra = {}) {
    return served_->Call(method, target, std::move(body), std::move(extra));
  }
  system::testing::Reply List(const Json& query) {
    return Call("GET", "/core/backup?query=" + system::testing::Escape(query.dump()));
  }
  Json Stored(const std::string& id) {
    static const sql::TableModel model = entity::Backup::Model();
    sql::Row found = Json::object();
    auto st = db_->FindByID(ctx_, project_, "backup", id, sql::Dest(found, &model));
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return found;
  }
  int64_t CountRows() {
    auto n = db_->Count(ctx_, project_, "backup", sql::QueryOption{}, nullptr);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n ? *n : -1;
  }
  // The operation-log entries of deleted backups.
  std::vector<entity::Log> DeleteEntries() {
    static const sql::TableModel model = entity::Log::Model();
    sql::QueryOption q;
    q.filter = {{"type", "删除备份"}};
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "log", q, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    std::vector<entity::Log> out;
    for (const auto& r : rows) {
      entity::Log l;
      EXPECT_TRUE(l.FromRow(r).has_value());
      out.push_back(std::move(l));
    }
    return out;
  }
  std::string Dir(const std::string& id) const { return BackupDir(root_.string(), project_, id); }

  TempDir dir_;
  fs::path root_;
  std::shared_ptr<sql::Client> db_ptr_;
  std::shared_ptr<mq::MQ> mq_;
  std::unique_ptr<testing::Served> served_;
};

TEST_P(BackupTest, ListAnswersIdsAndNamesUnlessProjectedAndCountsOnRequest) {
  // A project without backups (without the table, even) lists nothing.
  auto empty = Call("GET", "/core/backup");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.headers.Get("Count"), "0");

  Put(std::vector<entity::Backup>{Row("b1", "一", "export"), Row("b2", "二", "import"), Row("b3", "三", "export")});
  auto plain = Call("GET", "/core/backup");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  ASSERT_EQ(plain.Doc().size(), 3u) << plain.body;
  // Only what was read is answered: no empty path, no year-1 times for rows that hold values.
  for (const auto& f : plain.Doc()) {
    EXPECT_EQ(Keys(f), (std::set<std::string>{"id", "name"})) << f.dump();
  }

  auto counted = List({{"withCount", true}});
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.headers.Get("Count"), "3");

  // Projected columns come decoded: the lists and the parts as documents, the creation time as the store set it.
  auto projected = List({{"project", {{"tableIds", 1}, {"item", 1}, {"createTime", 1}, {"type", 1}}},
                         {"filter", {{"type", "export"}}},
                         {"sort", {{"id", -1}}}});
  ASSERT_EQ(projected.status, 200) << projected.body;
  ASSERT_EQ(projected.Doc().size(), 2u) << projected.body;
  const Json first = projected.Doc()[0];
  EXPECT_EQ(first["id"], "b3");
  EXPECT_EQ(first["tableIds"], Json({"t1", "t2"}));
  EXPECT_EQ(first["item"], Json({{"fileServer", true}, {"html", false}, {"influxdb", false}, {"mongodb", true}}));
  EXPECT_NE(first.value("createTime", ""), "0001-01-01T00:00:00Z") << first.dump();
  EXPECT_EQ(Keys(first), (std::set<std::string>{"id", "name", "tableIds", "item", "createTime", "type"}))
      << first.dump();

  // A stored list that does not decode fails the whole list, naming the column.
  auto bad = Row("b4", "四", "export");
  bad.table_ids = "not json";
  Put(std::vector<entity::Backup>{bad});
  auto broken = List({{"project", {{"tableIds", 1}}}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.Doc().value("code", 0), 120240008) << broken.body;
  EXPECT_TRUE(broken.Doc().value("message", "").starts_with("backup field tableIds unmarshal err, ")) << broken.body;

  // A "query" that is no query option.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"$and":[)";
  deep += "{}";
  for (int i = 0; i < 200; ++i) deep += "]}";
  for (const std::string& q : {std::string("%7Bnope"), system::testing::Escape(R"({"limit":"x"})"),
                               system::testing::Escape(R"({"filter":)" + deep + "}")}) {
    auto r = Call("GET", "/core/backup?query=" + q);
    EXPECT_EQ(r.status, 400) << q.substr(0, 40);
    EXPECT_EQ(r.Doc().value("code", 0), 100020001) << r.body.substr(0, 300);
  }
}

// A time stored with a fraction of a second is answered with it, as far as the store keeps one (MariaDB's whole
// seconds are answered as they are).
TEST_P(BackupTest, TheListAnswersTheTimesWithTheirFraction) {
  Put(std::vector<entity::Backup>{Row("b1", "一", "export")});
  auto n =
      db_->Update(ctx_, project_, "backup", Json("b1"),
                  sql::Item(Json{{"createTime", "2024-05-01 10:00:00.5"}, {"updateTime", "2024-05-01 10:00:01.25"}}));
  ASSERT_TRUE(n) << n.error().Text();
  const Json stored = Stored("b1");
  auto listed = List({{"project", {{"createTime", 1}, {"updateTime", 1}}}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Doc().size(), 1u) << listed.body;
  for (const char* column : {"createTime", "updateTime"}) {
    SCOPED_TRACE(column);
    std::string text = stored.value(column, "");
    ASSERT_GE(text.size(), 19u) << stored.dump();
    text[10] = 'T';
    // The stored clock time, its fraction without trailing zeros, then the zone.
    while (text.size() > 19 && (text.back() == '0' || text.back() == '.')) text.pop_back();
    const std::string answered = listed.Doc()[0].value(column, "");
    EXPECT_TRUE(answered.starts_with(text)) << answered << " " << text;
    EXPECT_TRUE(answered.size() > text.size() && !std::isdigit(static_cast<unsigned char>(answered[text.size()])))
        << answered;
  }
  if (GetParam() != "mysql") {
    EXPECT_TRUE(listed.Doc()[0].value("createTime", "").starts_with("2024-05-01T10:00:00.5")) << listed.body;
  }
}

TEST_P(BackupTest, GetAnswersTheRowAsStored) {
  Put(std::vector<entity::Backup>{Row("b1", "一", "export", "/somewhere/b1")});
  auto unknown = Call("GET", "/core/backup/nope");
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(unknown.Doc(), Json::object());

  auto got = Call("GET", "/core/backup/b1");
  ASSERT_EQ(got.status, 200) << got.body;
  const Json row = got.Doc();
  EXPECT_EQ(row["id"], "b1");
  EXPECT_EQ(row["name"], "一");
  EXPECT_EQ(row["path"], "/somewhere/b1");
  EXPECT_EQ(row["tableIds"], R"(["t1","t2"])") << "the JSON columns are answered as their text";
  EXPECT_EQ(row["tableTitles"], R"(["表一","表二"])");
  EXPECT_EQ(row["item"], R"({"fileServer":true,"html":false,"influxdb":false,"mongodb":true})");
  EXPECT_TRUE(row.contains("createTime")) << row.dump();
}

TEST_P(BackupTest, PatchWritesTheGivenColumns) {
  Put(std::vector<entity::Backup>{Row("b1", "一", "export"), Row("b2", "二", "export")});
  auto r = Call("PATCH", "/core/backup/b1", R"({"log":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  EXPECT_EQ(Stored("b1")["log"], "x");
  EXPECT_EQ(Stored("b2")["log"], "完成备份！");
  // Empty texts are written too, and an id without a row changes nothing.
  ASSERT_EQ(Call("PATCH", "/core/backup/b1", R"({"status":""})").status, 200);
  EXPECT_EQ(Stored("b1").value("status", ""), "") << Stored("b1").dump();
  ASSERT_EQ(Call("PATCH", "/core/backup/nope", R"({"log":"y"})").status, 200);
  EXPECT_EQ(CountRows(), 2);

  struct Case {
    std::string body;
    int64_t code;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"log\"; drop table backup; --":"x"})", 120240009},
           {R"({"nosuchcolumn":"x"})", 120240009},
           {"{", 100020001},
           {"[1]", 100020001},
           {R"({"log":"x","log.a":1})", 400},
           {std::string(5000, '[') + std::string(5000, ']'), 100020001},
           {R"({"log":)" + std::string(5000, '[') + std::string(5000, ']') + "}", 100020001},
       }) {
    auto bad = Call("PATCH", "/core/backup/b1", c.body);
    EXPECT_EQ(bad.status, 400) << c.body << " " << bad.body;
    EXPECT_EQ(bad.Doc().value("code", 0), c.code) << c.body << " " << bad.body;
  }
  EXPECT_EQ(CountRows(), 2) << "the table keeps its rows";
  EXPECT_EQ(Stored("b2")["name"], "二");
}

TEST_P(BackupTest, DeleteOfAnExportTakesItsFolderAndNotesIt) {
  auto e1_files = Fill(Dir("e1"));
  auto e2_files = Fill(Dir("e2"));
  auto stray = Fill(Dir("failed"));  // what a failed run left behind
  Put(std::vector<entity::Backup>{Row("e1", "备份一", "export", Dir("e1")), Row("e2", "备份二", "export", Dir("e2")),
                                  Row("i1", "还原", "import", Dir("e2")), Row("failed", "失败", "export", "")});
  auto unknown = Call("DELETE", "/core/backup/nope");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Doc().value("code", 0), 120240007) << unknown.body;
  EXPECT_EQ(unknown.Doc().value("message", ""), "资源不存在！") << unknown.body;

  auto del = Call("DELETE", "/core/backup/e1", "", {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.Doc(), Json({{"status", "OK"}}));
  EXPECT_FALSE(fs::exists(Dir("e1")));
  EXPECT_TRUE(Stored("e1").empty());
  auto entries = DeleteEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].diff.value_or(""), "删除备份文件[备份一]成功！");
  EXPECT_EQ(entries[0].message.value_or(""), "删除备份");
  EXPECT_EQ(entries[0].user_id, "u1");
  EXPECT_EQ(entries[0].remote_addr, "10.1.2.3");

  // A restore names the folder of another backup: only its row goes, without an entry.
  ASSERT_EQ(Call("DELETE", "/core/backup/i1").status, 200);
  EXPECT_TRUE(Stored("i1").empty());
  EXPECT_TRUE(AllExist(e2_files));
  // A run that did not finish has no path: only its row goes, whatever the run left stays.
  ASSERT_EQ(Call("DELETE", "/core/backup/failed").status, 200);
  EXPECT_TRUE(Stored("failed").empty());
  EXPECT_TRUE(AllExist(stray));
  EXPECT_EQ(DeleteEntries().size(), 1u);
  EXPECT_FALSE(Stored("e2").empty());

  // The sentence is shown as markup: the backup's name, an outside value, is stored as text.
  Fill(Dir("e3"));
  Put(std::vector<entity::Backup>{Row("e3", "<img src=x onerror=alert(1)>", "export", Dir("e3"))});
  ASSERT_EQ(Call("DELETE", "/core/backup/e3").status, 200);
  bool escaped = false;
  for (const auto& e : DeleteEntries()) {
    EXPECT_EQ(e.diff.value_or("").find("<img"), std::string::npos) << e.diff.value_or("");
    escaped |= e.diff.value_or("") == "删除备份文件[&lt;img src=x onerror=alert(1)&gt;]成功！";
  }
  EXPECT_TRUE(escaped);
}

TEST_P(BackupTest, AFailedRemovalKeepsTheRowAndNotesTheFailure) {
  // A file where the path needs a folder: the removal fails whoever runs the test.
  fs::create_directories(Dir(""));
  std::ofstream(Dir("blocker")) << "x";
  const std::string path = Dir("blocker") + "/inside";
  Put(std::vector<entity::Backup>{Row("e1", "备份一", "export", path)});
  auto r = Call("DELETE", "/core/backup/e1");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), 120240007) << r.body;
  EXPECT_FALSE(Stored("e1").empty()) << "the row stays";
  auto entries = DeleteEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].diff.value_or("").starts_with("删除备份文件[备份一]失败，")) << entries[0].diff.value_or("");
  EXPECT_TRUE(fs::exists(Dir("blocker")));
}

TEST_P(BackupTest, DeleteLeavesEveryPathOutsideTheProjectFolderAlone) {
  TempDir outside;
  auto outside_files = Fill(outside.path / "made-for-the-test");
  auto own_files = Fill(Dir("kept"));
  auto other_files = Fill(BackupDir(root_.string(), "other_project", "x"));
  const std::string project_dir = ProjectBackupDir(root_.string(), project_);
  const std::vector<std::string> paths = {
      (outside.path / "made-for-the-test").string(),
      "/",
      "../..",
      project_dir,
      project_dir + "/",
      project_dir + "/.",
      project_dir + "/kept/..",
      project_dir + "/../other_project/x",
      root_.string(),
      outside.path.string() + "/../" + outside.path.filename().string(),
  };
  int n = 0;
  for (const auto& path : paths) {
    // The rule the deletion goes by is asked first: a slip there must not reach the disk through this test.
    ASSERT_FALSE(OwnedBackupDir(root_.string(), project_, path).has_value()) << path;
    const std::string id = "e" + std::to_string(n++);
    Put(std::vector<entity::Backup>{Row(id, "备份", "export", Dir(id))});
    // The path is written through the route, as any token holder could; a body naming the project gets the
    // placeholder in its place at the edge, so such paths are written straight in the table.
    if (path.find(project_) == std::string::npos) {
      auto patched = Call("PATCH", "/core/backup/" + id, Json({{"path", path}}).dump());
      ASSERT_EQ(patched.status, 200) << patched.body;
    } else {
      ASSERT_TRUE(db_->Update(ctx_, project_, "backup", id, sql::Item(Json{{"path", path}})).has_value());
    }
    ASSERT_EQ(Stored(id)["path"], path);
    auto r = Call("DELETE", "/core/backup/" + id);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_TRUE(Stored(id).empty()) << path;
    EXPECT_TRUE(AllExist(outside_files)) << path;
    EXPECT_TRUE(AllExist(own_files)) << path;
    EXPECT_TRUE(AllExist(other_files)) << path;
  }
  EXPECT_TRUE(DeleteEntries().empty()) << "no folder was removed, so none is noted";

  // A project id that is no plain segment never owns a folder, whatever its path.
  EXPECT_FALSE(OwnedBackupDir(root_.string(), "../x", root_.string() + "/../x/y").has_value());
  EXPECT_FALSE(OwnedBackupDir("", project_, "/" + project_ + "/y").has_value());
  // Relative and absolute spellings of one folder agree.
  EXPECT_EQ(OwnedBackupDir("./var/backup", "p", fs::current_path().string() + "/var/backup/p/b1"),
            fs::current_path().string() + "/var/backup/p/b1");
  EXPECT_EQ(OwnedBackupDir(fs::current_path().string() + "/var/backup", "p", "./var/backup/p/b1"),
            fs::current_path().string() + "/var/backup/p/b1");
}

TEST_P(BackupTest, HostileIdsAnswerAnErrorAndRemoveNothing) {
  auto files = Fill(Dir("kept"));
  fs::create_directories(dir_.path / "x");
  std::ofstream(dir_.path / "x" / "f") << "x";
  Put(std::vector<entity::Backup>{Row("kept", "备份", "export", Dir("kept"))});
  for (const std::string id : {"..%2F..%2Fx", "..%2F..%2F..%2Fx", "%2E%2E", "kept%2F..%2F..", "a%0D%0Ab", "a%00b"}) {
    auto r = Call("DELETE", "/core/backup/" + id);
    EXPECT_EQ(r.status, 400) << id << " " << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 120240007) << id << " " << r.body;
    EXPECT_FALSE(r.Doc().value("message", "").empty()) << id << " " << r.body;
    auto g = Call("GET", "/core/backup/" + id);
    EXPECT_TRUE(g.status == 200 || g.status == 400) << id << " " << g.body;
  }
  EXPECT_TRUE(AllExist(files));
  EXPECT_TRUE(fs::exists(dir_.path / "x" / "f"));
  EXPECT_FALSE(Stored("kept").empty());
  // Project ids that no database may name are refused by the store, never spliced into a path or statement.
  for (const std::string project : {"a\"b", "../x", "x\r\ny"}) {
    auto token = system::testing::TokenFor(*served_->auther, project, "u1");
    auto r = system::testing::Serve(*served_->engine, "DELETE", "/core/backup/kept",
                                    {{"x-request-project", project}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 400) << project << " " << r.body;
    auto l = system::testing::Serve(*served_->engine, "GET", "/core/backup",
                                    {{"x-request-project", project}, {"Authorization", "Bearer " + token}});
    EXPECT_TRUE(l.status == 400 || (l.status == 200 && l.body == "[]")) << project << " " << l.body;
  }
  EXPECT_TRUE(AllExist(files));
  EXPECT_FALSE(Stored("kept").empty());
  // Without a token the deletion is refused before anything is read.
  auto anonymous = system::testing::Serve(*served_->engine, "DELETE", "/core/backup/kept",
                                          {{"x-request-project", project_}});
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_FALSE(Stored("kept").empty());
}

// ---- the progress report on the shared broker ----

TEST_P(BackupTest, ProgressIsStoredFirstThenAnnouncedInItsShortestForm) {
  struct Seen {
    std::string topic;
    std::string payload;
    std::optional<double> stored;  // the record's progress when the message arrived
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  TaskManagerStore tasks(db_ptr_, nullptr);
  const mq::Parts filter{"historycomputed", project_, "#"};
  auto sub = mq_->Consume(Ctx{}, filter, -1,
                          [&](const std::string& topic, const std::vector<std::string>&, const std::string& body) {
                            auto row = tasks.Get(Ctx{}, project_, "run1");
                            std::lock_guard lk(mu);
                            seen.push_back({topic, body, row ? row->progress : std::nullopt});
                            cv.notify_all();
                          });
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  auto wait_for = [&](size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 15s, [&] { return seen.size() >= n; });
    return seen;
  };

  entity::TaskManagerSchema created;
  created.id = "run1";
  created.type = std::string(kTypeBackup);
  created.status = std::string(kStatusOngoing);
  created.progress = 0;
  ASSERT_TRUE(served_->module->backup_service() != nullptr);
  const auto& progress = *served_->module->progress();
  {
    TaskManagerService service(std::make_shared<TaskManagerStore>(db_ptr_, nullptr), nullptr);
    ASSERT_TRUE(service.Create(ctx_, project_, created).has_value());
  }

  struct Step {
    double p;
    const char* text;
  };
  const std::vector<Step> steps = {{0.29, R"({"progress":0.29})"}, {0.02, R"({"progress":0.02})"},
                                   {0.3, R"({"progress":0.3})"}, {1, R"({"progress":1})"}};
  for (size_t i = 0; i < steps.size(); ++i) {
    entity::TaskManagerSchema record;
    record.status = std::string(kStatusOngoing);
    record.progress = steps[i].p;
    auto st = progress.UpdateProgress(ctx_, project_, "run1", record);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto got = wait_for(i + 1);
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].topic, "historycomputed/" + project_ + "/run1");
    EXPECT_EQ(got[i].payload, steps[i].text);
    EXPECT_EQ(got[i].stored, steps[i].p) << "the record is written before the announcement";
  }

  // A write that fails publishes nothing: the next message on the topic is the one of the next good report.
  entity::TaskManagerSchema record;
  record.status = std::string(kStatusOngoing);
  record.progress = 0.77;
  Ctx cancelled;
  cancelled.Cancel();
  auto failed = progress.UpdateProgress(cancelled, project_, "run1", record);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("更新任务管理进度错误: ")) << failed.error().Text();
  auto no_table = progress.UpdateProgress(ctx_, project_ + "_none", "run1", record);
  ASSERT_FALSE(no_table.has_value());
  EXPECT_TRUE(no_table.error().Text().starts_with("更新任务管理进度错误: ")) << no_table.error().Text();
  record.progress = 0.5;
  ASSERT_TRUE(progress.UpdateProgress(ctx_, project_, "run1", record).has_value());
  auto got = wait_for(steps.size() + 1);
  ASSERT_EQ(got.size(), steps.size() + 1);
  EXPECT_EQ(got.back().payload, R"({"progress":0.5})");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wait_for(0).size(), steps.size() + 1) << "nothing else was published";

  // Without a broker the record is still written and the report names the sending step.
  Progress unsent(std::make_shared<TaskManagerService>(std::make_shared<TaskManagerStore>(db_ptr_, nullptr), nullptr),
                  nullptr);
  record.progress = 0.6;
  auto st = unsent.UpdateProgress(ctx_, project_, "run1", record);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("发送进度失败:")) << st.error().Text();
  EXPECT_EQ(tasks.Get(ctx_, project_, "run1")->progress, 0.6);
  (void)mq_->UnSubscription(Ctx{}, filter);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BackupTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
