// The ways into a project beside the password login, over HTTP on real databases and the shared Redis: the first
// registration with its tables and seed rows, the current user's profile, the login page data and the language
// list.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "auth/auth_service.h"
#include "auth/entry_login.h"
#include "auth/entry_module.h"
#include "auth/register_service.h"
#include "auth/register_tables.h"
#include "auth/role_store.h"
#include "dashboard/dashboard_store.h"
#include "entity/dashboard.h"
#include "entity/role.h"
#include "entity/safe_zone.h"
#include "entity/setting.h"
#include "entity/site.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/config/config.h"
#include "frame/http/route_table.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/store.h"
#include "system/endpoint_fixture.h"
#include "tabledata/permission_fixture.h"
#include "user/caller_rights.h"
#include "user/password_hash.h"
#include "user/user_service.h"

namespace core::auth {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using tabledata::testing::kRoot;
using sql::testing::DialectName;

// Gives 0 when the reply has no code. value() needs a JSON object and throws on a list, so this
// suits error replies, not lists.
int64_t Code(const Reply& r) { return r.Doc().value("code", int64_t{0}); }

// Used for exact comparisons: an unexpected key in a reply fails a test just as a missing one
// does.
std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.insert(k);
  return keys;
}

// ---- what needs no server ----

TEST(EntryTables, TheFiftyTablesInCreationOrder) {
  // Compared as a sequence, so moving a table fails the test even if none is missing. The last
  // check relies on these positions, counted from 0: "log" is at 9 and "log_archive" at 40.
  const std::vector<std::string> want = {
      "catalog", "component", "dashboard", "dashboard_focus", "dashboard_draft", "data_record", "data_record_dept",
      "data_record_user", "dept", "log", "message", "message_user", "record", "role", "setting", "theme", "user",
      "user_dept", "user_role", "style", "resource_type", "report", "report_focus", "warning", "table_dashboard",
      "table", "node_log", "archive_setting", "delete_setting", "rule", "site", "table_record_schema", "oauth_app",
      "table_record", "table_relations", "table_data_focus", "archive_table_data_setting",
      "delete_table_data_setting", "script_setting", "system_variable", "log_archive", "cron", "flow", "flow_job",
      "flow_log", "flow_task", "flow_trigger_record", "flow_task_user", "flow_draft", "media_library_file_chunk"};
  std::vector<std::string> got;
  for (const auto& t : ProjectTables()) {
    got.push_back(t.table);
    EXPECT_FALSE(t.model.columns.empty()) << t.table;
  }
  EXPECT_EQ(got, want);
  // The archive keeps the log's columns.
  EXPECT_EQ(ProjectTables()[40].model.columns.size(), ProjectTables()[9].model.columns.size());
}

TEST(EntryDefaultApp, OnlyTheDefaultProjectWithBothHalvesOfTheKeyPair) {
  struct Case {
    const char* project;
    const char* key;
    const char* secret;
    bool made;
  };
  // Only the first case meets both conditions. The last one shows that the project id is compared
  // with regard to case.
  const Case cases[] = {
      {"default", "ak-1", "sk-1", true}, {"default", "", "sk-1", false}, {"default", "ak-1", "", false},
      {"default", "", "", false},        {"p1", "ak-1", "sk-1", false},  {"Default", "ak-1", "sk-1", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.project) + "/" + k.key + "/" + k.secret);
    auto app = DefaultAppUser(k.project, k.key, k.secret);
    // Fatal, so that the reads below never dereference an empty result; the cases that expect no
    // user leave the loop at the next line.
    ASSERT_EQ(app.has_value(), k.made);
    if (!app) continue;
    EXPECT_EQ(app->id, "defaultApp");
    EXPECT_EQ(app->type, "app");
    EXPECT_EQ(app->is_super, true);
    EXPECT_EQ(app->name, "ak-1");
    EXPECT_EQ(app->password, "sk-1");
  }
}

TEST(EntryLanguages, TheBuiltInList) {
  auto list = LoginPageService::GetI18NTemplate();
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(list->is_array());
  // Fatal, because the first and last entries are read next and need a list that is not empty.
  ASSERT_EQ(list->size(), 604u);
  EXPECT_EQ((*list)[0], Json::parse(R"j({"code":"af","name":"Afrikaans (af)"})j"));
  EXPECT_EQ(list->back()["code"], "zu-ZA");
  std::set<std::string> codes;
  for (const auto& e : *list) {
    ASSERT_EQ(Keys(e), (std::set<std::string>{"code", "name"})) << e.dump();
    // get<std::string>() throws on any other type, so the types are settled before the values are
    // read.
    ASSERT_TRUE(e["code"].is_string() && e["name"].is_string()) << e.dump();
    EXPECT_FALSE(e["code"].get<std::string>().empty());
    codes.insert(e["code"].get<std::string>());
  }
  EXPECT_TRUE(codes.contains("zh-Hans-HK"));
  EXPECT_TRUE(codes.contains("es-419"));
}

// ---- on the databases ----

// The login service as the share links and the portal see it: tokens of the test's authenticator, and logins that
// are recorded and answered with a result naming the user.
// The login pages and shares read dashboards through the dashboard store, as the process wires them.
class StoreDashboards final : public LoginDashboardReader {
 public:
  explicit StoreDashboards(std::shared_ptr<sql::Client> db) : store_(std::move(db)) {}
  Result<entity::Dashboard> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override {
    return store_.Get(ctx, project, id);
  }

 private:
  dashboard::DashboardStore store_;
};

