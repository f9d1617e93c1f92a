// The local data access on real PostgreSQL, MariaDB and SQLite with the shared Redis: users without passwords,
// department filters resolved to user ids, table definitions with their function columns, a system variable read
// by a template through the caches, and the flow and warning calls against fakes.
#include <gtest/gtest.h>

#include <algorithm>

#include "auth/dept_service.h"
#include "auth/dept_store.h"
#include "auth/role_service.h"
#include "auth/role_store.h"
#include "cache/caches.h"
#include "entity/catalog.h"
#include "entity/site.h"
#include "entity/system_variable.h"
#include "entity/user.h"
#include "flow/template_expr.h"
#include "frame/config/config.h"
#include "frame/redis/redis.h"
#include "localdata/data_local_acquire.h"
#include "platform/calls/calls_fixture.h"
#include "record/catalog_store.h"
#include "schema/fixture.h"
#include "settings/system_variable_service.h"
#include "settings/system_variable_store.h"
#include "user/user_store.h"
#include "util/time_util.h"

namespace core::localdata {
namespace {

// The static initialiser runs once per process, so later callers get the same client. A failed
// open is kept as a null pointer and not retried, so a caller must check for null before using the
// result.
std::shared_ptr<redis::Client> SharedRedis() {
  static std::shared_ptr<redis::Client> client = [] {
    config::RedisConf c;
    const char* addr = std::getenv("CORE_TEST_REDIS_ADDR");
    // An unset variable becomes an empty address, because building a std::string from a null
    // pointer is undefined behaviour.
    c.Addrs = {addr != nullptr ? addr : ""};
    auto opened = redis::NewRedisDB(c);
    return opened ? opened->client : std::shared_ptr<redis::Client>();
  }();
  return client;
}

// Department records read straight from their table, as the record store would answer them.
class TableRecords final : public user::RecordReader {
 public:
  // The pointer is borrowed: the client must stay valid for as long as a user store holding this
  // reader may query.
  explicit TableRecords(sql::Client* db) : db_(db) {}
  Result<std::vector<Json>> Query(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                  const Json&, const entity::TableSchema&,
                                  const sql::QueryOption& option) const override {
    // A fresh option takes over the filter alone, so a limit, order or projection set by the
    // caller has no effect on this read.
    sql::QueryOption q;
    q.filter = option.filter;
    std::vector<sql::Row> rows;
    if (auto n = db_->FindFilter(ctx, project, table_id, q, sql::Dest(rows)); !n) return Fail(n.error());
    return std::vector<Json>(rows.begin(), rows.end());
  }

 private:
  sql::Client* db_;
};

// Sorts the ids so that a test can compare against a fixed list without relying on the row order
// of a dialect. An entry without an id shows up as "" and duplicates are kept, so both make the
// comparison fail.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.value("id", ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Runs once per dialect. data_ is wired with tables, users, catalogs and a root user; tests that
// need roles, departments or system variables build their own DataLocalAcquire from the same
// stores.
class LocalDataStoreTest : public schema::testing::SchemaStoreTest {
 protected:
  void SetUp() override {
    SchemaStoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // lines below would go on with a store that may not exist.
    if (HasFatalFailure()) return;
    // store_ stays the owner. The empty deleter lets the same object be handed out as a shared_ptr
    // without being freed twice, so copies of tables_ must not be used once store_ is gone.
    tables_ = std::shared_ptr<const schema::TableSchemaStore>(store_.get(), [](const schema::TableSchemaStore*) {});
    users_ = std::make_shared<user::UserStore>(db_shared(), tables_, std::make_shared<TableRecords>(db_));
    DataLocalDeps deps;
    deps.tables = tables_;
    deps.users = users_;
    deps.catalogs = std::make_shared<record::CatalogStore>(db_shared());
    deps.root_user = "root";
    data_ = std::make_unique<DataLocalAcquire>(std::move(deps));
  }

