// Users over HTTP and gRPC on real databases: the front end's lists and lookups under the visible-user rule, the
// custom properties, the deletion with its links, log rows, change-log entry, broker message and login record, and
// the peers' gRPC faces with the secrets kept for the root user and administrators.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "cache/caches.h"
#include "core/core.grpc.pb.h"
#include "entity/log.h"
#include "entity/setting.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq_env.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "system/endpoint_fixture.h"
#include "system/grpc_fixture.h"
#include "tabledata/permission_fixture.h"
#include "user/module.h"
#include "user/user_fixture.h"

namespace core::user {
namespace {

using namespace std::chrono_literals;
using system::testing::Reply;
using system::testing::Serve;
using sql::testing::DialectName;
using tabledata::testing::kRoot;

// Drives the user module over HTTP and gRPC on real databases and checks the answers together with
// the rows they leave behind. Before a test the fixture serves the module and stores five ordinary
// users, two application users, two roles and three links, and the counts expected below come from
// that seed. HTTP tests call the engine in process with a token for the chosen caller; gRPC tests
// start a server on the same module. Lists are compared as sets of ids, so the order of rows does
// not matter.
std::set<std::string> Ids(const Json& list) {
  std::set<std::string> ids;
  for (const auto& e : list) ids.insert(e.value("id", ""));
  return ids;
}

// An answer without a code reads as 0, so comparing with an expected error code also fails when
// the request has succeeded.
int64_t Code(const Reply& r) { return r.Doc().value("code", int64_t{0}); }

// Build and Seed are separate so that a test can serve the module again, for example with a
// broker, without storing the users twice.
class UserServiceTest : public testing::UserModuleTest {
 protected:
  void SetUp() override {
    UserModuleTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failure in the base set-up has
    // to be asked for here. Without a database there is nothing to serve or seed.
    if (HasFatalFailure() || db_ == nullptr) return;
    Build(nullptr);
    Seed();
  }
  void TearDown() override {
    // The engine goes before the module whose routes it serves. The module goes before the base
    // tear-down, because its record store and Redis client are borrowed pointers that do not keep
    // their objects alive.
    engine_.reset();
    module_.reset();
    // The login record lives in Redis and not in the project's database, so it is deleted by name.
    // The client is missing when the set-up stopped early.
    if (redis_.client) (void)redis_.client->Del(ctx_, {LoginRecord()});
    PermissionTest::TearDown();
  }

  // Null serves the module without a broker, which is enough for the tests that do not read
  // messages.
  void Build(std::shared_ptr<mq::MQ> broker) {
    UserServiceDeps d = ServiceDeps();
    d.mq = std::move(broker);
    ServeModule(std::make_unique<Module>(auther_, std::move(d)), {"/core/user", "/core/app"});
  }

  // Users: an administrator (member of the super-administrator role), a plain user, two members of role r1, an
  // application user, the default application user and one stored before the disabled flag existed.
  void Seed() {
    // The secrets are derived from the id so that a leak can be searched for by its text: "m1"
    // gets the password "pw-m1" and the old password "old-m1".
    auto u = [](const std::string& id) {
      entity::User row;
      row.id = id;
      row.name = "name-" + id;
      row.password = "pw-" + id;
      // The pieces join to a JSON list held as text, for "m1" the list ["old-m1"].
      row.old_pwd_list = R"(["old-)" + id + R"("])";
      row.disabled = false;
      return row;
    };
    std::vector<entity::User> rows{u("admin"), u("plain"), u("m1"), u("m2")};
    auto app = u("app1");
    app.type = "app";
    auto default_app = u(std::string(kDefaultAppId));
    default_app.type = "app";
    auto legacy = u("legacy");
    // Stores no value at all, where the other rows store false.
    legacy.disabled.reset();
    rows.push_back(app);
    rows.push_back(default_app);
    rows.push_back(legacy);
    Users(rows);
    // The name of role "sa" is what makes its member an administrator; the id has no part in it.
    Roles({{"sa", Json("超级管理员")}, {"r1", Json("operators")}});
    // Links without ids, as the services write them: the database numbers them.
    std::vector<entity::UserRole> links;
    for (auto [user, role] : std::vector<std::pair<std::string, std::string>>{{"admin", "sa"}, {"m1", "r1"}, {"m2", "r1"}}) {
      links.push_back(entity::UserRole{0, user, role});
    }
    Put<entity::UserRole>(links);
  }

  // Calls run as the root user unless a test names another, so a test about visibility must pass
  // its caller.
  Reply Call(const std::string& method, const std::string& target, const std::string& user = kRoot,
             system::testing::HeaderList extra = {}) {
    return Serve(*engine_, method, target, system::testing::ProjectHeaders(*auther_, project_, user, std::move(extra)));
  }
  // The query travels as JSON inside the URL, so its quotes, braces and "$" signs have to be
  // escaped.
  Reply List(const std::string& path, const Json& query, const std::string& user = kRoot) {
    return Call("GET", path + "?query=" + system::testing::Escape(query.dump()), user);
  }
  // One Redis hash for the project with user ids as its fields. The deletion test fills it and the
  // tear-down removes it.
  std::string LoginRecord() const { return project_ + "/login"; }

  // Defines the numeric property "level" and gives m1 the value 3 and m2 the value 1, so that a
  // filter on 3 has one user to find and one to leave out.
  void CustomLevel() {
    entity::Setting s;
    s.id = "s1";
    s.user_expand = R"({"properties":{"level":{"type":"number","key":"level"}}})";
    Put<entity::Setting>({s});
    auto row = users_->Get(ctx_, project_, "m1");
    ASSERT_TRUE(row);
    // The value is stored as JSON text in the column "custom", while callers filter and read it as
    // "level".
    ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "user", Json("m1"), sql::Item(Json{{"custom", R"({"level":3})"}})));
    ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "user", Json("m2"), sql::Item(Json{{"custom", R"({"level":1})"}})));
  }

};