class TestLogin final : public EntryLogin {
 public:
  explicit TestLogin(std::shared_ptr<const Auther> auther) : auther_(std::move(auther)) {}
  Result<IssuedToken> IssueToken(const Ctx& ctx, std::string_view project, const std::string& user_id) const override {
    // The token is really signed by the test's authenticator, with the type "project", so a test
    // can parse it back and compare its user and project.
    auto t = auther_->GenerateToken(ctx, Custom{"project"}, std::string(project), user_id);
    if (!t) return Fail(t.error());
    // The last value is true for the root user alone.
    return IssuedToken{t->access_token, t->token_type, t->expires_at, user_id, user_id == kRoot};
  }
  // No token is signed here: the text is made up from the user's id, and the call is noted as
  // project/type/user. The interface's methods are const, which is why the list and its mutex are
  // mutable.
  Result<Json> Login(const Ctx&, std::string_view project, const std::string&, const std::string& request_type,
                     const entity::User& user) const override {
    // Registrations may run in several threads at once, and push_back on a shared vector needs the
    // lock.
    std::lock_guard lock(mu_);
    logins.push_back(std::string(project) + "/" + request_type + "/" + user.id);
    return Json{{"id", user.id}, {"token", "Bearer login-" + user.id}};
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> logins;

 private:
  std::shared_ptr<const Auther> auther_;
};

// The fixture serves the entry routes over real stores and leaves the project unregistered, so a
// test decides itself when the registration happens. SetUp makes the long-lived parts, the
// settings and the operation log, and then calls Build, which collects the dependencies through
// Deps and puts a new EntryModule on a new engine. A test may call Build again to change the
// warning kinds or the login while the database keeps its state. Send and Register go through
// HTTP; Rows and UserCount read the database directly, so replies and stored rows can be compared.
class EntryTest : public tabledata::testing::PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    // Without a database there is nothing to wire, even if no assertion failed.
    if (HasFatalFailure() || db_ == nullptr) return;
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, Shared(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    setting_ = *setting;
    oplog::LogStoreDeps log_deps;
    log_deps.db = Shared();
    log_deps.settings = setting_;
    log_deps.users = users_;
    // Must exist before Build, because Deps takes the log writer from it.
    log_ = std::make_unique<oplog::Module>(auther_, core::SystemClock(), log_deps, kRoot);
    Build();
  }
  void TearDown() override {
    // The engine's routes lead into the module, so the engine has to go first.
    engine_.reset();
    module_.reset();
    // The Redis server is shared and outlives the test, so the project's login records are removed
    // by hand. The client is missing if the set-up ended early.
    if (redis_.client) (void)redis_.client->Del(ctx_, {project_ + "/login"});
    PermissionTest::TearDown();
  }

  // Filled anew for each Build. The stores, the settings and the log behind it are shared between
  // builds, so a rebuilt module sees the same data.
  EntryDeps Deps(std::string warningkind = "") {
    EntryDeps d;
    d.clock = core::SystemClock();
    d.auther = auther_;
    d.db = Shared();
    // redis_ stays the owner; the empty deleter keeps the module from freeing the client. The
    // record store below is lent in the same way.
    d.redis = std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
    d.users = users_;
    d.roles = std::make_shared<RoleStore>(Shared());
    d.settings = setting_;
    d.tables = tables_;
    d.permissions = service_;
    d.log = log_->LogWriter();
    d.login = login_;
    d.dashboards = std::make_shared<StoreDashboards>(Shared());
    user::UserServiceDeps u;
    u.clock = core::SystemClock();
    u.db = Shared();
    u.users = users_;
    u.tables = tables_;
    u.records = std::shared_ptr<const tabledata::TableDataStore>(store_.get(), [](const tabledata::TableDataStore*) {});
    u.permissions = service_;
    u.log = log_->LogWriter();
    u.redis = d.redis;
    u.root_user = kRoot;
    auto users = std::make_shared<user::UserService>(std::move(u));
    // The function holds the UserService by shared_ptr, so the service lives as long as any copy
    // of the function. Users are created in the root user's name.
    d.create_user = [users](const Ctx& ctx, std::string_view project, Json& doc) -> Status {
      return users->Create(ctx, project, "", "service", kRoot, doc).status;
    };
    d.root_user = kRoot;
    d.warningkind = std::move(warningkind);
    // The key pair is set although the test's project is not "default"; the registration must
    // still add no application user.
    d.app_key = "ak-1";
    d.app_secret = "sk-1";
    return d;
  }
  // Can be called repeatedly. The old engine is dropped before its module is replaced, since its
  // routes would otherwise lead into a destroyed module.
  void Build(std::string warningkind = "", std::shared_ptr<const EntryLogin> login = nullptr) {
    engine_.reset();
    EntryDeps d = Deps(std::move(warningkind));
    // Without an argument the TestLogin from Deps stays in place.
    if (login) d.login = std::move(login);
    module_ = std::make_unique<EntryModule>(std::move(d));
    http::RouteTable table({"/core/register", "/core/auth"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, TokenRuleGuard(auther_)).has_value());
  }

  // An empty user sends no Authorization header, and an empty project means the test's own. A
  // token is issued for project_ even if another project is named in the header.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& user = "", std::string project = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"x-request-project", project.empty() ? project_ : project},
                                                          {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return system::testing::Serve(*engine_, method, target, h, body);
  }
  Reply Register(const std::string& body = R"({"password":"x"})") { return Send("POST", "/core/register/admin", body); }

