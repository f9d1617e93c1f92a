// The components in a backup, through the wiring's sources over the dashboard module on PostgreSQL: the export
// writes the exporting user's own components with their owner's id and name, the restore writes them back by each
// rule, and a hostile module file writes nothing it should not.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "backup/backup_fixture.h"
#include "backup/shared_clients.h"
#include "backup/source_list.h"
#include "dashboard/module.h"
#include "entity/dashboard.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "support/files.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

using core::testing::ReadFile;

// A stored component as the table holds it.
struct Stored {
  std::string name;
  std::string owner;
  Json cells;
  bool operator==(const Stored&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Stored& s) {
  return os << "{" << s.name << ", " << s.owner << ", " << s.cells.dump() << "}";
}

class ComponentBackupTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_ptr_ = std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
    dashboards_ = std::make_unique<dashboard::Module>(db_ptr_);
    SourceList sources;
    dashboards_->BackupSources(sources);
    // u1 is the configured root user: he may restore.
    served_ = std::make_unique<testing::Served>(db_ptr_, nullptr, SharedPool(), project_,
                                                (dir_.path / "backup").string(), sources.Take(), ExportConf{}, "u1");
    std::vector<entity::User> users(2);
    users[0].id = "u1";
    users[0].name = "one";
    users[0].password = "digest-of-one";
    users[1].id = "u2";
    users[1].name = "two";
    users[1].password = "digest-of-two";
    Put(users);
  }
  void TearDown() override {
    served_.reset();
    StoreTest::TearDown();
  }

  const dashboard::ComponentService& Components() const { return *dashboards_->Component(); }
  // Writes a component with its id and owner as they are given, in place of one of that id.
  void Component(const std::string& id, const std::string& name, const std::string& owner, const Json& cells) {
    Drop(id);
    entity::Component c;
    c.id = id;
    c.name = name;
    c.user_id = owner;
    c.cells = cells.dump();
    Put(std::vector<entity::Component>{c});
  }
  void Drop(const std::string& id) { (void)Components().Delete(ctx_, project_, id); }
  // Every component of the project by id, whoever owns it.
  std::map<std::string, Stored> All() {
    static const sql::TableModel model = entity::Component::Model();
    std::vector<sql::Row> rows;
    sql::QueryOption q;
    (void)db_->FindFilter(ctx_, project_, "component", q, sql::Dest(rows, &model));
    std::map<std::string, Stored> out;
    auto text = [](const sql::Row& r, const char* key) {
      auto it = r.find(key);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& r : rows) {
      const std::string cells = text(r, "cells");
      out[text(r, "id")] =
          Stored{text(r, "name"), text(r, "user"), cells.empty() ? Json() : Json::parse(cells, nullptr, false)};
    }
    return out;
  }

  void WaitRunEnd() {
    core::testing::WaitUntil([&] { return !served_->module->run_control()->Busy(); }, std::chrono::seconds(60), 10ms);
    ASSERT_FALSE(served_->module->run_control()->Busy());
  }
  Json Row(const std::string& id) {
    static const sql::TableModel model = entity::Backup::Model();
    sql::Row found = Json::object();
    (void)db_->FindByID(ctx_, project_, "backup", id, sql::Dest(found, &model));
    return found;
  }
  // Exports as u1; the backup id.
  std::string Export() {
    auto r = served_->Call(
        "GET", "/core/backup/export?query=" + system::testing::Escape(R"({"name":"b","item":{"mongodb":true}})"));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string id = r.Doc().value("id", "");
    WaitRunEnd();
    // The dashboards of this module have no user store to be read with: the run names them, never the components.
    EXPECT_EQ(Row(id).value("log", ""), "备份未完成，有模块整体失败: 画面: 整个模块失败") << Row(id).dump();
    return id;
  }
  fs::path ModuleDir(const std::string& backup) const { return dir_.path / "backup" / project_ / backup / "mongo"; }
  // Restores the components of `backup` under `rule` as u1.
  void Restore(const std::string& backup, int rule, const std::string& status = "succeed") {
    const Json para{
        {"id", backup}, {"name", "r"}, {"moduleRules", {{"component", rule}}}, {"item", {{"mongodb", true}}}};
    auto r = served_->Call("GET", "/core/backup/import?query=" + system::testing::Escape(para.dump()));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.Doc().value("id", "");
    WaitRunEnd();
    EXPECT_EQ(Row(id).value("status", ""), status) << Row(id).dump();
  }
  // A backup folder written by hand with the components file given.
  std::string HandMade(const std::string& backup, const std::string& text) {
    fs::create_directories(ModuleDir(backup));
    std::ofstream(ModuleDir(backup) / "component.json") << text;
    return backup;
  }

  TempDir dir_;
  std::shared_ptr<sql::Client> db_ptr_;
  std::unique_ptr<dashboard::Module> dashboards_;
  std::unique_ptr<testing::Served> served_;
};

