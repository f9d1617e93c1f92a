// The operation-log reads: GET /core/log and GET /core/log/:id in process on the engine against real databases,
// with the related objects a projection names, the filter rewrites, a restricted reader's visibility, department
// keys, the gRPC reads and hostile queries.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <chrono>

#include "core/core.grpc.pb.h"
#include "entity/base.h"
#include "entity/dept.h"
#include "entity/helpers/store_fixture.h"
#include "entity/log.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/route_table.h"
#include "oplog/module.h"
#include "settings/setting_store.h"
#include "sql/query_option.h"
#include "sql/client.h"
#include "system/endpoint_fixture.h"

namespace core::oplog {
namespace {

using namespace std::chrono_literals;
using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;

// Fixed answers of the permission contexts: selectors per user, the login context's permissions, and the grants of
// departments.
class FixedPermissions : public LogPermissions {
 public:
  // A user without an entry gets an empty list as a success, which is a reader with no selectors
  // and not a failed lookup.
  Result<std::vector<LogSelector>> GetFilterIDs(const Ctx&, std::string_view, const std::string& user) const override {
    auto it = selectors.find(user);
    return it == selectors.end() ? std::vector<LogSelector>{} : it->second;
  }
  // The answer is the same for whichever user is asked about, so a test sets held for the one
  // restricted reader it has in mind.
  Result<Json> GetUserInfo(const Ctx&, std::string_view, const entity::User&) const override {
    return Json{{"tableFilterPermission", held}};
  }
  // Joins the grants in the order of the ids; a department without grants adds nothing. With the
  // seeded grants, ["d1","d2"] gives the selector for record r1 of t1 and then the one for all of
  // t2.
  Result<std::vector<LogSelector>> QueryTableDataDeptByDept(const Ctx&, std::string_view, const std::string&,
                                                            const Json& ids) const override {
    std::vector<LogSelector> out;
    for (const auto& id : ids) {
      // Taking a string from an id that is not text would throw, so the type is tested first.
      auto it = grants.find(id.is_string() ? id.get<std::string>() : "");
      if (it != grants.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }
  // Tests change this between requests, and the next read sees it because the module shares the
  // object.
  std::map<std::string, std::vector<LogSelector>> selectors;
  Json held = Json::array();
  std::map<std::string, std::vector<LogSelector>> grants;
};

// Answers each lookup with an empty list, which is a success and not an error.
class NoDepartments : public RecordDepartments {
 public:
  Result<std::vector<std::string>> QueryTableDataDept(const Ctx&, std::string_view, const entity::TableSchema&,
                                                      const std::string&) const override {
    return std::vector<std::string>{};
  }
};

// The time is given as local text. The function returns a value, so a text that does not parse is
// recorded with EXPECT and the entry keeps its default time.
entity::Log Entry(std::string id, std::string type, std::string time) {
  entity::Log e;
  e.id = std::move(id);
  e.type = std::move(type);
  e.remote_addr = "1.1.1.1";
  auto t = entity::ParseLocal(time);
  EXPECT_TRUE(t.has_value()) << time;
  if (t) e.time = *t;
  return e;
}

// Sorted, so that comparisons hold whatever order the database returns. An entry without an id
// shows up as an empty text instead of vanishing.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value("id", ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Serves the module's routes on an in-process engine over the database under test. The request
// helpers build on each other: Entries checks and unpacks what List returns, List turns a query
// into a target for Get, and Get signs the request for a user. SetUp seeds the same five entries
// for every test, and the expected ids and counts below rest on them.
class LogQueryTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp does not stop this one by itself, and the code below needs
    // the store.
    if (HasFatalFailure()) return;
    settings::OperationOptions o;
    o.address = "http://127.0.0.1:1";  // nothing listens: the dependency list stays absent
    o.timeout = 1s;
    auto setting = settings::SettingStore::New(nullptr, db(), nullptr, o);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    LogStoreDeps deps;
    deps.db = db();
    deps.settings = *setting;
    deps.departments = std::make_shared<NoDepartments>();
    LogReadDeps reads;
    // The module gets a share of the fixture's permissions and no copy, so a test can change what
    // a reader may see after the module is built.
    reads.permissions = perms_;
    module_ = std::make_unique<Module>(auther_, core::SystemClock(), deps, "root", reads);
    http::RouteTable table({"/core/log"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    Seed();
  }

  // Two tables: t1 with a department field and records r1 (departments d2, d1) and r2 (as objects: d1), t2 with
  // record x1 named "x-ray". Entries: about r1, r2 and x1, and two of no record; users u1 (plain), admin (isSuper).
  void Seed() {
    entity::User u1;
    u1.id = "u1";
    u1.name = "张三";
    // A text that is easy to search for: the tests look for it in replies to prove that a password
    // does not leave the store.
    u1.password = "secret-hash";
    entity::User admin;
    admin.id = "admin";
    admin.name = "管理员";
    admin.password = "secret-hash";
    admin.is_super = true;
    Put(std::vector<entity::User>{u1, admin});
    entity::Table t1;
    t1.id = "t1";
    t1.title = "设备";
    // The schema is kept as JSON text. Its relateTo is what marks depts as the field holding
    // departments; t2 gets no schema, so its records lead to no departments.
    t1.schema = Json{{"properties",
                      {{"name", {{"type", "string"}}}, {"depts", {{"type", "array"}, {"relateTo", "Department"}}}}}}
                    .dump();
    entity::Table t2;
    t2.id = "t2";
    t2.title = "仪表";
    Put(std::vector<entity::Table>{t1, t2});
    entity::Dept d1;
    d1.id = "d1";
    d1.name = "一部";
    entity::Dept d2;
    d2.id = "d2";
    d2.name = "二部";
    Put(std::vector<entity::Dept>{d1, d2});
    // The records' own tables: id, name and the department field as JSON text.
    sql::TableModel records;
    // One column model serves both record tables; only its name is changed before each save.
    records.columns = {{"id", sql::ColType::kString, 64, true, true},
                       {"name", sql::ColType::kText},
                       {"depts", sql::ColType::kText}};
    records.name = "t1";
    // r1 lists d2 before d1 so that a result sorted by id would be noticed, and r2 holds objects
    // instead of plain texts.
    const std::vector<sql::Row> r = {Json{{"id", "r1"}, {"name", "一号"}, {"depts", R"(["d2","d1"])"}},
                                     Json{{"id", "r2"}, {"name", "二号"}, {"depts", R"([{"id":"d1"}])"}}};
    auto saved = db_->Save(ctx_, project_, "t1", sql::Item(r, &records));
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    records.name = "t2";
    const sql::Row x = Json{{"id", "x1"}, {"name", "x-ray"}};
    saved = db_->Save(ctx_, project_, "t2", sql::Item(x, &records));
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();

    // The times settle which entry is the latest of its type: e2 comes after e1, e3 comes after
    // e4, and e5 is alone, so the latest ones are e2, e3 and e5.
    auto e1 = Entry("e1", "表增加", "2024-01-01 08:00:00");
    e1.user_id = "u1";
    e1.table_id = "t1";
    e1.table_data_id = "r1";
    e1.data_tmp_name = "alpha";
    // u1 is not given t1.view, which keeps this entry and e2 from him until a selector opens them.
    e1.need_permission = "t1.view";
    auto e2 = Entry("e2", "表增加", "2024-01-03 08:00:00");
    e2.user_id = "u1";
    e2.table_id = "t1";
    e2.table_data_id = "r2";
    e2.data_tmp_name = "beta";
    e2.need_permission = "t1.view";
    auto e3 = Entry("e3", "表删除", "2024-01-02 08:00:00");
    e3.user_id = "admin";
    e3.table_id = "t2";
    e3.table_data_id = "x1";
    e3.data_tmp_name = "x-ray";
    e3.need_permission = "t2.view";
    // One second before midnight, so a filter for times before 2024-01-02 has to include this
    // entry while e3, eight hours into that day, stays out.
    auto e4 = Entry("e4", "表删除", "2024-01-01 23:59:59");
    e4.user_id = "u1";
    e4.data_tmp_name = "plain";
    auto e5 = Entry("e5", "登录", "2024-01-04 08:00:00");
    e5.user_id = "u1";
    e5.table_id = "t2";
    // The table is named but the record is empty, so the entry counts as having no record and
    // still belongs to t2 when a whole table is granted.
    e5.table_data_id = "";
    e5.data_tmp_name = "login";
    Put(std::vector<entity::Log>{e1, e2, e3, e4, e5});

    perms_->held = Json::array({"t2.view"});
    // The two shapes of a grant: d1 opens the single record r1 of t1, while d2 opens the whole of
    // t2 and lists no ids.
    perms_->grants["d1"] = {LogSelector{"t1", Json::array({"r1"}), false}};
    perms_->grants["d2"] = {LogSelector{"t2", nullptr, true}};
  }

  std::shared_ptr<sql::Client> db() {
    // The deleter does nothing because the client belongs to the base fixture; a default one would
    // delete it when the last share goes.
    return std::shared_ptr<sql::Client>(db_, [](sql::Client*) {});
  }

  Reply Get(const std::string& target, const std::string& user = "root") {
    // The token is made for the same project as the header and for the given user, so one engine
    // can be read as root, admin or u1.
    return Serve(*engine_, "GET", target,
                 {{"x-request-project", project_},
                  {"Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user)}});
  }
  Reply List(const Json& query, const std::string& user = "root") {
    return Get("/core/log?query=" + Escape(query.dump()), user);
  }
  // The list's entries; fails the test unless the reply is 200 with a list.
  Json Entries(const Json& query, const std::string& user = "root") {
    auto r = List(query, user);
    EXPECT_EQ(r.status, 200) << query.dump() << ": " << r.body;
    Json doc = r.Doc();
    EXPECT_TRUE(doc.is_array()) << r.body;
    // The checks above do not end the test, and callers loop over the result, so anything that is
    // not a list becomes an empty one.
    return doc.is_array() ? doc : Json::array();
  }
  // Returns JSON null if no entry has the id.
  Json ById(const Json& list, const std::string& id) {
    for (const auto& e : list) {
      if (e.value("id", "") == id) return e;
    }
    return nullptr;
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<FixedPermissions> perms_ = std::make_shared<FixedPermissions>();
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(LogQueryTest, ProjectionNamesTheRelationsJoined) {
  // Only the id without a projection.
  for (const auto& e : Entries(Json::object())) EXPECT_EQ(e.size(), 1u) << e.dump();

  // A user key reads the user column and id alone; the user comes with id, name and departments, never secrets.
  auto users = Entries({{"project", {{"user.name", 1}, {"user.password", 1}}}, {"filter", {{"id", "e1"}}}});
  ASSERT_EQ(users.size(), 1u);
  const Json& e1 = users[0];
  // The two keys are the id and the user; no other column may come along.
  EXPECT_EQ(e1.size(), 2u) << e1.dump();
  ASSERT_TRUE(e1.contains("user")) << e1.dump();
  EXPECT_EQ(e1["user"].value("id", ""), "u1");
  EXPECT_EQ(e1["user"].value("name", ""), "张三");
  // The whole entry is searched, so the password would be found under any key, although the
  // projection asked for it by name.
  EXPECT_EQ(e1.dump().find("secret-hash"), std::string::npos) << e1.dump();

  // A record is joined only beside its table.
  auto alone = Entries({{"project", {{"tableData", 1}}}, {"filter", {{"id", "e1"}}}});
  ASSERT_EQ(alone.size(), 1u);
  // The key may be missing or hold something other than an object; what must not appear is a
  // joined record.
  EXPECT_FALSE(alone[0].contains("tableData") && alone[0]["tableData"].is_object()) << alone[0].dump();
  auto both = Entries({{"project", {{"table", 1}, {"tableData.name", 1}}}, {"filter", {{"id", "e1"}}}});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0]["table"].value("id", ""), "t1");
  EXPECT_EQ(both[0]["table"].value("title", ""), "设备");
  EXPECT_EQ(both[0]["tableData"], (Json{{"id", "r1"}, {"name", "一号"}})) << both[0].dump();

  // Departments of the record in the order of its ids, as texts or as objects; none without the schema.
  auto depts = Entries({{"project", {{"department", 1}, {"table.schema", 1}, {"tableData", 1}}},
                        {"filter", {{"id", {{"$in", {"e1", "e2", "e3"}}}}}}});
  // Joins id and name into one text per department, so a single comparison covers order, ids and
  // names. An entry without a department list gives an empty vector.
  auto names = [](const Json& e) {
    std::vector<std::string> out;
    if (e.contains("department") && e["department"].is_array()) {
      for (const auto& d : e["department"]) out.push_back(d.value("id", "") + "/" + d.value("name", ""));
    }
    return out;
  };
  // The order is that of r1's own field, ["d2","d1"], and not the order of the ids.
  EXPECT_EQ(names(ById(depts, "e1")), (std::vector<std::string>{"d2/二部", "d1/一部"}));
  EXPECT_EQ(names(ById(depts, "e2")), (std::vector<std::string>{"d1/一部"}));
  EXPECT_TRUE(names(ById(depts, "e3")).empty());
  // The same request with table in place of table.schema: without the schema nothing tells which
  // field holds the departments.
  auto no_schema = Entries({{"project", {{"department", 1}, {"table", 1}, {"tableData", 1}}},
                            {"filter", {{"id", "e1"}}}});
  ASSERT_EQ(no_schema.size(), 1u);
  EXPECT_TRUE(names(no_schema[0]).empty()) << no_schema[0].dump();

  // withoutBody: the count alone.
  auto counted = List({{"withoutBody", true}, {"project", {{"user", 1}}}});
  // There is no filter, so the count in the header covers all five seeded entries while the body
  // stays an empty list.
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.Doc(), Json::array());
  EXPECT_EQ(counted.headers.Get("Count"), "5");
}

// In the first search e3 is the one entry with an x in its data_tmp_name, and it belongs to t2.
// Finding it although the filter also asks for t1 shows that the table condition is gone.
TEST_P(LogQueryTest, FilterRewritesSearchesLatestEntriesAndKeys) {
  // A search over contents keeps only the search: the table condition is dropped.
  EXPECT_EQ(Ids(Entries({{"filter", {{"data", {{"$regex", "x"}}}, {"table", "t1"}}}})),
            (std::vector<std::string>{"e3"}));
  // A plain data text is no search: both keys stay (no entry has that data).
  EXPECT_TRUE(Entries({{"filter", {{"data", "1"}, {"table", "t1"}}}}).empty());
  // The latest entry of every type over the whole table, then the rest of the filter.
  EXPECT_EQ(Ids(Entries({{"distinct", {{"type", 1}}}})), (std::vector<std::string>{"e2", "e3", "e5"}));
  // The latest entries are e2, e3 and e5 as before; the filter then drops e3 and e5, which belong
  // to t2.
  EXPECT_EQ(Ids(Entries({{"distinct", {{"type", 1}}}, {"filter", {{"table", "t1"}}}})),
            (std::vector<std::string>{"e2"}));
  // userId names the user: the relation key with the user joined.
  auto by_user = Entries({{"filter", {{"userId", "admin"}}}});
  // No projection was sent, yet the user is attached below, because the rewritten key brings the
  // relation with it.
  ASSERT_EQ(Ids(by_user), (std::vector<std::string>{"e3"}));
  EXPECT_EQ(by_user[0]["user"].value("name", ""), "管理员") << by_user[0].dump();
  // A date in a time operator is local midnight; a relative word there is refused.
  EXPECT_EQ(Ids(Entries({{"filter", {{"time", {{"$lt", "2024-01-02"}}}}}})), (std::vector<std::string>{"e1", "e4"}));
  auto word = List({{"filter", {{"time", {{"$gte", "今天"}}}}}});
  EXPECT_EQ(word.status, 400) << word.body;
  EXPECT_EQ(word.Doc().value("code", 0), 120050006) << word.body;
}

// Each case turns departments into grants and grants into a condition on the entries. d1 stands
// for record r1 and so for e1; d2 stands for all of t2 and so for e3 and e5.
TEST_P(LogQueryTest, DepartmentKeysSelectAndExclude) {
  struct Case {
    const char* name;
    Json filter;
    std::vector<std::string> ids;
  };
  // d0 has no grants, and that has to work both ways: selecting by it finds nothing and does not
  // lift the condition, while excluding it leaves all five. Exclusion also has to keep e4, which
  // names no table.
  const std::vector<Case> cases = {
      {"grants nothing", {{"departmentId", "d0"}}, {}},
      {"records granted", {{"departmentId", "d1"}}, {"e1"}},
      {"whole table granted", {{"departmentId", {{"$in", {"d2"}}}}}, {"e3", "e5"}},
      {"not these departments", {{"departmentId", {{"$nin", {"d1"}}}}}, {"e2", "e3", "e4", "e5"}},
      {"not a whole table", {{"departmentId", {{"$nin", {"d2"}}}}}, {"e1", "e2", "e4"}},
      {"not a department granting nothing", {{"departmentId", {{"$nin", {"d0"}}}}}, {"e1", "e2", "e3", "e4", "e5"}},
      {"inside $and", {{"$and", {{{"departmentId", "d1"}}}}}, {"e1"}},
      {"inside $or", {{"$or", {{{"departmentId", "d1"}}, {{"id", "e4"}}}}}, {"e1", "e4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = List({{"filter", c.filter}, {"withCount", true}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ids(r.Doc()), c.ids) << r.body;
    // The count has to follow the rewritten filter, so it is compared with the number of expected
    // ids.
    EXPECT_EQ(r.headers.Get("Count"), std::to_string(c.ids.size()));
  }
}

TEST_P(LogQueryTest, RestrictedReaderSeesGrantedAndRecordlessEntries) {
  // u1 has no selectors; he holds t2.view: e3 (needs t2.view), e4 and e5 (no record).
  EXPECT_EQ(Ids(Entries(Json::object(), "u1")), (std::vector<std::string>{"e3", "e4", "e5"}));
  // A hidden entry is answered with an empty object, unlike the unknown id at the end of this
  // test, which is refused with 400.
  EXPECT_EQ(Get("/core/log/e1", "u1").Doc(), Json::object());
  auto shown = Get("/core/log/e3", "u1");
  EXPECT_EQ(shown.Doc().value("id", ""), "e3") << shown.body;
  // A selector of his opens the entries about that record.
  perms_->selectors["u1"] = {LogSelector{"t1", Json::array({"r2"}), false}};
  // The selector names r2, so e2 appears although u1 still lacks t1.view; e1 is about r1 and stays
  // hidden.
  EXPECT_EQ(Ids(Entries(Json::object(), "u1")), (std::vector<std::string>{"e2", "e3", "e4", "e5"}));
  EXPECT_EQ(Get("/core/log/e2", "u1").Doc().value("id", ""), "e2");
  // Administrators and root see what is hidden from him.
  for (const char* who : {"admin", "root"}) {
    auto r = Get("/core/log/e1", who);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Doc().value("id", ""), "e1") << who;
    // The single read sends no projection and still brings the record, whereas a list joins only
    // what its projection names.
    EXPECT_EQ(r.Doc()["tableData"].value("name", ""), "一号") << r.body;
    EXPECT_EQ(Entries(Json::object(), who).size(), 5u) << who;
  }
  // An unknown id is the store's refusal, not an empty answer.
  EXPECT_EQ(Get("/core/log/nope").status, 400);
}

TEST_P(LogQueryTest, DocumentFormListAttachesUsersAndNodeLinks) {
  sql::QueryOption q;
  q.project = Json{{"user.name", 1}};
  q.filter = Json{{"id", {{"$in", {"e1", "e3"}}}}};
  // Calls the store directly, without a route or a token, so no reader's restriction is part of
  // this check.
  auto page = module_->Store()->QueryV2(ctx_, project_, q);
  ASSERT_TRUE(page.has_value()) << page.error().Text() << " " << page.error().code << " " << page.error().message;
  ASSERT_EQ(page->rows.size(), 2u);
  // e1 was made by u1 and e3 by admin, so two different users have to be attached, both without
  // the password.
  for (const auto& doc : page->rows) {
    ASSERT_TRUE(doc.contains("user") && doc["user"].is_object()) << doc.dump();
    EXPECT_FALSE(doc["user"].value("name", "").empty()) << doc.dump();
    EXPECT_FALSE(doc["user"].contains("password")) << doc.dump();
  }
  // The asset-to-entry links, by asset and by entry.
  entity::NodeLog link;
  link.node_id = "r1";
  link.log_id = "e1";
  Put(std::vector<entity::NodeLog>{link});
  // "other" has no link. It must add nothing to the result and must not make the call fail.
  auto by_node = module_->Store()->QueryNodeLog(ctx_, project_, {"r1", "other"});
  ASSERT_TRUE(by_node.has_value()) << by_node.error().Text();
  ASSERT_EQ(by_node->size(), 1u);
  EXPECT_EQ((*by_node)[0].log_id, "e1");
  auto by_log = module_->Store()->QueryNodeLogByLog(ctx_, project_, {"e1"});
  ASSERT_TRUE(by_log.has_value()) << by_log.error().Text();
  ASSERT_EQ(by_log->size(), 1u);
  EXPECT_EQ((*by_log)[0].node_id, "r1");
}

TEST_P(LogQueryTest, HostileQueriesAreRefusedOrHarmless) {
  // Opens and closes the same number of levels, so the text is well-formed JSON and can be refused
  // only for what it holds, not for its syntax.
  std::string deep = R"({"filter":)";
  for (int i = 0; i < 200; ++i) deep += R"({"$and":[)";
  deep += "{}";
  for (int i = 0; i < 200; ++i) deep += "]}";
  deep += "}";
  struct Case {
    const char* name;
    std::string query;
  };
  const std::vector<Case> refused = {
      {"nested 200 deep", deep},
      {"not JSON", "{"},
      {"wrong type", R"({"limit":"x"})"},
      {"a list", "[1]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Goes through Get, because List takes a JSON value and could not carry a text such as a lone
    // brace.
    auto r = Get("/core/log?query=" + Escape(c.query));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << r.body;
  }
  // Quotes in keys are identifiers, never statement text.
  for (const Json& q : {Json{{"filter", {{"x\"; drop table log; --", 1}}}},
                        Json{{"project", {{"user.name\"; drop table log; --", 1}}}},
                        Json{{"sort", {{"time\"; drop table log; --", 1}}}},
                        Json{{"filter", {{"userId", "u1'; drop table log; --"}}}}}) {
    auto r = List(q);
    // Either outcome is accepted, a refusal or a list; a server error or another kind of body is
    // not.
    EXPECT_TRUE(r.status == 400 || (r.status == 200 && r.Doc().is_array())) << q.dump() << ": " << r.body;
  }
  // The table is still there with all five entries, so none of the texts above was run as a
  // statement.
  EXPECT_EQ(Entries(Json::object()).size(), 5u);
  // A pathological pattern answers in time.
  std::string pattern;
  // Makes 50,000 characters of nested repeats, a form that can send a backtracking matcher into
  // exponential work.
  for (int i = 0; i < 10000; ++i) pattern += "(a*)*";
  const auto start = std::chrono::steady_clock::now();
  auto r = List({{"filter", {{"data", {{"$regex", pattern}}}}}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The pattern may be refused or searched for; what counts is that the answer came within the 30
  // seconds.
  EXPECT_TRUE(r.status == 200 || r.status == 400) << r.body.substr(0, 200);
  // Without a token the reads are refused.
  EXPECT_EQ(Serve(*engine_, "GET", "/core/log", {{"x-request-project", project_}}).status, 401);
  EXPECT_EQ(Serve(*engine_, "GET", "/core/log/e1", {{"x-request-project", project_}}).status, 401);
}

// Runs the module's providers on a real server on the loopback address and holds its answers
// against those of the HTTP routes over the same seeded data.
TEST_P(LogQueryTest, GrpcReadsAnswerAsHttp) {
  auto middleware = auth::TokenMiddleware::New(auther_, "root");
  ASSERT_TRUE(middleware.has_value());
  grpcserver::ServerOptions o;
  o.host = "127.0.0.1";
  o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
  auto server = grpcserver::GrpcServer::Create(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // The order matters: the registry takes the server's chain, the module fills the registry, and
  // the router is made from it before Start. The port is read after that, to build the client's
  // address.
  grpcserver::ProviderRegistry registry((*server)->Chain());
  ASSERT_TRUE(module_->Providers(registry).has_value());
  grpcserver::GrpcRouter router(registry);
  ASSERT_TRUE((*server)->Start(router).has_value());
  auto stub = ::core::LogService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->Port()), grpc::InsecureChannelCredentials()));
  // The deadline turns a call that hangs into a failed one after 20 seconds. Unlike in the HTTP
  // helper, the token is sent without the Bearer prefix.
  auto context = [&](grpc::ClientContext& c, const std::string& user, bool with_project) {
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    if (with_project) c.AddMetadata("x-request-project", project_);
    c.AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, user));
  };

  const Json query = {{"filter", {{"type", "表增加"}}}, {"withCount", true}, {"project", {{"user.name", 1}}}};
  {
    grpc::ClientContext c;
    context(c, "root", true);
    api::QueryRequest req;
    req.set_query(query.dump());
    api::Response reply;
    auto st = stub->Query(&c, req, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_TRUE(reply.status()) << reply.info() << reply.detail();
    // Two entries have this type, e1 and e2.
    EXPECT_EQ(reply.count(), 2);
    // The same query goes out over HTTP as root, and the parsed lists have to agree in content and
    // in order.
    EXPECT_EQ(Json::parse(reply.result()), Entries(query));
  }
  {
    grpc::ClientContext c;
    context(c, "u1", true);
    api::GetOrDeleteRequest req;
    req.set_id("e1");
    api::Response reply;
    ASSERT_TRUE(stub->Get(&c, req, &reply).ok());
    ASSERT_TRUE(reply.status()) << reply.info();
    // As over HTTP, an entry hidden from u1 is a successful answer holding an empty object.
    EXPECT_EQ(Json::parse(reply.result()), Json::object());
  }
  {
    // A token but no project: the provider refuses, with no fallback to "default".
    grpc::ClientContext c;
    // A platform service token passes the token step without a project.
    auto spm = auther_->GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeSpm)}, "", "svc");
    ASSERT_TRUE(spm.has_value());
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("authorization", spm->access_token);
    api::QueryRequest req;
    api::Response reply;
    auto st = stub->Query(&c, req, &reply);
    // A refusal may come as a failed call or as a reply whose status is false, so both are
    // accepted and the text is looked for in every place that can carry it.
    EXPECT_FALSE(st.ok() && reply.status());
    EXPECT_NE((st.error_message() + reply.info() + reply.detail()).find("无项目信息"), std::string::npos)
        << st.error_message() << reply.info();
  }
  {
    grpc::ClientContext c;
    context(c, "root", true);
    api::QueryRequest req;
    // A lone brace is not complete JSON, so the request has to fail while the query is parsed.
    req.set_query("{");
    api::Response reply;
    auto st = stub->Query(&c, req, &reply);
    EXPECT_FALSE(st.ok() && reply.status());
    EXPECT_NE((st.error_message() + reply.info() + reply.detail()).find("unmarshal query err"), std::string::npos);
  }
  (*server)->Stop();
}

// Runs every test of the suite once per database, so the expected ids and counts have to hold on
// all three.
INSTANTIATE_TEST_SUITE_P(Db, LogQueryTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::oplog