  template <class R>
  std::vector<R> Rows(Json filter = Json::object()) {
    // One static model per entity type, as each instantiation of the template has its own; it is
    // built on first use and stays valid for the calls that take its address.
    static const sql::TableModel model = R::Model();
    sql::QueryOption q;
    q.filter = std::move(filter);
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, R::TableName(), q, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    std::vector<R> out;
    for (const auto& r : rows) {
      R row;
      EXPECT_TRUE(row.FromRow(r).has_value());
      out.push_back(std::move(row));
    }
    return out;
  }
  // A failed count returns -1, so no expected number can match it by accident.
  int64_t UserCount() {
    static const sql::TableModel model = entity::User::Model();
    auto n = db_->Count(ctx_, project_, "user", sql::QueryOption{}, &model);
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<settings::SettingStore> setting_;
  // Members are initialised in the order of their declaration, so auther_ has to stand above
  // login_, which is built from it.
  std::shared_ptr<TestLogin> login_ = std::make_shared<TestLogin>(auther_);
  std::unique_ptr<oplog::Module> log_;
  std::unique_ptr<EntryModule> module_;
  std::unique_ptr<http::Engine> engine_;
};

// One long test, because everything after the registration describes the state that this single
// request produced.
TEST_P(EntryTest, RegistrationSetsTheProjectUpOnce) {
  // Before: the front end learns that the project needs its registration, with or without a token.
  Reply before = Send("GET", "/core/auth/user");
  // 204 without a body, and not 401: before the registration the route has to answer a caller who
  // cannot have a token yet.
  EXPECT_EQ(before.status, 204);
  EXPECT_EQ(before.body, "");
  EXPECT_EQ(Send("GET", "/core/auth/user", "", "someone").status, 204);

  // The body tries to override the name and the administrator flag and adds a role, a department
  // and a home page. The former must lose to the forced values; the latter are only echoed in the
  // reply.
  Reply r = Register(R"({"password":"x","name":"mallory","isSuper":false,"rolesIds":["r9"],
                         "department":[{"id":"d1"}],"dashboard":{"id":"db1"},"expireUse":3600})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = r.Doc();
  EXPECT_EQ(Keys(doc), (std::set<std::string>{"id", "username", "permissions", "node", "department",
                                              "departmentIDList", "roles", "rolesObjList", "token", "dashboard"}));
  EXPECT_EQ(doc["id"], kRoot);
  EXPECT_EQ(doc["username"], kRoot);
  EXPECT_EQ(doc["permissions"], Json::array());
  EXPECT_EQ(doc["node"], Json::array());
  EXPECT_EQ(doc["departmentIDList"], Json::object());
  EXPECT_EQ(doc["department"], Json::parse(R"([{"id":"d1"}])"));
  EXPECT_EQ(doc["roles"], Json::parse(R"(["r9"])"));
  EXPECT_EQ(doc["rolesObjList"], Json::parse(R"(["r9"])"));
  EXPECT_EQ(doc["dashboard"], Json::parse(R"({"id":"db1"})"));
  ASSERT_TRUE(doc["token"].is_string());
  // The token is delivered twice, in the header and in the body, and both must be the same text.
  EXPECT_EQ(r.headers.Get("Token"), doc["token"].get<std::string>());
  const std::string token = doc["token"].get<std::string>();
  ASSERT_TRUE(token.starts_with("Bearer "));
  // Drops the seven characters of "Bearer ", which the assertion above has made sure of; the
  // parser takes the bare token.
  auto parsed = auther_->ParseUserID(ctx_, token.substr(7));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->user_id, kRoot);
  EXPECT_EQ(parsed->project_id, project_);
  EXPECT_EQ(parsed->custom.token_type, "project");

  // Every table of the shared model, and the safe zones.
  for (const auto& t : ProjectTables()) EXPECT_TRUE(TableExists(project_, t.table)) << t.table;
  EXPECT_TRUE(TableExists(project_, "safezone"));

  // The administrator: forced fields win over the body, the password is stored in the form the login compares.
  auto users = Rows<entity::User>();
  ASSERT_EQ(users.size(), 1u);  // no application user outside the project "default"
  const auto& admin = users[0];
  EXPECT_EQ(admin.id, kRoot);
  EXPECT_EQ(admin.name, kRoot);
  EXPECT_EQ(admin.is_super, true);
  EXPECT_EQ(admin.is_first_login, false);
  EXPECT_EQ(admin.status, "active");
  EXPECT_EQ(admin.disabled, false);
  EXPECT_TRUE(!admin.permission || *admin.permission == "[]") << admin.permission.value_or("");
  // The hash itself is not compared; it is enough that the plain text is not stored and that the
  // matcher accepts the original password.
  EXPECT_NE(admin.password, "x");
  EXPECT_TRUE(user::MatchPassword(admin.password, "x")->matched);
  ASSERT_TRUE(admin.timeout_time_use.has_value());
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the assertion above ends the test when it is empty
  int64_t ahead = admin.timeout_time_use->UnixSeconds() - SystemClock()->Seconds();
  // expireUse counts seconds from the registration: 3600 puts the end one hour ahead. The margin
  // of 120 seconds absorbs the time that creating the tables and seed rows takes.
  EXPECT_NEAR(static_cast<double>(ahead), 3600.0, 120.0);
  // Role "r9" and department "d1" appear in the reply, but no link rows are stored for them.
  EXPECT_TRUE(Rows<entity::UserRole>().empty());
  EXPECT_TRUE(Rows<entity::UserDept>().empty());

  auto roles = Rows<entity::Role>();
  ASSERT_EQ(roles.size(), 1u);
  // The seed rows have fixed ids, so every project gets the same ones and they can be compared
  // literally.
  EXPECT_EQ(roles[0].id, "63bbe63057ed18243e9d9d02");
  EXPECT_EQ(roles[0].name, "超级管理员");
  EXPECT_EQ(roles[0].description, "超级管理员");
  auto sites = Rows<entity::Site>();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].id, "641d3aab05587f4e04934334");
  EXPECT_EQ(sites[0].name, "默认前台");
  EXPECT_EQ(sites[0].terminal, "PC");
  EXPECT_EQ(sites[0].is_default, true);
  ASSERT_TRUE(sites[0].terminal_size.has_value());
  // Parsed before the comparison, so spacing and key order in the stored text do not matter.
  EXPECT_EQ(Json::parse(*sites[0].terminal_size), Json::parse(R"({"width":1440,"height":1024})"));

  auto zones = Rows<entity::SafeZone>();
  ASSERT_EQ(zones.size(), 256u);
  // Keyed by number to prove that the 256 numbers are distinct: a repeated one would overwrite an
  // entry and make the map smaller. The first 26 zones are named A to Z, and from 27 on the name
  // is the number itself.
  std::map<double, std::string> by_num;
  for (const auto& z : zones) by_num[z.num.value_or(-1)] = z.name;
  EXPECT_EQ(by_num.size(), 256u);
  EXPECT_EQ(by_num[1], "A");
  EXPECT_EQ(by_num[26], "Z");
  EXPECT_EQ(by_num[27], "27");
  EXPECT_EQ(by_num[256], "256");

  auto settings = Rows<entity::Setting>();
  ASSERT_EQ(settings.size(), 1u);
  ASSERT_TRUE(settings[0].warning.has_value());
  Json warning = Json::parse(*settings[0].warning);
  EXPECT_EQ(warning["show_recovery"], true);
  EXPECT_EQ(warning["alarm_card"], true);
  // Fatal, because the entry at index 4 is read further down.
  ASSERT_EQ(warning["warningkind"].size(), 7u);
  std::vector<std::string> names;
  for (const auto& k : warning["warningkind"]) {
    names.push_back(k.value("name", ""));
    EXPECT_EQ(k["alert"], true);
    EXPECT_EQ(k["fix"], true);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"超限报警", "仪表故障", "其他报警", "数值超限", "驱动掉线报警",
                                             "常规表数据报警", "采集数据类型不一致"}));
  EXPECT_EQ(warning["warningkind"][4]["id"], "1z875be4-2267-4564-7790-4kij278vb342");

  // The login record holds the very reply.
  auto record = redis_.client->HGet(ctx_, project_ + "/login", kRoot);
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  // Compared as JSON, so the record must have the same content as the reply, not the same bytes.
  EXPECT_EQ(Json::parse(*record), doc);

  // The login entry of the operation log.
  auto entries = Rows<entity::Log>(Json{{"type", "登录成功"}});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].diff.value_or("").find(std::string(kRoot) + "于"), std::string::npos);

  // Once: the second registration is refused and changes nothing.
  Reply again = Register();
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Code(again), 120190012);
  // The refusal comes before any seeding: there is still one user, and still 256 zones instead of
  // 512.
  EXPECT_EQ(UserCount(), 1);
  EXPECT_EQ(Rows<entity::SafeZone>().size(), 256u);
}