// ---- lists and lookups ----

TEST_P(UserServiceTest, RootListsOrdinaryUsersWithoutSecretsAndTheTotalInCount) {
  // A filter naming the application type still lists ordinary users only.
  auto r = List("/core/user", {{"filter", {{"type", "app"}}}, {"limit", 2}, {"withCount", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.Doc().size(), 2u) << r.body;
  // The total ignores the limit: two users come back, but the header counts admin, plain, m1, m2
  // and legacy.
  EXPECT_EQ(r.headers.Get("Count"), "5") << r.body;
  auto all = List("/core/user", {{"withCount", true}, {"project", {{"password", 1}, {"oldPwdList", 1}, {"type", 1}}}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Ids(all.Doc()), (std::set<std::string>{"admin", "plain", "m1", "m2", "legacy"}));
  for (const auto& u : all.Doc()) {
    // The root user may name the secrets in the projection without an error, yet the list leaves
    // them out.
    EXPECT_FALSE(u.contains("password")) << u.dump();
    EXPECT_FALSE(u.contains("oldPwdList")) << u.dump();
    EXPECT_NE(u.value("type", ""), "app");
  }
  // The user stored without a disabled flag reads, and is stored, as enabled.
  auto legacy = Rows("user", Json{{"id", "legacy"}});
  ASSERT_EQ(legacy.size(), 1u);
  // Databases may return a boolean as false or as 0, so both forms are accepted.
  EXPECT_TRUE(legacy[0]["disabled"] == Json(false) || legacy[0]["disabled"] == Json(0)) << legacy[0].dump();
}

TEST_P(UserServiceTest, RoleFilterListsItsMembersWithTheirRoles) {
  auto r = List("/core/user", {{"filter", {{"rolesId", "r1"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Ids(r.Doc()), (std::set<std::string>{"m1", "m2"}));
  for (const auto& u : r.Doc()) {
    ASSERT_TRUE(u.contains("roles")) << u.dump();
    // Just the role links seeded for this user: m1 and m2 belong to r1 and to nothing else.
    ASSERT_EQ(u["roles"].size(), 1u) << u.dump();
    EXPECT_EQ(u["roles"][0].value("id", ""), "r1");
    EXPECT_EQ(u["roles"][0].value("name", ""), "operators");
  }
  // The same key inside "$and", and an operator object; a role without members lists nobody.
  auto nested = List("/core/user", {{"filter", {{"$and", {{{"rolesId", {{"$in", {"r1"}}}}}}}}}});
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_EQ(Ids(nested.Doc()), (std::set<std::string>{"m1", "m2"}));
  auto none = List("/core/user", {{"filter", {{"rolesId", "nobody-has-it"}}}});
  EXPECT_TRUE(none.Doc().empty()) << none.body;
  auto excluded = List("/core/user", {{"filter", {{"rolesId", {{"$nin", {"r1", "sa"}}}}}}});
  // Exclusion also keeps users without any role. plain and legacy have none and stay, while admin
  // drops out through "sa" and m1 and m2 through "r1".
  EXPECT_EQ(Ids(excluded.Doc()), (std::set<std::string>{"plain", "legacy"}));
}

TEST_P(UserServiceTest, ANonAdministratorSeesHimselfAndTheUsersOfHisDepartments) {
  auto alone = List("/core/user", Json::object(), "plain");
  ASSERT_EQ(alone.status, 200) << alone.body;
  // This test has not stored a login context for plain yet, so no department widens his view.
  EXPECT_EQ(Ids(alone.Doc()), std::set<std::string>{"plain"});
  auto other = Call("GET", "/core/user/m1", "plain");
  ASSERT_EQ(other.status, 200) << other.body;
  // A user outside the caller's view is answered with status 200 and an empty document, not with
  // an error. The last test gets the same status for ids that do not exist.
  EXPECT_EQ(other.Doc(), Json::object());
  auto own = Call("GET", "/core/user/plain", "plain");
  EXPECT_EQ(own.Doc().value("id", ""), "plain") << own.body;
  EXPECT_FALSE(own.Doc().contains("password"));

  // His login context names department d1 of the table "department", of which m2 is a member.
  UserDepts({{"m2", "d1", "department"}, {"m1", "d9", "department"}});
  // Only d1 is named, so m2 becomes visible through his link and m1, who is linked to d9, stays
  // hidden.
  SeedContext("plain", Json{{"id", "plain"}, {"departmentIDList", {{"department", {"d1"}}}}, {"nodeInUser", Json::array()}});
  auto with_dept = List("/core/user", Json::object(), "plain");
  EXPECT_EQ(Ids(with_dept.Doc()), (std::set<std::string>{"plain", "m2"})) << with_dept.body;
  EXPECT_EQ(Call("GET", "/core/user/m2", "plain").Doc().value("id", ""), "m2");
  EXPECT_EQ(Call("GET", "/core/user/m1", "plain").Doc(), Json::object());
  // Administrators are not narrowed.
  EXPECT_EQ(List("/core/user", Json::object(), "admin").Doc().size(), 5u);
}

TEST_P(UserServiceTest, RecordFiltersGrantTheUsersTheirRecordsName) {
  // The "owner" field relates to User, and through it a record grants a user: record r1 names m1
  // and record r2 names m2.
  CreateDefinition(tabledata::testing::Definition(
      "tb", Json{{"name", {{"type", "string"}}}, {"owner", {{"type", "object"}, {"relateTo", "User"}}}}));
  PutRows("tb", {Json{{"id", "r1"}, {"owner", "m1"}}, Json{{"id", "r2"}, {"owner", "m2"}}});
  struct Case {
    Json filters;
    std::set<std::string> want;
  };
  const std::vector<Case> cases{
      // Listed records, and a filter whose table is gone, which grants nothing.
      {Json::array({{{"tableId", "tb"}, {"data", {"r1"}}, {"all", false}},
                    {{"tableId", "gone"}, {"data", {"x"}}, {"all", false}}}),
       {"plain", "m1"}},
      // Every record of the table.
      {Json::array({{{"tableId", "tb"}, {"data", Json::array()}, {"all", true}}}), {"plain", "m1", "m2"}},
  };
  for (const auto& c : cases) {
    // Replaces the context of the case before, so the grants of one case do not carry over to the
    // next.
    SeedContext("plain", Json{{"id", "plain"}, {"nodeInUser", c.filters}});
    auto r = List("/core/user", Json::object(), "plain");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ids(r.Doc()), c.want) << c.filters.dump();
    for (const std::string& id : {"m1", "m2"}) {
      auto one = Call("GET", "/core/user/" + id, "plain");
      // The single lookup must agree with the list. Both sides are true for a granted user and
      // both false for a hidden one, whose empty document has no id.
      EXPECT_EQ(one.Doc().value("id", "") == id, c.want.count(id) == 1) << id << " " << one.body;
    }
  }
}

TEST_P(UserServiceTest, CustomPropertiesAreFilteredAndProjectedByTheirOwnKey) {
  CustomLevel();
  auto r = List("/core/user", {{"filter", {{"level", 3}}}, {"project", {{"level", 1}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Ids(r.Doc()), std::set<std::string>{"m1"}) << r.body;
  EXPECT_EQ(r.Doc()[0].value("level", 0), 3) << r.body;
  // The value is lifted out of its container, and the container itself must not show up in the
  // answer.
  EXPECT_FALSE(r.Doc()[0].contains("custom")) << r.body;
  auto one = Call("GET", "/core/user/m1");
  EXPECT_EQ(one.Doc().value("level", 0), 3) << one.body;
  EXPECT_FALSE(one.Doc().contains("custom")) << one.body;

  // Date texts in a filter are parsed by the service: "bad" is the caller's error and gets 400,
  // while a plain date such as "2000-01-01" is accepted without a clock time.
  auto bad = List("/core/user", {{"filter", {{"createTime", {{"$gte", "bad"}}}}}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Code(bad), 120050006) << bad.body;
  auto dates = List("/core/user", {{"filter", {{"createTime", {{"$gte", "2000-01-01"}, {"$lt", "2000-01-02"}}}}}});
  EXPECT_EQ(dates.status, 200) << dates.body;
}

TEST_P(UserServiceTest, ApplicationSecretsReachOnlyTheRootUserAndAdministrators) {
  for (const std::string& caller : {std::string(kRoot), std::string("admin")}) {
    auto list = List("/core/app", {{"filter", {{"type", "user"}}}, {"project", {{"name", 1}, {"password", 1}}}}, caller);
    ASSERT_EQ(list.status, 200) << list.body;
    // The filter asked for type "user", but on this route the type is fixed and the two
    // application users come back.
    EXPECT_EQ(Ids(list.Doc()), (std::set<std::string>{"app1", std::string(kDefaultAppId)}));
    for (const auto& u : list.Doc()) {
      EXPECT_EQ(u.value("password", ""), "pw-" + u.value("id", "")) << caller << u.dump();
      // Even these callers see the current secret only, not the list of old ones.
      EXPECT_FALSE(u.contains("oldPwdList"));
    }
    EXPECT_EQ(Call("GET", "/core/app/app1", caller).Doc().value("password", ""), "pw-app1");
  }
  // Anyone else sees the application users (without scope) but never their secret, and may not name it in a query.
  auto asked = List("/core/app", {{"project", {{"name", 1}, {"password", 1}}}}, "plain");
  // Naming the secret fails the whole request instead of quietly dropping the field, so the caller
  // learns that he may not ask for it.
  EXPECT_EQ(asked.status, 400) << asked.body;
  EXPECT_EQ(asked.Doc().value("code", 0), 100030001) << asked.body;
  auto list = List("/core/app", {{"project", {{"name", 1}}}}, "plain");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Doc().size(), 2u) << list.body;
  for (const auto& u : list.Doc()) EXPECT_FALSE(u.contains("password")) << u.dump();
  auto one = Call("GET", "/core/app/" + std::string(kDefaultAppId), "plain");
  EXPECT_EQ(one.Doc().value("name", ""), "name-defaultApp") << one.body;
  // A lookup has no projection to refuse, so here the secret is taken out of the answer.
  EXPECT_FALSE(one.Doc().contains("password")) << one.body;
  // The user of a share link learns neither the key nor the secret.
  entity::User share;
  share.id = "sh";
  share.name = "share-link";
  // The type is what narrows this caller: plain can read the name of the application user, a user
  // of type "share" cannot.
  share.type = "share";
  Put<entity::User>({share});
  auto shared = Call("GET", "/core/app/" + std::string(kDefaultAppId), "sh");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_FALSE(shared.Doc().contains("name")) << shared.body;
  EXPECT_FALSE(shared.Doc().contains("password")) << shared.body;
  // Naming the password is refused for him just as it is for plain, so the list below asks for the
  // name alone.
  EXPECT_EQ(List("/core/app", {{"project", {{"name", 1}, {"password", 1}}}}, "sh").status, 400);
  auto shared_list = List("/core/app", {{"project", {{"name", 1}}}}, "sh");
  ASSERT_EQ(shared_list.status, 200) << shared_list.body;
  for (const auto& u : shared_list.Doc()) {
    EXPECT_FALSE(u.contains("name")) << u.dump();
    EXPECT_FALSE(u.contains("password")) << u.dump();
  }
}

TEST_P(UserServiceTest, FilterPlacesAndDepartmentTablesNameTheirUsers) {
  DeptTable();
  PutRows("DT", {Json{{"id", "dt1"}, {"name", "Dept one"}}});
  // Each of the two links sits in another table. That lets a case tell a filter on one table,
  // which finds m1, from a filter on any table, which finds both.
  UserDepts({{"m1", "dt1", "DT"}, {"m2", "d1", "department"}});
  struct Case {
    Json filter;
    std::set<std::string> want;
  };
  // In the first case role r1 brings m1 and m2, and the name adds plain. In the second admin has
  // the role and m2 the department, and nobody has both, so joining the keys with "and" would find
  // no one.
  const std::vector<Case> cases{
      // An "$or" element keeps its place and its alternative gains the members.
      {{{"$or", {{{"rolesId", "r1"}}, {{"name", "name-plain"}}}}}, {"m1", "m2", "plain"}},
      // Relation keys of one element of an "$or" inside "$and" become alternatives of each other.
      {{{"$and", {{{"$or", {{{"rolesId", "sa"}, {"departmentId", "d1"}}}}}}}}, {"admin", "m2"}},
      // Without a department-type table "department" a department id counts in any table.
      {{{"departmentId", {{"$in", {"d1", "dt1"}}}}}, {"m1", "m2"}},
      // A department-type table's own key.
      {{{"DTId", {{"$in", {"dt1"}}}}}, {"m1"}},
      // An operator without a list names nobody and is dropped.
      {{{"rolesId", {{"$in", "r1"}}}}, {"admin", "plain", "m1", "m2", "legacy"}},
  };
  for (const auto& c : cases) {
    auto r = List("/core/user", {{"filter", c.filter}});
    ASSERT_EQ(r.status, 200) << c.filter.dump() << " " << r.body;
    EXPECT_EQ(Ids(r.Doc()), c.want) << c.filter.dump() << " " << r.body;
  }
  // The users of a department-type table carry its records with id and name.
  auto r = List("/core/user", {{"filter", {{"DTId", "dt1"}}}});
  ASSERT_EQ(r.Doc().size(), 1u) << r.body;
  ASSERT_TRUE(r.Doc()[0].contains("DT")) << r.body;
  EXPECT_EQ(r.Doc()[0]["DT"][0].value("name", ""), "Dept one") << r.body;

  // The peers' in-process query keeps what the backup restores from; their lookup scopes even the caller himself.
  sql::QueryOption all;
  all.project = Json{{"password", 1}, {"oldPwdList", 1}};
  auto listed = module_->Service()->Query(ctx_, project_, kRoot, all);
  ASSERT_TRUE(listed) << listed.error().Text();
  // Five ordinary and two application users: unlike the HTTP lists, this query is not limited to
  // one type.
  EXPECT_EQ(listed->users.size(), 7u);
  for (const auto& u : listed->users) {
    EXPECT_EQ(u.password, "pw-" + u.id);
    ASSERT_TRUE(u.old_pwd_list.has_value()) << u.id;
  }
  auto self = module_->Service()->Get(ctx_, project_, "plain", "plain");
  ASSERT_TRUE(self) << self.error().Text();
  // A user out of scope comes back as a successful result with an empty id, so a caller has to
  // look at the id and not just at the result.
  EXPECT_TRUE(self->id.empty());
  sql::QueryOption none;
  auto scoped = module_->Service()->Query(ctx_, project_, "plain", none);
  ASSERT_TRUE(scoped) << scoped.error().Text();
  EXPECT_TRUE(scoped->users.empty());
  // The total follows the scope as well, so it does not tell how many users are hidden.
  EXPECT_EQ(scoped->total, 0);
}

// ---- deletion ----

TEST_P(UserServiceTest, DeletionRemovesLinksBlanksLogRowsLogsAndAnnouncesWithoutSecrets) {
  // The random suffix keeps this run apart from others that use the same broker.
  auto opened = mq::NewMQ(mq::testing::MqttConf("user" + sql::testing::RandomSuffix()), "core", mq::testing::TestPool());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // Serves the module again, now with a broker. The users stored by the set-up stay in the
  // database.
  Build(opened->mq);
  // The consumer may call back on another thread, so each access to the list takes this lock.
  std::mutex mu;
  std::vector<std::string> got;
  // The "#" is the MQTT wildcard for everything below the project, so the test does not depend on
  // the rest of the topic.
  ASSERT_TRUE(opened->mq
                  ->Consume(Ctx(), {"logHandle", project_, "#"}, -1,
                            [&](const std::string&, const auto&, const std::string& payload) {
                              std::lock_guard lock(mu);
                              got.push_back(payload);
                            })
                  .has_value());
  // Gives the subscription time to reach the broker. An ordinary MQTT message sent before that
  // would not be delivered to it.
  std::this_thread::sleep_for(300ms);
  UserDepts({{"m1", "d1", "department"}});
  entity::Log written;
  written.id = "l1";
  written.user_id = "m1";
  written.type = "x";
  written.table_data_id = "t1";
  Put<entity::Log>({written});
  // Two fields, so that the checks below can show that the deletion takes the record of m1 and
  // leaves that of m2.
  ASSERT_TRUE(redis_.client->HSet(ctx_, LoginRecord(), {{"m1", "{}"}, {"m2", "{}"}}));

  // Two forwarded addresses, of which the log entry must hold the first, the one that names the
  // original client.
  auto r = Call("DELETE", "/core/user/m1", kRoot, {{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"status", "OK"}}));
  EXPECT_TRUE(Rows("user", Json{{"id", "m1"}}).empty());
  EXPECT_TRUE(Rows("user_role", Json{{"userId", "m1"}}).empty());
  EXPECT_EQ(Rows("user_role", Json{{"userId", "m2"}}).size(), 1u);
  EXPECT_TRUE(Rows("user_dept", Json{{"userId", "m1"}}).empty());
  auto kept = Rows("log", Json{{"id", "l1"}});
  ASSERT_EQ(kept.size(), 1u);
  // The log row itself survives the deletion of its user, but its "t1" is gone. Empty text and
  // null both count as blank.
  EXPECT_TRUE(kept[0]["tableData"] == Json("") || kept[0]["tableData"].is_null()) << kept[0].dump();
  auto entries = Rows("log", Json{{"type", "用户删除"}});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("remoteAddr", ""), "10.1.1.1");
  EXPECT_EQ(entries[0].value("userops", ""), "m1");
  EXPECT_EQ(entries[0].value("user", ""), kRoot);
  // Searches the whole entry and not one column, because the secret could sit inside any copied
  // document.
  EXPECT_EQ(entries[0].dump().find("pw-m1"), std::string::npos) << entries[0].dump();
  auto field = redis_.client->Do(ctx_, {"HEXISTS", LoginRecord(), "m1"});
  ASSERT_TRUE(field);
  // HEXISTS answers 1 or 0. The fallback of -1 keeps a reply that is no integer from passing as
  // either.
  EXPECT_EQ(field->Integer().value_or(-1), 0);
  EXPECT_EQ(redis_.client->Do(ctx_, {"HEXISTS", LoginRecord(), "m2"})->Integer().value_or(-1), 1);

  // Waits up to about five seconds, 50 rounds of 100 ms. The inner block releases the lock before
  // the sleep, so that the consumer can add its message.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard lock(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lock(mu);
    // Exactly one message: a second one would mean that the deletion was announced twice.
    ASSERT_EQ(got.size(), 1u);
    Json msg = Json::parse(got[0]);
    EXPECT_EQ(msg.value("logHandleType", ""), "user");
    EXPECT_EQ(msg.value("logHandleAction", ""), "delete");
    EXPECT_EQ(got[0].find("pw-m1"), std::string::npos) << got[0];
    EXPECT_EQ(got[0].find("old-m1"), std::string::npos) << got[0];
  }

  // Application users leave no entry; protected and unknown users change nothing.
  EXPECT_EQ(Call("DELETE", "/core/app/app1").status, 200);
  // Still the single entry that the deletion of m1 left.
  EXPECT_EQ(Rows("log", Json{{"type", "用户删除"}}).size(), 1u);
  auto protected_app = Call("DELETE", "/core/app/" + std::string(kDefaultAppId));
  // The default application user is refused even to the root user.
  EXPECT_EQ(Code(protected_app), 120190016) << protected_app.body;
  entity::User root_row;
  root_row.id = kRoot;
  root_row.name = "the-root";
  // The row has to exist, or the deletion below could fail as one of an unknown user and say
  // nothing about the protection of the root user.
  Put<entity::User>({root_row});
  auto root = Call("DELETE", "/core/user/" + std::string(kRoot), kRoot, {{"Request-Type", "service"}});
  // Marking the request as a service call does not lift this protection.
  EXPECT_EQ(Code(root), 120190017) << root.body;
  auto unknown = Call("DELETE", "/core/user/nobody");
  EXPECT_EQ(Code(unknown), 100030002) << unknown.body;
  // The refused deletions must also have left the rows in place, not just answered with an error.
  EXPECT_EQ(Rows("user", Json{{"id", std::string(kDefaultAppId)}}).size(), 1u);
  EXPECT_EQ(Rows("user", Json{{"id", kRoot}}).size(), 1u);
}

TEST_P(UserServiceTest, ApprovalModeMarksTheUserInsteadOfDeletingIt) {
  entity::Setting s;
  s.id = "s1";
  // The approval switch sits in the same setting document that holds the custom properties.
  s.user_expand = R"({"needExamine":true})";
  Put<entity::Setting>({s});
  ASSERT_EQ(Call("DELETE", "/core/user/m2").status, 200);
  auto marked = Rows("user", Json{{"id", "m2"}});
  // The row is still there, and three of its columns carry the request: its state, the action
  // asked for, and that the action has yet to be carried out.
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].value("examineStatus", ""), "examine");
  EXPECT_EQ(marked[0].value("examineType", ""), "delete");
  EXPECT_EQ(marked[0].value("examineFinal", ""), "needExecute");
  // While a request is pending a second one is refused, so the same deletion cannot be held twice.
  EXPECT_EQ(Code(Call("DELETE", "/core/user/m2")), 120190022);
  // A service call deletes at once and writes no entry.
  EXPECT_EQ(Call("DELETE", "/core/user/m2", kRoot, {{"Request-Type", "service"}}).status, 200);
  EXPECT_TRUE(Rows("user", Json{{"id", "m2"}}).empty());
  // Neither the held request nor the service call has left a deletion entry.
  EXPECT_TRUE(Rows("log", Json{{"type", "用户删除"}}).empty());
}

// ---- gRPC ----

TEST_P(UserServiceTest, GrpcFacesReadWriteAndTellTheCallersContext) {
  system::testing::ServedGrpc served;
  // A fatal failure inside Start would return from Start alone; the macro ends this test too,
  // before it uses a channel that was not opened.
  ASSERT_NO_FATAL_FAILURE(served.Start(*module_, auther_, kRoot));
  auto users = ::core::UserService::NewStub(served.channel);
  auto apps = ::core::AppService::NewStub(served.channel);
  // A gRPC client context serves one call only, so each call makes its own and gets its metadata
  // here. The deadline ends a call that hangs, and the keys are in lower case because gRPC demands
  // it.
  auto meta = [&](grpc::ClientContext& c, const std::string& user) {
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("x-request-project", project_);
    c.AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, user));
  };

  {  // Create without an id stores the user under a fresh id; the answer carries no id.
    grpc::ClientContext c;
    meta(c, kRoot);
    api::CreateRequest req;
    // The unknown member must not make the creation fail, and the role must end up as a link row.
    req.set_data(R"({"name":"fresh","password":"fresh-pw","roles":[{"id":"r1"}],"unknownMember":1})");
    api::Response reply;
    auto st = users->Create(&c, req, &reply);
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << " " << st.error_details();
    // There are two layers of success: the gRPC status tells that the call went through, the
    // envelope's own status tells whether the service did what was asked.
    ASSERT_TRUE(reply.status()) << reply.info() << reply.detail();
    Json answer = Json::parse(reply.result());
    EXPECT_FALSE(answer.contains("id")) << answer.dump();
    auto stored = Rows("user", Json{{"name", "fresh"}});
    ASSERT_EQ(stored.size(), 1u);
    const std::string id = stored[0].value("id", "");
    // The generated id consists of 24 lower-case hexadecimal digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
    EXPECT_EQ(Rows("user_role", Json{{"userId", id}}).size(), 1u);
    // What is stored is an Argon2id hash and not the password that was sent.
    EXPECT_TRUE(stored[0].value("password", "").starts_with("$argon2id$")) << stored[0].dump();
    EXPECT_NE(reply.result().find("$argon2id$"), std::string::npos);  // never the clear password it sent
    EXPECT_EQ(reply.result().find("fresh-pw"), std::string::npos);
    EXPECT_TRUE(Rows("log", Json{{"type", "用户增加"}}).empty());  // a service write leaves no entry
  }
  {  // Update and Replace act as the platform: applied at once, no change-log entry; a replacement keeps the stored
     // super-administrator flag when the data has none, although the platform acts as the root user.
    ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "user", Json("admin"), sql::Item(Json{{"isSuper", true}})));
    grpc::ClientContext c;
    meta(c, kRoot);
    api::UpdateRequest req;
    req.set_id("plain");
    req.set_data(R"({"remark":"by-peer"})");
    api::Response reply;
    ASSERT_TRUE(users->Update(&c, req, &reply).ok());
    ASSERT_TRUE(reply.status()) << reply.info() << reply.detail();
    EXPECT_EQ(Json::parse(reply.result()), (Json{{"status", "ok"}}));
    EXPECT_EQ(Rows("user", Json{{"id", "plain"}})[0].value("remark", ""), "by-peer");
    // An update of plain must not touch the role link of another user.
    EXPECT_EQ(Rows("user_role", Json{{"userId", "admin"}}).size(), 1u);
    grpc::ClientContext c2;
    meta(c2, kRoot);
    api::UpdateRequest whole;
    whole.set_id("plain");
    whole.set_data(R"({"name":"name-plain","remark":"whole"})");
    api::Response replaced;
    ASSERT_TRUE(users->Replace(&c2, whole, &replaced).ok());
    ASSERT_TRUE(replaced.status()) << replaced.info() << replaced.detail();
    auto row = Rows("user", Json{{"id", "plain"}})[0];
    EXPECT_EQ(row.value("remark", ""), "whole");
    // The caller acts as root, but that must not turn a replaced user into a super administrator.
    EXPECT_FALSE(row["isSuper"] == Json(true) || row["isSuper"] == Json(1)) << row.dump();
    grpc::ClientContext c3;
    meta(c3, kRoot);
    whole.set_id("admin");
    // The data says nothing about the flag, so the true stored above has to survive the
    // replacement.
    whole.set_data(R"({"name":"name-admin"})");
    ASSERT_TRUE(users->Replace(&c3, whole, &replaced).ok());
    ASSERT_TRUE(replaced.status()) << replaced.info() << replaced.detail();
    auto admin = Rows("user", Json{{"id", "admin"}})[0];
    EXPECT_TRUE(admin["isSuper"] == Json(true) || admin["isSuper"] == Json(1)) << admin.dump();
    EXPECT_TRUE(Rows("log", Json{{"type", "用户修改"}}).empty());
  }
  {  // Delete of the default application user is refused inside the envelope.
    grpc::ClientContext c;
    meta(c, kRoot);
    api::GetOrDeleteRequest req;
    req.set_id(std::string(kDefaultAppId));
    api::Response reply;
    auto st = users->Delete(&c, req, &reply);
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << " " << st.error_details();
    // The gRPC call itself succeeds; the refusal shows in the envelope, with the same code that
    // the HTTP deletion gives.
    EXPECT_FALSE(reply.status());
    EXPECT_EQ(reply.code(), 120190016) << reply.info();
  }
  {  // The context is the one of the metadata token, whatever the request's own token says.
    SeedContext("plain", Json{{"id", "plain"}, {"username", "name-plain"}});
    grpc::ClientContext c;
    meta(c, "plain");
    ::core::LoginUserRequest req;
    // Deliberately a token for another user than the one in the metadata, so that a mix-up would
    // show as "admin" in the answer.
    req.set_token(system::testing::TokenFor(*auther_, project_, "admin"));
    api::Response reply;
    ASSERT_TRUE(users->GetCurrentUserInfo(&c, req, &reply).ok());
    ASSERT_TRUE(reply.status()) << reply.info() << reply.detail();
    Json info = Json::parse(reply.result());
    EXPECT_EQ(info.value("id", ""), "plain") << info.dump();
    // The default of true makes the check fail when the member is missing, and not just when it is
    // wrong.
    EXPECT_EQ(info.value("isAdmin", true), false);
  }
  {  // Query lists every type; stored secrets only for the root user and administrators.
    for (const std::string& caller : {std::string(kRoot), std::string("plain")}) {
      grpc::ClientContext c;
      meta(c, caller);
      api::QueryRequest req;
      req.set_query(R"({"project":{"name":1,"password":1,"oldPwdList":1}})");
      api::Response reply;
      ASSERT_TRUE(users->Query(&c, req, &reply).ok());
      if (caller != kRoot) {
        // A restricted caller may not name the secrets in a query.
        EXPECT_FALSE(reply.status());
        EXPECT_EQ(reply.code(), 100030001) << reply.info();
        continue;
      }
      ASSERT_TRUE(reply.status()) << reply.info();
      // The query does not ask for a total, so the count stays 0 although users are returned.
      EXPECT_EQ(reply.count(), 0);
      Json list = Json::parse(reply.result());
      if (caller == kRoot) {
        EXPECT_TRUE(Ids(list).count("app1")) << list.dump();
        for (const auto& u : list) {
          if (u.value("id", "") == "app1") EXPECT_EQ(u.value("password", ""), "pw-app1");
        }
      } else {
        // Without record filters a restricted peer caller sees nobody.
        EXPECT_TRUE(list.empty()) << list.dump();
      }
    }
  }
  {  // AppService lists only application users, secrets stripped for a plain caller.
    grpc::ClientContext c;
    meta(c, "admin");
    api::QueryRequest req;
    req.set_query(R"({"filter":{"type":"user"}})");
    api::Response reply;
    ASSERT_TRUE(apps->Query(&c, req, &reply).ok());
    Json list = Json::parse(reply.result());
    // As on the HTTP route, the type named in the filter does not widen the list to ordinary
    // users.
    EXPECT_EQ(Ids(list), (std::set<std::string>{"app1", std::string(kDefaultAppId)}));
    grpc::ClientContext c2;
    meta(c2, "plain");
    api::GetOrDeleteRequest one;
    // The id belongs to an ordinary user, not to an application. Whatever document comes back must
    // hold neither of the two secrets.
    one.set_id("plain");
    api::Response got;
    ASSERT_TRUE(apps->Get(&c2, one, &got).ok());
    ASSERT_TRUE(got.status()) << got.info();
    EXPECT_FALSE(Json::parse(got.result()).contains("password")) << got.result();
    EXPECT_FALSE(Json::parse(got.result()).contains("oldPwdList")) << got.result();
  }
  {  // A query that is no JSON, and data that is no user.
    grpc::ClientContext c;
    meta(c, kRoot);
    api::QueryRequest req;
    req.set_query("{");
    api::Response reply;
    auto st = users->Query(&c, req, &reply);
    EXPECT_FALSE(st.ok() && reply.status());
    // The parse error may stand in either text field, so both are searched together.
    EXPECT_NE((reply.info() + reply.detail()).find("unmarshal query err,"), std::string::npos) << reply.info();
    grpc::ClientContext c2;
    meta(c2, kRoot);
    api::CreateRequest bad;
    // Valid JSON, but the name is a number. The refusal must come in the envelope while the call
    // itself succeeds.
    bad.set_data(R"({"name":5})");
    api::Response refused;
    ASSERT_TRUE(users->Create(&c2, bad, &refused).ok());
    EXPECT_FALSE(refused.status());
  }
  served.Stop();
}

