// Who may change and delete records, over HTTP and gRPC, against the real permission service: callers without an
// entry in their record filter, view-only callers, the edit entry "self", department-scoped grants; the raw gRPC
// methods' callers; numbers that do not fit their column; and log lines of writes that quote huge records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "app/rights_guard.h"
#include "cache/caches.h"
#include "entity/access.h"
#include "entity/permission.h"
#include "frame/log/log.h"
#include "support/process.h"
#include "support/wait.h"
#include "tabledata/batch/batch_fixture.h"
#include "user/caller_view.h"

namespace core::tabledata::testing {
namespace {

// The grant of a whole table in a stored login context.
Json AllOf(const std::string& table) { return Json{{"tableId", table}, {"data", nullptr}, {"all", true}}; }

class TabledataRights : public BatchTest {
 protected:
  void SetUp() override {
    BatchTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    Users({UserRow("u2"), UserRow("u3"), UserRow("app1", Json{{"type", "app"}})});
  }

  // u2's login context with the given record filter (and extra members).
  void SeedU2(Json node_in_user, Json extra = Json::object()) {
    Json doc{{"id", "u2"}, {"name", "u2"}, {"roles", Json::array()}, {"nodeInUser", std::move(node_in_user)}};
    for (auto& [k, v] : extra.items()) doc[k] = v;
    SeedContext("u2", doc);
  }

  Json Only(const std::string& table, const std::string& id) {
    auto rows = Rows(table, Json{{"id", id}});
    return rows.size() == 1 ? rows[0] : Json();
  }

