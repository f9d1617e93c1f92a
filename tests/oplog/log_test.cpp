// The operation log: the writes under /core/log in process on the engine against real databases, the quota, level
// and save rules of the project settings, the related objects of a read, the gRPC face and hostile input.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <functional>

#include "app/guard_fixture.h"
#include "core/core.grpc.pb.h"
#include "entity/dashboard.h"
#include "entity/dept.h"
#include "entity/helpers/store_fixture.h"
#include "entity/report.h"
#include "entity/role.h"
#include "entity/setting.h"
#include "entity/table.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/route_table.h"
#include "oplog/log_service.h"
#include "oplog/log_types.h"
#include "oplog/module.h"
#include "settings/dependencies.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;

// Returns whatever pointer list holds. It starts out null and no test here fills it, so the store
// runs without a dependency list from this source.
class FixedDependencies : public settings::DependencySource {
 public:
  std::shared_ptr<const Json> DependencyList() const override { return list; }
  std::shared_ptr<const Json> list;
};

// Answers each department query from its two public fields and ignores the arguments. The fixture
// keeps the shared pointer it hands to the store, so a test can change ids or switch fail on
// between two reads without building the module again.
class FixedDepartments : public RecordDepartments {
 public:
  Result<std::vector<std::string>> QueryTableDataDept(const Ctx&, std::string_view, const entity::TableSchema&,
                                                      const std::string&) const override {
    if (fail) return Fail(Errorf("dept read failed"));
    return ids;
  }
  std::vector<std::string> ids;
  bool fail = false;
};

