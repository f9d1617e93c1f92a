// Departments and roles: the module's route rows on the engine behind the token rules and its gRPC providers, rows
// on real databases under a project of the test's own, entries in the operation log and their broker messages.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "auth/module.h"
#include "core/core.grpc.pb.h"
#include "entity/base.h"
#include "entity/dept.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "entity/role.h"
#include "entity/setting.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq_env.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"
#include "user/user_store.h"

namespace core::auth {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;

// The result is compared as a whole set, so an unexpected key fails a test just as a missing one
// does, and key order plays no part.
std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.insert(k);
  return keys;
}

// An element without an id counts as "", and equal ids fall together; where repeats matter a test
// has to check the size of the document itself.
std::set<std::string> Ids(const Json& list) {
  std::set<std::string> ids;
  for (const auto& e : list) ids.insert(e.value("id", ""));
  return ids;
}

// Gives 0 when the reply carries no code, so a successful object can never match an expected error
// number.
int64_t Code(const Reply& r) { return r.Doc().value("code", int64_t{0}); }

// Used with regex_match, which must cover the whole string: exactly 24 lower-case hex digits.
const std::regex kHex24("[0-9a-f]{24}");

// The departments of records as the record store would read them: r1 of table tb1 points at d1 and d4.
class FixedDeptRecords : public DeptRecords {
 public:
  // Compares ids with the exact list ["r1"]. A filter value "r1", {"$in":["r1"]} and
  // {"$nin":["r1"]} must therefore all arrive here as that same list; any other shape gives no
  // departments.
  Result<std::vector<std::string>> QueryTableDataDept(const Ctx&, std::string_view, const Json& ids,
                                                      const entity::TableSchema& def) const override {
    // Fails before recording, so asked holds only the calls that got an answer.
    if (fail) return Fail(Errorf("record read failed"));
    std::lock_guard lock(mu);
    asked.push_back({def.id, ids});
    if (def.id == "tb1" && ids == Json::array({"r1"})) return std::vector<std::string>{"d1", "d4"};
    return std::vector<std::string>{};
  }
  // Read without the lock, so a test sets it between requests and not during one.
  bool fail = false;
  // Mutable because the overridden method is const but still has to lock and record.
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, Json>> asked;
};

// Runs each test against one database dialect. Requests take the full way through token guard and
// routes, while preparation and checks go to the tables directly, so a fault in the module's reads
// cannot hide a fault in its writes.
class OrgTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function; without this check the
    // lines below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
    // Bounds what a call to the dead address can cost a test.
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, db(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    setting_ = *setting;
    users_ = std::make_shared<const user::UserStore>(db(), nullptr, nullptr);
    // The log module needs the settings for its entry limit and the user store as well, so both
    // are made before it, and it is made before Build asks it for a writer.
    oplog::LogStoreDeps log_deps;
    log_deps.db = db();
    log_deps.settings = setting_;
    log_deps.users = users_;
    log_ = std::make_unique<oplog::Module>(auther_, core::SystemClock(), log_deps, "root");
    Build(nullptr);
    Seed();
  }
  void TearDown() override {
    // The engine carries routes registered by the module, so it goes first; both go before the
    // base class ends the database they work on.
    engine_.reset();
    module_.reset();
    StoreTest::TearDown();
  }

  // May be called again within a test: it replaces engine and module and leaves the stored rows
  // alone. The broker test uses this to swap in a module that announces its changes.
  void Build(std::shared_ptr<mq::MQ> broker) {
    ModuleDeps d;
    d.clock = core::SystemClock();
    d.auther = auther_;
    d.db = db();
    d.users = users_;
    d.log = log_->LogWriter();
    d.dept_records = records_;
    d.mq = std::move(broker);
    d.root_user = "root";
    // The old engine must be gone before the next line destroys the module its routes came from.
    engine_.reset();
    module_ = std::make_unique<Module>(std::move(d));
    http::RouteTable table({"/core/role", "/core/department"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }

  // Users: an administrator (member of the super-administrator role), a plain user with roles A and B, a user
  // without roles or departments. Roles: the super-administrator role, A, B and C.
  void Seed() {
    std::vector<entity::User> users;
    for (const char* id : {"admin", "plain", "nobody", "u1", "u2"}) {
      entity::User u;
      u.id = id;
      // Name and id differ on purpose, so that a reply showing one in place of the other is
      // noticed.
      u.name = std::string("name-") + id;
      users.push_back(u);
    }
    Put(users);
    std::vector<entity::Role> roles;
    // The id "sa" is the test's own choice, so it is the stored name that marks the
    // super-administrator role.
    for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"sa", "超级管理员"}, {"ra", "A"}, {"rb", "B"}, {"rc", "C"}}) {
      entity::Role r;
      r.id = id;
      r.name = name;
      // Set explicitly, because a role stored without it keeps a null until a query repairs it, as
      // the role query test shows.
      r.disabled = false;
      roles.push_back(r);
    }
    Put(roles);
    Link({{"admin", "sa"}, {"plain", "ra"}, {"plain", "rb"}});
  }
  // Pairs are user first, role second. They are written straight to the table, so they pass no
  // check of the module and leave no log entry.
  void Link(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<entity::UserRole> links;
    for (const auto& [u, r] : pairs) {
      entity::UserRole l;
      l.user_id = u;
      l.role_id = r;
      links.push_back(l);
    }
    Put(links);
  }
  // Pairs are user first, department second.
  void LinkDept(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<entity::UserDept> links;
    for (const auto& [u, d] : pairs) {
      entity::UserDept l;
      l.user_id = u;
      l.dept_id = d;
      links.push_back(l);
    }
    Put(links);
  }

  std::shared_ptr<sql::Client> db() {
    // The empty deleter makes this a borrowed pointer: the base fixture keeps ownership of db_,
    // and dropping the last copy frees nothing. Each call makes a separate reference count.
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }

  // An empty user sends no Authorization header at all, which is how the tests make an anonymous
  // request. Extra headers are added after the project and the token.
  Reply Call(const std::string& method, const std::string& target, std::string body = "",
             const std::string& user = "root", std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    for (auto& e : extra) h.push_back(std::move(e));
    return Serve(*engine_, method, target, h, std::move(body));
  }
  Reply List(const std::string& path, const Json& query, const std::string& user = "root") {
    return Call("GET", path + "?query=" + system::testing::Escape(query.dump()), "", user);
  }

  // Reads the table without going through the module, so neither the caller's view nor the filter
  // rewriting applies. A failed read is reported and the test goes on with the rows it has.
  template <class R>
  std::vector<sql::Row> Rows(const Json& filter = Json::object()) {
    // One model for each entity type R. It is static so that the address given to Dest stays
    // valid.
    static const sql::TableModel model = R::Model();
    sql::QueryOption q;
    q.filter = filter;
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, R::TableName(), q, sql::Dest(rows, &model));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return rows;
  }
  std::set<std::string> RoleMembers(const std::string& role) {
    std::set<std::string> out;
    for (const auto& r : Rows<entity::UserRole>({{"roleId", role}})) out.insert(r.value("userId", ""));
    return out;
  }
  std::set<std::string> DeptMembers(const std::string& dept) {
    std::set<std::string> out;
    for (const auto& r : Rows<entity::UserDept>({{"departmentId", dept}})) out.insert(r.value("userId", ""));
    return out;
  }
  std::string ParentOf(const std::string& dept) {
    auto rows = Rows<entity::Dept>({{"id", dept}});
    return rows.empty() ? std::string("<none>") : rows[0].value("parent", "");
  }
  size_t LogRows(const std::string& type) { return Rows<entity::Log>({{"type", type}}).size(); }

  // A tree: d1 > d2 > d3, and d4 apart.
  void Tree() {
    // Stored directly, so the tests start from a known shape without the create route having to
    // work. Names are "dept-" plus the id, which keeps filters by name apart from filters by id.
    std::vector<entity::Dept> rows;
    for (auto [id, parent] :
         std::vector<std::pair<std::string, std::string>>{{"d1", ""}, {"d2", "d1"}, {"d3", "d2"}, {"d4", ""}}) {
      entity::Dept d;
      d.id = id;
      d.name = "dept-" + id;
      d.parent = parent;
      rows.push_back(d);
    }
    Put(rows);
  }

  // One object both signs the tokens and checks them, over HTTP and gRPC alike; a second one with
  // another key would turn every request away.
  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  // Shared with the module, so a test can make it fail or read what it was asked while the module
  // is in use.
  std::shared_ptr<FixedDeptRecords> records_ = std::make_shared<FixedDeptRecords>();
  std::shared_ptr<settings::SettingStore> setting_;
  std::shared_ptr<const user::UserStore> users_;
  // Build takes the log writer from here. Declared before module_, it is destroyed after it.
  std::unique_ptr<oplog::Module> log_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