TEST_P(EntryTest, RegistrationRefusals) {
  // No password: nothing is stored.
  Reply r = Register(R"({"id":"admin"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), 120190005);
  // The error names the field and repeats the message under it. The two defaults differ, so the
  // comparison also fails when both keys are missing.
  EXPECT_EQ(r.Doc().value("password", ""), r.Doc().value("message", "?"));
  EXPECT_EQ(UserCount(), 0);

  // Hostile bodies and project ids.
  std::string deep(5000, '[');
  // In turn: no document, no JSON, a list, brackets nested 5000 deep, and two fields of the wrong
  // type.
  const std::string bodies[] = {"", "not json", "[1]", deep, R"({"password":5})", R"({"password":"x","expireUse":"a"})"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    Reply bad = Register(body);
    EXPECT_EQ(bad.status, 400);
  }
  // A line break, a NUL and a very long name. The NUL case gives its length, since a plain literal
  // would end at the first zero byte and become "a".
  for (const std::string project : {std::string("p\r\nx"), std::string("a\0b", 3), std::string(200, 'p')}) {
    Reply bad = Send("POST", "/core/register/admin", R"({"password":"x"})", "", project);
    EXPECT_EQ(bad.status, 400) << bad.body;
  }
  EXPECT_EQ(UserCount(), 0);

  // A project whose only user is an application user is registered already.
  Put<entity::User>({UserRow("app1", Json{{"type", "app"}})});
  // The check counts users of every type, so an application user alone is enough to close the
  // registration.
  Reply taken = Register();
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(Code(taken), 120190012);
}

// A project id names the project's folders too: one that is no single plain folder name is refused before any
// table exists, and no schema (nor user) of it comes into being.
TEST_P(EntryTest, ProjectIdsThatCannotNameAFolderAreRefused) {
  // db_ points to the client interface; the cast gives the concrete store, which is asked about
  // each refused project. It must succeed, or the loop would use a null pointer.
  auto* store = dynamic_cast<sql::Store*>(db_);
  ASSERT_NE(store, nullptr);
  // Dots alone, and both kinds of separator at different places in the name; "a\\b" holds a single
  // backslash.
  for (const std::string project : {"..", ".", "x/../p", "a\\b", "../../../loadingImg", "p/q"}) {
    SCOPED_TRACE(project);
    Reply bad = Send("POST", "/core/register/admin", R"({"password":"x"})", "", project);
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(Code(bad), 100030001) << bad.body;
    EXPECT_NE(bad.Doc().value("message", "").find("文件夹"), std::string::npos) << bad.body;
    // An error is as good as "no" here, since a database may reject such a name itself; only a
    // clear "yes" fails the test.
    auto exists = store->TableExists(ctx_, project, entity::User::TableName());
    EXPECT_FALSE(exists.has_value() && *exists) << "no table of the refused project exists";
  }
}

TEST_P(EntryTest, AFailedSeedingLeavesNothingAndCanBeRetried) {
  // An undecodable Warningkind fails inside the transaction, after the administrator was inserted.
  Build("not a list");
  Reply r = Register();
  EXPECT_GE(r.status, 400);
  // The administrator's row had been inserted already, so an empty table shows that the rollback
  // covers it and not just the seed rows that follow.
  EXPECT_EQ(UserCount(), 0);
  EXPECT_TRUE(Rows<entity::Setting>().empty());
  EXPECT_TRUE(Rows<entity::Role>().empty());
  EXPECT_TRUE(Rows<entity::Site>().empty());
  EXPECT_TRUE(Rows<entity::SafeZone>().empty());

  // With the configured list the kinds are exactly that list.
  Build(R"([{"id":"k1","name":"自定义"}])");
  // The same project is registered again, which works only if the failed attempt left no user; one
  // leftover row would be refused as a repeated registration.
  Reply ok = Register();
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto settings = Rows<entity::Setting>();
  ASSERT_EQ(settings.size(), 1u);
  // A missing column is read as "{}", so the comparison fails on null instead of the parser
  // throwing.
  EXPECT_EQ(Json::parse(settings[0].warning.value_or("{}"))["warningkind"],
            Json::parse(R"([{"id":"k1","name":"自定义"}])"));
}

TEST_P(EntryTest, TwoFirstRegistrationsAtOnceLetOneWin) {
  // Both start before either has committed.
  std::atomic<int> ready{0};
  // Each slot starts as an error, so one whose thread never stored a result cannot be counted as a
  // win.
  Result<Registered> results[2] = {Fail(Errorf("not run")), Fail(Errorf("not run"))};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on changing it; each thread writes only its own
    // slot, so the array needs no lock.
    threads[i] = std::thread([&, i] {
      entity::UserSchema form;
      form.id = i == 0 ? "first" : "second";
      form.password = "pw";
      // Each thread reports itself and then spins until both have done so, which brings the two
      // calls as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      // Calls the service without HTTP, so that nothing but the registration itself lies between
      // the starting point and the race.
      results[i] = module_->register_service()->RegisterAdmin(Ctx(), project_, "", Json::object(), form);
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
    } else {
      EXPECT_EQ(r.error().code, 120190012) << r.error().Text();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(UserCount(), 1);
  EXPECT_EQ(Rows<entity::Role>().size(), 1u);
  // A loser that had seeded as well would show here as 512 zones, or as an error from the store.
  EXPECT_EQ(Rows<entity::SafeZone>().size(), 256u);
  EXPECT_EQ(Rows<entity::Setting>().size(), 1u);
}

TEST_P(EntryTest, ProfileChanges) {
  ASSERT_EQ(Register().status, 200);
  // A restricted user without permission keys, and another user whose name is taken.
  auto plain = UserRow("plain");
  // Set so that the later change to an empty e-mail has an old value to keep.
  plain.email = "old@example.com";
  Put<entity::User>({plain, UserRow("other")});

  Reply info = Send("GET", "/core/auth/user", "", kRoot);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.Doc()["isAdmin"], true);
  // After registration a token is needed.
  EXPECT_EQ(Send("GET", "/core/auth/user").status, 401);

  struct Case {
    const char* user;
    const char* body;
    int status;
    int64_t code;
  };
  // The first two lack the right for the home page and for the menu. An empty body changes nothing
  // and is refused. A name may be neither taken nor blank, and a wrong type is refused for the
  // root user too, who needs no permission keys.
  const Case cases[] = {
      {"plain", R"({"dashboard":{}})", 400, 120020021},
      {"plain", R"({"mainmenu":[{"id":"m"}]})", 400, 120020020},
      {"plain", R"({})", 400, 120020022},
      {"plain", R"({"username":"other"})", 400, 120010003},
      {"plain", R"({"username":"  "})", 400, 120010002},
      {"plain", R"([1])", 400, 100020001},
      {"plain", R"({"email":5})", 400, 400},
      {kRoot, R"({"mainmenu":{"not":"a list"}})", 400, 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.user) + " " + k.body);
    Reply r = Send("PUT", "/core/auth/user", k.body, k.user);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(Code(r), k.code);
  }
  // The error is filed under "username", the key the client sent, although the column is called
  // name.
  Reply named = Send("PUT", "/core/auth/user", R"({"username":"other"})", "plain");
  EXPECT_TRUE(named.Doc().contains("username")) << named.body;

  // Unguarded fields change the row and the context; keys outside the profile are dropped; an emptied e-mail stays
  // in the row.
  Reply ok = Send("PUT", "/core/auth/user", R"({"phone":"123","username":"plain2","password":"p","isSuper":true,
                                               "email":""})", "plain");
  // The request mixes accepted keys with "password" and "isSuper"; the extra keys do not make it
  // fail.
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Doc()["phone"], "123");
  EXPECT_EQ(ok.Doc()["username"], "plain2");
  EXPECT_EQ(ok.Doc()["email"], "");
  auto rows = Rows<entity::User>(Json{{"id", "plain"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "plain2");
  EXPECT_EQ(rows[0].phone, "123");
  // The reply shows the empty e-mail while the row keeps the old address, so the reply is not
  // simply a copy of the row.
  EXPECT_EQ(rows[0].email, "old@example.com");
  // The flag is optional; the check accepts both an unset and a false one.
  EXPECT_NE(rows[0].is_super, true);
  // The context in Redis has to change together with the row, since later requests of the user are
  // answered from it.
  auto stored = cache::user::GetLogin(ctx_, *redis_.client, project_, "plain");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["phone"], "123");

  // The root user changes menu and home page without keys.
  Reply root = Send("PUT", "/core/auth/user", R"({"mainmenu":[{"id":"m1"}],"dashboard":{"id":"d1"}})", kRoot);
  ASSERT_EQ(root.status, 200) << root.body;
  rows = Rows<entity::User>(Json{{"id", kRoot}});
  ASSERT_EQ(rows.size(), 1u);
  // The menu is stored as JSON text. An unset column is read as null, which fails the comparison
  // without an exception.
  EXPECT_EQ(Json::parse(rows[0].mainmenu.value_or("null")), Json::parse(R"([{"id":"m1"}])"));
}