// True only for exactly 24 lower-case hex digits. An upper-case digit fails it, so it also pins
// the spelling of generated ids.
bool IsHex24(const std::string& s) {
  return s.size() == 24 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Runs the module's routes on an in-process engine over the database the test parameter selects.
// The client, context, project id and Put come from StoreTest. Tests write through HTTP, gRPC or
// the store, then check the outcome with Row, which reads the log table directly.
class LogTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function. Without this check the lines
    // below would run on a database that was never opened.
    if (HasFatalFailure()) return;
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: the dependency list stays absent
    // Bounds each attempt at the address above, so a test waits a second at most for it to give
    // up.
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, db(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    setting_ = *setting;
    // The deps share the fixture's own objects. A later setting_->Forget or a changed
    // departments_->ids is therefore seen by the store already built.
    LogStoreDeps deps;
    deps.db = db();
    deps.settings = setting_;
    deps.dependencies = deps_;
    deps.departments = departments_;
    module_ = std::make_unique<Module>(auther_, core::SystemClock(), deps, "root");
    http::RouteTable table({"/core/log"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, core::testing::RightsGuardOf(auther_, db())).has_value());
    // Has to come after setting_ is built, because Related begins by calling Forget on it.
    Related();
  }

  // The tables of the related objects exist in every real project: the acting user and a dashboard.
  // The project set up afresh, its settings rows written behind the settings store's back: the store is told, as
  // the settings service tells it after its own writes.
  void Related() {
    // Settings read before a DropDB would otherwise still be applied to the emptied project. Any
    // test that drops the database and needs these rows calls Related again.
    setting_->Forget(project_);
    entity::User u;
    u.id = "u1";
    u.name = "张三";
    Put(std::vector<entity::User>{u});
    // This row makes the dashboard table exist while an id such as "gone" still finds nothing in
    // it. That is a different case from a table that is missing altogether.
    entity::Dashboard d;
    d.id = "other-dashboard";
    d.name = "d";
    Put(std::vector<entity::Dashboard>{d});
  }

  // A shared_ptr that owns nothing: the empty deleter leaves the client to the base fixture.
  // Whatever receives this pointer must not use it after the base has torn the client down.
  std::shared_ptr<sql::Client> db() {
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }

  // Calls as "u1", the user Related stores. With token false it passes an empty user to As, which
  // then sends no Authorization header at all.
  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             std::vector<std::pair<std::string, std::string>> extra = {}, bool token = true) {
    return As(token ? "u1" : "", method, target, std::move(body), std::move(extra));
  }
  // The call with the token of `user` (none when empty).
  Reply As(const std::string& user, const std::string& method, const std::string& target, std::string body = "",
           std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The project header goes out on every call, with or without a token, so a 401 in these tests
    // is about the token or the user's rights and not about a missing project. Extra headers are
    // appended and do not replace these.
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    for (auto& e : extra) h.push_back(std::move(e));
    return Serve(*engine_, method, target, h, std::move(body));
  }

  // Posts as "u1" and returns the answered id, or an empty string when the answer has none. It
  // uses EXPECT because ASSERT cannot be used in a function that returns a value, so callers check
  // the id themselves where it matters. An answered id does not prove that a row was stored.
  std::string Post(const Json& entry, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto r = Call("POST", "/core/log", entry.dump(), std::move(extra));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }

  // The stored row alone, without related objects; an empty id when there is none.
  entity::Log Row(const std::string& id) {
    static const sql::TableModel model = entity::Log::Model();
    sql::Row found = Json::object();
    // A failed read and a missing row both leave the entry default-built, with an empty id. Tests
    // of absence therefore check that id is empty.
    auto st = db_->FindByID(ctx_, project_, "log", id, sql::Dest(found, &model));
    entity::Log row;
    if (st && !found.empty()) EXPECT_TRUE(row.FromRow(found).has_value());
    return row;
  }

  // A table definition "设备" of a fresh id with one record "r1" in its table.
  void RecordTable(entity::Table& t) {
    // The definition's id is also the name of the table its records live in, as the Save below
    // shows. The random part gives each call a table of its own.
    t.id = "rec_" + core::testing::RandomName("");
    t.title = "设备";
    Put(std::vector<entity::Table>{t});
    // The record table borrows the department model, which has the id and name columns the record
    // needs.
    static const sql::TableModel rec_model = entity::Dept::Model();
    sql::Row rec = Json{{"id", "r1"}, {"name", "记录"}};
    // ASSERT only returns from this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE so that the
    // test itself stops too.
    ASSERT_TRUE(db_->Save(ctx_, project_, t.id, sql::Item(rec, &rec_model)).has_value());
  }

  // Writes one settings row; a null argument leaves its column unset. Each call adds a row under a
  // fresh id and replaces none, so the loops that try several settings drop the database before
  // each one. The Forget at the end makes the next request read the new row.
  void Settings(const Json& log_block, const Json& save_rule = nullptr) {
    entity::Setting s;
    s.id = entity::NewObjectId();
    s.name = "s";
    if (!log_block.is_null()) s.log = log_block.dump();
    if (!save_rule.is_null()) s.log_save_rule = save_rule.dump();
    Put(std::vector<entity::Setting>{s});
    setting_->Forget(project_);
  }

  // Signs the tokens in As and checks them in the engine's guard, so both sides must use this same
  // object.
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<FixedDependencies> deps_ = std::make_shared<FixedDependencies>();
  std::shared_ptr<FixedDepartments> departments_ = std::make_shared<FixedDepartments>();
  std::shared_ptr<settings::SettingStore> setting_;
  std::unique_ptr<Module> module_;
  // Declared after module_ and therefore destroyed before it, so no registered route outlives the
  // module that supplied it.
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(LogTest, CreateCompletesTheEntryAndTakesTheFirstMatchingLevel) {
  // Only a boolean true marks a type. "text" holds the string "true" and is passed over, "off"
  // holds false, "重要" is the first real match, and "later" matches as well but comes too late. The
  // level "given" in the body is overwritten by the match.
  Settings({{"logLevel", Json::array({{{"name", "text"}, {"logType", {{"表增加", "true"}}}},
                                      {{"name", "off"}, {"logType", {{"表增加", false}}}},
                                      {{"name", "重要"}, {"logType", {{"表增加", true}}}},
                                      {{"name", "later"}, {"logType", {{"表增加", true}}}}})}});
  std::string id = Post({{"type", "表增加"}, {"data", {{"name", "x"}}}, {"level", "given"}},
                        {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}});
  ASSERT_TRUE(IsHex24(id)) << id;
  auto row = Row(id);
  ASSERT_EQ(row.id, id);
  // The body has no message, so the type fills it. Both search names come from data.name.
  EXPECT_EQ(row.message.value_or(""), "表增加");
  EXPECT_EQ(row.data_tmp_name.value_or(""), "x");
  EXPECT_EQ(row.obj_tmp_name.value_or(""), "x");
  EXPECT_EQ(row.level.value_or(""), "重要");
  EXPECT_EQ(row.user_id, "u1");
  EXPECT_EQ(row.remote_addr, "10.1.2.3");
  EXPECT_TRUE(row.time.has_value());

  // An empty first forwarded element falls back to "X-Real-Ip"; a type no level marks gets none.
  std::string other = Post({{"type", "表删除"}}, {{"X-Forwarded-For", ",10.0.0.1"}, {"X-Real-Ip", "10.9.9.9"}});
  auto second = Row(other);
  EXPECT_EQ(second.remote_addr, "10.9.9.9");
  EXPECT_EQ(second.level.value_or(""), "");
  EXPECT_EQ(second.message.value_or(""), "表删除");
}

TEST_P(LogTest, TheTimeKeepsItsOffsetAndAnArchivedIdIsRefused) {
  // One clock time with three offsets: three instants.
  struct Case {
    std::string time;
    int64_t unix_seconds;
  };
  // 10:00 at +08:00 is 02:00 UTC, or 1714528800. The same clock time in UTC is 28800 seconds
  // later, and at -05:00 another 18000 seconds later. If the offset were dropped, the first three
  // would be equal. The last case shows that a half second does not move the whole seconds.
  const Case cases[] = {
      {"2024-05-01T10:00:00+08:00", 1714528800},
      {"2024-05-01T10:00:00Z", 1714557600},
      {"2024-05-01T10:00:00-05:00", 1714575600},
      {"2024-05-01T10:00:00.500+08:00", 1714528800},
  };
  for (const auto& c : cases) {
    const std::string id = Post({{"type", "表增加"}, {"time", c.time}});
    auto row = Row(id);
    ASSERT_TRUE(row.time.has_value()) << c.time;
    EXPECT_EQ(row.time->UnixSeconds(), c.unix_seconds) << c.time;
  }

  // An id the archive holds is refused and nothing is written to the log; a fresh id passes.
  entity::Log archived;
  archived.id = entity::NewObjectId();
  archived.type = "表增加";
  archived.message = "archived";
  archived.time = entity::Time::FromSys(std::chrono::system_clock::now());
  static const sql::TableModel archive_model = entity::Log::ArchiveModel();
  // Saved straight into log_archive, so the id exists in the archive and nowhere in the log. The
  // refusal below can then only come from a look at the archive.
  ASSERT_TRUE(db_->Save(ctx_, project_, "log_archive", sql::Item(archived.ToRow(), &archive_model)).has_value());
  auto again = Call("POST", "/core/log", Json{{"id", archived.id}, {"type", "表增加"}}.dump());
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_TRUE(Row(archived.id).id.empty());
  const std::string fresh = entity::NewObjectId();
  // An id the caller supplies is kept and answered as it is; one is generated only when the body
  // has none.
  EXPECT_EQ(Post({{"id", fresh}, {"type", "表增加"}}), fresh);
  EXPECT_EQ(Row(fresh).id, fresh);
}