// ---- roles ----

TEST_P(OrgTest, RoleCreateStoresDisabledFalseAndLogsUnlessTheRequestIsAService) {
  // No id is sent, so the reply has to name a generated one, and the later checks find the role by
  // it.
  auto r = Call("POST", "/core/role", R"({"name":"ops","users":[{"id":"u1"}],"permission":["a.view"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("InsertedID", "");
  EXPECT_TRUE(std::regex_match(id, kHex24)) << id;
  auto stored = Rows<entity::Role>({{"id", id}});
  ASSERT_EQ(stored.size(), 1u);
  // The body says nothing about disabled; the row must hold false and not null.
  EXPECT_EQ(stored[0]["disabled"], false) << stored[0].dump();
  EXPECT_EQ(RoleMembers(id), std::set<std::string>{"u1"});
  auto logged = Rows<entity::Log>({{"type", "角色增加"}});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("message", ""), "角色增加");

  // The same request marked as coming from a service stores its role but adds no log entry, so the
  // count stays at 1.
  auto quiet = Call("POST", "/core/role", R"({"name":"svc"})", "root", {{"Request-Type", "service"}});
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(LogRows("角色增加"), 1u);

  // A member without id writes nothing; the id of an existing role fails the insert.
  auto no_id = Call("POST", "/core/role", R"({"name":"x","users":[{"name":"n"}]})");
  EXPECT_EQ(Code(no_id), 120060001) << no_id.body;
  auto taken = Call("POST", "/core/role", R"({"id":"ra","name":"fresh"})");
  EXPECT_EQ(Code(taken), 120020016) << taken.body;
  auto name = Call("POST", "/core/role", R"({"name":"A"})");
  // "A" belongs to the seeded role ra. The reply also has the refused field as a key, here "name".
  EXPECT_EQ(Code(name), 120010003) << name.body;
  EXPECT_TRUE(name.Doc().contains("name")) << name.body;
  // Four seeded roles plus "ops" and "svc" make 6: the three refused requests left no row behind.
  EXPECT_EQ(Rows<entity::Role>().size(), 6u);
}

TEST_P(OrgTest, RoleChangesAreAnnouncedOnTheBrokerWithTheStoredEntry) {
  // The random name keeps runs apart that use the same broker at the same time.
  auto opened = mq::NewMQ(mq::testing::MqttConf(core::testing::RandomName("org")), "core", mq::testing::TestPool());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // The module from SetUp has no broker, so it is built again with this one.
  Build(opened->mq);
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> got;
  // The subscription has to stand before the first change, or its message could pass unseen. The
  // parts form one topic filter, in which "#" takes in whatever follows the project, here the
  // entry id.
  ASSERT_TRUE(opened->mq
                  ->Consume(Ctx(), {"logHandle", project_, "#"}, -1,
                            [&](const std::string& topic, const auto&, const std::string& payload) {
                              // The callback runs outside the test's own thread, so every access
                              // to got takes the lock.
                              std::lock_guard lock(mu);
                              // With exceptions switched off, a broken payload becomes a discarded
                              // value that fails the checks below, instead of throwing inside the
                              // callback.
                              got.emplace_back(topic, Json::parse(payload, nullptr, false));
                            })
                  .has_value());
  auto r = Call("POST", "/core/role", R"({"name":"ops","description":"d"})", "root",
                {{"X-Forwarded-For", "10.1.2.3, 10.9.9.9"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("InsertedID", "");
  // The reply may arrive before the message does, so the test waits for the count and takes the
  // lock again to read.
  ASSERT_TRUE(mq::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  auto logged = Rows<entity::Log>({{"type", "角色增加"}});
  ASSERT_EQ(logged.size(), 1u);
  // The id of the stored entry is the last part of the topic, which ties each message to its row
  // in the log.
  const std::string entry = logged[0].value("id", "");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0].first, "logHandle/" + project_ + "/" + entry);
    const Json& m = got[0].second;
    EXPECT_EQ(m.value("logHandleType", ""), "role");
    EXPECT_EQ(m.value("logHandleAction", ""), "add");
    EXPECT_EQ(m.value("remoteAddr", ""), "10.1.2.3");
    // A new role has no earlier state, so oldData is an empty object and not missing.
    EXPECT_EQ(m.value("oldData", Json()), Json::object());
    EXPECT_EQ(m["data"].value("name", ""), "ops");
  }
  // An edit announces in oldData the stored values of the keys the request sent only.
  ASSERT_EQ(Call("PATCH", "/core/role/" + id, R"({"description":"e"})").status, 200);
  ASSERT_TRUE(mq::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    const Json& m = got[1].second;
    EXPECT_EQ(m.value("logHandleAction", ""), "edit");
    // The request sent only description, and the id comes from the path. The stored name "ops"
    // must not show up although the role has one.
    EXPECT_EQ(Keys(m["oldData"]), (std::set<std::string>{"description", "id"})) << m.dump();
  }
  ASSERT_EQ(Call("DELETE", "/core/role/" + id).status, 200);
  ASSERT_TRUE(mq::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[2].second.value("logHandleAction", ""), "delete");
  }
  // Engine and module hold the broker, so they go before it is cleaned up. The cleanup runs while
  // mu and got still exist, as the callback refers to both.
  engine_.reset();
  module_.reset();
  opened->cleanup();
}