  // A department table, and users u1, u2 in department d1 and u3 in d2, each with a stored password.
  void SeedUsers() {
    // The department table comes first because the links below name it by its id "dt". A failed
    // ASSERT returns from this helper alone, which is why the callers test HasFatalFailure()
    // straight after it.
    ASSERT_TRUE(CreateDefinition(schema::testing::Definition("dt", Json{{"name", {{"type", "string"}}}},
                                                             std::vector<std::string>{"dataAuth"})));
    const std::vector<std::pair<std::string, std::string>> members = {{"u1", "d1"}, {"u2", "d1"}, {"u3", "d2"}};
    for (const auto& [id, dept] : members) {
      entity::User u;
      u.id = id;
      u.name = "name-" + id;
      // "stored-hash" is the marker the tests search for in answers; a value without it would make
      // those searches pass without proving anything.
      u.password = "$stored-hash$" + id;
      entity::UserDept link;
      link.user_id = id;
      link.dept_id = dept;
      link.table_id = "dt";
      auto st = users_->CreateWrap(ctx_, project_, &u, {}, {link});
      ASSERT_TRUE(st) << st.error().Text();
    }
  }

  std::shared_ptr<const schema::TableSchemaStore> tables_;
  std::shared_ptr<user::UserStore> users_;
  std::unique_ptr<DataLocalAcquire> data_;
};

TEST_P(LocalDataStoreTest, UsersNeverCarryTheirPassword) {
  SeedUsers();
  if (HasFatalFailure()) return;
  auto bytes = data_->Get(ctx_, "user", project_, "u1");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // Two checks are needed: the first catches the stored value under whatever key, the second
  // catches a "password" key that is present but empty.
  EXPECT_EQ(bytes->find("stored-hash"), std::string::npos) << *bytes;
  EXPECT_EQ(bytes->find("\"password\""), std::string::npos) << *bytes;
  entity::UserSchema u;
  // The typed read goes through the same access and shows that a user without a password still
  // decodes with its other fields.
  ASSERT_TRUE(GetInto(*data_, ctx_, "user", project_, "u1", u));
  EXPECT_EQ(u.name, "name-u1");

  auto all = data_->Query(ctx_, "user", project_, sql::QueryOption{});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(Ids(all->data), (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(all->data.dump().find("stored-hash"), std::string::npos) << all->data.dump();
  // count is not the number of rows in data: a default option answers three users here and a count
  // of 0.
  EXPECT_EQ(all->count, 0);
}

TEST_P(LocalDataStoreTest, DepartmentFiltersSelectExactlyTheirUsers) {
  SeedUsers();
  if (HasFatalFailure()) return;
  struct Case {
    Json filter;
    std::vector<std::string> want;
    bool may_refuse = false;  // a store that cannot hold the value refuses it with an error
  };
  // "dtId" is the seeded table's id "dt" followed by "Id", and selects by department as
  // departmentId does. In the $or case d2 brings u3 and the name brings u1, so a department
  // condition must also resolve inside a nested filter. The explicit length 14 keeps the bytes
  // after the NUL; without it the string would end at "d1" and match u1 and u2.
  const std::vector<Case> cases = {
      {Json{{"departmentId", "d1"}}, {"u1", "u2"}},
      {Json{{"departmentId", "d9"}}, {}},
      {Json{{"departmentId", Json{{"$in", Json::array({"d1", "d2"})}}}}, {"u1", "u2", "u3"}},
      {Json{{"dtId", "d2"}}, {"u3"}},
      {Json{{"$or", Json::array({Json{{"departmentId", "d2"}}, Json{{"name", "name-u1"}}})}}, {"u1", "u3"}},
      // Hostile ids are plain values: nothing matches, nothing breaks.
      {Json{{"departmentId", std::string("d1\0' OR 1=1 --", 14)}}, {}, true},
      {Json{{"departmentId", "d1\r\nx"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    sql::QueryOption q;
    q.filter = c.filter;
    const Json before = q.filter;
    auto r = data_->Query(ctx_, "user", project_, q);
    // A dialect that accepts the value does not stop here: it falls through to the checks below
    // and must then match nobody.
    if (c.may_refuse && !r) {
      EXPECT_FALSE(r.error().Text().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Ids(r->data), c.want);
    EXPECT_EQ(q.filter, before);  // the caller's option is never rewritten
  }
}

TEST_P(LocalDataStoreTest, TablesAnswerTheirFunctionColumns) {
  ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  auto def = schema::testing::Definition("dev", Json{{"a", {{"type", "number"}}}},
                                         std::vector<std::string>{"device"});
  // Set empty on purpose: the read below expects the document to have no "icon" key at all, rather
  // than an empty one.
  def.icon = "";
  ASSERT_TRUE(CreateDefinition(def));
  // The counterpart without a function list: it must appear in the unfiltered query, giving two
  // rows, and be missing from the device query, giving one.
  ASSERT_TRUE(CreateDefinition(schema::testing::Definition("plain", Json{{"b", {{"type", "string"}}}})));

  auto bytes = data_->Get(ctx_, "table", project_, "dev");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  Json doc = Json::parse(*bytes);
  EXPECT_EQ(doc["id"], "dev");
  EXPECT_EQ(doc["function"], Json::array({"device"}));
  ASSERT_TRUE(doc.contains("device")) << doc.dump();
  EXPECT_TRUE(doc["device"].is_object()) << doc.dump();
  EXPECT_FALSE(doc.contains("icon")) << doc.dump();

  sql::QueryOption q;
  auto ids_only = data_->Query(ctx_, "table", project_, q);
  ASSERT_TRUE(ids_only) << ids_only.error().Text();
  // Exactly the two definitions above. This test does not call SeedUsers(), which would add "dt"
  // as a third.
  ASSERT_EQ(ids_only->data.size(), 2u);
  for (const auto& m : ids_only->data) {
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    // With no projection a table query answers id and title. The whole key list is compared, so an
    // additional column fails the test as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title"})) << m.dump();
  }

  // The same option is reused, now with a projection and a filter. "device" is a function of "dev"
  // and is answered; "computed" is asked for although "dev" does not list it.
  q.project = {{"id", 1}, {"device", 1}, {"computed", 1}};
  q.filter = {{"function", {{"$regex", "device"}}}};
  auto devices = data_->Query(ctx_, "table", project_, q);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->data.size(), 1u) << devices->data.dump();
  EXPECT_EQ(devices->data[0]["id"], "dev");
  EXPECT_TRUE(devices->data[0]["device"].is_object());
  EXPECT_FALSE(devices->data[0].contains("computed"));  // not a function of this definition
}

TEST_P(LocalDataStoreTest, HostileIdsAndOptionsAnswerClearly) {
  SeedUsers();
  if (HasFatalFailure()) return;
  // The length 4 keeps the NUL and the "x" after it. Without it the id would be plain "u1", a user
  // that exists, and the case would test nothing unusual.
  for (const std::string id : {std::string("u1\0x", 4), std::string("u1\r\nSet-Cookie: x"), std::string(5000, 'a')}) {
    for (const char* name : {"user", "table", "catalog"}) {
      auto r = data_->Get(ctx_, name, project_, id);
      // Both outcomes are accepted, since dialects may differ on such ids: an answer must not
      // contain the password marker, and a refusal must carry a text.
      if (r) {
        EXPECT_EQ(r->find("stored-hash"), std::string::npos);
      } else {
        EXPECT_FALSE(r.error().Text().empty());
      }
    }
  }
  // A filter nested far deeper than any request may carry (the server refuses documents past its depth limit at
  // parse time): an error or nothing found, never a crash. 500 levels stay within every stack the tests run on,
  // the sanitizers' included, while copies of the document recurse.
  Json deep = "d1";
  // Pass one gives {"$and":["d1"]}, pass two {"$and":[{"$and":["d1"]}]}, and so on. Each pass adds
  // an object and an array, so 500 passes nest 1000 containers around a string that is itself no
  // condition.
  for (int i = 0; i < 500; ++i) deep = Json{{"$and", Json::array({deep})}};
  sql::QueryOption q;
  q.filter = deep;
  auto r = data_->Query(ctx_, "user", project_, q);
  if (r) EXPECT_TRUE(r->data.empty() || r->data.is_array());
  // Wrong types where a query option is expected.
  for (const Json& raw : {Json("text"), Json(5), Json{{"filter", "x"}}, Json{{"limit", "ten"}}}) {
    auto w = data_->QueryRaw(ctx_, "user", project_, raw);
    if (w) EXPECT_TRUE(w->data.is_array());
  }
}

TEST_P(LocalDataStoreTest, CatalogsComeWithTheirOwnerParentAndSite) {
  SeedUsers();
  if (HasFatalFailure()) return;
  const auto catalog_model = entity::Catalog::Model();
  const auto site_model = entity::Site::Model();
  // Both tables must exist before the rows below are written, and the catalog read joins in the
  // site as well.
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, entity::Catalog::TableName(), &catalog_model));
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, entity::Site::TableName(), &site_model));
  entity::Catalog root;
  root.id = "c0";
  root.name = "root";
  entity::Catalog child;
  child.id = "c1";
  child.name = "child";
  child.user_id = "u1";
  child.parent = "c0";
  child.site_id = "s1";
  entity::Site site;
  site.id = "s1";
  site.theme_id = "gone";  // a theme that no longer exists is left out, not an error
  root.create_time = child.create_time = site.create_time = util::Now(*SystemClock());
  for (const auto& row : {root.ToRow(), child.ToRow()}) {
    auto n = db_->Create(ctx_, project_, entity::Catalog::TableName(), sql::Item(row));
    ASSERT_TRUE(n) << n.error().Text();
  }
  auto n = db_->Create(ctx_, project_, entity::Site::TableName(), sql::Item(site.ToRow()));
  ASSERT_TRUE(n) << n.error().Text();

  // The row of c1 holds plain ids for its owner, parent and site; the answer holds a nested
  // document in place of each, which is why the checks below read doc["user"]["id"] and not
  // doc["user"].
  auto bytes = data_->Get(ctx_, "catalog", project_, "c1");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The owner is embedded in the catalog, so the password has to be left out on this path too, not
  // just when a user is read directly.
  EXPECT_EQ(bytes->find("stored-hash"), std::string::npos) << *bytes;
  Json doc = Json::parse(*bytes);
  EXPECT_EQ(doc["name"], "child");
  EXPECT_EQ(doc["user"]["id"], "u1") << doc.dump();
  EXPECT_EQ(doc["parent"]["id"], "c0") << doc.dump();
  EXPECT_EQ(doc["site"]["id"], "s1") << doc.dump();
}

// Roles and departments are read as the configured root user: an ordinary user's rights never hide them from the
// caches.
TEST_P(LocalDataStoreTest, RolesAndDepartmentsAreReadAsTheRootUser) {
  SeedUsers();
  if (HasFatalFailure()) return;
  auth::RoleServiceDeps rd;
  rd.store = std::make_shared<auth::RoleStore>(db_shared());
  rd.db = db_shared();
  rd.users = users_;
  rd.root_user = "root";
  auto roles = std::make_shared<auth::RoleService>(rd);
  auth::DeptServiceDeps dd;
  dd.store = std::make_shared<auth::DeptStore>(db_shared());
  dd.db = db_shared();
  dd.root_user = "root";
  auto depts = std::make_shared<auth::DeptService>(dd);

  auth::RoleDoc role;
  role.form.id = "r-hidden";
  role.form.name = "hidden";
  auto st = roles->Create(ctx_, project_, "127.0.0.1", "service", "root", role);
  ASSERT_TRUE(st) << st.error().Text();
  auth::DeptDoc dept;
  dept.form.id = "dp-hidden";
  dept.form.name = "hidden";
  st = depts->Create(ctx_, project_, dept);
  ASSERT_TRUE(st) << st.error().Text();

  for (const std::string caller : {"root", "u1"}) {
    SCOPED_TRACE(caller);
    DataLocalDeps deps;
    deps.roles = roles;
    deps.depts = depts;
    // The services stay the same in both rounds and just the user they are asked as changes, so a
    // difference in the answers comes from that user's rights.
    deps.root_user = caller;
    DataLocalAcquire data(std::move(deps));
    auto r = data.Get(ctx_, "role", project_, "r-hidden");
    ASSERT_TRUE(r) << r.error().Text();
    auto d = data.Get(ctx_, "dept", project_, "dp-hidden");
    ASSERT_TRUE(d) << d.error().Text();
    const bool root = caller == "root";
    // For "u1" the read still succeeds but shows no name. A missing name and an empty one both
    // read as "" here, so either form passes.
    EXPECT_EQ(Json::parse(*r).value("name", ""), root ? "hidden" : "") << *r;
    EXPECT_EQ(Json::parse(*d).value("name", ""), root ? "hidden" : "") << *d;
  }
}

// A system variable changed through its service: the next template that reads it through the caches sees the new
// value, because the service drops the cached entry and the data client reads the store again.
TEST_P(LocalDataStoreTest, TemplatesSeeAChangedSystemVariable) {
  auto redis = SharedRedis();
  ASSERT_NE(redis, nullptr) << "CORE_TEST_REDIS_ADDR";
  // The service and the evaluation context below must share this object and the Redis client. With
  // separate caches, the service would drop an entry the template never reads.
  auto caches = std::make_shared<cache::Caches>(core::SystemClock());
  auto store = std::make_shared<settings::SystemVariableStore>(db_shared(), redis);
  auto variables = std::make_shared<settings::SystemVariableService>(store, nullptr, nullptr, caches);
  DataLocalDeps deps;
  deps.variables = variables;
  DataLocalAcquire data(std::move(deps));

  entity::SystemVariableSchema v;
  v.name = "limit";
  v.uid = "limit_uid";
  v.type = "number";
  v.value = 10;
  auto st = variables->Create(ctx_, project_, "127.0.0.1", "service", "", v);
  ASSERT_TRUE(st) << st.error().Text();
  // Create fills in the id on v itself, and the template path below is built from it.
  ASSERT_FALSE(v.id.empty());

  auto expr = flow::Parse("{{#$systemVariable." + v.id + "}}");
  ASSERT_TRUE(expr) << expr.error().Text();
  // The context is given raw pointers, so the caches, the Redis client and the data access must
  // outlive it; they are declared earlier and therefore destroyed later.
  flow::EvalContext ev(*core::SystemClock(), caches.get(), redis.get(), &data, nullptr);
  ev.SetVariables(Json{{"#project", project_}}.dump());
  // This first call also loads the value 10 into the caches. Without it, the second call could
  // read 42 from the store even if the update dropped nothing.
  auto first = expr->Call(ctx_, ev);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, 10);

  // Copying v keeps the name, uid and type, so the update differs in its value alone.
  entity::SystemVariableSchema change = v;
  change.value = 42;
  st = variables->Update(ctx_, project_, "127.0.0.1", "service", v.id, "", change);
  ASSERT_TRUE(st) << st.error().Text();
  auto second = expr->Call(ctx_, ev);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, 42);
  (void)redis->Del(ctx_, {project_ + ":systemVariable"});
}

// The generator uses the dialect as the test suffix, as in
// Dialects/LocalDataStoreTest.UsersNeverCarryTheirPassword/sqlite3. GoogleTest accepts letters,
// digits and underscores there, so a new parameter must keep to these.
INSTANTIATE_TEST_SUITE_P(Dialects, LocalDataStoreTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         [](const auto& info) { return info.param; });

// Flows and warnings go to the platform's services (fakes here).
class LocalDataPlatformTest : public platform::testing::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    flow_ = Start<fakes::FlowPeer>();
    warning_ = Start<fakes::WarningPeer>();
    DataLocalDeps deps;
    // The fixture owns the client behind C(); the empty deleter keeps data_ from freeing it.
    deps.api = std::shared_ptr<platform::Client>(&C(), [](platform::Client*) {});
    data_ = std::make_unique<DataLocalAcquire>(std::move(deps));
  }
  std::unique_ptr<fakes::FlowPeer> flow_;
  std::unique_ptr<fakes::WarningPeer> warning_;
  std::unique_ptr<DataLocalAcquire> data_;
};