// A write stopped by the quota or the save rule still answers 200 with a well-formed id. The
// caller cannot tell from the answer that nothing was kept, so the test looks for the row.
TEST_P(LogTest, QuotaAndSaveRuleAnswerAnIdButStoreNothing) {
  struct Case {
    const char* name;
    Json block;
    Json save_rule;
    bool stored;
  };
  // The loop stores one entry beforehand, so the count is 1 at the time of the post. A maximum of
  // 1 leaves no room, 2 leaves room for one more, and -1 is already exceeded. A save rule blocks
  // only the type it sets to false, so the rule for "表删除" lets "表增加" through.
  const std::vector<Case> cases = {
      {"at maximum", {{"logCountLimit", {{"maxCount", 1}}}}, nullptr, false},
      {"below maximum", {{"logCountLimit", {{"maxCount", 2}}}}, nullptr, true},
      {"negative maximum", {{"logCountLimit", {{"maxCount", -1}}}}, nullptr, false},
      {"type switched off", nullptr, {{"表增加", false}}, false},
      {"other type switched off", nullptr, {{"表删除", false}}, true},
      {"no settings row", nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)db_->DropDB(ctx_, project_);
    Related();
    // With both parts null no settings row is written at all, which is what the last case needs.
    if (!c.block.is_null() || !c.save_rule.is_null()) Settings(c.block, c.save_rule);
    // One entry is there already, so the project has its log table.
    entity::Log earlier;
    // Put goes round the service, so neither the quota nor the save rule can turn this entry away.
    earlier.id = entity::NewObjectId();
    earlier.type = "old";
    Put(std::vector<entity::Log>{earlier});
    std::string id = Post({{"type", "表增加"}, {"data", {{"name", "x"}}}});
    ASSERT_TRUE(IsHex24(id)) << id;
    EXPECT_EQ(Row(id).id.empty(), !c.stored);
    if (!c.stored) {
      // Deleting the answered id reports it as unknown, the same code as for an id that never
      // existed. The call is made as root because an ordinary user is turned away with 401.
      auto r = As("root", "DELETE", "/core/log/" + id);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Doc().value("code", 0), 120050015) << r.body;
    }
  }
}

// Unlike a reached quota, a log block that cannot be read is an error to the caller: the write
// must not answer 200, and it must not go ahead as if there were no rules.
TEST_P(LogTest, ALogBlockOfTheWrongShapeFailsTheWriteAndStoresNothing) {
  // The three shapes are a maximum given as text, a level list that is an object instead of an
  // array, and a level whose name is a number.
  for (const Json& block : {Json{{"logCountLimit", {{"maxCount", "5"}}}}, Json{{"logLevel", {{"name", "x"}}}},
                            Json{{"logLevel", Json::array({{{"name", 3}}})}}}) {
    SCOPED_TRACE(block.dump());
    (void)db_->DropDB(ctx_, project_);
    Settings(block);
    auto r = Call("POST", "/core/log", R"({"type":"表增加"})");
    EXPECT_NE(r.status, 200) << r.body;
    // A refused write answers no id to look up, so the whole log is read. The read itself must
    // succeed even though the database was dropped and no entry has been put since.
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "log", sql::QueryOption{}, sql::Dest(rows));
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(rows.empty());
  }
}