TEST_P(OrgTest, RoleChangeLogRecordsTheRequestAndTheStoredRoleAndStopsAtTheLimit) {
  // Service requests leave no entry.
  ASSERT_EQ(Call("PATCH", "/core/role/ra", R"({"description":"s"})", "root", {{"Request-Type", "service"}}).status,
            200);
  // Service requests still change the data: rc is really gone after this, and only the log stays
  // empty.
  ASSERT_EQ(Call("DELETE", "/core/role/rc", "", "root", {{"Request-Type", "service"}}).status, 200);
  EXPECT_EQ(Rows<entity::Log>().size(), 0u);

  ASSERT_EQ(Call("PATCH", "/core/role/ra", R"({"description":"d","createTime":"2001-01-01T00:00:00Z"})").status, 200);
  auto edits = Rows<entity::Log>({{"type", "角色修改"}});
  ASSERT_EQ(edits.size(), 1u);
  // The log keeps data and oldData as JSON text, so they are parsed before the comparison.
  const Json data = Json::parse(edits[0].value("data", "{}"));
  const Json old_data = Json::parse(edits[0].value("oldData", "{}"));
  // The createTime sent along is missing from the entry: a client cannot set it, and the log shows
  // the request without it.
  EXPECT_EQ(data, Json({{"id", "ra"}, {"description", "d"}})) << edits[0].dump();
  EXPECT_EQ(old_data.value("name", ""), "A") << edits[0].dump();
  // oldData is the role as stored after the write. The service request had left "s" in
  // description, yet the entry shows the new "d".
  EXPECT_EQ(old_data.value("description", ""), "d");
  EXPECT_EQ(old_data["userIds"], Json::array({"plain"}));
  EXPECT_EQ(edits[0].value("dataTmpName", ""), "A");
  ASSERT_EQ(Call("DELETE", "/core/role/rb").status, 200);
  auto deletes = Rows<entity::Log>({{"type", "角色删除"}});
  ASSERT_EQ(deletes.size(), 1u);
  // For a delete the role itself is the logged data, read before its row was gone.
  EXPECT_EQ(Json::parse(deletes[0].value("data", "{}")).value("name", ""), "B");

  // Once the project holds as many entries as its limit, writes still succeed and log nothing.
  entity::Setting limit;
  limit.id = entity::NewObjectId();
  limit.name = "s";
  // One edit and one delete are logged by now, so a limit of 2 is already reached. The log column
  // holds its settings as JSON text.
  limit.log = Json{{"logCountLimit", {{"maxCount", 2}}}}.dump();
  Put(std::vector<entity::Setting>{limit});
  setting_->Forget(project_);  // written behind the settings store's back: it is told, as the settings service does
  ASSERT_EQ(Call("POST", "/core/role", R"({"name":"late"})").status, 200);
  // The new role is stored while the log stays at 2: a full log must not stop the work.
  EXPECT_EQ(Rows<entity::Log>().size(), 2u);
  EXPECT_EQ(Rows<entity::Role>({{"name", "late"}}).size(), 1u);
}

TEST_P(OrgTest, TheSuperAdministratorRoleCannotBeChangedOrDeleted) {
  struct Case {
    std::string method, body;
    int64_t code;
  };
  // Sending the role's own unchanged name is refused too, so the check does not depend on what the
  // change would do. Edit and replace share one code, delete has its own.
  for (const auto& c : std::vector<Case>{{"PATCH", R"({"name":"超级管理员"})", 120230001},
                                         {"PATCH", R"({"description":"x"})", 120230001},
                                         {"PUT", R"({"name":"超级管理员"})", 120230001},
                                         {"DELETE", "", 120230002}}) {
    auto r = Call(c.method, "/core/role/sa", c.body);
    EXPECT_EQ(r.status, 400) << c.method;
    EXPECT_EQ(Code(r), c.code) << c.method << " " << r.body;
  }
  EXPECT_EQ(Rows<entity::Role>({{"id", "sa"}}).size(), 1u);
  // The member link is checked apart from the row, because a delete that stopped halfway could
  // have removed it.
  EXPECT_EQ(RoleMembers("sa"), std::set<std::string>{"admin"});
  // No other role takes its name; an unknown id is no role to change.
  EXPECT_EQ(Code(Call("PATCH", "/core/role/ra", R"({"name":"超级管理员"})")), 120010003);
  for (const std::string method : {"PATCH", "PUT", "DELETE"}) {
    EXPECT_EQ(Code(Call(method, "/core/role/missing", R"({"name":"m"})")), 100030002) << method;
  }
}