// The right a menu change needs follows from its length against the two entries in the user's
// context: more entries need add, fewer need delete, and the same number needs edit.
TEST_P(EntryTest, MenuRightsByLength) {
  ASSERT_EQ(Register().status, 200);
  Put<entity::User>({UserRow("u1")});
  // Writes the login context directly, with the given permissions and the menu a, b, so a case
  // does not depend on roles in the database.
  auto context = [&](Json perms) {
    SeedContext("u1", Json{{"id", "u1"}, {"isSuper", false}, {"permissions", perms},
                           {"mainmenu", Json::parse(R"([{"id":"a"},{"id":"b"}])")}});
  };
  struct Case {
    Json perms;
    const char* body;
    int64_t code;  // 0: accepted
  };
  // With a, b as the old menu, sending a, b, c passes with the add right and gives 120020018 with
  // edit alone. Sending a alone gives 120020019 without delete. Sending b, a keeps the length, so
  // add and delete together do not help and the answer is 120020020. If a home page is sent too,
  // its own right is checked as well.
  const Case cases[] = {
      {Json::array({"frontSystemMenu.add"}), R"({"mainmenu":[{"id":"a"},{"id":"b"},{"id":"c"}]})", 0},
      {Json::array({"frontSystemMenu.edit"}), R"({"mainmenu":[{"id":"a"},{"id":"b"},{"id":"c"}]})", 120020018},
      {Json::array({"frontSystemMenu.delete"}), R"({"mainmenu":[{"id":"a"}]})", 0},
      {Json::array({"frontSystemMenu.add"}), R"({"mainmenu":[{"id":"a"}]})", 120020019},
      {Json::array({"frontSystemMenu.add", "frontSystemMenu.delete"}), R"({"mainmenu":[{"id":"b"},{"id":"a"}]})",
       120020020},
      {Json::array({"frontSystemMenu.edit"}), R"({"mainmenu":[{"id":"b"},{"id":"a"}]})", 0},
      {Json::array({"frontSystemMenu.add"}), R"({"mainmenu":[{"id":"a"},{"id":"b"},{"id":"c"}],"dashboard":{}})",
       120020021},
      {Json::array({"homeDashboardConfig.edit"}), R"({"dashboard":{"id":"d"}})", 0},
      // Without a permission list no length authorises anything.
      {Json("frontSystemMenu.add"), R"({"mainmenu":[{"id":"a"},{"id":"b"},{"id":"c"}]})", 120020020},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.perms.dump() + " " + k.body);
    // Seeded again before each case, because an accepted change replaces the menu that the next
    // length would be compared with.
    context(k.perms);
    Reply r = Send("PUT", "/core/auth/user", k.body, "u1");
    if (k.code == 0) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(Code(r), k.code) << r.body;
    }
  }
}