TEST_P(LogTest, ReplaceKeepsTheTimeAndEmptiesWhatTheBodyLacks) {
  std::string id = Post({{"type", "表增加"}, {"message", "m"}, {"ext", {{"a", 1}}}, {"data", {{"name", "x"}}}});
  auto before = Row(id);
  ASSERT_TRUE(before.time.has_value());
  // The body tries to change both the time and the id. The time stays the stored one, the id in
  // the path decides which row is written, and no row "other" appears.
  auto r = As("root", "PUT", "/core/log/" + id, R"({"type":"表修改","time":"2001-02-03 04:05:06","id":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  auto after = Row(id);
  EXPECT_EQ(after.type, "表修改");
  EXPECT_EQ(after.time, before.time);
  EXPECT_EQ(after.message.value_or(""), "");
  EXPECT_EQ(after.data_tmp_name.value_or(""), "");
  // Accepts an absent column as well as the JSON text "null"; both mean that the old {"a":1} is
  // gone.
  EXPECT_EQ(after.ext.value_or("null"), "null");
  EXPECT_TRUE(Row("other").id.empty());

  // PUT and DELETE both fail on an id no entry has. PATCH differs: there an unknown id still
  // answers 200.
  for (const char* method : {"PUT", "DELETE"}) {
    auto missing = As("root", method, "/core/log/ffffffffffffffffffffffff", method == std::string("PUT") ? "{}" : "");
    EXPECT_EQ(missing.status, 400) << method;
    EXPECT_EQ(missing.Doc().value("code", 0), 120050015) << missing.body;
  }
  ASSERT_EQ(As("root", "DELETE", "/core/log/" + id).status, 200);
  EXPECT_TRUE(Row(id).id.empty());
}

TEST_P(LogTest, PatchWritesOnlyTheGivenKeysAndReachesNestedOnes) {
  std::string id = Post({{"type", "表增加"}, {"message", "m"}});
  // "user.id" is a dotted path that ends up in the user_id column. The unknown key is dropped
  // without failing the request, and type, which the body leaves out, stays as it was.
  auto r = As("root", "PATCH", "/core/log/" + id, R"({"user.id":"u2","message":"changed","unknownKey":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = Row(id);
  EXPECT_EQ(row.user_id, "u2");
  EXPECT_EQ(row.message.value_or(""), "changed");
  EXPECT_EQ(row.type, "表增加");
  // An unknown id changes nothing and is no failure.
  EXPECT_EQ(As("root", "PATCH", "/core/log/ffffffffffffffffffffffff", R"({"message":"x"})").status, 200);
  EXPECT_TRUE(Row("ffffffffffffffffffffffff").id.empty());
}

TEST_P(LogTest, OnlyTheRootUserAndAdministratorsChangeEntriesAndPostsSpeakForTheCaller) {
  entity::User admin;
  admin.id = "admin";
  admin.name = "admin";
  // This flag, not the name "admin", sets the user apart from "u1", who below gets only an
  // ordinary role.
  admin.is_super = true;
  Put(std::vector<entity::User>{admin});
  entity::Role role;
  role.id = "r0";
  role.name = "operator";
  Put(std::vector<entity::Role>{role});
  // Gives "u1" a role, so the refusals below show that having some role is not enough to change an
  // entry.
  Put(std::vector<entity::UserRole>{entity::UserRole{1, "u1", "r0"}});
  // The entry is created as root, so the 401 answers below concern an entry that belongs to
  // someone else.
  const std::string id =
      Json::parse(As("root", "POST", "/core/log", R"({"type":"表增加","message":"m"})").body).value("InsertedID", "");
  ASSERT_EQ(Row(id).user_id, "root");

  for (const char* method : {"PUT", "PATCH", "DELETE"}) {
    auto r = As("u1", method, "/core/log/" + id, method == std::string("DELETE") ? "" : R"({"message":"x"})");
    EXPECT_EQ(r.status, 401) << method << ": " << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 401) << method << ": " << r.body;
  }
  // A token of a user the project does not know is no administrator either.
  EXPECT_EQ(As("ghost", "DELETE", "/core/log/" + id).status, 401);
  // A refusal that came after the write would show here: the row must still be there with its
  // first message.
  auto kept = Row(id);
  EXPECT_EQ(kept.id, id);
  EXPECT_EQ(kept.message.value_or(""), "m");
  ASSERT_EQ(As("admin", "PATCH", "/core/log/" + id, R"({"message":"by admin"})").status, 200);
  EXPECT_EQ(Row(id).message.value_or(""), "by admin");
  ASSERT_EQ(As("admin", "DELETE", "/core/log/" + id).status, 200);
  EXPECT_TRUE(Row(id).id.empty());

  // A user's entry is his own, whatever user it names and whatever request type it claims.
  const std::string body = R"({"type":"表增加","user":{"id":"admin"}})";
  const std::string own = Json::parse(As("u1", "POST", "/core/log", body).body).value("InsertedID", "");
  EXPECT_EQ(Row(own).user_id, "u1");
  // The header alone changes nothing for "u1", who has no standing as a service caller.
  const std::string claimed =
      Json::parse(As("u1", "POST", "/core/log", body, {{"Request-Type", "service"}}).body).value("InsertedID", "");
  EXPECT_EQ(Row(claimed).user_id, "u1");
  // A service request of a caller whose "service" counts names the acting user.
  module_->SetServiceCallerCheck([](const Ctx&, std::string_view, const std::string& user) { return user == "root"; });
  const std::string named =
      Json::parse(As("root", "POST", "/core/log", body, {{"Request-Type", "service"}}).body).value("InsertedID", "");
  EXPECT_EQ(Row(named).user_id, "admin");
  const std::string plain = Json::parse(As("root", "POST", "/core/log", body).body).value("InsertedID", "");
  EXPECT_EQ(Row(plain).user_id, "root");
}

TEST_P(LogTest, GetAttachesWhatExistsAndStandsInForWhatDoesNot) {
  // The related rows: a user, a table definition with one record and its department, no dashboard, no report
  // table and a warning service that is not deployed.
  entity::Table t;
  ASSERT_NO_FATAL_FAILURE(RecordTable(t));
  entity::Dept d;
  d.id = "d1";
  d.name = "一车间";
  Put(std::vector<entity::Dept>{d});
  // The store asks for a record's departments by id and then loads the rows, so "d1" has to match
  // the department saved above.
  departments_->ids = {"d1"};

  entity::Log e;
  // Put stores the entry as it is, dangling references included, without the completion a post
  // would go through.
  e.id = entity::NewObjectId();
  e.type = "表记录修改";
  e.user_id = "u1";
  e.table_id = t.id;
  e.table_data_id = "r1";
  e.dashboard_id = "gone";
  e.report_id = "rep";
  e.warning_id = "w1";
  Put(std::vector<entity::Log>{e});

  // Goes to the store directly, so the related objects are checked as typed values and not through
  // their JSON form.
  auto got = module_->Store()->Get(ctx_, project_, e.id);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->user);
  EXPECT_EQ(got->user->name, "张三");
  ASSERT_TRUE(got->table);
  EXPECT_EQ(got->table->title, "设备");
  EXPECT_EQ(got->table_data.value("name", ""), "记录");
  EXPECT_EQ(got->department_ids, std::vector<std::string>{"d1"});
  ASSERT_EQ(got->department.size(), 1u);
  EXPECT_EQ(got->department[0]->name, "一车间");
  // The dashboard table exists without the row, and the read gives an object with an empty id. The
  // report and the warning have nothing to ask, and there the object carries the id the entry
  // names. Callers get a non-null pointer in all three cases.
  ASSERT_TRUE(got->dashboard);
  EXPECT_TRUE(got->dashboard->id.empty());
  ASSERT_TRUE(got->report);
  EXPECT_EQ(got->report->id, "rep");
  ASSERT_TRUE(got->warning);
  EXPECT_EQ(got->warning->id, "w1");

  // A failing department read fails the whole read with its own code.
  departments_->fail = true;
  auto failed = module_->Store()->Get(ctx_, project_, e.id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 120060005);
  departments_->fail = false;

  // A definition deleted since: the record is not looked for, and the entry still reads.
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, "table", t.id).has_value());
  auto orphan = module_->Store()->Get(ctx_, project_, e.id);
  ASSERT_TRUE(orphan.has_value()) << orphan.error().Text();
  EXPECT_TRUE(orphan->table_data.is_null() || orphan->table_data.empty());

  // An unknown id is no error for GetV2; it gives an empty object.
  auto v2 = module_->Store()->GetV2(ctx_, project_, "ffffffffffffffffffffffff");
  ASSERT_TRUE(v2.has_value()) << v2.error().Text();
  EXPECT_EQ(*v2, Json::object());
}

