// The catalog tree over HTTP and gRPC: the module's routes in process on the engine, the rows on real databases, the
// cascaded table deletions through the table-definition service.
#include <gtest/gtest.h>

#include <set>

#include "auth/role_service.h"
#include "auth/role_store.h"
#include "entity/base.h"
#include "entity/catalog.h"
#include "entity/dashboard.h"
#include "entity/site.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/auth/token_middleware.h"
#include "record/module.h"
#include "schema/served_test.h"
#include "system/grpc_fixture.h"
#include "tabledata/module.h"
#include "tabledata/record_eraser.h"
#include "tabledata/table_data_store.h"
#include "user/user_store.h"

namespace core::record {
namespace {

using system::testing::Escape;
using system::testing::Reply;
using Ids = std::set<std::string>;

// Built on first use and kept for the life of the process, because sql::Item and sql::Dest are
// given its address.
template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

// Shorthand for a catalog row. Without a name it derives one from the id: C("A", "") is called
// "目录A". The id is copied, not moved, because the name is built from it afterwards.
entity::Catalog C(std::string id, std::string parent, std::string name = "") {
  entity::Catalog c;
  c.id = id;
  c.name = name.empty() ? "目录" + id : std::move(name);
  c.parent = std::move(parent);
  return c;
}

entity::Dashboard D(std::string id, std::string catalog) {
  entity::Dashboard d;
  d.id = std::move(id);
  // Reads d.id, since the parameter has already been moved from.
  d.name = "画面" + d.id;
  d.catalog_id = std::move(catalog);
  return d;
}

// A set makes the comparison of member names independent of their order in the answer.
std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> out;
  for (const auto& [k, _] : doc.items()) out.insert(k);
  return out;
}

// Two HTTP paths meet here: Send, from the base fixture, reaches the table-definition routes,
// while Call reaches the catalog routes on an engine of their own. Both modules work on the same
// database and table store, so a catalog deletion can be checked against tables made through the
// other path. Helpers such as Stored and CountRows read the database directly, past the routes
// under test.
class CatalogTest : public schema::testing::SchemaServedTest {
 protected:
  void SetUp() override {
    SchemaServedTest::SetUp();
    // A fatal failure in the base set-up returns from that function alone; going on would use
    // members it did not prepare.
    if (HasFatalFailure()) return;
    // The table service as the app wires it: records removed through the record writer, roles rewritten.
    records_ = std::make_shared<tabledata::TableDataStore>(db(), store_, deps_list_, nullptr);
    tabledata::ModuleDeps td;
    td.clock = core::SystemClock();
    td.db = db();
    td.tables = store_;
    // The same record store is handed to the table service below, so both modules work through one
    // instance.
    td.records = records_;
    td.root_user = "root";
    tabledata_ = std::make_unique<tabledata::Module>(auther_, std::move(td));
    auth::RoleServiceDeps rd;
    rd.store = std::make_shared<auth::RoleStore>(db());
    rd.db = db();
    rd.users = std::make_shared<user::UserStore>(db(), store_, nullptr);
    rd.root_user = "root";
    // The role service needs the user store and the role store, and is itself needed by the table
    // service below.
    roles_ = std::make_shared<auth::RoleService>(rd);
    schema::TableSchemaDeps deps;
    deps.clock = core::SystemClock();
    deps.store = store_;
    deps.login = std::make_shared<schema::testing::FixedLogin>();
    deps.log = log_module_->LogWriter();
    deps.mq = mq_;
    deps.pool = pool_;
    deps.rules = rules_;
    deps.dependencies = deps_list_;
    deps.root_user = "root";
    deps.roles = roles_;
    deps.record_service = tabledata_->Service();
    deps.records = records_;
    // The eraser is made from the writer of tabledata_, which must therefore exist by now and stay
    // alive as long as the table service.
    deps.eraser = tabledata::RecordEraserOf(tabledata_->Writer());
    // Must come before the catalog module is built, because that takes its table service from
    // module_.
    ServeModule(std::move(deps));

    // The table record dependencies stay empty. The catalog part gets the table store and the
    // table service, the latter being what cascaded deletions run through.
    record_ =
        std::make_unique<Module>(auther_, db(), "root", TableRecordDeps{}, CatalogDeps{store_, module_->Service()});
    catalogs_ = system::testing::ServeRoutes(*record_, auther_, {"/core/catalog"});
  }