  // The written records of a table, as root writes them.
  void Records(const std::string& table, const std::vector<Json>& docs) {
    auto r = Send("POST", kRoot, "/core/t/" + table + "/d/many", Json(docs).dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Every single and batch write of u2 on record `id` of `table` over HTTP: each refused 401 / 120210039.
  void ExpectHttpWritesRefused(const std::string& table, const std::string& id) {
    const std::string one = "/core/t/" + table + "/d/" + id;
    const std::string many = "/core/t/" + table + "/d/many?query=" + Q(Json{{"id", id}});
    struct Case {
      const char* method;
      std::string target;
      const char* body;
    } cases[] = {{"PATCH", one, R"({"name":"z"})"},
                 {"PUT", one, R"({"name":"z"})"},
                 {"DELETE", one, ""},
                 {"PATCH", many, R"({"name":"z"})"},
                 {"DELETE", many, ""}};
    for (const auto& c : cases) {
      auto r = Send(c.method, "u2", c.target, c.body);
      EXPECT_EQ(r.status, 401) << c.method << " " << c.target << ": " << r.body;
      EXPECT_EQ(r.Doc().value("code", 0), kCodeNotEditable) << c.method << " " << c.target << ": " << r.body;
    }
  }

  // The gRPC writes of u2 on record `id`: each refused with the same code.
  void ExpectGrpcWritesRefused(const std::string& table, const std::string& id) {
    api::Response reply;
    std::vector<std::pair<std::string, std::function<grpc::Status(grpc::ClientContext*)>>> calls;
    ::core::UpdateDataRequest upd;
    upd.set_table(table);
    upd.set_id(id);
    upd.set_data(R"({"name":"z"})");
    ::core::GetOrDeleteDataRequest del;
    del.set_table(table);
    del.set_id(id);
    ::core::MultiUpdateDataRequest many;
    many.set_table(table);
    many.set_query(Json{{"id", id}}.dump());
    many.set_data(R"({"name":"z"})");
    ::core::QueryDataRequest del_many;
    del_many.set_table(table);
    del_many.set_query(Json{{"id", id}}.dump());
    calls.push_back({"Update", [&](grpc::ClientContext* c) { return stub_->Update(c, upd, &reply); }});
    calls.push_back({"Replace", [&](grpc::ClientContext* c) { return stub_->Replace(c, upd, &reply); }});
    calls.push_back({"Delete", [&](grpc::ClientContext* c) { return stub_->Delete(c, del, &reply); }});
    calls.push_back({"UpdateMany", [&](grpc::ClientContext* c) { return stub_->UpdateMany(c, many, &reply); }});
    calls.push_back({"DeleteMany", [&](grpc::ClientContext* c) { return stub_->DeleteMany(c, del_many, &reply); }});
    for (auto& [name, call] : calls) {
      reply.Clear();
      auto c = GrpcContext("u2");
      auto st = call(c.get());
      ASSERT_TRUE(st.ok()) << name << ": " << st.error_message();
      EXPECT_FALSE(reply.status()) << name;
      EXPECT_EQ(reply.code(), kCodeNotEditable) << name << ": " << reply.info();
    }
  }
};

TEST_P(TabledataRights, NoGrantAndViewOnlyRefuseEveryWriteAndLeaveTheRows) {
  // tn: no permission object; u2 has no entry for it in his record filter, so he lists nothing of it.
  Define("tn", Json{{"name", {{"type", "string"}}}});
  // tv: everyone views, editing is for a role u2 does not hold.
  Define("tv", Json{{"name", {{"type", "string"}}}}, {},
         Json{{"view", {{"permissionLimit", Json::array({"public"})}}},
              {"edit", {{"permissionLimit", Json::array({"specificRole"})}, {"roles", Json::array({"r9"})}}}});
  Records("tn", {Json{{"id", "n1"}, {"name", "a"}, {"creator", "u2"}}});
  Records("tv", {Json{{"id", "v1"}, {"name", "a"}, {"creator", "u2"}}});
  SeedU2(Json::array({AllOf("tv")}));
  StartGrpc();
  ASSERT_NE(stub_, nullptr);

  auto list = Send("GET", "u2", "/core/t/tn/d");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Doc(), Json::array());
  auto viewed = Send("GET", "u2", "/core/t/tv/d");
  ASSERT_EQ(viewed.status, 200) << viewed.body;
  EXPECT_EQ(viewed.Doc().size(), 1u) << viewed.body;

  for (const char* table : {"tn", "tv"}) {
    const std::string id = std::string(table) == "tn" ? "n1" : "v1";
    SCOPED_TRACE(table);
    ExpectHttpWritesRefused(table, id);
    ExpectGrpcWritesRefused(table, id);
    auto row = Only(table, id);
    ASSERT_TRUE(row.is_object()) << table << " lost its record";
    EXPECT_EQ(row["name"], "a");
  }
  // The record-id change is an edit too.
  auto renamed = Send("PATCH", "u2", "/core/t/tn/d/change/n1", R"({"id":"n9"})");
  EXPECT_EQ(renamed.status, 401) << renamed.body;
  EXPECT_TRUE(Only("tn", "n1").is_object());
}

TEST_P(TabledataRights, EditSelfDecidesDeletionsOverHttpAndGrpc) {
  Define("tp", Json{{"name", {{"type", "string"}}}}, {},
         Json{{"view", {{"permissionLimit", Json::array({"public"})}}},
              {"edit", {{"permissionLimit", Json::array({"self"})}}}});
  Records("tp", {Json{{"id", "root1"}, {"name", "r"}, {"creator", kRoot}},
                 Json{{"id", "root2"}, {"name", "r"}, {"creator", kRoot}},
                 Json{{"id", "mine1"}, {"name", "m"}, {"creator", "u2"}},
                 Json{{"id", "mine2"}, {"name", "m"}, {"creator", "u2"}}});
  SeedU2(Json::array({AllOf("tp")}));
  StartGrpc();
  ASSERT_NE(stub_, nullptr);

  auto http_other = Send("DELETE", "u2", "/core/t/tp/d/root1");
  EXPECT_EQ(http_other.status, 401) << http_other.body;
  EXPECT_EQ(http_other.Doc().value("code", 0), kCodeNotEditable);
  api::Response reply;
  ::core::GetOrDeleteDataRequest del;
  del.set_table("tp");
  del.set_id("root2");
  auto c1 = GrpcContext("u2");
  ASSERT_TRUE(stub_->Delete(c1.get(), del, &reply).ok());
  EXPECT_FALSE(reply.status());
  EXPECT_EQ(reply.code(), kCodeNotEditable) << reply.info();
  EXPECT_TRUE(Only("tp", "root1").is_object());
  EXPECT_TRUE(Only("tp", "root2").is_object());
  // A batch naming one record of another user's writes nothing at all.
  auto mixed = Send("DELETE", "u2", "/core/t/tp/d/many?query=" + Q(Json{{"id", {"mine1", "root1"}}}));
  EXPECT_EQ(mixed.status, 401) << mixed.body;
  EXPECT_TRUE(Only("tp", "mine1").is_object());

  auto own = Send("DELETE", "u2", "/core/t/tp/d/mine1");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_FALSE(Only("tp", "mine1").is_object());
  del.set_id("mine2");
  auto c2 = GrpcContext("u2");
  ASSERT_TRUE(stub_->Delete(c2.get(), del, &reply).ok());
  EXPECT_TRUE(reply.status()) << reply.info() << " " << reply.detail();
  EXPECT_FALSE(Only("tp", "mine2").is_object());
  // The root user is not held by the entry.
  EXPECT_EQ(Send("DELETE", kRoot, "/core/t/tp/d/root1").status, 200);
}

TEST_P(TabledataRights, DepartmentScopedGrantsReachTheirDepartmentsOnly) {
  // A dataAuth table: a restricted caller reads (and so writes) the records of his departments only.
  Define("dt", Json{{"name", {{"type", "string"}}}}, {"dataAuth"});
  Records("dt", {Json{{"id", "d1"}, {"name", "a"}}, Json{{"id", "d2"}, {"name", "a"}}});
  SeedU2(Json::array(), Json{{"departmentIDList", {{"dt", {"d1"}}}}});
  StartGrpc();
  ASSERT_NE(stub_, nullptr);

  auto listed = Send("GET", "u2", "/core/t/dt/d");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Doc().size(), 1u) << listed.body;
  EXPECT_EQ(listed.Doc()[0]["id"], "d1");