// The writers that announce an entry build the announcement from what they stored instead of reading it again:
// it must be what the read gives, time (to the second, local clock), JSON columns, empty and absent columns and
// the related objects included, on every database.
TEST_P(LogTest, TheStoredEntryInHandIsWhatItsReadBackGives) {
  entity::Table t;
  ASSERT_NO_FATAL_FAILURE(RecordTable(t));
  departments_->ids = {"d1"};
  entity::Dept d;
  d.id = "d1";
  d.name = "一车间";
  Put(std::vector<entity::Dept>{d});

  // Values whose text may change on the way through a JSON column: quotes and a line break, 3
  // beside 3.0, an unsigned number above the signed 64-bit range, a negative one near its lower
  // end, empty and null values, and nested lists and objects.
  const Json record = {{"name", "泵 \"一\"\n"},
                       {"n", 3},
                       {"f", 3.5},
                       {"whole", 3.0},
                       {"big", 18446744073709551615ULL},
                       {"neg", -9223372036854775807LL},
                       {"tiny", 0.1},
                       {"empty", ""},
                       {"none", nullptr},
                       {"yes", true},
                       {"list", Json::array({1, "a", Json::object(), Json::array()})},
                       {"nested", {{"k", {{"deep", Json::array({2.25})}}}}}};
  struct Case {
    const char* name;
    Json data;
    Json old_data;
    std::string table_id;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"an addition", record, nullptr, "", "u1"},
      {"an edit with old data", record, {{"name", "旧"}, {"n", 2}}, "", "u1"},
      {"a deletion of nothing", Json::object(), nullptr, "", "u1"},
      {"an unknown user", record, nullptr, "", "nobody"},
      {"a record of a table", record, nullptr, t.id, "u1"},
      // Numbers PostgreSQL's jsonb spells back otherwise (1e+18 as an integer, -0.0 as 0.0).
      {"respelled numbers", {{"e", 1e20}, {"i", 1e18}, {"z", -0.0}, {"small", 1.5e-7}}, nullptr, "", "u1"},
  };
  // Built directly over the module's store, because CreateStored hands back the stored entry that
  // the comparison needs.
  LogService service(module_->Store(), core::SystemClock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entity::LogSchema entry;
    entry.type = "表记录增加";
    entry.message = "表记录增加";
    entry.remote_addr = "10.0.0.1";
    entry.data = c.data;
    if (!c.old_data.is_null()) entry.old_data = c.old_data;
    entry.table_data = Json{{"id", "r1"}};
    entry.ext = Json{{"id", "r1"}};
    entry.ext_name = "t1";
    entry.need_permission = "t1.view";
    if (!c.table_id.empty()) {
      // Only the id is set. The title and the record's departments in the result must come from
      // the database, in the entry in hand as well as in the one read back.
      entry.table = std::make_shared<entity::TableSchema>();
      entry.table->id = c.table_id;
    }
    // Success has two levels: the outer result says that nothing failed, the inner value is there
    // only if a row was written. The call also completes entry in place, which is where the id
    // used for the read comes from.
    auto stored = service.CreateStored(ctx_, project_, "", c.user, entry);
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    ASSERT_TRUE(stored->has_value());
    auto read = module_->Store()->GetStored(ctx_, project_, entry.id);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    // Both entries pass through the same FromEntity conversion, so a difference in the output can
    // only come from the stored form.
    entity::LogSchema in_hand, read_back;
    ASSERT_TRUE(in_hand.FromEntity(**stored).has_value());
    ASSERT_TRUE(read_back.FromEntity(*read).has_value());
    // Without this check two empty times would compare equal and hide a lost column.
    EXPECT_FALSE(read_back.time.empty());
    // Compared as text on purpose: as JSON values 3 and 3.0 are equal, while their dumps "3" and
    // "3.0" are not.
    EXPECT_EQ(in_hand.ToJson().dump(), read_back.ToJson().dump());
  }

  // An entry the save rule declines is stored nowhere and handed back as nothing.
  Settings(nullptr, {{"表记录增加", false}});
  entity::LogSchema declined;
  declined.type = "表记录增加";
  auto none = service.CreateStored(ctx_, project_, "", "u1", declined);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(Row(declined.id).id.empty());
}