  // The user name decides whose token headers the request carries, which is how the tests compare
  // administrators with other callers.
  Reply Call(const std::string& user, const std::string& method, const std::string& target, std::string body = "") {
    return system::testing::Serve(*catalogs_, method, target, system::testing::ProjectHeaders(*auther_, project_, user),
                                  std::move(body));
  }
  Reply List(const Json& query = nullptr, const std::string& user = "") {
    std::string target = "/core/catalog";
    // The query is JSON inside a URL parameter, so it has to be escaped. A null query sends no
    // parameter at all, which is the plain listing.
    if (!query.is_null()) target += "?query=" + Escape(query.dump());
    return Call(user, "GET", target);
  }
  // The listed catalogs by id.
  std::map<std::string, Json> Listed(const Json& query) {
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The same holds for the other helpers that return something.
    auto r = List(query);
    EXPECT_EQ(r.status, 200) << query.dump() << ": " << r.body;
    std::map<std::string, Json> out;
    for (const auto& f : r.Doc()) out[f.value("id", "")] = f;
    return out;
  }
  std::string Create(const Json& form, const std::string& user = "u1") {
    auto r = Call(user, "POST", "/core/catalog", form.dump());
    EXPECT_EQ(r.status, 200) << form.dump() << ": " << r.body;
    // Empty when the answer has no InsertedID, for instance after a refusal.
    return r.Doc().value("InsertedID", "");
  }
  // Returns nothing when no catalog has the id, so tests can use the result directly as a check
  // for existence.
  std::optional<entity::Catalog> Stored(const std::string& id) {
    std::vector<sql::Row> rows;
    sql::QueryOption q;
    q.filter = Json{{"id", id}};
    auto n = db_->FindFilter(ctx_, project_, "catalog", q, sql::Dest(rows, &ModelOf<entity::Catalog>()));
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    if (rows.empty()) return std::nullopt;
    entity::Catalog c;
    EXPECT_TRUE(c.FromRow(rows.front()).has_value());
    return c;
  }
  int64_t CountRows(const std::string& table, Json filter = Json::object()) {
    sql::QueryOption q;
    q.filter = std::move(filter);
    auto n = db_->FindCount(ctx_, project_, table, q);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    // -1 cannot be mistaken for a real count, so a failed query does not pass for an empty table.
    return n ? *n : -1;
  }
  // A failed save returns from this helper alone; the calling test goes on unless the call is
  // wrapped in ASSERT_NO_FATAL_FAILURE.
  template <class R>
  void PutRows(const std::vector<R>& rows) {
    std::vector<sql::Row> out;
    for (const auto& r : rows) out.push_back(r.ToRow());
    auto n = db_->Save(ctx_, project_, R::TableName(), sql::Item(out, &ModelOf<R>()));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  // A table definition filed under the catalog, with one record, made by the table service.
  void PutTable(const std::string& id, const std::string& catalog) {
    Json doc{{"id", id},
             {"title", id},
             {"catalog", {{"id", catalog}}},
             {"schema", {{"properties", {{"name", {{"type", "string"}}}}}}}};
    // Creating the definition through the service instead of inserting a row gives the test what a
    // real table has, including the database table named by the id.
    auto r = Send("admin", "POST", "/core/t/schema", doc.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The record goes straight into the table named by the id, so a cascade has data to remove and
    // TableGone has a table to look for.
    auto n = db_->Save(ctx_, project_, id, sql::Item(std::vector<sql::Row>{Json{{"id", "r1"}, {"name", "n"}}}));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  std::string TableCatalog(const std::string& id) {
    auto t = store_->Get(ctx_, project_, id);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    // The marker differs from the empty catalog of a detached table, so a failed read cannot look
    // like a successful detachment.
    return t ? t->catalog_id : "<error>";
  }
  bool TableGone(const std::string& table) {
    sql::QueryOption q;
    auto n = db_->FindCount(ctx_, project_, table, q);
    // Only the missing-table error counts. An empty table gives a count of 0 and any other
    // database error has a different kind, so both answer false.
    return !n && Is(n.error(), ErrorKind::kMissingTable);
  }
  std::string DashboardCatalog(const std::string& id) {
    std::vector<sql::Row> rows;
    sql::QueryOption q;
    q.filter = Json{{"id", id}};
    auto n = db_->FindFilter(ctx_, project_, "dashboard", q, sql::Dest(rows, &ModelOf<entity::Dashboard>()));
    EXPECT_TRUE(n.has_value() && rows.size() == 1) << id;
    return rows.empty() ? "<none>" : rows.front().value("catalog", "");
  }

  // Users with a phone, two sites (one whose theme is gone) and a small tree:
  // A (root, by u9, site s1, type "t") > B (site s2, type "tb"); C at the top without site.
  void SeedTree() {
    entity::User u;
    u.id = "u9";
    u.name = "用户九";
    u.phone = "13800000000";
    // A recognisable value, so that tests can search whole answers for it and notice a leaked
    // password under any key.
    u.password = "stored-hash";
    PutRows(std::vector{u});
    entity::Theme theme;
    theme.id = "th1";
    theme.name = "暗色";
    PutRows(std::vector{theme});
    entity::Site s1, s2;
    s1.id = "s1";
    s1.name = "站点一";
    s1.theme_id = "th1";
    s2.id = "s2";
    s2.name = "站点二";
    // No theme with this id is stored. The answers are expected to use the id as the theme's name
    // in that case.
    s2.theme_id = "gone";
    PutRows(std::vector{s1, s2});
    auto a = C("A", ""), b = C("B", "A"), c = C("C", "");
    a.user_id = "u9";
    a.site_id = "s1";
    a.type = "t";
    b.site_id = "s2";
    b.type = "tb";
    // B has the same creator as A, so a filter on u9 finds two catalogs, while C has neither
    // creator nor site.
    b.user_id = "u9";
    PutRows(std::vector{a, b, c});
  }

  void StartGrpc() {
    // Serves the same module as the HTTP engine, so both faces answer from the same rows. The stub
    // needs the channel that Start opens, and a failed start returns before the stub is made.
    ASSERT_NO_FATAL_FAILURE(grpc_.Start(*record_, auther_, "root"));
    stub_ = ::core::CatalogService::NewStub(grpc_.channel);
  }

  std::shared_ptr<tabledata::TableDataStore> records_;
  std::unique_ptr<tabledata::Module> tabledata_;
  std::shared_ptr<auth::RoleService> roles_;
  std::unique_ptr<Module> record_;
  std::unique_ptr<http::Engine> catalogs_;
  // Declared after record_ and therefore destroyed before it, so the gRPC server is gone before
  // the module it serves.
  system::testing::ServedGrpc grpc_;
  std::unique_ptr<::core::CatalogService::Stub> stub_;
};

TEST_P(CatalogTest, ListProjectionsAttachParentsCreatorsAndSites) {
  SeedTree();
  auto bare = List();
  ASSERT_EQ(bare.status, 200) << bare.body;
  // Three catalogs are listed, yet the header says 0: the total is computed only on request.
  EXPECT_EQ(bare.headers.Get("Count"), "0");
  ASSERT_EQ(bare.Doc().size(), 3u) << bare.body;
  // Without a projection each catalog is reduced to its id and name.
  for (const auto& f : bare.Doc()) EXPECT_EQ(Keys(f), (Ids{"id", "name"})) << f.dump();
  // The total ignores the page: limit 1 returns one catalog while Count still says 3.
  auto counted = List({{"withCount", true}, {"limit", 1}});
  EXPECT_EQ(counted.headers.Get("Count"), "3");
  EXPECT_EQ(counted.Doc().size(), 1u);
  // Leaving out the body implies the count even without withCount, and the body is an empty list,
  // not an empty string.
  auto only_count = List({{"withoutBody", true}});
  EXPECT_EQ(only_count.headers.Get("Count"), "3");
  EXPECT_EQ(only_count.body, "[]");

  auto parents = Listed({{"project", {{"parent", 1}, {"parent.type", 1}}}});
  EXPECT_EQ(parents["B"]["parentId"], "A");
  // The comparison is exact: id and name come with the parent by default, and type was added by
  // the dotted key.
  EXPECT_EQ(parents["B"]["parent"], Json({{"id", "A"}, {"name", "目录A"}, {"type", "t"}})) << parents["B"].dump();
  EXPECT_FALSE(parents["A"].contains("parent")) << parents["A"].dump();
  // The dotted key alone reads no parent column, so no catalog gets its parent.
  for (const auto& [id, f] : Listed({{"project", {{"parent.type", 1}}}})) {
    EXPECT_FALSE(f.contains("parent") || f.contains("parentId")) << f.dump();
  }

  // Asking for one member of the user also brings the id and name. A catalog without a creator has
  // no user member at all.
  auto users = Listed({{"project", {{"user.phone", 1}}}});
  EXPECT_EQ(users["A"]["user"]["id"], "u9");
  EXPECT_EQ(users["A"]["user"]["name"], "用户九");
  EXPECT_EQ(users["A"]["user"]["phone"], "13800000000") << users["A"].dump();
  EXPECT_FALSE(users["C"].contains("user"));
  // Asks for the secret members by name; the whole body is searched, so the value may not turn up
  // under another key either.
  auto secret = List({{"project", {{"user.password", 1}, {"user.oldPwdList", 1}}}});
  EXPECT_EQ(secret.body.find("stored-hash"), std::string::npos) << secret.body;

  auto themed = Listed({{"project", {{"site", 1}, {"site.theme", 1}}}});
  EXPECT_EQ(themed["A"]["site"]["id"], "s1");
  EXPECT_EQ(themed["A"]["site"]["name"], "站点一");
  EXPECT_EQ(themed["A"]["site"]["theme"]["id"], "th1") << themed["A"].dump();
  EXPECT_EQ(themed["A"]["site"]["theme"]["name"], "暗色");
  EXPECT_EQ(themed["B"]["site"]["theme"], Json({{"id", "gone"}, {"name", "gone"}})) << themed["B"].dump();
  EXPECT_FALSE(themed["C"].contains("site"));
  // The theme needs its own key: the projection of the site alone leaves it out.
  auto plain_sites = Listed({{"project", {{"site", 1}}}});
  EXPECT_EQ(plain_sites["A"]["site"]["id"], "s1");
  EXPECT_FALSE(plain_sites["A"]["site"].contains("theme")) << plain_sites["A"].dump();
}

TEST_P(CatalogTest, ListFiltersRewriteRelationIdsAndTimes) {
  SeedTree();
  // The same condition written plainly, with $in, and inside $and, $or and both nested. Each form
  // has to reach the site column and match A alone, since B belongs to s2.
  for (const Json& filter :
       {Json{{"siteId", "s1"}}, Json{{"siteId", {{"$in", {"s1"}}}}}, Json{{"$and", {{{"siteId", "s1"}}}}},
        Json{{"$or", {{{"siteId", "s1"}}}}}, Json{{"$and", {{{"$or", {{{"siteId", "s1"}}}}}}}}}) {
    auto r = List({{"filter", filter}});
    ASSERT_EQ(r.status, 200) << filter.dump() << ": " << r.body;
    ASSERT_EQ(r.Doc().size(), 1u) << filter.dump() << ": " << r.body;
    EXPECT_EQ(r.Doc()[0]["id"], "A");
    // No projection was given, yet the site is attached: filtering by a relation brings that
    // relation into the answer.
    EXPECT_EQ(r.Doc()[0]["site"], Json({{"id", "s1"}, {"name", "站点一"}})) << filter.dump() << ": " << r.body;
  }
  auto by_user = List({{"filter", {{"userId", "u9"}}}});
  // A and B were both made by u9.
  ASSERT_EQ(by_user.Doc().size(), 2u) << by_user.body;
  EXPECT_EQ(by_user.Doc()[0]["user"]["id"], "u9");
  // A relation that names no column of catalogs is refused by the store.
  EXPECT_EQ(List({{"filter", {{"tableId", "T1"}}}}).status, 400);

  // Creation times compare with local midnight of a date operand.
  auto before = C("X", ""), after = C("Y", "");
  // The two times lie half an hour on either side of local midnight. Were the operand read as UTC,
  // a zone eight hours ahead would start the range at 08:00 local and lose Y, and one eight hours
  // behind would start it at 16:00 the day before and take in X.
  before.create_time = *entity::ParseLocal("2024-01-01 23:30:00");
  after.create_time = *entity::ParseLocal("2024-01-02 00:30:00");
  PutRows(std::vector{before, after});
  // The range is half open, from the start of 2 January up to but not including the start of 3
  // January.
  auto day = List({{"filter", {{"createTime", {{"$gte", "2024-01-02"}, {"$lt", "2024-01-03"}}}}}});
  ASSERT_EQ(day.status, 200) << day.body;
  ASSERT_EQ(day.Doc().size(), 1u) << day.body;
  EXPECT_EQ(day.Doc()[0]["id"], "Y");
  // Another date format is an error of the request; it does not quietly match nothing.
  auto bad = List({{"filter", {{"createTime", {{"$gte", "02/01/2024"}}}}}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.Doc()["code"], kCodeTimeParse) << bad.body;

  // One catalog: the parent is always an object, the site carries its theme.
  auto top = Call("", "GET", "/core/catalog/A");
  ASSERT_EQ(top.status, 200) << top.body;
  EXPECT_EQ(top.Doc()["parent"], Json::object()) << top.body;
  EXPECT_EQ(top.Doc()["user"]["id"], "u9");
  EXPECT_EQ(top.body.find("stored-hash"), std::string::npos) << top.body;
  EXPECT_EQ(top.Doc()["site"]["theme"]["name"], "暗色") << top.body;
  auto child = Call("", "GET", "/core/catalog/B");
  EXPECT_EQ(child.Doc()["parent"]["id"], "A") << child.body;
  EXPECT_EQ(child.Doc()["site"]["theme"], Json({{"id", "gone"}, {"name", "gone"}})) << child.body;
  // An unknown id is not answered as missing: the body is the same empty parent that a catalog at
  // the top gets, with no other members.
  EXPECT_EQ(Call("", "GET", "/core/catalog/nosuch").body, R"({"parent":{}})");
}

TEST_P(CatalogTest, GrpcAnswersTheListOfTheHttpFace) {
  SeedTree();
  ASSERT_NO_FATAL_FAILURE(StartGrpc());
  const Json option{{"project", {{"parent", 1}, {"site", 1}, {"type", 1}}}, {"withCount", true}};
  api::QueryRequest req;
  req.set_query(option.dump());
  api::Response res;
  // A gRPC client context serves a single call, so each call below makes its own.
  auto c = system::testing::GrpcContext(*auther_, project_, "u1");
  // Two levels are checked: ok() says the call went through, and res.status() says the request
  // itself succeeded.
  ASSERT_TRUE(stub_->Query(c.get(), req, &res).ok());
  ASSERT_TRUE(res.status()) << res.detail();
  EXPECT_EQ(res.code(), 200);
  EXPECT_EQ(res.count(), 0) << "the total is not answered";
  // The parsed documents are compared, so a different member order in the two faces does not
  // matter.
  EXPECT_EQ(Json::parse(res.result()), List(option).Doc());

  api::GetOrDeleteRequest one;
  one.set_id("B");
  auto g = system::testing::GrpcContext(*auther_, project_, "u1");
  ASSERT_TRUE(stub_->Get(g.get(), one, &res).ok());
  EXPECT_EQ(Json::parse(res.result()), Call("", "GET", "/core/catalog/B").Doc());

  // A refusal may arrive as a failed gRPC status or as an answer whose own status is false. The
  // helper accepts either and joins the texts of both, so the callers can search one string.
  auto refusal = [&](std::unique_ptr<grpc::ClientContext> ctx, const std::string& query) {
    api::QueryRequest q;
    q.set_query(query);
    api::Response out;
    auto st = stub_->Query(ctx.get(), q, &out);
    EXPECT_FALSE(st.ok() && out.status());
    return st.error_message() + "|" + out.info() + "|" + out.detail();
  };
  EXPECT_NE(refusal(system::testing::GrpcContext(*auther_, project_, "u1"), "{").find("unmarshal query err,"),
            std::string::npos);
  // A platform token without a project passes the token step; the provider itself wants the project.
  auto spm = auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeSpm)}, "", "svc");
  ASSERT_TRUE(spm.has_value());
  // Built by hand because GrpcContext takes a project, and this case needs a call without one.
  auto bare = std::make_unique<grpc::ClientContext>();
  bare->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  bare->AddMetadata("authorization", spm->access_token);
  auto no_project = refusal(std::move(bare), "");
  EXPECT_NE(no_project.find("无项目信息"), std::string::npos) << no_project;
}

// Names must be unique per type, either under the given parent or, when no parent is given, in the
// whole tree. The cases below run in order and rely on the catalogs stored by earlier ones.
TEST_P(CatalogTest, CreationAppliesTheNameRuleTheCallerAndTheOrder) {
  std::string p1 = Create({{"name", "p1"}});
  std::string p2 = Create({{"name", "p2"}});
  // Orders count up from 0, one for each created catalog that does not bring its own.
  EXPECT_EQ(Stored(p1)->order, 0.0);
  EXPECT_EQ(Stored(p2)->order, 1.0);
  EXPECT_EQ(Stored(p1)->parent, "");
  EXPECT_TRUE(schema::testing::IsHex24(p1)) << p1;

  struct Case {
    std::string what;
    Json form;
    int64_t code;  // 0: stored
  };
  // Trace of "n" with type "t": it is stored under p1 and then under p2, refused a second time
  // under p1, and refused without a parent because the whole tree is searched. Without a type no
  // uniqueness applies, so the same form is stored twice.
  for (const auto& c : std::vector<Case>{
           {"under a parent", {{"name", "n"}, {"type", "t"}, {"parent", {{"id", p1}}}}, 0},
           {"same name and type under another parent", {{"name", "n"}, {"type", "t"}, {"parent", {{"id", p2}}}}, 0},
           {"same name and type under the same parent",
            {{"name", "n"}, {"type", "t"}, {"parent", {{"id", p1}}}},
            kCodeNameTaken},
           {"without parent: the whole tree", {{"name", "n"}, {"type", "t"}}, kCodeNameTaken},
           {"another type", {{"name", "n"}, {"type", "u"}}, 0},
           {"without type", {{"name", "n"}}, 0},
           {"without type again", {{"name", "n"}}, 0},
           {"blank", {{"name", " \t"}}, kCodeNameEmpty},
           {"no name", {{"type", "t"}}, kCodeNameEmpty},
       }) {
    auto r = Call("u1", "POST", "/core/catalog", c.form.dump());
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(r.Doc().value("code", 0), c.code) << c.what << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("name")) << c.what << ": the error names the field: " << r.body;
    if (c.code == kCodeNameTaken) {
      EXPECT_EQ(r.Doc()["message"], "名称[n]已被占用") << r.body;
    }
  }

