// The login permission context: built and stored at login, computed without storing for a user who has none,
// trimmed for the current user, refused after a share time-out, and the add permission and table listing read from
// it; Redis out of reach answers a clear error.
#include <gtest/gtest.h>

#include <set>

#include "tabledata/permission_fixture.h"

namespace core::tabledata::testing {
namespace {

// Exercises the permission service against a SQL database and Redis, with users, roles,
// departments and dashboards seeded first. GetUserInfoInit builds the login document and stores it
// in Redis; the other calls read that document, or compute their answer when the user has none,
// without storing it. Several tests therefore depend on whether a login or SeedContext came before
// the call. SeedContext puts a chosen document in place so that a test can fix a user's rights
// without a login.
std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> out;
  for (const auto& [k, v] : doc.items()) out.insert(k);
  return out;
}

// The login document is compared with this set for equality, so a key that is added or goes
// missing fails the test; a new key has to be entered here too.
const std::set<std::string> kStoredKeys = {
    "id",          "username",        "permissions",
    "blackPermissions", "isSuper",    "node",
    "uid",         "department",      "departmentIDList",
    "departmentIDListForNode", "nodeInUser", "onlyNode",
    "roles",       "rolesObjList",    "dashboard",
    "mainmenu",    "pageSetting",     "highSetting",
    "email",       "dataFilterPermission", "tableFilterPermission",
    "dashboardFilterViewPermission", "dashboardFilterEditPermission", "dashboardFilterDeletePermission",
    "hasDetailDashboardVerify", "isApp", "warnFilter"};

// Seeds one ordinary user, u1, with role rA and department d1, and around it the special cases:
// the root user, a holder of the super administrator role, an application user and a user whose
// row carries the isSuper flag.
class PermissionContext : public PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    // The base setup can end without a client, and seeding would then go through a null pointer.
    if (db_ == nullptr) return;
    DeptTable();
    // Creating the definition also migrates its data table, so it has to come before rows are put
    // into T.
    CreateDefinition(Definition("T", Json{{"name", {{"type", "string"}}}}));
    PutRows("T", {Json{{"id", "r1"}, {"name", "a"}, {"creator", "u1"}}});
    // The tableSetting of d1 is JSON kept as text and grants table T; d1c names d1 as its parent,
    // which makes it part of the cascade below d1.
    PutRows("DT", {Json{{"id", "d1"}, {"name", "D1"}, {"tableSetting", R"([{"id":"T","title":"T"}])"}},
                   Json{{"id", "d1c"}, {"name", "D1C"}, {"parent", "d1"}}});
    // The keys of rA cover the different filters of the login document: table and data keys, one
    // dashboard's view, the edit right on all dashboards, and the detail filter flag. The
    // permission of rS is a single text, not a list.
    Roles({{"rA", Json::array({"ext_t1.view", "text", "dashboard.view", "dashboard_a.view",
                               "dashboard_filter_all.edit", "dashboard_detailFilter"})},
           {"rS", Json("超级管理员")}});
    Users({UserRow("u1"), UserRow(kRoot), UserRow("boss"), UserRow("app1", Json{{"type", "app"}}),
           UserRow("owner"), UserRow("super", Json{{"isSuper", true}})});
    UserRoles({{"u1", "rA"}, {"boss", "rS"}});
    UserDepts({{"u1", "d1", "DT"}});
    // The dashboards are split into all and own so that a test can tell from db1, db2 or db3 which
    // source an entry came from.
    dashboards_->all = {"db1", "db2"};
    dashboards_->own = {"db3"};
  }
};