// Over gRPC too, "service" is the platform's: root and applications write at once and unlogged; an ordinary user's
// call runs as his ordinary request, held for approval, and a withdrawal that carries grants is refused.
TEST_P(UserServiceTest, GrpcWritesOfOrdinaryUsersRunAsTheirOwnRequests) {
  entity::Setting s;
  s.id = "s1";
  s.user_expand = R"({"needExamine":true})";
  Put<entity::Setting>({s});
  ASSERT_TRUE(db_->UpdateByID(ctx_, project_, "user", Json("plain"), sql::Item(Json{{"status", "active"}})));
  system::testing::ServedGrpc served;
  ASSERT_NO_FATAL_FAILURE(served.Start(*module_, auther_, kRoot));
  auto users = ::core::UserService::NewStub(served.channel);
  struct Case {
    const char* name;
    std::string caller;
    const char* method;  // "Update", "Replace" or "Create"
    std::string id;
    Json data;
    int64_t code;  // 0: applied
  };
  // The cases run in order on the same rows. The first withdrawal finds nothing pending, the
  // second case leaves a change that waits for approval, and the third tries to withdraw it while
  // asking for the super flag. Its refusal must leave that change waiting, which the checks after
  // the loop rely on.
  const Case cases[] = {
      {"cancel with grants",
       "plain",
       "Update",
       "plain",
       {{"examineStatus", "cancel"}, {"isSuper", true}, {"roles", {{{"id", "sa"}}}}},
       400},
      {"own change", "plain", "Update", "plain", {{"email", "mine@x"}}, 120190023},
      {"cancel of it, with the super flag",
       "plain",
       "Update",
       "plain",
       {{"examineStatus", "cancel"}, {"isSuper", true}},
       400},
      {"own replacement with the super flag",
       "plain",
       "Replace",
       "plain",
       {{"name", "name-plain"}, {"isSuper", true}},
       401},
      {"creation", "plain", "Create", "", {{"name", "by-plain"}, {"password", "abcd"}}, 120190021},
      {"creation by an application", "app1", "Create", "", {{"name", "by-app"}, {"password", "abcd"}}, 0},
      {"root's change", kRoot, "Update", "m1", {{"remark", "by-root"}}, 0},
  };
  for (const auto& c : cases) {
    // Adds the name of the case to each failure reported in this round.
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ctx.AddMetadata("x-request-project", project_);
    ctx.AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, c.caller));
    api::Response reply;
    grpc::Status st;
    if (std::string(c.method) == "Create") {
      api::CreateRequest req;
      req.set_data(c.data.dump());
      st = users->Create(&ctx, req, &reply);
    } else {
      api::UpdateRequest req;
      req.set_id(c.id);
      req.set_data(c.data.dump());
      // Update and Replace take the same request type, so one branch fills it for both.
      st = std::string(c.method) == "Update" ? users->Update(&ctx, req, &reply) : users->Replace(&ctx, req, &reply);
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(reply.status(), c.code == 0) << reply.info() << reply.detail();
    // A request held for approval also reports false with a code: 120190023 for the change and
    // 120190021 for the creation. It is recorded but not applied.
    if (c.code != 0) EXPECT_EQ(reply.code(), c.code) << reply.info() << reply.detail();
  }
  const Json plain = Rows("user", Json{{"id", "plain"}})[0];
  EXPECT_NE(plain["isSuper"], Json(true));
  EXPECT_EQ(plain["email"], nullptr);  // held, never applied
  // The edit of the second case is still waiting, so neither the refused withdrawal nor the
  // refused replacement has cleared it.
  EXPECT_EQ(plain["examineType"], "edit");
  EXPECT_EQ(plain["examineFinal"], "needExecute");
  // The role "sa" asked for in the first case must not have been linked.
  EXPECT_TRUE(Rows("user_role", Json{{"userId", "plain"}}).empty());
  const auto asked = Rows("user", Json{{"name", "by-plain"}});
  // A held creation already has its row, marked as still to be carried out.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["examineFinal"], "needExecute");
  const auto by_app = Rows("user", Json{{"name", "by-app"}});
  ASSERT_EQ(by_app.size(), 1u);
  // The creation by the application takes effect at once, so its row is active without an
  // approval.
  EXPECT_EQ(by_app[0]["status"], "active");
  EXPECT_EQ(Rows("user", Json{{"id", "m1"}})[0]["remark"], "by-root");
  EXPECT_TRUE(Rows("log", Json{{"type", "用户修改"}}).empty());
  served.Stop();
}