TEST_P(LogTest, HostileInputIsRefusedClearly) {
  std::string id = Post({{"type", "表增加"}});
  // 5000 arrays inside one another, properly closed. The text is valid JSON, so only its depth can
  // be the reason for refusing it.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  std::string deep_obj = R"({"type":"x","data":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  // The string with the embedded zero byte is built with an explicit length of 13, since a plain C
  // string would end at that byte. The last two targets carry an encoded line break and an encoded
  // zero byte in the id.
  const std::vector<Case> cases = {
      {"POST", "/core/log", deep},
      {"POST", "/core/log", deep_obj},
      {"PUT", "/core/log/" + id, deep_obj},
      {"PATCH", "/core/log/" + id, deep_obj},
      {"POST", "/core/log", std::string("{\"type\":\"a\0b\"", 13) + "}"},
      {"POST", "/core/log", R"({"type":5})"},
      {"POST", "/core/log", R"({"data":"text"})"},
      {"POST", "/core/log", R"({"time":"not a time"})"},
      {"PATCH", "/core/log/" + id, R"([1,2])"},
      {"PUT", "/core/log/" + id, R"({"user":"u1"})"},
      {"POST", "/core/log", "not json"},
      {"DELETE", "/core/log/a%0D%0Ab", ""},
      {"PUT", "/core/log/a%00b", "{}"},
  };
  for (const auto& c : cases) {
    // The body is cut to 40 characters because the nested ones are thousands of brackets long.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    // Sent as root, so a refusal comes from the input and not from missing rights.
    auto r = As("root", c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.Doc().is_object()) << r.body;
  }
  // The entry the refused writes aimed at is unchanged.
  EXPECT_EQ(Row(id).type, "表增加");
  // Every write needs a token.
  EXPECT_EQ(Call("POST", "/core/log", R"({"type":"x"})", {}, false).status, 401);
  // The entry must outlive the refused delete, which the next line checks.
  EXPECT_EQ(Call("DELETE", "/core/log/" + id, "", {}, false).status, 401);
  EXPECT_EQ(Row(id).id, id);
}