  // The next order follows the highest, whatever the type or parent; the caller is the creator.
  std::string own = Create({{"name", "mine"}, {"order", 7}, {"user", {{"id", "u2"}}}});
  EXPECT_EQ(Stored(own)->user_id, "u1");
  EXPECT_EQ(Stored(own)->order, 7.0);
  // A catalog without an order does not hide the highest one.
  ASSERT_EQ(Call("u1", "PATCH", "/core/catalog/" + p2, R"({"order":null})").status, 200);
  std::string next = Create({{"name", "next"}, {"parent", {{"id", p1}}}});
  // The highest stored order is 7, so the next is 8. The null matters because PostgreSQL puts
  // nulls first in a descending sort, where a plain lookup of the top row would find p2 instead.
  EXPECT_EQ(Stored(next)->order, 8.0);
  EXPECT_EQ(Stored(next)->parent, p1);

  // An id a catalog has: the insert fails, the catalog stays as it was.
  auto dup = Call("u2", "POST", "/core/catalog", Json{{"id", own}, {"name", "other"}}.dump());
  EXPECT_EQ(dup.status, 400) << dup.body;
  EXPECT_EQ(Stored(own)->name, "mine");

  // Counted before and after, to show that the refused request stored nothing.
  const int64_t before = CountRows("catalog");
  auto anonymous = Call("", "POST", "/core/catalog", R"({"name":"anonymous"})");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_EQ(anonymous.Doc()["code"], 100010002);
  EXPECT_EQ(CountRows("catalog"), before);
}

TEST_P(CatalogTest, UpdateAndReplaceWriteWhatTheyAreGiven) {
  std::string parent = Create({{"name", "parent"}});
  std::string id = Create({{"name", "c"}, {"type", "t"}, {"order", 3}, {"parent", {{"id", parent}}}});
  Create({{"name", "taken"}, {"type", "t"}});
  // Kept to show further down that a replacement does not reset the creation time.
  const auto created = Stored(id)->create_time;
  struct Case {
    std::string what, method, body;
    int status;
    int64_t code;
  };
  // The cases change one row in turn. After "another type" it is called "taken" with type "x";
  // "back" restores "c" and "t", so the next replacement, which names no type, is checked against
  // the stored "t" and collides with the other catalog.
  for (const auto& c : std::vector<Case>{
           {"blank name", "PATCH", R"({"name":"  "})", 400, kCodeNameEmpty},
           {"a name of the stored type", "PATCH", R"({"name":"taken"})", 400, kCodeNameTaken},
           {"another type", "PATCH", R"({"name":"taken","type":"x"})", 200, 0},
           {"back", "PUT", R"({"name":"c","type":"t","parent":{"id":")" + parent + R"("},"order":3})", 200, 0},
           {"a name of the stored type, replaced", "PUT", R"({"name":"taken"})", 400, kCodeNameTaken},
           {"an empty parent id moves nothing", "PATCH", R"({"parent":{"id":""}})", 200, 0},
       }) {
    auto r = Call("u1", c.method, "/core/catalog/" + id, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.code != 0) {
      EXPECT_EQ(r.Doc().value("code", 0), c.code) << c.what << ": " << r.body;
    }
  }
  auto row = Stored(id);
  EXPECT_EQ(row->parent, parent);
  EXPECT_EQ(row->type, "t");

  ASSERT_EQ(Call("u1", "PATCH", "/core/catalog/" + id, R"({"order":null})").status, 200);
  // A null clears the order, which is different from 0: the next update stores 0 and must read
  // back as a value.
  EXPECT_FALSE(Stored(id)->order.has_value());
  ASSERT_EQ(Call("u1", "PATCH", "/core/catalog/" + id, R"({"order":0})").status, 200);
  EXPECT_EQ(Stored(id)->order, 0.0);
  // The members are written before the null keys are cleared: the rename stays.
  auto partly = Call("u1", "PATCH", "/core/catalog/" + id, R"({"name":"renamed","parentId":null})");
  EXPECT_EQ(partly.status, 400) << partly.body;
  EXPECT_EQ(partly.Doc()["code"], kCodeNullColumns) << partly.body;
  EXPECT_EQ(Stored(id)->name, "renamed");
  // Dotted keys set members of the object they name.
  ASSERT_EQ(Call("u1", "PATCH", "/core/catalog/" + id, R"({"i18nProp.en":"Folder"})").status, 200);
  EXPECT_EQ(Call("", "GET", "/core/catalog/" + id).Doc()["i18nProp"], Json({{"en", "Folder"}}));

  // A replacement without parent moves to the top, without name stores the empty name, keeps the creation time and
  // the type.
  ASSERT_EQ(Call("u1", "PUT", "/core/catalog/" + id, R"({"order":1})").status, 200);
  row = Stored(id);
  EXPECT_EQ(row->parent, "");
  EXPECT_EQ(row->name, "");
  EXPECT_EQ(row->type, "t");
  // The creator is replaced like any other member: the body names none, and the caller u1 is not
  // filled in as on creation.
  EXPECT_EQ(row->user_id, "");
  EXPECT_EQ(row->create_time, created);
  // An unknown id: a partial update writes nothing, a replacement inserts.
  EXPECT_EQ(Call("u1", "PATCH", "/core/catalog/nosuch", R"({"name":"x"})").status, 200);
  // The update answered 200 although it matched no row, so the stored state is what has to be
  // checked.
  EXPECT_FALSE(Stored("nosuch"));
  EXPECT_EQ(Call("u1", "PUT", "/core/catalog/nosuch", R"({"name":"fresh"})").status, 200);
  ASSERT_TRUE(Stored("nosuch"));
  EXPECT_TRUE(Stored("nosuch")->create_time.has_value());

  // Without a token nothing changes.
  const Json before = Stored(id)->ToRowJson();
  for (const char* method : {"PATCH", "PUT", "DELETE"}) {
    auto r = Call("", method, "/core/catalog/" + id, method[0] == 'D' ? "" : R"({"name":"anonymous"})");
    EXPECT_EQ(r.status, 401) << method << ": " << r.body;
    EXPECT_EQ(r.Doc()["code"], 100010002) << method;
  }
  EXPECT_EQ(Stored(id)->ToRowJson(), before);
}

// Covers the subtree walk, the two ways of treating tables, a cycle, and a starting id that has no
// row. The dashboards and the table outside the subtree are there to show that the deletion stops
// at its edge.
TEST_P(CatalogTest, DeleteTakesTheSubtreeAndDeletesOrDetachesItsTables) {
  // R > K1 > K2, dashboards under each and one elsewhere, a table under K1 and K2 each.
  PutRows(std::vector{C("R", ""), C("K1", "R"), C("K2", "K1"), C("O", "")});
  PutRows(std::vector{D("D1", "R"), D("D2", "K1"), D("D3", "K2"), D("D4", "O")});
  ASSERT_NO_FATAL_FAILURE(PutTable("T1", "K1"));
  ASSERT_NO_FATAL_FAILURE(PutTable("T2", "K2"));
  ASSERT_NO_FATAL_FAILURE(PutTable("T3", "O"));

  // The cascade deletes tables with their records, whoever made them: the administrators' alone.
  for (const char* user : {"u1", "s1"}) {
    // The refusal has to come before any work: both the catalog and the table below it must still
    // be there.
    auto refused = Call(user, "DELETE", "/core/catalog/R?cascade=true");
    EXPECT_EQ(refused.status, 401) << user << ": " << refused.body;
    EXPECT_TRUE(Stored("R")) << user;
    EXPECT_EQ(CountRows("table", {{"id", "T1"}}), 1) << user;
  }
  auto r = Call("admin", "DELETE", "/core/catalog/R?cascade=true");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json ids = r.Doc()["ids"];
  ASSERT_TRUE(ids.is_array()) << r.body;
  // Compared as a set, because the order in which tables are deleted is not part of the
  // expectation.
  Ids deleted(ids.begin(), ids.end());
  EXPECT_EQ(deleted, (Ids{"T1", "T2"})) << r.body;
  for (const char* id : {"R", "K1", "K2"}) EXPECT_FALSE(Stored(id)) << id;
  EXPECT_TRUE(Stored("O"));
  // Dashboards are detached even in a cascade; the cascade applies to tables.
  for (const char* id : {"D1", "D2", "D3"}) EXPECT_EQ(DashboardCatalog(id), "") << id;
  EXPECT_EQ(DashboardCatalog("D4"), "O");
  // A deleted table loses both its definition row and its own database table, so both are checked.
  for (const char* id : {"T1", "T2"}) {
    EXPECT_EQ(CountRows("table", {{"id", id}}), 0) << id;
    EXPECT_TRUE(TableGone(id)) << id;
  }
  EXPECT_EQ(TableCatalog("T3"), "O");
  // The table deletions are the service's own: no log entry for them.
  EXPECT_TRUE(LogRows(Json{{"type", "表删除"}}).empty());

  // Without "true" exactly the tables stay, detached.
  for (const char* cascade : {"", "?cascade=True", "?cascade=1"}) {
    PutRows(std::vector{C("R", ""), C("K1", "R")});
    // The table name comes from the length of the suffix: W0, W13 and W10. The tables outlive
    // their round, so each round needs a name of its own.
    ASSERT_NO_FATAL_FAILURE(PutTable(std::string("W") + std::to_string(std::strlen(cascade)), "K1"));
    auto kept = Call("u1", "DELETE", std::string("/core/catalog/R") + cascade);
    ASSERT_EQ(kept.status, 200) << cascade << ": " << kept.body;
    // Tables that were only detached are not reported; ids lists the deleted ones.
    EXPECT_EQ(kept.body, R"({"ids":[]})") << cascade;
    EXPECT_FALSE(Stored("K1")) << cascade;
    EXPECT_EQ(TableCatalog(std::string("W") + std::to_string(std::strlen(cascade))), "") << cascade;
    EXPECT_FALSE(TableGone(std::string("W") + std::to_string(std::strlen(cascade)))) << cascade;
  }

  // A cycle of three: any member takes the others, each once.
  PutRows(std::vector{C("X", "Z"), C("Y", "X"), C("Z", "Y")});
  auto cycle = Call("admin", "DELETE", "/core/catalog/Y?cascade=true");
  ASSERT_EQ(cycle.status, 200) << cycle.body;
  EXPECT_EQ(cycle.body, R"({"ids":[]})");
  for (const char* id : {"X", "Y", "Z"}) EXPECT_FALSE(Stored(id)) << id;
  // An id no catalog has deletes the catalogs below it.
  PutRows(std::vector{C("orphan", "gone")});
  // Catalogs are found by their parent value, so the deletion works although "gone" itself has no
  // row.
  EXPECT_EQ(Call("u1", "DELETE", "/core/catalog/gone").status, 200);
  EXPECT_FALSE(Stored("orphan"));
}

TEST_P(CatalogTest, DeleteOfAProjectWithoutTablesMakesThem) {
  // Nothing stored yet: no catalog, dashboard or table table.
  auto r = Call("admin", "DELETE", "/core/catalog/any?cascade=true");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ids":[]})");
}