TEST_P(PermissionContext, LoginBuildsAndStoresTheWholeContext) {
  auto doc = service_->GetUserInfoInit(ctx_, project_, Loaded("u1"));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(Keys(*doc), kStoredKeys);
  EXPECT_EQ((*doc)["isSuper"], false);
  EXPECT_EQ((*doc)["isApp"], false);
  EXPECT_EQ((*doc)["roles"], Json::array({"rA"}));
  // The ext_ prefix is removed for the table filter, so ext_t1.view becomes t1.view, and the
  // dashboard keys are left out. The data filter below keeps the prefix and dashboard.view.
  EXPECT_EQ((*doc)["tableFilterPermission"], Json::array({"t1.view", "text"}));
  EXPECT_EQ((*doc)["dataFilterPermission"], Json::array({"ext_t1.view", "text", "dashboard.view"}));
  // The view key dashboard_a.view yields a, and the user's own dashboard db3 is added.
  EXPECT_EQ((*doc)["dashboardFilterViewPermission"], Json::array({"a", "db3"}));
  // The key for all dashboards expands to db1 and db2 before the own db3 follows.
  EXPECT_EQ((*doc)["dashboardFilterEditPermission"], Json::array({"db1", "db2", "db3"}));
  EXPECT_EQ((*doc)["hasDetailDashboardVerify"], true);
  // Own departments keyed by their table, the cascade with the department below.
  EXPECT_EQ((*doc)["department"], (Json{{"DT", {"d1"}}}));
  EXPECT_EQ((*doc)["departmentIDList"], (Json{{"DT", {"d1", "d1c"}}}));
  // A null data list together with all set to true means the whole table.
  EXPECT_EQ((*doc)["node"], Json::array({Json{{"tableId", "T"}, {"data", nullptr}, {"all", true}}}));
  // The department grants T whole; the department table itself has no department field and is visible whole.
  auto list = FilterEntriesFromJson((*doc)["nodeInUser"]);
  ASSERT_TRUE(list);
  // T is granted by the department and also has no department property, yet it may appear only
  // once.
  EXPECT_TRUE(std::count(list->begin(), list->end(), FilterTableAndData{"T", nullptr, true}) == 1) << (*doc)["nodeInUser"];
  // The row of u1 names no warning groups, so the warning filter equals the record filter.
  EXPECT_EQ((*doc)["warnFilter"], (*doc)["nodeInUser"]);

  // What is stored is exactly what was answered.
  auto stored = redis_.client->HGet(ctx_, LoginKey(), "u1");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(Json::parse(*stored), *doc);
  // With a context stored, the filter is read back from it and has to match nodeInUser entry for
  // entry.
  auto read = service_->GetFilterIDs(ctx_, project_, "u1");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *list);
}

TEST_P(PermissionContext, SuperUsersApplicationUsersAndRoot) {
  struct Case {
    const char* user;
    bool is_super;
    // The root user and the holder of the super role count as super, but the isSuper flag on the
    // row of super does not set the flag in the login document.
    bool is_app;
  } cases[] = {{"root", true, false}, {"boss", true, false}, {"app1", false, true}, {"super", false, false}};
  for (const auto& c : cases) {
    auto doc = service_->GetUserInfoInit(ctx_, project_, Loaded(c.user));
    ASSERT_TRUE(doc) << c.user << ": " << doc.error().Text();
    EXPECT_EQ((*doc)["isSuper"], c.is_super) << c.user;
    EXPECT_EQ((*doc)["isApp"], c.is_app) << c.user;
    if (c.is_super) {
      // A super user's permission list is empty, not full, so code reading the document has to
      // look at isSuper first. The dashboard view list holds just the user's own db3.
      EXPECT_EQ((*doc)["permissions"], Json::array()) << c.user;
      EXPECT_EQ((*doc)["dashboardFilterViewPermission"], Json::array({"db3"})) << c.user;
    }
  }
}