// The file holds the exporting user's components only, all of them past the first page, each with its owner's id
// and name and never a password digest.
TEST_P(ComponentBackupTest, TheExportHoldsTheUsersOwnComponentsWithoutDigests) {
  std::vector<entity::Component> rows;
  for (int i = 0; i < 1003; ++i) {
    entity::Component c;
    c.id = fmt::format("p{:04}", i);
    c.name = c.id;
    c.user_id = "u1";
    rows.push_back(std::move(c));
  }
  Put(rows);
  Component("c1", "甲", "u1", Json{{"k", 1}});
  Component("c3", "丙", "u2", Json{{"k", 3}});

  const std::string backup = Export();
  const std::string text = ReadFile(ModuleDir(backup) / "component.json");
  EXPECT_EQ(text.find("digest-of"), std::string::npos) << "no owner's password digest in the backup";
  Json items = Json::parse(text, nullptr, false);
  ASSERT_TRUE(items.is_array()) << text.substr(0, 300);
  std::map<std::string, Json> by_id;
  for (const auto& i : items) by_id[i.value("id", "")] = i;
  EXPECT_EQ(items.size(), 1004u) << "every page, no component twice";
  EXPECT_EQ(by_id.size(), 1004u);
  EXPECT_FALSE(by_id.contains("c3")) << "another user's component";
  ASSERT_TRUE(by_id.contains("c1"));
  EXPECT_EQ(by_id["c1"].value("name", ""), "甲");
  EXPECT_EQ(by_id["c1"].value("cells", Json()), Json({{"k", 1}}));
  EXPECT_EQ(by_id["c1"]["user"].value("id", ""), "u1") << by_id["c1"].dump();
  EXPECT_EQ(by_id["c1"]["user"].value("name", ""), "one") << by_id["c1"].dump();
  EXPECT_TRUE(by_id.contains("p1002"));
}

// After the backup c1 was changed, c2 deleted and c4 added; u2's c3 is never the restoring user's to touch.
TEST_P(ComponentBackupTest, ARestoreFollowsEachRule) {
  Component("c1", "甲", "u1", Json{{"k", 1}});
  Component("c2", "乙", "u1", Json{{"k", 2}});
  Component("c3", "丙", "u2", Json{{"k", 3}});
  const std::string backup = Export();

  const Stored c1{"甲", "u1", Json{{"k", 1}}}, c2{"乙", "u1", Json{{"k", 2}}}, c3{"丙", "u2", Json{{"k", 3}}};
  const Stored c1_changed{"甲改", "u1", Json{{"k", 9}}}, c4{"丁", "u1", Json{{"k", 4}}};
  struct Case {
    int rule;
    std::map<std::string, Stored> want;
  };
  const Case cases[] = {
      {0, {{"c1", c1}, {"c2", c2}, {"c3", c3}, {"c4", c4}}},          // replaced and added
      {1, {{"c1", c1_changed}, {"c2", c2}, {"c3", c3}, {"c4", c4}}},  // added only
      {2, {{"c1", c1}, {"c2", c2}, {"c3", c3}}},                      // the user's own renewed
      {3, {{"c1", c1_changed}, {"c3", c3}, {"c4", c4}}},              // read only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("rule {}", c.rule));
    Component("c1", "甲改", "u1", Json{{"k", 9}});
    Drop("c2");
    Component("c4", "丁", "u1", Json{{"k", 4}});
    Restore(backup, c.rule);
    EXPECT_EQ(All(), c.want);
    Drop("c4");
  }
}

// Items of the wrong shape, ids that are no plain names, another user's id, an item without owner; a file nested
// two hundred levels deep.
TEST_P(ComponentBackupTest, AHostileModuleFileWritesNothingWrong) {
  Component("c1", "甲", "u1", Json{{"k", 1}});
  Component("c3", "丙", "u2", Json{{"k", 3}});
  Json file = Json::array({
      5,
      "c1",
      nullptr,
      Json::array({Json{{"id", "c1"}}}),
      Json{{"id", 7}, {"name", "数字标识"}},
      Json{{"id", "h1"}, {"name", Json::array({"a"})}},
      Json{{"id", std::string("c1\0x", 4)}, {"name", "截断"}},
      Json{{"id", "../c1"}, {"name", "上级"}},
      Json{{"id", "c3"}, {"name", "夺取"}, {"user", {{"id", "u1"}}}},
      Json{{"id", "c1"}, {"name", "无主"}},
  });
  Restore(HandMade("hostile", file.dump()), 0);
  auto all = All();
  // Only the well-formed items were written: c1 under its own id keeps its owner, "../c1" is a name like any other.
  EXPECT_EQ(all.at("c1"), (Stored{"无主", "u1", nullptr}));
  EXPECT_EQ(all.at("c3"), (Stored{"丙", "u2", Json{{"k", 3}}})) << "another user's component stays his";
  EXPECT_EQ(all.at("../c1").name, "上级");
  EXPECT_EQ(all.at("../c1").owner, "u1");
  for (const auto& [id, s] : all) {
    EXPECT_NE(s.name, "数字标识");
    EXPECT_NE(s.name, "截断") << "an id cut at its NUL";
    EXPECT_NE(id, "h1");
  }
  EXPECT_FALSE(fs::exists(ModuleDir("hostile").parent_path() / "c1"));

  // Too deep to be read: nothing is deleted under rule 2, nothing created.
  const auto before = All();
  const std::string deep = R"([{"id":"d1","name":"深","cells":)" + std::string(200, '[') + std::string(200, ']') + "}]";
  // The components are lost to this restore, which ends "fail" naming them.
  Restore(HandMade("deep", deep), 2, "fail");
  EXPECT_EQ(All(), before);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ComponentBackupTest, ::testing::Values("postgres"), core::testing::DialectLabel);

}  // namespace
}  // namespace core::backup