// The catalogs are deleted first and the tables afterwards, one by one through the table service.
// A table that cannot be deleted therefore turns the answer into an error without bringing the
// catalogs back.
TEST_P(CatalogTest, AFailedTableDeletionKeepsWhatWasDeletedBefore) {
  PutRows(std::vector{C("R", ""), C("K1", "R")});
  ASSERT_NO_FATAL_FAILURE(PutTable("T1", "K1"));
  // A table that lists a dashboard cannot be deleted while no dashboard service is wired.
  entity::TableDashboard link;
  link.table_id = "T1";
  link.dashboard_id = "dash9";
  // Saved directly, since the link alone is enough to make the table's deletion fail.
  PutRows(std::vector{link});
  auto r = Call("admin", "DELETE", "/core/catalog/R?cascade=true");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_FALSE(Stored("R"));
  EXPECT_FALSE(Stored("K1"));
  EXPECT_EQ(CountRows("table", {{"id", "T1"}}), 1);
  EXPECT_EQ(TableCatalog("T1"), "K1") << "a cascading deletion leaves the table as it was until it is deleted";
}

TEST_P(CatalogTest, HostileInputIsRefusedClearly) {
  // A parent chain 5,000 deep goes whole, read on the transaction's own connection.
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, "catalog", &ModelOf<entity::Catalog>()).has_value());
  std::vector<entity::Catalog> chain;
  // Each catalog is the parent of the next, c0 > c1 > c2 and so on, so the walk gets one new
  // catalog per level. Recursion or a query with nested levels would be strained the most by this
  // shape.
  for (int i = 0; i < 5000; ++i) chain.push_back(C("c" + std::to_string(i), i == 0 ? "" : "c" + std::to_string(i - 1)));
  PutRows(chain);
  auto deep = Call("u1", "DELETE", "/core/catalog/c0");
  // The body is cut to 300 characters in messages, here and below, to keep a failure readable.
  ASSERT_EQ(deep.status, 200) << deep.body.substr(0, 300);
  EXPECT_EQ(CountRows("catalog"), 0);

  PutRows(std::vector{C("A", ""), C("B", "A")});
  std::string nested;
  // Gives {"$and":[{"$and":[ ... {} ... ]}]}, a well-formed filter whose depth is the only thing
  // to object to.
  for (int i = 0; i < 200; ++i) nested += R"({"$and":[)";
  nested += "{}";
  for (int i = 0; i < 200; ++i) nested += "]}";
  // Well-formed JSON as well: 5,000 opening brackets matched by as many closing ones.
  std::string deep_body(5000, '[');
  deep_body += std::string(5000, ']');
  // PostgreSQL cannot store a NUL in a text: the store refuses it before the statement is sent. The other databases
  // store such a name as it is.
  const int nul = GetParam() == "postgres" ? 400 : 0;
  struct Case {
    std::string what, method, target, body;
    int status;  // 0: not looked at
  };
  // All cases share A and B, so none may delete them; the checks after the loop depend on that.
  // The deletion of the odd id answers 200 because an id without a row or children has nothing to
  // remove.
  for (const auto& c : std::vector<Case>{
           {"a key that is SQL", "PATCH", "/core/catalog/A", R"({"x\"; drop table catalog;--":null})", 400},
           {"a name with NUL", "POST", "/core/catalog", R"({"name":"a\u0000b"})", nul},
           {"a name with NUL, replaced", "PUT", "/core/catalog/B", R"({"name":"a\u0000b","parent":{"id":"A"}})", nul},
           {"a query nested 200 deep", "GET", "/core/catalog?query=" + Escape(R"({"filter":)" + nested + "}"), "", 400},
           {"a query that is no JSON", "GET", "/core/catalog?query=%7B", "", 400},
           {"a body nested 5,000 deep", "POST", "/core/catalog", deep_body, 400},
           {"a patch nested 5,000 deep", "PATCH", "/core/catalog/A", deep_body, 400},
           {"a body that is a list", "PATCH", "/core/catalog/A", "[1]", 400},
           {"a name of the wrong type", "POST", "/core/catalog", R"({"name":5})", 400},
           {"an order of the wrong type", "PATCH", "/core/catalog/A", R"({"order":"x"})", 400},
           {"an empty body", "POST", "/core/catalog", "", 400},
           {"a huge body", "POST", "/core/catalog", R"({"name":")" + std::string(8 << 20, 'x') + R"("})", 0},
           {"CR/LF in the id", "GET", "/core/catalog/a%0D%0Ab", "", 200},
           {"traversal in the id", "DELETE", "/core/catalog/..%2F..%2Fetc", "", 200},
       }) {
    auto r = Call("u1", c.method, c.target, c.body);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 300);
    }
    // Applies to cases with status 0 too, such as the 8 MiB name: whatever the outcome, the answer
    // is a success or an error with a code.
    EXPECT_TRUE(r.status == 200 || r.Doc().contains("code")) << c.what << ": " << r.body.substr(0, 300);
  }
  EXPECT_EQ(CountRows("catalog", {{"id", {{"$in", {"A", "B"}}}}}), 2) << "the catalogs are still there";
  EXPECT_EQ(Stored("A")->name, "目录A");
  // B may have been renamed by the NUL case on databases that store such a name, so its name is
  // not checked. Its parent stays A, because that replacement names it again.
  EXPECT_EQ(Stored("B")->parent, "A");
}

// Every test runs once per database. The name is also what GetParam returns, which the NUL cases
// use to choose their expected status.
INSTANTIATE_TEST_SUITE_P(Dialects, CatalogTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::record