TEST_P(PermissionContext, PassedShareTimeoutRefusesTheLogin) {
  // The time is taken from the test's clock and cut to whole seconds, so now - 1 is the latest
  // value that has already passed.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  entity::User late = UserRow("late");
  late.timeout_time_use = util::Time::Unix(now - 1);
  entity::User due = UserRow("due");
  due.timeout_time_use = util::Time::Unix(now);
  Users({late, due});

  auto refused = service_->GetUserInfoInit(ctx_, project_, Loaded("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 423);
  EXPECT_EQ(refused.error().code, kCodeShareTimeout);
  // A refused login must leave no context behind, or later calls would read it as a valid one.
  EXPECT_FALSE(HasContext("late"));
  // The same second as now still passes.
  auto passed = service_->GetUserInfoInit(ctx_, project_, Loaded("due"));
  EXPECT_TRUE(passed) << passed.error().Text();
}

TEST_P(PermissionContext, UserWithoutStoredContextGetsItComputed) {
  auto doc = service_->GetCurrentUserInfo(ctx_, project_, "u1");
  ASSERT_TRUE(doc) << doc.error().Text();
  // Computing the answer must not store it; only a login writes the context.
  EXPECT_FALSE(HasContext("u1"));
  auto keys = Keys(*doc);
  // The trimmed answer leaves out two keys of the login document and gains isAdmin, which the
  // stored one does not have.
  EXPECT_EQ(keys.count("highSetting") + keys.count("warnFilter"), 0u);
  EXPECT_EQ(keys.count("isAdmin"), 1u);
  // The keyed shapes of the stored context, never flat lists.
  EXPECT_EQ((*doc)["departmentIDList"], (Json{{"DT", {"d1", "d1c"}}}));
  EXPECT_EQ((*doc)["department"], (Json{{"DT", {"d1"}}}));
  EXPECT_TRUE((*doc)["departmentIDListForNode"].is_object());

  // The computed record filter: every table without a department property visible whole.
  auto list = service_->GetFilterIDs(ctx_, project_, "nobody");
  // This user has neither a row nor a context, and the computed filter still answers with the
  // tables that have no department property.
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(std::count(list->begin(), list->end(), FilterTableAndData{"T", nullptr, true}), 1);
  EXPECT_FALSE(HasContext("nobody"));
}

TEST_P(PermissionContext, CurrentUserLosesMenusWithoutTheirKeys) {
  // An ordinary user keeps mainmenu if it is not empty or if frontSystemMenu.view is held. The
  // dashboard is dropped even when it is an empty object, unless homeDashboardConfig.view is held.
  // A super user keeps both without any keys.
  struct Case {
    const char* name;
    Json stored;
    bool admin;
    bool keeps_menu;
    bool keeps_dashboard;
  } cases[] = {
      {"ordinary, empty menu", Json{{"id", "u1"}, {"mainmenu", Json::array()}, {"dashboard", nullptr}}, false, false,
       false},
      {"ordinary, menu set", Json{{"id", "u1"}, {"mainmenu", {Json{{"a", 1}}}}, {"dashboard", Json::object()}}, false,
       true, false},
      {"ordinary with keys",
       Json{{"id", "u1"},
            {"permissions", {"frontSystemMenu.view", "homeDashboardConfig.view"}},
            {"mainmenu", nullptr},
            {"dashboard", nullptr}},
       false, true, true},
      {"super", Json{{"id", "u1"}, {"isSuper", true}, {"mainmenu", nullptr}, {"dashboard", nullptr}}, false, true, true},
  };
  for (const auto& c : cases) {
    // Each pass replaces the context of u1, so the cases do not build on one another.
    SeedContext("u1", c.stored);
    auto doc = service_->GetCurrentUserInfo(ctx_, project_, "u1");
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().Text();
    EXPECT_EQ((*doc)["isAdmin"], c.admin) << c.name;
    // The test is for the key, not its value: a menu that is kept may still be null.
    EXPECT_EQ(doc->contains("mainmenu"), c.keeps_menu) << c.name;
    EXPECT_EQ(doc->contains("dashboard"), c.keeps_dashboard) << c.name;
  }
  SeedContext("root", Json{{"id", "root"}, {"mainmenu", nullptr}});
  auto root = service_->GetCurrentUserInfo(ctx_, project_, "root");
  ASSERT_TRUE(root);
  // Being super did not make a user an administrator in the cases above; the root user is one.
  EXPECT_EQ((*root)["isAdmin"], true);
  EXPECT_TRUE(root->contains("mainmenu"));
}

TEST_P(PermissionContext, AddPermissionOfUsersAndApps) {
  // The creator, the application user and u1 all share one role, so the limits below are decided
  // by the limit itself and the kind of user.
  Roles({{"rW", Json::array()}});
  UserRoles({{"owner", "rW"}, {"app1", "rW"}, {"u1", "rW"}});
  // Builds a definition in memory with one add entry and owner as its creator. It is handed
  // straight to the check, so the stored T stays as it was.
  auto table = [](Json add) {
    entity::TableSchema def = Definition("T", Json{{"name", {{"type", "string"}}}});
    def.permission = Json{{"add", std::move(add)}};
    def.creator = std::make_shared<entity::UserSchema>();
    def.creator->id = "owner";
    return def;
  };
  // The entry is limited to specific users but lists none, so no ordinary user can match it.
  const auto nobody = table(Json{{"permissionLimit", {"specificUser"}}, {"users", Json::array()}});
  auto denied = service_->CheckAddPermission(ctx_, project_, "u1", nobody);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, kCodeAddDenied);
  // The administrator flag of the user row and the root user pass whatever the entry says.
  EXPECT_TRUE(service_->CheckAddPermission(ctx_, project_, "super", nobody));
  EXPECT_TRUE(service_->CheckAddPermission(ctx_, project_, "root", nobody));

  const auto self = table(Json{{"permissionLimit", {"self"}}});
  EXPECT_TRUE(service_->CheckAddPermission(ctx_, project_, "owner", self));
  EXPECT_FALSE(service_->CheckAddPermission(ctx_, project_, "u1", self));

  // A shared role grants users; for an application login only application users.
  const auto same_role = table(Json{{"permissionLimit", {"sameRole"}}});
  EXPECT_TRUE(service_->CheckAddPermission(ctx_, project_, "u1", same_role));
  EXPECT_TRUE(service_->CheckAddPermission(ctx_, project_, "app1", same_role));
  // This user was given no row and no role, so there is nothing to share with the creator.
  EXPECT_FALSE(service_->CheckAddPermission(ctx_, project_, "boss_less", same_role));

  entity::UserSchema owner;
  owner.id = "owner";
  owner.roles_ids = {"rW"};
  Json perms = Json::array({Json{{"add", {{"permissionLimit", {"sameRole"}}}}}});
  auto app_doc = service_->FilterPermissionDataSQLAddAppV2(ctx_, project_, "", owner, perms, "add");
  ASSERT_TRUE(app_doc) << app_doc.error().Text();
  // The users u1 and owner hold rW as well, but the application form of the filter lists app1
  // alone.
  EXPECT_EQ(*app_doc, (Json{{"filter", {{"$or", {Json{{"id", {{"$in", {"app1"}}}}}}}}}}));
}

TEST_P(PermissionContext, TablesVisibleToAUser) {
  // With T and DT from the setup this makes three tables, the number the root user must see.
  CreateDefinition(Definition("T2", Json{{"name", {{"type", "string"}}}}));
  sql::QueryOption all;
  auto root = service_->QueryTableSchema(ctx_, project_, kRoot, all);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->tables.size(), 3u);
  for (const auto& m : root->tables) EXPECT_EQ(Keys(m), (std::set<std::string>{"id", "title"})) << m;

  SeedContext("u1", Json{{"id", "u1"}, {"tableFilterPermission", {"T2"}}});
  auto mine = service_->QueryTableSchema(ctx_, project_, "u1", all);
  ASSERT_TRUE(mine) << mine.error().Text();
  ASSERT_EQ(mine->tables.size(), 1u);
  EXPECT_EQ(mine->tables[0]["id"], "T2");
  auto hidden = service_->GetTableSchema(ctx_, project_, "T", "u1");
  ASSERT_TRUE(hidden) << hidden.error().Text();
  // A hidden table answers with success and an empty object, so callers cannot rely on an error to
  // notice it.
  EXPECT_EQ(*hidden, Json::object());

  // A context without a table filter shows no tables at all; a missing list must not be taken as
  // no restriction.
  SeedContext("uX", Json{{"id", "uX"}});
  auto none = service_->QueryTableSchema(ctx_, project_, "uX", all);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->count, 0);
  EXPECT_TRUE(none->tables.empty());
}