  ExpectHttpWritesRefused("dt", "d2");
  ExpectGrpcWritesRefused("dt", "d2");
  EXPECT_EQ(Only("dt", "d2")["name"], "a");
  auto both = Send("PATCH", "u2", "/core/t/dt/d/many?query=" + Q(Json{{"id", {"d1", "d2"}}}), R"({"name":"z"})");
  EXPECT_EQ(both.status, 401) << both.body;
  EXPECT_EQ(Only("dt", "d1")["name"], "a");

  auto own = Send("PATCH", "u2", "/core/t/dt/d/d1", R"({"name":"b"})");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Only("dt", "d1")["name"], "b");
}

// The raw methods declare their rule beside them and the app's guard decides it.
TEST_P(TabledataRights, RawMethodsServeOnlyTheRootUserAndApplications) {
  Define("t1", Json{{"name", {{"type", "string"}}}});
  Records("t1", {Json{{"id", "r1"}, {"name", "secret"}, {"creator", kRoot}}});
  SeedU2(Json::array({AllOf("t1")}));
  SeedContext("app1", Json{{"id", "app1"}, {"roles", Json::array()}, {"isApp", true}});
  auto guard = std::make_shared<app::RightsGuard>(
      auther_, std::make_shared<user::CallerView>(Shared(), nullptr, nullptr, nullptr, kRoot));
  StartGrpc([guard](Ctx& c, std::string_view method, const google::protobuf::Message* request,
                    const grpcserver::ProviderRegistry& registry) { return guard->Grpc(c, method, request, registry); });
  ASSERT_NE(stub_, nullptr);

  api::Response reply;
  auto call = [&](const std::string& user, const std::string& method) {
    reply.Clear();
    auto c = GrpcContext(user);
    grpc::Status st;
    if (method == "UpdateByDB" || method == "ReplaceByDB") {
      ::core::UpdateDataRequest req;
      req.set_table("user");
      req.set_id("u2");
      req.set_data(R"({"isSuper":true})");
      st = method == "UpdateByDB" ? stub_->UpdateByDB(c.get(), req, &reply) : stub_->ReplaceByDB(c.get(), req, &reply);
    } else if (method == "CreateByDB" || method == "CreateManyByDB") {
      ::core::CreateDataRequest req;
      req.set_table("user");
      req.set_data(method == "CreateByDB" ? R"({"id":"evil","isSuper":true,"password":"x"})"
                                          : R"([{"id":"evil","isSuper":true,"password":"x"}])");
      st = method == "CreateByDB" ? stub_->CreateByDB(c.get(), req, &reply)
                                  : stub_->CreateManyByDB(c.get(), req, &reply);
    } else if (method == "UpdateManyByDB") {
      ::core::MultiUpdateDataRequest req;
      req.set_table("user");
      req.set_data(R"([{"id":"u2","isSuper":true}])");
      st = stub_->UpdateManyByDB(c.get(), req, &reply);
    } else if (method == "QueryByDB" || method == "DeleteManyByDB") {
      ::core::QueryDataRequest req;
      req.set_table("t1");
      req.set_query(method == "QueryByDB" ? "{}" : R"({"id":"r1"})");
      st = method == "QueryByDB" ? stub_->QueryByDB(c.get(), req, &reply) : stub_->DeleteManyByDB(c.get(), req, &reply);
    } else {
      ::core::GetOrDeleteDataRequest req;
      req.set_table("t1");
      req.set_id("r1");
      st = method == "GetByDB" ? stub_->GetByDB(c.get(), req, &reply) : stub_->DeleteByDB(c.get(), req, &reply);
    }
    EXPECT_TRUE(st.ok()) << method << ": " << st.error_message();
    return reply;
  };

  for (const char* method : {"UpdateByDB", "ReplaceByDB", "UpdateManyByDB", "CreateByDB", "CreateManyByDB", "QueryByDB",
                             "GetByDB", "DeleteByDB", "DeleteManyByDB"}) {
    auto r = call("u2", method);
    EXPECT_FALSE(r.status()) << method;
    EXPECT_EQ(r.code(), 401) << method << ": " << r.info();
    EXPECT_EQ(r.result().find("secret"), std::string::npos) << method;
  }
  auto u2 = Only("user", "u2");
  ASSERT_TRUE(u2.is_object());
  const Json super = u2.value("isSuper", Json());
  EXPECT_TRUE(super != Json(true) && super != Json(1)) << u2;
  EXPECT_TRUE(Rows("user", Json{{"id", "evil"}}).empty());
  EXPECT_TRUE(Only("t1", "r1").is_object());

  // The service token (the root user) and an application read as before.
  for (const std::string user : {std::string(kRoot), std::string("app1")}) {
    auto q = call(user, "QueryByDB");
    ASSERT_TRUE(q.status()) << user << ": " << q.info() << " " << q.detail();
    EXPECT_NE(q.result().find("secret"), std::string::npos) << user;
    auto g = call(user, "GetByDB");
    ASSERT_TRUE(g.status()) << user << ": " << g.info();
    EXPECT_EQ(Json::parse(g.result())["name"], "secret");
  }
  // An application writes raw rows as before (here into a record table: a user row needs more than these keys).
  ::core::CreateDataRequest req;
  req.set_table("t1");
  req.set_data(R"({"id":"r2","name":"by app"})");
  auto c = GrpcContext("app1");
  ASSERT_TRUE(stub_->CreateByDB(c.get(), req, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info() << " " << reply.detail();
  EXPECT_EQ(Only("t1", "r2")["name"], "by app");
}

TEST_P(TabledataRights, NumbersOutsideTheirIntegerColumnAreRefusedNamingTheField) {
  // "n": a number without a storage type (an integer column, values read as floats); "k": an integer property.
  Define("tnum", Json{{"name", {{"type", "string"}}},
                      {"n", {{"type", "number"}}},
                      {"k", {{"type", "number"}, {"dbType", "Long"}}}});
  const std::string inc_r3 = "/core/t/tnum/d/many?query=" + Q(Json{{"id", "r3"}});
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    const char* field;
  } cases[] = {
      {"1e19", "POST", "/core/t/tnum/d", R"({"id":"a","n":1e19})", "n"},
      {"-1e300", "POST", "/core/t/tnum/d", R"({"id":"a","n":-1e300})", "n"},
      {"uint64 max", "POST", "/core/t/tnum/d", R"({"id":"a","n":18446744073709551615})", "n"},
      {"integer 2^63", "POST", "/core/t/tnum/d", R"({"id":"a","k":9223372036854775808})", "k"},
      {"integer 1e19", "POST", "/core/t/tnum/d", R"({"id":"a","k":1e19})", "k"},
      {"batch 1e19", "POST", "/core/t/tnum/d/many", R"([{"id":"a","n":1e19}])", "n"},
      {"patch 1e308", "PATCH", "/core/t/tnum/d/r3", R"({"n":1e308})", "n"},
      {"put 2^63", "PUT", "/core/t/tnum/d/r3", R"({"n":9223372036854775808})", "n"},
      {"batch patch", "PATCH", inc_r3, R"({"n":-1e19})", "n"},
      {"inc past int64", "PATCH", inc_r3, R"({"$inc":{"n":9223372036854775807}})", "n"},
      {"inc below int64", "PATCH", inc_r3, R"({"$inc":{"n":-1e19}})", "n"},
  };
  Records("tnum", {Json{{"id", "r3"}, {"n", 3}}});
  for (const auto& c : cases) {
    auto r = Send(c.method, kRoot, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), 120210013) << c.name << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains(c.field)) << c.name << ": the field is not named: " << r.body;
  }
  EXPECT_TRUE(Rows("tnum", Json{{"id", "a"}}).empty());
  EXPECT_EQ(Only("tnum", "r3")["n"], 3);
  // Numbers that fit are stored as given.
  auto big = Send("POST", kRoot, "/core/t/tnum/d", R"({"id":"m","k":4611686018427387904})");
  ASSERT_EQ(big.status, 200) << big.body.substr(0, 500);
  EXPECT_EQ(Only("tnum", "m")["k"], int64_t{1} << 62);
  auto inc = Send("PATCH", kRoot, inc_r3, R"({"$inc":{"n":4}})");
  ASSERT_EQ(inc.status, 200) << inc.body;
  EXPECT_EQ(Only("tnum", "r3")["n"], 7);
}