TEST_P(OrgTest, RoleMembersChangeOnlyWithAMemberList) {
  // A change without a users key leaves the links alone; a missing list and an empty one mean
  // different things.
  ASSERT_EQ(Call("PATCH", "/core/role/ra", R"({"description":"x"})").status, 200);
  EXPECT_EQ(RoleMembers("ra"), std::set<std::string>{"plain"});
  EXPECT_EQ(Rows<entity::Role>({{"id", "ra"}})[0].value("description", ""), "x");
  // A member without id aborts the whole change.
  auto bad = Call("PATCH", "/core/role/ra", R"({"description":"y","users":[{"id":""}]})");
  EXPECT_EQ(Code(bad), 120020016) << bad.body;
  // The description is still "x" and not "y": the columns and the member list are written together
  // or not at all.
  EXPECT_EQ(Rows<entity::Role>({{"id", "ra"}})[0].value("description", ""), "x");
  EXPECT_EQ(RoleMembers("ra"), std::set<std::string>{"plain"});
  // The list replaces the members and does not add to them: plain is no longer in the role
  // afterwards.
  ASSERT_EQ(Call("PATCH", "/core/role/ra", R"({"users":[{"id":"u1"},{"id":"u2"}]})").status, 200);
  EXPECT_EQ(RoleMembers("ra"), (std::set<std::string>{"u1", "u2"}));
  // An empty list is a real value and removes every member.
  ASSERT_EQ(Call("PATCH", "/core/role/ra", R"({"users":[]})").status, 200);
  EXPECT_TRUE(RoleMembers("ra").empty());
  // false is a value: disabling and re-enabling both land.
  ASSERT_EQ(Call("PATCH", "/core/role/ra", R"({"disabled":true})").status, 200);
  EXPECT_EQ(Rows<entity::Role>({{"id", "ra"}})[0]["disabled"], true);
  ASSERT_EQ(Call("PATCH", "/core/role/ra", R"({"disabled":false})").status, 200);
  EXPECT_EQ(Rows<entity::Role>({{"id", "ra"}})[0]["disabled"], false);

  // A replace writes every column: what the body leaves out is cleared, the creation time stays.
  const Json before = Rows<entity::Role>({{"id", "rb"}})[0];
  // Stores a description first, so that the replace below has something to clear.
  ASSERT_EQ(Call("PATCH", "/core/role/rb", R"({"description":"keep?"})").status, 200);
  ASSERT_EQ(Call("PUT", "/core/role/rb", R"({"name":"B2"})").status, 200);
  const Json after = Rows<entity::Role>({{"id", "rb"}})[0];
  EXPECT_EQ(after.value("name", ""), "B2");
  // A cleared column may be read back as null or as a missing key; both are accepted.
  EXPECT_TRUE(!after.contains("description") || after["description"].is_null()) << after.dump();
  EXPECT_EQ(after["createTime"], before["createTime"]);
  // Members are rows of their own and not a column of the role, so even a replace keeps them when
  // no list is sent.
  EXPECT_EQ(RoleMembers("rb"), std::set<std::string>{"plain"});
}

TEST_P(OrgTest, RoleReadsAreScopedToTheCallersOwnRoles) {
  EXPECT_EQ(Ids(Call("GET", "/core/role", "", "plain").Doc()), (std::set<std::string>{"ra", "rb"}));
  // A caller without roles gets an empty list and no error.
  EXPECT_EQ(Call("GET", "/core/role", "", "nobody").Doc(), Json::array());
  EXPECT_EQ(Ids(Call("GET", "/core/role", "", "admin").Doc()), (std::set<std::string>{"sa", "ra", "rb", "rc"}));
  // The root user is never narrowed, also without a user row.
  EXPECT_EQ(Ids(Call("GET", "/core/role", "", "root").Doc()).size(), 4u);
  auto own = Call("GET", "/core/role/ra", "", "plain");
  EXPECT_EQ(own.Doc().value("name", ""), "A");
  EXPECT_EQ(own.Doc()["userIds"], Json::array({"plain"}));
  auto other = Call("GET", "/core/role/rc", "", "plain");
  // A role outside the caller's view is answered like one that does not exist: status 200 with an
  // empty object, which does not reveal that rc is there.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.Doc(), Json::object());
  // "admin/check" is its own route, not a role named "admin".
  EXPECT_EQ(Call("GET", "/core/role/admin/check", "", "admin").Doc(), Json({{"data", true}}));
  EXPECT_EQ(Call("GET", "/core/role/admin/check", "", "plain").Doc(), Json({{"data", false}}));
  // The empty user sends no token, so the guard turns the request away.
  auto anon = Call("GET", "/core/role", "", "");
  EXPECT_EQ(anon.status, 401) << anon.body;
}