// The page data needs no token, so these requests are sent without a user, before and after the
// registration.
TEST_P(EntryTest, LoginPageData) {
  // No settings row: the empty object.
  Reply empty = Send("GET", "/core/auth/login/dashboard");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Doc(), Json::object());

  ASSERT_EQ(Register().status, 200);
  entity::Dashboard d1;
  d1.id = "d1";
  d1.name = "登录页";
  entity::Dashboard d2;
  d2.id = "d2";
  d2.name = "手机退出页";
  Put<entity::Dashboard>({d1, d2});
  auto settings = Rows<entity::Setting>();
  ASSERT_EQ(settings.size(), 1u);
  // Starts from the row the registration seeded, so the update keeps its id and its warning
  // settings.
  entity::Setting s = settings[0];
  // Each page tries another reference: the logout page names an existing dashboard, the login page
  // one that does not exist, the mobile page is nested one level deeper, and the custom page has a
  // number as its id.
  s.rectption_logout_page = R"({"id":"d1"})";
  s.rectption_login_page = R"({"id":"nothing","showCode":true,"name":"n"})";
  s.mobile_page = R"({"rectption_logout_page":{"id":"d2"},"rectption_login_next_page_hangtime":30})";
  s.custom_page = R"({"rectption_login_page":{"id":5}})";
  ASSERT_TRUE(setting_->Update(ctx_, project_, s.id, s));

  Reply r = Send("GET", "/core/auth/login/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = r.Doc();
  // Checked before the value: indexing a non-const Json adds a missing key as null, so the next
  // line alone could not tell null from absent.
  EXPECT_TRUE(doc.contains("rectption_login_next_page_hangtime"));
  EXPECT_TRUE(doc["rectption_login_next_page_hangtime"].is_null());
  EXPECT_EQ(doc["rectption_logout_page"]["id"], "d1");
  EXPECT_EQ(doc["rectption_logout_page"]["name"], "登录页");
  // A page naming a dashboard that no row has: an empty dashboard.
  ASSERT_TRUE(doc["rectption_login_page"].is_object());
  EXPECT_EQ(doc["rectption_login_page"].value("id", ""), "");
  EXPECT_EQ(doc["mobilePage"]["rectption_logout_page"]["id"], "d2");
  EXPECT_EQ(doc["mobilePage"]["rectption_login_next_page_hangtime"], 30);
  // A page that is not configured is left out altogether, unlike the waiting time, which appears
  // as null.
  EXPECT_FALSE(doc["mobilePage"].contains("rectption_login_page"));
  // An id that is no text names nothing.
  EXPECT_EQ(doc["customPage"], Json::parse(R"({"rectption_login_next_page_hangtime":null})"));

  // The language list needs no token, but a presented one must be valid.
  Reply langs = Send("GET", "/core/auth/i18n");
  ASSERT_EQ(langs.status, 200);
  // The route returns the whole built-in list, as long as the one the service test counts.
  EXPECT_EQ(langs.Doc().size(), 604u);
}