TABLEDATA_DIALECTS(TabledataRights);

// The raw writes of the identity tables over the provider behind the app's guard, with the entity caches and an
// authenticator whose revocations are kept in the shared Redis (as in the app).
class TabledataRawIdentity : public TabledataRights {
 protected:
  void SetUp() override {
    TabledataRights::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    auth::Options o;
    o.signing_key = "raw-identity-signing-key";
    o.expired = 3600;
    auther_ = std::make_shared<auth::JWTAuth>(
        o, std::make_shared<auth::Store>(redis_.client, "raw-identity:" + project_ + ":"), core::SystemClock());
    caches_ = std::make_shared<cache::Caches>(core::SystemClock());
    BuildModule();
    callers_ = std::make_shared<user::CallerView>(Shared(), caches_, nullptr, nullptr, kRoot);
    auto guard = std::make_shared<app::RightsGuard>(auther_, callers_);
    StartGrpc(
        [guard](Ctx& c, std::string_view method, const google::protobuf::Message* request,
                const grpcserver::ProviderRegistry& registry) { return guard->Grpc(c, method, request, registry); });
    Roles({{"r-admin", Json(std::string(entity::kSuperAdminRoleName))}, {"r-plain", Json("plain")}});
    UserRoles({{"u3", "r-plain"}});
    entity::OauthApp client;
    client.id = "o1";
    client.name = "client";
    client.clientsecret = "s";
    Put<entity::OauthApp>({client});
  }