// ---- hostile input ----

TEST_P(UserServiceTest, HostileInputIsAnsweredWithAClearError) {
  // Brackets nested 20,000 deep could exhaust the stack of a parser that recurses without a limit,
  // so the request has to be turned down as bad input.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::vector<std::string> targets;
  for (const std::string& group : {"/core/user", "/core/app"}) {
    targets.push_back(group + "?query=" + system::testing::Escape(R"({"filter":{"a":)" + deep + "}}"));
    targets.push_back(group + "?query=" + system::testing::Escape(R"({"filter":[1]})"));
    targets.push_back(group + "?query=" + system::testing::Escape("not json"));
    targets.push_back(group + "?query=" + system::testing::Escape(R"({"limit":"x"})"));
    targets.push_back(group + "?query=" + system::testing::Escape(R"({"filter":{"createTime":{"$gte":"a\u0000b"}}})"));
  }
  for (const auto& t : targets) {
    auto r = Call("GET", t);
    EXPECT_GE(r.status, 400) << t.substr(0, 80) << " " << r.body.substr(0, 200);
    // Below 500 as well: bad input has to be reported as the caller's mistake and not as a failure
    // of the server. The messages are cut because one target is more than 40,000 characters long.
    EXPECT_LT(r.status, 500) << t.substr(0, 80) << " " << r.body.substr(0, 200);
    EXPECT_TRUE(r.Doc().contains("code")) << t.substr(0, 80) << " " << r.body.substr(0, 200);
  }
  // Control characters and quotes in an id reach the store as bound values: no row, no harm.
  for (const std::string& id : {"a%0D%0Ab", "a%00b", "x'%3B%20DROP%20TABLE%20user%3B--"}) {
    // The percent codes stand for a line break, a NUL character, and a closing quote followed by
    // an SQL statement.
    auto got = Call("GET", "/core/user/" + id);
    EXPECT_EQ(got.status, 200) << id << " " << got.body;
    auto del = Call("DELETE", "/core/user/" + id);
    // Deleting an id without a row is an error, whereas the lookup above answers 200 for it.
    EXPECT_EQ(Code(del), 100030002) << id << " " << del.body;
  }
  // A relation key of the wrong type is left to the store, which answers as for any other column.
  auto wrong = List("/core/user", {{"filter", {{"rolesId", 5}}}});
  // Only a server error is ruled out, since databases may differ in how they compare a number with
  // text.
  EXPECT_LT(wrong.status, 500) << wrong.body;
  // The seven seeded users are still there, so neither the SQL text nor the odd ids have removed a
  // row.
  EXPECT_EQ(Rows("user").size(), 7u);
  // An empty user name does not count as signed in, for reading or for deleting.
  EXPECT_EQ(Call("GET", "/core/user", "").status, 401);
  EXPECT_EQ(Call("DELETE", "/core/user/m1", "").status, 401);
}

// Parameterised tests run only when the suite is instantiated; this does it for the SQL dialects,
// so the tests above are repeated for each of them.
CORE_SQL_DIALECTS(UserServiceTest);

}  // namespace
}  // namespace core::user