TEST_P(OrgTest, RoleQueryRewritesMembersTimesAndRepairsDisabled) {
  entity::Role unset;
  unset.id = "rn";
  unset.name = "N";
  Put(std::vector<entity::Role>{unset});
  // Without an option: id and name only, the count header 0; any query repairs a null `disabled`.
  auto plain = Call("GET", "/core/role");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  for (const auto& e : plain.Doc()) EXPECT_EQ(Keys(e), (std::set<std::string>{"id", "name"})) << e.dump();
  // The repair is written to the table and not only shown in the reply, so reading the row
  // directly finds false.
  EXPECT_EQ(Rows<entity::Role>({{"id", "rn"}})[0]["disabled"], false);
  // The count is computed only on request: four seeded roles and rn make 5, where the query
  // without an option said 0.
  EXPECT_EQ(List("/core/role", {{"withCount", true}}).headers.Get("Count"), "5");

  // usersId is no column of the role; the condition is resolved through the links, and the
  // matching members come along in users.
  auto mine = List("/core/role", {{"filter", {{"usersId", "plain"}}}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(Ids(mine.Doc()), (std::set<std::string>{"ra", "rb"}));
  for (const auto& e : mine.Doc()) {
    ASSERT_EQ(e["users"].size(), 1u) << e.dump();
    const Json& member = e["users"][0];
    EXPECT_EQ(member.value("id", ""), "plain") << e.dump();
    EXPECT_EQ(member.value("name", ""), "name-plain") << e.dump();
    // Only harmless member columns come by default; email has to be named in the projection, as
    // below.
    EXPECT_FALSE(member.contains("email") || member.contains("password")) << e.dump();
  }
  // "$nin" also keeps the roles that have no members at all: rc and rn appear next to sa.
  EXPECT_EQ(Ids(List("/core/role", {{"filter", {{"usersId", {{"$nin", {"plain"}}}}}}}).Doc()),
            (std::set<std::string>{"sa", "rc", "rn"}));
  EXPECT_EQ(List("/core/role", {{"filter", {{"usersId", "nobody"}}}}).Doc(), Json::array());
  // In a top-level "$or" the member condition is one more alternative.
  EXPECT_EQ(Ids(List("/core/role", {{"filter", {{"$or", {{{"usersId", "admin"}}, {{"name", "C"}}}}}}}).Doc()),
            (std::set<std::string>{"sa", "rc"}));
  // A member column named in the projection comes with the members.
  auto emails = List("/core/role", {{"filter", {{"id", "ra"}}}, {"project", {{"users.email", 1}}}});
  ASSERT_EQ(emails.Doc().size(), 1u) << emails.body;
  // Naming a member column brings users but not the plain userIds list.
  EXPECT_FALSE(emails.Doc()[0].contains("userIds"));
  EXPECT_EQ(emails.Doc()[0]["users"][0].value("id", ""), "plain");

  // A date without a time of day is accepted. All five roles were created after it, so "$gte"
  // finds all and "$lt" on the same date finds none.
  EXPECT_EQ(List("/core/role", {{"filter", {{"createTime", {{"$gte", "2000-01-02"}}}}}}).Doc().size(), 5u);
  EXPECT_EQ(List("/core/role", {{"filter", {{"createTime", {{"$lt", "2000-01-02"}}}}}}).Doc(), Json::array());
  auto bad = List("/core/role", {{"filter", {{"createTime", {{"$gte", "not a time"}}}}}});
  EXPECT_EQ(Code(bad), 120050006) << bad.body;
  // "%7B" decodes to a single "{", which is cut-off JSON. Here the code equals the HTTP status,
  // while the module's own errors use nine-digit codes.
  auto undecodable = Call("GET", "/core/role?query=%7B");
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_EQ(Code(undecodable), 400) << undecodable.body;
}

// ---- departments ----

TEST_P(OrgTest, DepartmentCreateChecksIdNameAndMembers) {
  auto r = Call("POST", "/core/department", R"({"name":"top","users":[{"id":"u1"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.Doc().value("InsertedID", "");
  EXPECT_TRUE(std::regex_match(id, kHex24)) << id;
  EXPECT_EQ(DeptMembers(id), std::set<std::string>{"u1"});
  auto got = Call("GET", "/core/department/" + id);
  EXPECT_EQ(got.Doc().value("name", ""), "top");
  // A top-level department shows its parent as an empty object and has no parentId.
  EXPECT_EQ(got.Doc()["parent"], Json::object()) << got.body;
  EXPECT_FALSE(got.Doc().contains("parentId"));

  auto taken = Call("POST", "/core/department", Json{{"id", id}, {"name", "other"}}.dump());
  // A taken department id gets a code of its own and the reply names the field, whereas the same
  // case for a role comes back as a failed insert.
  EXPECT_EQ(Code(taken), 120010005) << taken.body;
  EXPECT_TRUE(taken.Doc().contains("id")) << taken.body;
  auto same_name = Call("POST", "/core/department", R"({"name":"top"})");
  EXPECT_EQ(Code(same_name), 120010003);
  EXPECT_TRUE(same_name.Doc().contains("name")) << same_name.body;
  // A name of blanks alone counts as no name.
  EXPECT_EQ(Code(Call("POST", "/core/department", R"({"name":"  "})")), 120010002);
  EXPECT_EQ(Code(Call("POST", "/core/department", R"({"name":"m","users":[{"name":"x"}]})")), 120060001);
  // Only "top" was stored; none of the four refused requests left a row.
  EXPECT_EQ(Rows<entity::Dept>().size(), 1u);

  auto child = Call("POST", "/core/department", Json{{"name", "child"}, {"parent", {{"id", id}}}}.dump());
  ASSERT_EQ(child.status, 200) << child.body;
  auto read = Call("GET", "/core/department/" + child.Doc().value("InsertedID", ""));
  // The request gave the parent as {"id": ...}; the reading adds parentId and fills in the
  // parent's name from its row.
  EXPECT_EQ(read.Doc().value("parentId", ""), id);
  EXPECT_EQ(read.Doc()["parent"].value("name", ""), "top") << read.body;
}

TEST_P(OrgTest, ADepartmentCannotHangBelowItself) {
  Tree();
  struct Case {
    std::string dept, parent;
  };
  // d3 has d2 and d1 above it. Hanging d1 or d2 below d3 would close a ring that no walk up the
  // tree could leave, and d1 below d1 is the shortest such ring.
  for (const auto& c : std::vector<Case>{{"d1", "d1"}, {"d1", "d3"}, {"d2", "d3"}}) {
    for (const std::string method : {"PATCH", "PUT"}) {
      // The present name is sent along because a replace writes every column; the parent is then
      // the only thing wrong with the request.
      auto r = Call(method, "/core/department/" + c.dept,
                    Json{{"name", "dept-" + c.dept}, {"parent", {{"id", c.parent}}}}.dump());
      EXPECT_EQ(r.status, 400) << method << " " << c.dept << " under " << c.parent;
      EXPECT_EQ(Code(r), 120060002) << r.body;
    }
  }
  // After six refused requests the tree still has its old shape.
  EXPECT_EQ(ParentOf("d1"), "");
  EXPECT_EQ(ParentOf("d2"), "d1");
  // An unrelated department takes it, and so does a dotted key.
  ASSERT_EQ(Call("PATCH", "/core/department/d2", R"({"parent":{"id":"d4"}})").status, 200);
  EXPECT_EQ(ParentOf("d2"), "d4");
  // "parent.id" as a flat key means the same as a nested parent object.
  ASSERT_EQ(Call("PATCH", "/core/department/d2", R"({"parent.id":"d1"})").status, 200);
  EXPECT_EQ(ParentOf("d2"), "d1");
  // A replace without a parent makes it top-level and keeps the creation time.
  const Json before = Rows<entity::Dept>({{"id", "d3"}})[0];
  ASSERT_EQ(Call("PUT", "/core/department/d3", R"({"name":"dept-d3"})").status, 200);
  const Json after = Rows<entity::Dept>({{"id", "d3"}})[0];
  // The default "x" tells a missing column from one that was really set to "".
  EXPECT_EQ(after.value("parent", "x"), "");
  EXPECT_EQ(after["createTime"], before["createTime"]);
}

TEST_P(OrgTest, DepartmentMembersChangeOnlyWithAMemberList) {
  Tree();
  LinkDept({{"u1", "d1"}, {"u2", "d1"}});
  ASSERT_EQ(Call("PATCH", "/core/department/d1", R"({"fullName":"full"})").status, 200);
  EXPECT_EQ(DeptMembers("d1"), (std::set<std::string>{"u1", "u2"}));
  // The first member is fine and the second has no id. The old links must survive, so the list
  // cannot be removed before the new one is known to be good.
  auto bad = Call("PATCH", "/core/department/d1", R"({"users":[{"id":"u1"},{}]})");
  EXPECT_EQ(Code(bad), 120020016) << bad.body;
  EXPECT_EQ(DeptMembers("d1"), (std::set<std::string>{"u1", "u2"}));
  ASSERT_EQ(Call("PATCH", "/core/department/d1", R"({"users":[]})").status, 200);
  EXPECT_TRUE(DeptMembers("d1").empty());
}

TEST_P(OrgTest, ChangingADepartmentIdMovesItsLinksAndChildren) {
  Tree();
  LinkDept({{"u1", "d2"}});
  // The path holds the old id and the body the new one.
  ASSERT_EQ(Call("PATCH", "/core/department/change/d2", R"({"id":"n2"})").status, 200);
  EXPECT_EQ(Rows<entity::Dept>({{"id", "d2"}}).size(), 0u);
  EXPECT_EQ(ParentOf("n2"), "d1");
  EXPECT_EQ(DeptMembers("n2"), std::set<std::string>{"u1"});
  EXPECT_TRUE(DeptMembers("d2").empty());
  // d3 hung below d2 and must follow to n2; otherwise it would point at a department that no
  // longer exists.
  EXPECT_EQ(ParentOf("d3"), "n2");
  struct Case {
    std::string body;
    int64_t code;
  };
  // A missing id and an empty one share a code. A number, an id already taken by d4 and an id of
  // blanks each have another.
  for (const auto& c : std::vector<Case>{{R"({"id":5})", 120060003},
                                         {R"({"id":""})", 120020016},
                                         {R"({})", 120020016},
                                         {R"({"id":"d4"})", 120010005},
                                         {R"({"id":"  "})", 120010004}}) {
    auto r = Call("PATCH", "/core/department/change/n2", c.body);
    EXPECT_EQ(Code(r), c.code) << c.body << " " << r.body;
  }
  // Changing an id to itself succeeds and must not trip over the check for taken ids; the child
  // keeps its parent.
  EXPECT_EQ(Call("PATCH", "/core/department/change/n2", R"({"id":"n2"})").status, 200);
  EXPECT_EQ(ParentOf("d3"), "n2");
  // A path that only ends in "change" names a department, it changes no id.
  ASSERT_EQ(Call("PATCH", "/core/department/change/d4", R"({"id":"change"})").status, 200);
  // The line before renamed d4 to "change", so this path is an ordinary edit of that department.
  // The id in the body is ignored by an edit.
  ASSERT_EQ(Call("PATCH", "/core/department/change", R"({"fullName":"f","id":"ignored"})").status, 200);
  auto changed = Rows<entity::Dept>({{"id", "change"}});
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].value("fullName", ""), "f");
  EXPECT_TRUE(Rows<entity::Dept>({{"id", "ignored"}}).empty());
}

TEST_P(OrgTest, DeletingADepartmentMovesItsDirectChildren) {
  Tree();
  LinkDept({{"u1", "d2"}});
  // A new parent inside the deleted subtree would leave the children hanging from nothing.
  for (const std::string inside : {"d2", "d3"}) {
    // The header Request-ChangeNode names the department that takes over the children. d2 is the
    // deleted one itself, and d3 lies below it.
    auto r = Call("DELETE", "/core/department/d2", "", "root", {{"Request-ChangeNode", inside}});
    EXPECT_EQ(Code(r), 120060002) << inside << " " << r.body;
  }
  EXPECT_EQ(ParentOf("d2"), "d1");
  ASSERT_EQ(Call("DELETE", "/core/department/d2", "", "root", {{"Request-ChangeNode", "d4"}}).status, 200);
  EXPECT_EQ(ParentOf("d2"), "<none>");
  // d3 moved from d2 to the named d4, and the deleted department's links went with it.
  EXPECT_EQ(ParentOf("d3"), "d4");
  EXPECT_TRUE(DeptMembers("d2").empty());
  // Without the header the children become top-level: d3 hung below d4 since the last delete and
  // now has an empty parent.
  ASSERT_EQ(Call("DELETE", "/core/department/d4").status, 200);
  EXPECT_EQ(ParentOf("d3"), "");
}

TEST_P(OrgTest, DepartmentReadsAreScopedAndFiltersRewritten) {
  Tree();
  LinkDept({{"plain", "d2"}, {"u1", "d1"}, {"u1", "d4"}});
  // A member of d2 sees d2 and everything below it, here d3, but not the parent d1 and not d4.
  EXPECT_EQ(Ids(Call("GET", "/core/department", "", "plain").Doc()), (std::set<std::string>{"d2", "d3"}));
  EXPECT_EQ(Call("GET", "/core/department", "", "nobody").Doc(), Json::array());
  // As with roles, a department outside the view reads as an empty object.
  EXPECT_EQ(Call("GET", "/core/department/d1", "", "plain").Doc(), Json::object());
  EXPECT_EQ(Call("GET", "/core/department/d3", "", "plain").Doc().value("name", ""), "dept-d3");
  EXPECT_EQ(Ids(Call("GET", "/core/department", "", "admin").Doc()).size(), 4u);

  auto plain = Call("GET", "/core/department");
  EXPECT_EQ(plain.headers.Get("Count"), "0");
  for (const auto& e : plain.Doc()) EXPECT_EQ(Keys(e), (std::set<std::string>{"id", "name"})) << e.dump();

  auto of_user = List("/core/department", {{"filter", {{"usersId", "u1"}}}});
  ASSERT_EQ(of_user.status, 200) << of_user.body;
  EXPECT_EQ(Ids(of_user.Doc()), (std::set<std::string>{"d1", "d4"}));
  EXPECT_EQ(of_user.Doc()[0]["users"][0].value("id", ""), "u1") << of_user.body;
  // The departments without u1 among their members, which includes d3 with no members at all.
  EXPECT_EQ(Ids(List("/core/department", {{"filter", {{"usersId", {{"$nin", {"u1"}}}}}}}).Doc()),
            (std::set<std::string>{"d2", "d3"}));
  EXPECT_EQ(Ids(List("/core/department", {{"filter", {{"usersId", {{"$eq", "u1"}}}}}}).Doc()).size(), 4u);
  // parentId matches direct children only: d3 is two levels below d1 and is left out.
  EXPECT_EQ(Ids(List("/core/department", {{"filter", {{"parentId", "d1"}}}}).Doc()), std::set<std::string>{"d2"});
  EXPECT_EQ(Ids(List("/core/department", {{"filter", {{"parentId", {{"$in", {"d1", "d2"}}}}}}}).Doc()),
            (std::set<std::string>{"d2", "d3"}));
  // The member condition means direct membership: plain belongs to d2 alone, so d3 does not come
  // in through the tree. d4 comes from the other alternative.
  EXPECT_EQ(
      Ids(List("/core/department", {{"filter", {{"$or", {{{"usersId", "plain"}}, {{"name", "dept-d4"}}}}}}}).Doc()),
      (std::set<std::string>{"d2", "d4"}));
  // Without a table id the record keys vanish and add no condition.
  EXPECT_EQ(Ids(List("/core/department", {{"filter", {{"tableDataId", "r1"}}}}).Doc()).size(), 4u);
  // Asking for parent joins in its id and name. The count covers all four departments, the
  // top-level ones included.
  auto parents = List("/core/department", {{"project", {{"parent", 1}}}, {"withCount", true}});
  EXPECT_EQ(parents.headers.Get("Count"), "4");
  for (const auto& e : parents.Doc()) {
    if (e.value("id", "") == "d3") {
      EXPECT_EQ(e["parent"], Json({{"id", "d2"}, {"name", "dept-d2"}})) << e.dump();
      EXPECT_EQ(e.value("parentId", ""), "d2");
    }
  }
  // An unreadable time is refused with the same code as for roles.
  EXPECT_EQ(Code(List("/core/department", {{"filter", {{"modifyTime", {{"$gte", "nope"}}}}}})), 120050006);

  auto walk = Call("POST", "/core/department/recursion", R"(["d1","d1"])");
  ASSERT_EQ(walk.status, 200) << walk.body;
  // The ids sent come first, repeated as they were, and the departments below them follow once
  // each: d1, d1, then d2 and d3.
  EXPECT_EQ(walk.Doc(), Json({{"data", {"d1", "d1", "d2", "d3"}}}));
  EXPECT_EQ(Call("POST", "/core/department/recursion", R"({"a":1})").status, 400);
}

TEST_P(OrgTest, RecordFiltersAskTheRecordsOfTheNamedTable) {
  Tree();
  // The table row has to exist, because the module looks up the definition by tableId before it
  // asks for any record.
  entity::Table t;
  t.id = "tb1";
  t.title = "sites";
  Put(std::vector<entity::Table>{t});
  // Checks the status inside the helper, so an error cannot pass for an empty result.
  auto ids = [&](const Json& filter) {
    auto r = List("/core/department", {{"filter", filter}});
    EXPECT_EQ(r.status, 200) << filter.dump() << " " << r.body;
    return Ids(r.Doc());
  };
  // r1 points at d1 and d4 in the fake records. "$nin" below gives the other half of the tree, d2
  // and d3.
  EXPECT_EQ(ids({{"tableDataId", "r1"}, {"tableId", "tb1"}}), (std::set<std::string>{"d1", "d4"}));
  EXPECT_EQ(ids({{"tableDataId", {{"$in", {"r1"}}}}, {"tableId", "tb1"}}), (std::set<std::string>{"d1", "d4"}));
  EXPECT_EQ(ids({{"tableDataId", {{"$nin", {"r1"}}}}, {"tableId", "tb1"}}), (std::set<std::string>{"d2", "d3"}));
  // Inside an alternative of an "$and" item the condition narrows that alternative only.
  EXPECT_EQ(ids({{"$and", {{{"$or", {{{"tableDataId", "r1"}, {"tableId", "tb1"}}, {{"name", "dept-d2"}}}}}}}}),
            (std::set<std::string>{"d1", "d4", "d2"}));
  {
    std::lock_guard lock(records_->mu);
    // Must hold before the first element is read.
    ASSERT_FALSE(records_->asked.empty());
    EXPECT_EQ(records_->asked[0].first, "tb1");
  }
  // A table without a definition has no department relation: nothing passes.
  EXPECT_TRUE(ids({{"tableDataId", "r1"}, {"tableId", "nope"}}).empty());
  records_->fail = true;
  auto failed = List("/core/department", {{"filter", {{"tableDataId", "r1"}, {"tableId", "tb1"}}}});
  // A failed record read is an error of its own and does not turn into an empty list, which would
  // look like a record without departments.
  EXPECT_EQ(Code(failed), 120060005) << failed.body;
}

// ---- gRPC ----

TEST_P(OrgTest, GrpcServicesAnswerTheCallersView) {
  Tree();
  // Given the same signer and root user as the HTTP side, so both ways in judge a caller alike.
  auto middleware = auth::TokenMiddleware::New(auther_, "root");
  ASSERT_TRUE(middleware.has_value());
  grpcserver::ServerOptions o;
  o.host = "127.0.0.1";
  // The lambda copies the pointer, which keeps the middleware alive as long as the server may call
  // it.
  o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto server = grpcserver::GrpcServer::Create(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // The order is fixed: the registry takes the server's chain, the module fills the registry, the
  // router is made from it, and only then does the server start.
  grpcserver::ProviderRegistry registry((*server)->Chain());
  ASSERT_TRUE(module_->Providers(registry).has_value());
  grpcserver::GrpcRouter router(registry);
  ASSERT_TRUE((*server)->Start(router).has_value());
  // No port is set in the options, so the client asks the server for it, and only after the start.
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials());
  auto roles = ::core::RoleService::NewStub(channel);
  auto depts = ::core::DeptService::NewStub(channel);
  // Takes the bare token without the "Bearer " that the HTTP calls use. gRPC metadata keys have to
  // be lower-case.
  auto meta = [&](grpc::ClientContext& c, const std::string& user) {
    // Ends a hanging call after 20 seconds instead of blocking the whole test run.
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("x-request-project", project_);
    if (!user.empty()) c.AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, user));
  };

  {
    // A ClientContext serves a single call, so every block makes a new one.
    grpc::ClientContext c;
    meta(c, "plain");
    api::QueryRequest req;
    api::Response reply;
    ASSERT_TRUE(roles->Query(&c, req, &reply).ok());
    // There are two levels of success: ok() speaks for the call itself, status() in the reply for
    // the operation.
    ASSERT_TRUE(reply.status()) << reply.info() << reply.detail();
    EXPECT_EQ(reply.count(), 0);
    Json list = Json::parse(reply.result());
    EXPECT_EQ(Ids(list), (std::set<std::string>{"ra", "rb"}));
    for (const auto& e : list) EXPECT_EQ(Keys(e), (std::set<std::string>{"id", "name"}));
  }
  {
    grpc::ClientContext c;
    meta(c, "admin");
    api::EmptyRequest req;
    api::Response reply;
    ASSERT_TRUE(roles->AdminRoleCheck(&c, req, &reply).ok());
    EXPECT_EQ(Json::parse(reply.result()), Json({{"data", true}}));
  }
  {
    grpc::ClientContext c;
    meta(c, "plain");
    api::QueryRequest req;
    req.set_query("{");
    api::Response reply;
    auto st = roles->Query(&c, req, &reply);
    // The error may come back as a gRPC status or inside the reply. Either is accepted, and the
    // text is looked for in all three places together.
    EXPECT_FALSE(st.ok() && reply.status());
    EXPECT_NE((st.error_message() + reply.info() + reply.detail()).find("unmarshal query err,"), std::string::npos);
  }
  {
    grpc::ClientContext c;
    meta(c, "root");
    api::GetOrDeleteRequest req;
    req.set_id("d2");
    api::Response reply;
    ASSERT_TRUE(depts->Get(&c, req, &reply).ok());
    ASSERT_TRUE(reply.status()) << reply.info();
    EXPECT_EQ(Json::parse(reply.result()).value("parentId", ""), "d1");
  }
  {
    grpc::ClientContext c;
    meta(c, "root");
    api::QueryRequest req;
    api::Response reply;
    ASSERT_TRUE(depts->Query(&c, req, &reply).ok());
    EXPECT_EQ(Ids(Json::parse(reply.result())).size(), 4u);
  }
  {
    grpc::ClientContext c;
    // No token is sent, so the message must say that the metadata has no token in it.
    meta(c, "");
    api::GetOrDeleteRequest req;
    req.set_id("d2");
    api::Response reply;
    auto st = depts->Get(&c, req, &reply);
    EXPECT_FALSE(st.ok() && reply.status());
    EXPECT_NE((st.error_message() + reply.info() + reply.detail()).find("元数据中无Token认证信息"), std::string::npos)
        << st.error_message() << reply.info();
  }
  (*server)->Stop();
}