  // The platform's service token: the root user's token of the project "default", marked as the service's.
  std::unique_ptr<grpc::ClientContext> ServiceContext() {
    auto t = auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject), true},
                                    std::string(auth::kServiceTokenProject), kRoot);
    EXPECT_TRUE(t.has_value());
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    c->AddMetadata("x-request-project", project_);
    c->AddMetadata("authorization", t ? t->access_token : "");
    return c;
  }
  std::unique_ptr<grpc::ClientContext> ContextOf(const std::string& caller) {
    return caller == "service" ? ServiceContext() : GrpcContext(caller);
  }

  // One raw write of `method` on `table` (the row `id`, a document of `data`) as `caller`.
  api::Response Raw(const std::string& caller, const std::string& method, const std::string& table,
                    const std::string& id, const Json& data) {
    api::Response reply;
    auto c = ContextOf(caller);
    grpc::Status st;
    if (method == "UpdateByDB" || method == "ReplaceByDB") {
      ::core::UpdateDataRequest req;
      req.set_table(table);
      req.set_id(id);
      req.set_data(data.dump());
      st = method == "UpdateByDB" ? stub_->UpdateByDB(c.get(), req, &reply) : stub_->ReplaceByDB(c.get(), req, &reply);
    } else if (method == "CreateByDB" || method == "CreateManyByDB") {
      ::core::CreateDataRequest req;
      req.set_table(table);
      req.set_data(method == "CreateByDB" ? data.dump() : Json::array({data}).dump());
      st = method == "CreateByDB" ? stub_->CreateByDB(c.get(), req, &reply)
                                  : stub_->CreateManyByDB(c.get(), req, &reply);
    } else if (method == "UpdateManyByDB") {
      ::core::MultiUpdateDataRequest req;
      req.set_table(table);
      Json one = data;
      one["id"] = id;
      req.set_data(Json::array({one}).dump());
      st = stub_->UpdateManyByDB(c.get(), req, &reply);
    } else if (method == "DeleteManyByDB") {
      ::core::QueryDataRequest req;
      req.set_table(table);
      req.set_query(Json{{"id", id}}.dump());
      st = stub_->DeleteManyByDB(c.get(), req, &reply);
    } else {
      ::core::GetOrDeleteDataRequest req;
      req.set_table(table);
      req.set_id(id);
      st = stub_->DeleteByDB(c.get(), req, &reply);
    }
    EXPECT_TRUE(st.ok()) << method << ": " << st.error_message();
    return reply;
  }

  // The administrator answer the route guard would take (kept in the caches between writes).
  bool Admin(const std::string& user) {
    auto is = callers_->RootOrAdmin(ctx_, project_, user);
    EXPECT_TRUE(is.has_value()) << is.error().Text();
    return is && *is;
  }

  std::shared_ptr<user::CallerView> callers_;
};