TEST_P(LogTest, GrpcCreateNeedsAProjectAndAnswersTheCompletedEntry) {
  auto middleware = auth::TokenMiddleware::New(auther_, "root");
  ASSERT_TRUE(middleware.has_value());
  grpcserver::ServerOptions o;
  o.host = "127.0.0.1";
  // The same token step a real server would run before each call. It is given "root" as the module
  // is, so both agree on who the root user is.
  o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto server = grpcserver::GrpcServer::Create(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // The providers are collected in the registry first, then the router is built over it, and only
  // then does the server start. The port is read from the running server.
  grpcserver::ProviderRegistry registry((*server)->Chain());
  ASSERT_TRUE(module_->Providers(registry).has_value());
  grpcserver::GrpcRouter router(registry);
  ASSERT_TRUE((*server)->Start(router).has_value());
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials());
  auto stub = ::core::LogService::NewStub(channel);
  const std::string token = system::testing::TokenFor(*auther_, project_, "u1");
  // A platform service token passes the token step without a project; the provider itself then refuses.
  auto spm = auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeSpm)}, "", "svc");
  ASSERT_TRUE(spm.has_value());
  // Picks the token in this order: the one passed in as, else the user's token when a project is
  // sent, else the platform service token. Leaving out the project therefore also changes the
  // caller.
  auto call = [&](const std::string& data, bool with_project, api::Response* out, const std::string& as = "") {
    grpc::ClientContext c;
    // A server that never answers fails the test after 20 seconds instead of hanging it.
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    if (with_project) c.AddMetadata("x-request-project", project_);
    c.AddMetadata("authorization", !as.empty() ? as : with_project ? token : spm->access_token);
    api::CreateRequest req;
    req.set_data(data);
    return stub->Create(&c, req, out);
  };
  // A refusal may arrive as a gRPC status or as a response whose status is false. The text of both
  // is joined, so the checks do not depend on which way was taken.
  auto text = [](const grpc::Status& st, const api::Response& r) {
    return st.error_message() + r.info() + r.detail();
  };

  api::Response anon;
  auto st = call(R"({"type":"表增加"})", false, &anon);
  EXPECT_FALSE(st.ok() && anon.status());
  EXPECT_NE(text(st, anon).find("无项目信息"), std::string::npos) << text(st, anon);

  const std::string deep = R"({"data":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  for (const std::string& bad : {std::string(), std::string("{"), std::string("[1]"), std::string(R"({"type":5})"),
                                 std::string("{\"type\":\"a\0b\"}", 14), deep}) {
    // A fresh response each time, so a status left by an earlier call cannot be mistaken for this
    // one's.
    api::Response r;
    auto refused = call(bad, true, &r);
    EXPECT_FALSE(refused.ok() && r.status()) << bad.substr(0, 20);
  }

  Settings({{"logLevel", Json::array({{{"name", "一般"}, {"logType", {{"表增加", true}}}}})}});
  api::Response reply;
  auto ok = call(R"({"type":"表增加","data":{"name":"x"}})", true, &reply);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  ASSERT_TRUE(reply.status()) << reply.info() << reply.detail();
  EXPECT_EQ(reply.code(), 200);
  // The result is the completed entry as JSON text, where the HTTP face answers only an id. The
  // generated id and the level from the settings are both in it.
  Json doc = Json::parse(reply.result());
  std::string id = doc.value("id", "");
  ASSERT_TRUE(IsHex24(id)) << reply.result();
  EXPECT_EQ(doc.value("level", ""), "一般");
  auto row = Row(id);
  EXPECT_EQ(row.user_id, "u1");
  // The address stays empty for an entry created over gRPC.
  EXPECT_EQ(row.remote_addr, "");

  // The acting user is the caller's, whoever the entry names; the platform (its service token, the root user)
  // writes for the user it names.
  auto service =
      auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject), true}, "default", "root");
  ASSERT_TRUE(service.has_value());
  // Each row gives a caller and the user expected in the stored entry. A plain user naming root is
  // stored as "u1". The other two name "u9", a user this test never saves, and that id is stored
  // all the same.
  const struct {
    const char* who;
    std::string token;
    const char* stored;
  } actors[] = {
      {"a plain user naming root", token, "u1"},
      {"the root user", system::testing::TokenFor(*auther_, project_, "root"), "u9"},
      {"the service token", service->access_token, "u9"},
  };
  for (const auto& a : actors) {
    SCOPED_TRACE(a.who);
    // Puts the JSON together around the user id: "root" when the plain user is calling, "u9" for
    // the two that may name someone.
    const std::string named = std::string(R"({"type":"表增加","user":{"id":")") +
                              (std::string(a.stored) == "u1" ? "root" : "u9") + R"("},"userName":"someone"})";
    api::Response r;
    auto done = call(named, true, &r, a.token);
    ASSERT_TRUE(done.ok() && r.status()) << text(done, r);
    const std::string made = Json::parse(r.result()).value("id", "");
    EXPECT_EQ(Row(made).user_id, a.stored);
  }

  // An id the archive holds is refused as on the HTTP face, and the log gets no entry of it; a fresh id passes.
  entity::Log archived;
  archived.id = entity::NewObjectId();
  archived.type = "表增加";
  archived.time = entity::Time::FromSys(std::chrono::system_clock::now());
  static const sql::TableModel archive_model = entity::Log::ArchiveModel();
  ASSERT_TRUE(db_->Save(ctx_, project_, "log_archive", sql::Item(archived.ToRow(), &archive_model)).has_value());
  // Tried with both kinds of caller: the right to write for another user does not lift the archive
  // rule.
  for (const std::string& as : {token, service->access_token}) {
    api::Response r;
    auto refused = call(Json{{"id", archived.id}, {"type", "表增加"}}.dump(), true, &r, as);
    EXPECT_FALSE(refused.ok() && r.status());
    EXPECT_NE(text(refused, r).find("已归档"), std::string::npos) << text(refused, r);
  }
  EXPECT_TRUE(Row(archived.id).id.empty());
  const std::string fresh = entity::NewObjectId();
  api::Response r;
  auto passed = call(Json{{"id", fresh}, {"type", "表增加"}}.dump(), true, &r);
  ASSERT_TRUE(passed.ok() && r.status()) << text(passed, r);
  EXPECT_EQ(Row(fresh).id, fresh);
  (*server)->Stop();
}

// Runs every LogTest case once per database, with DialectLabel supplying the readable part of the
// test name.
INSTANTIATE_TEST_SUITE_P(Db, LogTest, ::testing::Values("sqlite3", "postgres", "mysql"), core::testing::DialectLabel);

// ---- no server needed ----