TEST_P(EntryTest, ShareLinks) {
  ASSERT_EQ(Register().status, 200);
  entity::Role r1;
  r1.id = "r1";
  r1.name = "R1";
  entity::Role r2;
  r2.id = "r2";
  r2.name = "R2";
  Put<entity::Role>({r1, r2});
  Put<entity::User>({UserRow("sharer")});
  // The sharer holds r1 and not r2; the refusal and the success at the end of the test rest on
  // this link.
  entity::UserRole held{0, "sharer", "r1"};
  Put<entity::UserRole>({held});

  // A share user of one hour with role r1; the body cannot make it a super user.
  Reply r = Send("POST", "/core/auth/share/x",
                 R"({"shareUserType":"new","expireUse":3600,"roles":["r1"],"isSuper":true,"type":"app",
                     "department":["d1"]})", kRoot);
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = r.Doc();
  // The request counts seconds and the reply nanoseconds: 3600 becomes 3600 times 1,000,000,000.
  EXPECT_EQ(doc["expires"], int64_t{3600000000000});
  ASSERT_TRUE(doc["token"].is_string());
  EXPECT_EQ(r.headers.Get("Token"), doc["token"].get<std::string>());
  const std::string id = doc.value("userId", "");
  // The "x" in the path is not taken as the new user's id; the user gets a generated one of 24
  // characters.
  EXPECT_NE(id, "x");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(doc["isAdmin"], false);
  auto rows = Rows<entity::User>(Json{{"id", id}});
  ASSERT_EQ(rows.size(), 1u);
  // The body asked for the type "app" and for administrator rights; the forced values win over
  // both.
  EXPECT_EQ(rows[0].type, "share");
  EXPECT_EQ(rows[0].is_share, true);
  EXPECT_NE(rows[0].is_super, true);
  EXPECT_EQ(rows[0].name.size(), 36u);
  EXPECT_EQ(rows[0].password.size(), 40u);
  ASSERT_TRUE(rows[0].timeout_time_use.has_value());
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the assertion above ends the test when it is empty
  EXPECT_NEAR(static_cast<double>(rows[0].timeout_time_use->UnixSeconds() - SystemClock()->Seconds()), 3600.0, 120.0);
  // The role from the request is stored as a link row of the new user, unlike the roles in a
  // registration, which are only echoed.
  auto links = Rows<entity::UserRole>(Json{{"userId", id}});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].role_id, "r1");
  auto depts = Rows<entity::UserDept>(Json{{"userId", id}});
  ASSERT_EQ(depts.size(), 1u);
  EXPECT_EQ(depts[0].dept_id, "d1");
  // The share user's context carries the token keys.
  auto context = cache::user::GetLogin(ctx_, *redis_.client, project_, id);
  ASSERT_TRUE(context.has_value());
  // The context must hold the very token that the reply carried.
  EXPECT_EQ((*context)["token"], doc["token"]);
  EXPECT_EQ((*context)["userId"], id);

  // The default validity: 14 days, answered as 0; the older key counts in seconds too.
  Reply def = Send("POST", "/core/auth/share/x", R"({"shareUserType":"new"})", kRoot);
  ASSERT_EQ(def.status, 200) << def.body;
  EXPECT_EQ(def.Doc()["expires"], 0);
  auto def_rows = Rows<entity::User>(Json{{"id", def.Doc().value("userId", "")}});
  ASSERT_EQ(def_rows.size(), 1u);
  ASSERT_TRUE(def_rows[0].timeout_time_use.has_value());
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the assertion above ends the test when it is empty
  EXPECT_NEAR(static_cast<double>(def_rows[0].timeout_time_use->UnixSeconds() - SystemClock()->Seconds()), 1209600.0,
              120.0);
  Reply old = Send("POST", "/core/auth/share/x", R"({"shareUserType":"new","expires":60})", kRoot);
  EXPECT_EQ(old.Doc()["expires"], int64_t{60000000000});

  // Taken after the successful shares, so that none of the cases below may add a user, neither the
  // refused ones nor those with the empty reply.
  const int64_t before = UserCount();
  struct Case {
    const char* user;
    const char* body;
    int status;
    int64_t code;
  };
  // The validity must be a number that still fits once it is turned into nanoseconds:
  // 9,300,000,000 seconds would be 9.3e18, above the largest 64-bit integer of about 9.22e18, and
  // 1e300 is far beyond it.
  const Case cases[] = {
      // No new share user: the empty reply, nothing stored.
      {kRoot, R"({"shareUserType":"old"})", 200, 0},
      {kRoot, R"({})", 200, 0},
      // A sharer who is neither the root user nor an administrator hands on only roles he holds: the grant rule of
      // the user writes.
      {"sharer", R"({"shareUserType":"new","roles":["r2"]})", 401, core::kCodeNotEditable},
      {kRoot, R"({"shareUserType":"new","expireUse":"soon"})", 400, 400},
      {kRoot, R"({"shareUserType":"new","expireUse":1e300})", 400, 400},
      {kRoot, R"({"shareUserType":"new","expireUse":9300000000})", 400, 400},
      {kRoot, R"([1])", 400, 100020001},
      {"", R"({"shareUserType":"new"})", 401, 100010002},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.user) + " " + k.body);
    Reply c = Send("POST", "/core/auth/share/x", k.body, k.user);
    EXPECT_EQ(c.status, k.status) << c.body;
    // A 0 in the table is no error code: it marks the cases that succeed with the empty reply.
    if (k.code != 0) {
      EXPECT_EQ(Code(c), k.code) << c.body;
    } else {
      EXPECT_EQ(c.Doc(), Json::parse(R"({"token":"","expires":0})"));
      EXPECT_EQ(c.headers.Get("Token"), "");
    }
  }
  EXPECT_EQ(UserCount(), before);
  // The roles he holds he may hand on.
  Reply own = Send("POST", "/core/auth/share/x", R"({"shareUserType":"new","roles":["r1"]})", "sharer");
  EXPECT_EQ(own.status, 200) << own.body;
}