// Every raw write method on every identity table: an application (and a plain user) is refused and the rows stay
// as they were; the table's name in another letter case names the same table.
TEST_P(TabledataRawIdentity, ApplicationsNeverWriteTheIdentityTablesRaw) {
  struct Target {
    const char* table;
    const char* id;
  } targets[] = {{"user", "u2"}, {"USER", "u2"}, {"user_role", "1"}, {"role", "r-plain"}, {"oauth_app", "o1"}};
  const Json data = {{"id", "evil"},     {"isSuper", true},     {"name", "evil"},
                     {"userId", "app1"}, {"roleId", "r-admin"}, {"permission", "[]"}};
  for (const auto& t : targets) {
    const std::string table = t.table == std::string("USER") ? "user" : t.table;
    const auto before = Rows(table);
    for (const char* method : {"CreateByDB", "CreateManyByDB", "UpdateByDB", "ReplaceByDB", "UpdateManyByDB",
                               "DeleteByDB", "DeleteManyByDB"}) {
      for (const char* caller : {"app1", "u2"}) {
        SCOPED_TRACE(std::string(caller) + " " + method + " " + t.table);
        auto r = Raw(caller, method, t.table, t.id, data);
        EXPECT_FALSE(r.status());
        EXPECT_EQ(r.code(), 401) << r.info();
      }
    }
    EXPECT_EQ(Rows(table), before) << t.table;
  }
  EXPECT_FALSE(Admin("app1"));
  EXPECT_FALSE(Admin("u2"));
  // The application keeps its raw writes of the other tables.
  Define("t1", Json{{"name", {{"type", "string"}}}});
  auto own = Raw("app1", "CreateByDB", "t1", "", Json{{"id", "r1"}, {"name", "by app"}});
  ASSERT_TRUE(own.status()) << own.info() << " " << own.detail();
  EXPECT_EQ(Only("t1", "r1")["name"], "by app");
}