// ---- hostile input ----

TEST_P(OrgTest, HostileInputIsAnsweredWithAClearError) {
  Tree();
  // 20000 arrays inside each other, 40000 characters: small as text, but a reader that calls
  // itself for each level could run out of stack.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string deep_doc = R"({"name":"x","dashboard":)" + deep + "}";
  const std::string deep_query = "?query=" + system::testing::Escape(R"({"filter":{"a":)" + deep + "}}");
  struct Case {
    std::string method, target, body;
  };
  std::vector<Case> cases;
  for (const std::string group : {"/core/role", "/core/department"}) {
    const std::string one = group + (group == "/core/role" ? "/ra" : "/d1");
    // Carries a usable name, so the depth of the other value is what has to be refused.
    cases.push_back({"POST", group, deep_doc});
    cases.push_back({"PATCH", one, deep_doc});
    cases.push_back({"PUT", one, deep_doc});
    cases.push_back({"GET", group + deep_query, ""});
    cases.push_back({"POST", group, "[]"});
    cases.push_back({"POST", group, "not json"});
    cases.push_back({"POST", group, R"({"name":5})"});
    cases.push_back({"POST", group, R"({"name":"w","users":"u1"})"});
    cases.push_back({"PATCH", one, R"({"users":{"id":"u1"}})"});
    cases.push_back({"GET", group + "?query=" + system::testing::Escape(R"({"filter":[1]})"), ""});
    // Appending the char puts a real NUL byte into the body; inside a plain literal, the
    // conversion to a string would stop at it.
    cases.push_back({"POST", group, std::string(R"({"name":"nul)") + '\0' + R"("})"});
  }
  cases.push_back({"PATCH", "/core/department/change/d1", "[]"});
  cases.push_back({"POST", "/core/department/recursion", deep});
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    // The whole 4xx range is accepted and a 5xx is not: bad input has to be recognised as the
    // client's mistake. The failure messages are cut short because some bodies run to 40000
    // characters.
    EXPECT_GE(r.status, 400) << c.method << " " << c.target.substr(0, 60) << " " << c.body.substr(0, 40);
    EXPECT_LT(r.status, 500) << c.method << " " << c.target.substr(0, 60) << " " << r.body.substr(0, 200);
    EXPECT_TRUE(r.Doc().contains("code")) << c.method << " " << c.target.substr(0, 60) << " " << r.body.substr(0, 200);
  }
  // Control characters in an id reach the store as bound values: no row, no harm.
  for (const std::string id : {"a%0D%0Ab", "a%00b", "x'%3B%20DROP%20TABLE%20role%3B--"}) {
    // The ids are percent-encoded: the first decodes to a CR and LF, the second to a NUL, the
    // third to a quote followed by a DROP TABLE statement. A read answers 200 as for any unknown
    // id, and a delete answers 400.
    auto r = Call("GET", "/core/role/" + id);
    EXPECT_EQ(r.status, 200) << id << " " << r.body;
    EXPECT_EQ(Call("DELETE", "/core/role/" + id).status, 400) << id;
    EXPECT_EQ(Call("GET", "/core/department/" + id).status, 200) << id;
  }
  // Still the four seeded roles and the four departments of the tree: no refused request wrote or
  // removed a row, and the role table is still there.
  EXPECT_EQ(Rows<entity::Role>().size(), 4u);
  EXPECT_EQ(Rows<entity::Dept>().size(), 4u);
  EXPECT_EQ(Call("GET", "/core/department", "", "").status, 401);
}

// Every test above runs once for each of the three dialects, with the label in its name, so a
// failure shows which database it belongs to.
INSTANTIATE_TEST_SUITE_P(Dialects, OrgTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::auth