// The share through the login service itself: a token of the project's token life that the process's
// authenticator accepts.
TEST_P(EntryTest, ShareThroughTheLoginService) {
  ASSERT_EQ(Register().status, 200);
  AuthServiceDeps a;
  a.clock = core::SystemClock();
  a.db = Shared();
  a.redis = std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {});
  a.users = users_;
  a.permissions = service_;
  a.log = log_->LogWriter();
  auto jwt = std::make_shared<config::JWTAuthConf>();
  // Method and key have to match those of the test's authenticator, because auther_ checks below a
  // token that this service signed.
  jwt->SigningMethod = "HS512";
  jwt->SigningKey = "endpoint-test-signing-key";
  // Deliberately different from the 60 seconds of the share, so the expiry check can tell which of
  // the two the token follows.
  jwt->Expired = 3600;
  a.jwt = jwt;
  a.root_user = kRoot;
  auto service = std::make_shared<AuthService>(std::move(a));
  // Replaces the module and the engine only; the registration made above is in the database and
  // stays valid.
  Build("", std::make_shared<AuthServiceLogin>(service));
  Reply r = Send("POST", "/core/auth/share/x", R"({"shareUserType":"new","expireUse":60})", kRoot);
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = r.Doc();
  ASSERT_TRUE(doc["accessToken"].is_string());
  auto parsed = auther_->ParseUserID(ctx_, doc["accessToken"].get<std::string>());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  // The default "?" matches no user, so a reply without the id fails here.
  EXPECT_EQ(parsed->user_id, doc.value("userId", "?"));
  // Close to 3600 and not to 60: expireUse limits the share user, while the token keeps the
  // configured life.
  EXPECT_NEAR(static_cast<double>(doc.value("expiresAt", int64_t{0}) - SystemClock()->Seconds()), 3600.0, 120.0);
  // The token is the access token with the scheme in front, so a client may use either form.
  EXPECT_EQ(doc["token"], "Bearer " + doc["accessToken"].get<std::string>());
}

TEST_P(EntryTest, ShareDashboard) {
  ASSERT_EQ(Register().status, 200);
  entity::Role r1;
  r1.id = "r1";
  r1.name = "R1";
  Put<entity::Role>({r1});
  entity::Dashboard d1;
  d1.id = "d1";
  d1.name = "大屏";
  Put<entity::Dashboard>({d1});

  Reply r = Send("POST", "/core/auth/shareDashboard/d1",
                 R"({"shareUserType":"new","roles":["r1"],"isSuper":true,"expireUse":3600})", kRoot);
  ASSERT_EQ(r.status, 200) << r.body;
  Json doc = r.Doc();
  // The dashboard route answers 0 even though a validity was sent, whereas the plain share returns
  // it in nanoseconds.
  EXPECT_EQ(doc["expires"], 0);
  EXPECT_EQ(r.headers.Get("Token"), doc.value("token", "?"));
  const std::string id = doc.value("userId", "");
  auto rows = Rows<entity::User>(Json{{"id", id}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, "share");
  EXPECT_EQ(rows[0].is_share, true);
  // The administrator flag in the body is ignored on this route as well.
  EXPECT_NE(rows[0].is_super, true);
  auto links = Rows<entity::UserRole>(Json{{"userId", id}});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].role_id, "r1");
  auto entries = Rows<entity::Log>(Json{{"type", "分享画面"}});
  // Filtered by type, because the registration and the new user may leave entries of their own in
  // the log.
  ASSERT_EQ(entries.size(), 1u);

  // Without a new share user the share is logged for the sharer.
  Reply old = Send("POST", "/core/auth/shareDashboard/d1", R"({"shareUserType":"old"})", kRoot);
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(old.Doc(), Json::parse(R"({"token":"","expires":0})"));
  // The log is cumulative: the entry of the first share plus one for this call, although it
  // produced neither a user nor a token.
  EXPECT_EQ(Rows<entity::Log>(Json{{"type", "分享画面"}}).size(), 2u);
}

CORE_SQL_DIALECTS(EntryTest);

}  // namespace
}  // namespace core::auth