TEST(LogTypeCatalogue, HoldsTheFixedGroups) {
  Json doc = Json::parse(LogTypeCatalogue());
  const Json& data = doc.at("data");
  // The counts fit together: 29 top entries, 19 of them with children, and 121 in total, which
  // leaves 92 children. Adding or removing a type means changing these numbers as well.
  ASSERT_EQ(data.size(), 29u);
  size_t all = 0;
  size_t groups = 0;
  for (const auto& e : data) {
    ++all;
    if (e.contains("children")) {
      ++groups;
      all += e["children"].size();
      for (const auto& child : e["children"]) EXPECT_EQ(child["title"], child["value"]);
    }
    // One group is exempt. Its value is "数据分析Outer" because its first child already uses the plain
    // "数据分析", and the two must stay distinct as values. The lines below pin it to index 11.
    if (e["title"] != "数据分析") EXPECT_EQ(e["title"], e["value"]);
  }
  EXPECT_EQ(all, 121u);
  EXPECT_EQ(groups, 19u);
  EXPECT_EQ(data[11]["title"], "数据分析");
  EXPECT_EQ(data[11]["value"], "数据分析Outer");
  EXPECT_EQ(data[11]["children"][0]["value"], "数据分析");
}

TEST(LogTypeCatalogue, IsServedWithAToken) {
  auto auther = system::testing::TestAuther();
  // Left empty: the catalogue is fixed data, so this route has to work without a database,
  // settings or departments.
  LogStoreDeps deps;
  Module module(auther, core::SystemClock(), deps, "root");
  http::RouteTable table({"/core/log"});
  module.Routes(table);
  http::Engine engine("test");
  // This guard is built from the token checker alone, so no user or role rows are needed to pass
  // it.
  ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)).has_value());
  auto token = system::testing::TokenFor(*auther, "p1", "u1");
  auto r = Serve(engine, "GET", "/core/log/type", {{"x-request-project", "p1"}, {"Authorization", "Bearer " + token}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json::parse(LogTypeCatalogue()));
  EXPECT_EQ(Serve(engine, "GET", "/core/log/type", {{"x-request-project", "p1"}}).status, 401);
}

TEST(LogComplete, FillsTheEntryBeforeTheRules) {
  // Holds an input document and the checks on the completed entry. The loop itself checks the
  // generated id for every case that gives none.
  struct Case {
    const char* name;
    Json in;
    std::function<void(const entity::LogSchema&)> check;
  };
  const std::vector<Case> cases = {
      {"one search name set: both from data",
       {{"dataTmpName", "keep"}, {"data", {{"name", "new"}}}, {"oldData", {{"name", "old"}}}},
       [](const entity::LogSchema& e) {
         // With only one of the two search names given, both are set again from data.name, so
         // "keep" is lost. The name in data wins over the one in oldData.
         EXPECT_EQ(e.data_tmp_name, "new");
         EXPECT_EQ(e.obj_tmp_name, "new");
       }},
      {"both set: kept",
       {{"dataTmpName", "a"}, {"objTmpName", "b"}, {"data", {{"name", "new"}}}},
       [](const entity::LogSchema& e) {
         EXPECT_EQ(e.data_tmp_name, "a");
         EXPECT_EQ(e.obj_tmp_name, "b");
       }},
      {"number name ignored", {{"data", {{"name", 3}}}, {"oldData", {{"name", "old"}}}},
       [](const entity::LogSchema& e) { EXPECT_EQ(e.data_tmp_name, "old"); }},
      {"no text name empties both", {{"dataTmpName", "a"}, {"data", {{"name", 3}}}},
       [](const entity::LogSchema& e) {
         // objTmpName is missing, so both names are derived again. The number 3 is no usable name
         // and there is no oldData, so the given "a" is emptied too.
         EXPECT_EQ(e.data_tmp_name, "");
         EXPECT_EQ(e.obj_tmp_name, "");
       }},
      {"dictionary renamed once", {{"type", "数据字典导入数据字典"}},
       [](const entity::LogSchema& e) {
         // Only the first "数据字典" is replaced and the second one stays. The message shows the new
         // text, so the renaming has to happen before the type is copied into it.
         EXPECT_EQ(e.type, "系统变量JSON文件导入数据字典");
         EXPECT_EQ(e.message, "系统变量JSON文件导入数据字典");
       }},
      {"message and type both empty", Json::object(),
       [](const entity::LogSchema& e) {
         EXPECT_EQ(e.message, "");
         EXPECT_EQ(e.remote_addr, "1.2.3.4");
       }},
      {"user without id replaced", {{"user", {{"name", "n"}}}},
       [](const entity::LogSchema& e) {
         ASSERT_TRUE(e.user);
         // A user without an id is replaced as a whole: the caller's id is set and the given name
         // "n" does not survive beside it.
         EXPECT_EQ(e.user->id, "caller");
         EXPECT_EQ(e.user->name, "");
       }},
      {"given id and user kept", {{"id", "abc"}, {"user", {{"id", "other"}}}, {"remoteAddr", "9.9.9.9"}},
       [](const entity::LogSchema& e) {
         EXPECT_EQ(e.id, "abc");
         EXPECT_EQ(e.user->id, "other");
         EXPECT_EQ(e.remote_addr, "9.9.9.9");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entity::LogSchema e;
    ASSERT_TRUE(e.FromJson(c.in).has_value());
    // A static call that needs no store. The address and the caller are only defaults here, as the
    // case with a given id, user and address shows.
    LogService::Complete("1.2.3.4", "caller", e);
    if (!c.in.contains("id")) EXPECT_TRUE(IsHex24(e.id)) << e.id;
    c.check(e);
  }
}

}  // namespace
}  // namespace core::oplog