TEST_P(PermissionContext, WarningGroupsNarrowTheRecordFilter) {
  entity::Setting settings;
  settings.id = "s1";
  settings.name = "settings";
  // The warning setting is stored as JSON text, hence the dump. Group g1 grants a whole table, g2
  // single records; the table Gone has no definition, and its entry must not appear in the result.
  settings.warning = Json{{"warningfilter",
                           {Json{{"id", "g1"}, {"tableSetting", {Json{{"id", "T"}}}}},
                            Json{{"id", "g2"},
                                 {"tableDataSetting",
                                  {Json{{"table", {{"id", "DT"}}}, {"selectRecord", {Json{{"id", "d1"}}}}},
                                   Json{{"table", {{"id", "Gone"}}}, {"selectRecord", {Json{{"id", "z"}}}}}}}}}}}
                          .dump();
  Put<entity::Setting>({settings});
  Users({UserRow("w1", Json{{"warningFilter", {Json{{"id", "g1"}}}}}),
         UserRow("w2", Json{{"warningFilter", {Json{{"id", "g2"}}}}}),
         UserRow("w3", Json{{"warningFilter", {Json{{"id", "nope"}}}}})});
  using F = FilterTableAndData;
  struct Case {
    const char* user;
    std::vector<F> want;  // empty: the record filter itself
  } cases[] = {{"w1", {F{"T", nullptr, true}}}, {"w2", {F{"DT", Json::array({"d1"}), false}}}, {"w3", {}}};
  for (const auto& c : cases) {
    // Computed from the stored settings first, then from the context the login stores.
    auto computed = service_->GetWarningFilterIDs(ctx_, project_, c.user);
    ASSERT_TRUE(computed) << c.user << ": " << computed.error().Text();
    auto built = service_->GetUserInfoInit(ctx_, project_, Loaded(c.user));
    ASSERT_TRUE(built) << c.user << ": " << built.error().Text();
    auto stored = service_->GetWarningFilterIDs(ctx_, project_, c.user);
    ASSERT_TRUE(stored) << c.user;
    // The group of w3 does not exist in the settings, so the warning filter falls back to the
    // complete record filter, both in the login document and when computed.
    if (c.want.empty()) {
      EXPECT_EQ((*built)["warnFilter"], (*built)["nodeInUser"]) << c.user;
      auto records = service_->GetFilterIDsOld(ctx_, project_, c.user);
      ASSERT_TRUE(records);
      EXPECT_EQ(*computed, *records) << c.user;
    } else {
      EXPECT_EQ(*stored, c.want) << c.user;
      EXPECT_EQ(*computed, c.want) << c.user;
    }
  }
}

TEST_P(PermissionContext, UnreachableRedisIsAClearError) {
  // A Redis server of its own can be stopped without disturbing the one the other tests use.
  PrivateRedis server;
  auto dead = server.Open();
  ASSERT_TRUE(dead.has_value()) << dead.error().Text();
  auto service = Make(dead->client);
  // Up: a user without context reads the computed filter.
  ASSERT_TRUE(service->GetFilterIDs(ctx_, project_, "u1"));
  server.Stop();
  auto filter = service->GetFilterIDs(ctx_, project_, "u1");
  // An unreachable Redis must not be mistaken for a user without context, which would lead to a
  // computed answer.
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().status, 400);
  EXPECT_EQ(filter.error().code, kCodeLoginContext);
  auto current = service->GetCurrentUserInfo(ctx_, project_, "u1");
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().code, kCodeLoginContext);
  EXPECT_FALSE(service->GetWarningFilterIDs(ctx_, project_, "u1"));
  EXPECT_FALSE(service->GetUserInfoInit(ctx_, project_, Loaded("u1")));
  if (dead->cleanup) dead->cleanup();
}

TABLEDATA_DIALECTS(PermissionContext);

}  // namespace
}  // namespace core::tabledata::testing