// The root user and the service token write them, and what the caches kept is dropped at once: the administrator
// answer follows the stored row and the role links, a deleted user's token is refused on its next use.
TEST_P(TabledataRawIdentity, RootAndTheServiceTokenWriteThemAndTheCachesFollow) {
  for (const char* caller : {kRoot, "service"}) {
    SCOPED_TRACE(caller);
    ASSERT_FALSE(Admin("u2"));  // the answer is kept from here on
    auto up = Raw(caller, "UpdateByDB", "user", "u2", Json{{"isSuper", true}});
    ASSERT_TRUE(up.status()) << up.info() << " " << up.detail();
    const Json super = Only("user", "u2").value("isSuper", Json());
    EXPECT_TRUE(super == Json(true) || super == Json(1)) << super;
    EXPECT_TRUE(Admin("u2"));
    auto down = Raw(caller, "UpdateByDB", "user", "u2", Json{{"isSuper", false}});
    ASSERT_TRUE(down.status()) << down.info();
    EXPECT_FALSE(Admin("u2"));
  }

  // A role link written raw makes u3 an administrator; its raw deletion ends it.
  ASSERT_FALSE(Admin("u3"));
  auto link =
      Raw("service", "CreateByDB", "user_role", "", Json{{"id", "90"}, {"userId", "u3"}, {"roleId", "r-admin"}});
  ASSERT_TRUE(link.status()) << link.info() << " " << link.detail();
  EXPECT_EQ(Rows("user_role", Json{{"userId", "u3"}}).size(), 2u);
  EXPECT_TRUE(Admin("u3"));
  auto unlink = Raw(kRoot, "DeleteByDB", "user_role", "90", Json());
  ASSERT_TRUE(unlink.status()) << unlink.info();
  EXPECT_FALSE(Admin("u3"));

  // u3 deleted raw: his token, good a moment ago, is refused on the raw read and by the token check itself.
  const std::string token = system::testing::TokenFor(*auther_, project_, "u3");
  ASSERT_TRUE(auther_->ParseUserID(ctx_, token).has_value());
  auto del = Raw(kRoot, "DeleteByDB", "user", "u3", Json());
  ASSERT_TRUE(del.status()) << del.info();
  EXPECT_TRUE(Rows("user", Json{{"id", "u3"}}).empty());
  auto parsed = auther_->ParseUserID(ctx_, token);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().code, errs::InvalidToken().code);
  EXPECT_FALSE(Admin("u3"));
}

TABLEDATA_DIALECTS(TabledataRawIdentity);

// The flow engine of a failing start: its error quotes the record it was given, as remote errors do.
struct QuotingFlows final : RecordFlowTrigger {
  Status TriggerExtModifyFlow(const Ctx&, const std::string&, const std::string&, const std::string&, const Json& data,
                              const Json&, const std::string&, const std::string&) const override {
    calls.fetch_add(1);
    return Fail(Errorf("flow refused " + data.dump()));
  }
  mutable std::atomic<int> calls{0};
};

class TabledataRightsLog : public BatchTest {};

TEST_P(TabledataRightsLog, AHugeRecordWhoseFlowFailsLeavesShortLogLines) {
  core::testing::TempDir dir;
  const std::string file = dir.path() + "/core.log";
  log::Options opts;
  opts.level = 5;
  opts.output = "file";
  opts.output_file = file;
  ASSERT_TRUE(log::InitLogger(opts));
  auto flows = std::make_shared<QuotingFlows>();
  BuildModule(flows);
  Define("big", Json{{"name", {{"type", "string"}}}});
  const std::string body = Json{{"id", "b1"}, {"name", std::string(20 << 20, 'x')}}.dump();
  auto r = Send("POST", kRoot, "/core/t/big/d", body);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  core::testing::WaitUntil([&] { return flows->calls.load() != 0; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(10));
  ASSERT_GT(flows->calls.load(), 0);
  // The failure line comes from the pool task after the call returns.
  std::string text;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    if (text.find("流程触发失败") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log::InitLogger(log::Options{}));
  EXPECT_NE(text.find("流程触发失败"), std::string::npos) << text.substr(0, 500);
  std::istringstream lines(text);
  size_t longest = 0;
  std::string worst;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > longest) worst = line.substr(0, 300);
    longest = std::max(longest, line.size());
  }
  EXPECT_LE(longest, 4096u) << worst;
}

// A 20 MiB text fits a PostgreSQL text column (MySQL's TEXT holds 64 KiB).
INSTANTIATE_TEST_SUITE_P(Db, TabledataRightsLog, ::testing::Values("postgres", "sqlite3"), sql::testing::DialectName);

}  // namespace
}  // namespace core::tabledata::testing