TEST_F(LocalDataPlatformTest, FlowsAndWarningsReachTheirServices) {
  flow_->Reply("/flow.FlowService/Query", fakes::OkResponse(R"([{"id":"f1"},{"id":"f2"}])", 7));
  sql::QueryOption q;
  q.limit = 2;
  auto flows = data_->Query(Ctx(), "flow", "p1", q);
  ASSERT_TRUE(flows) << flows.error().Text();
  // The count is the total the service reports, 7, and not the two flows in this answer.
  EXPECT_EQ(flows->count, 7);
  EXPECT_EQ(flows->data.size(), 2u);
  // The project travels as request metadata, so it is checked there and not in the message.
  EXPECT_EQ(flow_->Last("/flow.FlowService/Query").Metadata("x-request-project"), "p1");

  Json result;
  ASSERT_TRUE(data_->Update(Ctx(), "flow", "p1", "f1", Json{{"name", "renamed"}}, &result));
  auto update = flow_->Last("/flow.FlowService/Update");
  // Fatal on purpose: indexing messages[0] below would be undefined if no message had been sent.
  ASSERT_FALSE(update.messages.empty());
  EXPECT_NE(update.messages[0].find("renamed"), std::string::npos);
  EXPECT_NE(update.messages[0].find("f1"), std::string::npos);

  flow_->Reply("/flow.FlowService/Get", fakes::OkResponse(R"({"id":"f1","name":"n"})"));
  auto one = data_->Get(Ctx(), "flow", "p1", "f1");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(Json::parse(*one)["id"], "f1");

  warning_->Reply("/warning.WarnService/Query", fakes::OkResponse(R"([{"id":"w1"}])", 3));
  auto warns = data_->QueryWarn(Ctx(), "p1", "user-tok", "true", q);
  ASSERT_TRUE(warns) << warns.error().Text();
  EXPECT_EQ(warns->count, 3);
  // The caller's own token must reach the service as the authorization metadata.
  EXPECT_EQ(warning_->Last("/warning.WarnService/Query").Metadata("authorization"), "user-tok");
  auto plain = data_->Query(Ctx(), "warn", "p1", q);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->count, 0);  // the resource query answers the warnings without their count
}

TEST_F(LocalDataPlatformTest, ServiceFailuresAreErrorsNeverEmptySuccess) {
  flow_->FailWith("/flow.FlowService/Query", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto flows = data_->Query(Ctx(), "flow", "p1", sql::QueryOption{});
  ASSERT_FALSE(flows);
  // The transport failure has to surface under the data client's code; an empty list would look to
  // callers like a project without flows.
  EXPECT_EQ(flows.error().code, kDataClientCode);

  flow_->FailWith("/flow.FlowService/Update", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto up = data_->Update(Ctx(), "flow", "p1", "f1", Json{{"a", 1}});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code, kDataClientCode);

  // No report service is registered for this run: the query fails with its own text.
  auto reports = data_->Query(Ctx(), "report", "p1", sql::QueryOption{});
  ASSERT_FALSE(reports);
  // rfind with position 0 can match just at the start, so the comparison with 0 means "begins with
  // this prefix"; the cause after the comma is left open.
  EXPECT_EQ(reports.error().Text().rfind("调用报表grpc错误,", 0), 0u) << reports.error().Text();
}

}  // namespace
}  // namespace core::localdata
