// The pure parts of the local data access: the cleaning of definition maps, the user and table filter rewriting,
// and the operations that change nothing.
#include <gtest/gtest.h>

#include <map>

#include "entity/user.h"
#include "localdata/data_local_acquire.h"
#include "localdata/late_data_client.h"
#include "localdata/query_rewrite.h"
#include "localdata/table_clean.h"
#include "sql/value.h"
#include "util/time_util.h"

namespace core::localdata {
namespace {

// Table-driven cases run the cleaning and the rewriting directly and compare the whole resulting
// Json, so a surplus key fails just as a missing one does. A rewrite works in place on a
// sql::QueryOption: it changes the filter and notes in the project map the fields that the filter
// keys touch. User rewriting asks FakeLinks for the users behind department and role ids, while
// record rewriting runs over a fixture with fixed relations, shown fields and columns. The client
// tests build DataLocalAcquire with empty dependencies, which separates names that answer nothing
// from names that need a collaborator.
TEST(LocalTableClean, FunctionColumnsAndEmptyKeys) {
  struct Case {
    const char* name;
    Json in;
    Json want;
  };
  // The function value is JSON text naming the extra columns: ["device"] as text comes out as a
  // real array and empty text as an empty array, while null drops the key. With null no column is
  // named, so device goes too, although its own text would decode.
  const std::vector<Case> cases = {
      {"a named function without a column answers an empty object",
       {{"id", "t1"}, {"title", "T"}, {"function", R"(["device"])"}},
       {{"id", "t1"}, {"title", "T"}, {"function", {"device"}}, {"device", Json::object()}}},
      {"a null function column answers an empty object",
       {{"id", "t1"}, {"function", R"(["device"])"}, {"device", nullptr}},
       {{"id", "t1"}, {"function", {"device"}}, {"device", Json::object()}}},
      {"list text decodes, plain text stays, empty text is an empty object",
       {{"id", "t1"}, {"function", R"(["a","b","c","d"])"}, {"a", "[1,2]"}, {"b", "abc"}, {"c", ""},
        {"d", R"({"x":1})"}},
       {{"id", "t1"}, {"function", {"a", "b", "c", "d"}}, {"a", {1, 2}}, {"b", "abc"}, {"c", Json::object()},
        {"d", {{"x", 1}}}}},
      {"empty standard keys, zero times and unnamed columns go",
       {{"id", "t1"}, {"icon", ""}, {"draft", nullptr}, {"createTime", "0001-01-01T00:00:00Z"},
        {"modifyTime", "2024-01-01 00:00:00"}, {"stray", "x"}, {"function", ""}},
       {{"id", "t1"}, {"function", Json::array()}}},
      {"a function column named modifyTime with the zero time goes",
       {{"id", "t1"}, {"function", R"(["modifyTime"])"}, {"modifyTime", "0001-01-01 00:00:00"}},
       {{"id", "t1"}, {"function", {"modifyTime"}}}},
      {"a null function list goes and names nothing",
       {{"id", "t1"}, {"function", nullptr}, {"device", "{}"}},
       {{"id", "t1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cleaning edits its argument and the cases are const, so each one works on a copy.
    Json m = c.in;
    ASSERT_TRUE(CleanTableMap(m));
    EXPECT_EQ(m, c.want) << m.dump();
  }
}

TEST(LocalTableClean, SelectedKeysAndBadFunctionLists) {
  // The function list is read even when it is not selected: it still names device and computed as
  // columns, and is then left out of the result itself. computed has no value in the input and so
  // gets the empty object.
  Json m = {{"id", "t1"}, {"title", "T"}, {"function", R"(["device","computed"])"}, {"device", R"({"a":1})"}};
  const std::set<std::string> selected{"id", "title", "device", "computed"};
  ASSERT_TRUE(CleanTableMap(m, &selected));
  EXPECT_EQ(m, (Json{{"id", "t1"}, {"title", "T"}, {"device", {{"a", 1}}}, {"computed", Json::object()}}));

  // device is named by the function list but not selected, so no empty object is filled in for it.
  const std::set<std::string> only_id{"id", "title"};
  Json n = {{"id", "t1"}, {"title", "T"}, {"function", R"(["device"])"}};
  ASSERT_TRUE(CleanTableMap(n, &only_id));
  EXPECT_EQ(n, (Json{{"id", "t1"}, {"title", "T"}}));

  // Broken JSON, an object and an array holding a number are all refused: the list has to be an
  // array of texts, and a bad one fails the whole cleaning instead of just losing its columns.
  for (const char* bad : {"not json", R"({"a":1})", "[1]"}) {
    Json b = {{"id", "t1"}, {"function", bad}};
    EXPECT_FALSE(CleanTableMap(b)) << bad;
  }
}

// Link rows as the user store would answer them: repeats kept, so the rewriting has to drop them.
struct FakeLinks {
  std::map<std::string, std::vector<std::string>> dept;  // "<table>/<dept>" and "/<dept>" for any table
  std::map<std::string, std::vector<std::string>> role;
  // Each id looked up, in order, noted before the lookup so that ids without any link show as
  // well.
  std::vector<std::string> asked;
  bool fail = false;

  // Both lambdas capture this, so the FakeLinks has to outlive the UserLinks it hands out and must
  // stay where it is.
  UserLinks Links() {
    UserLinks l;
    l.dept_users = [this](const std::string& table, const std::vector<std::string>& ids)
        -> Result<std::vector<std::string>> {
      if (fail) return Fail(Errorf("link read failed"));
      std::vector<std::string> out;
      for (const auto& id : ids) {
        asked.push_back(table + "/" + id);
        // Indexing an unknown key gives an empty list, so a department without links answers no
        // users rather than an error. A user is added once, at its first appearance: u1, u2, u1
        // under /d1 answers u1, u2.
        for (const auto& u : dept[table + "/" + id])
          if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
      }
      return out;
    };
    l.role_users = [this](const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
      if (fail) return Fail(Errorf("link read failed"));
      std::vector<std::string> out;
      for (const auto& id : ids) {
        asked.push_back("role/" + id);
        // For r1 and r2 this answers u3, u4: r1 brings u3, then r2 adds u4 and its u3 is already
        // there.
        for (const auto& u : role[id])
          if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
      }
      return out;
    };
    return l;
  }
};

TEST(LocalUserRewrite, DepartmentAndRoleKeysBecomeIdConditions) {
  struct Case {
    const char* name;
    Json filter;
    Json want_filter;
    std::vector<std::string> want_projected;
  };
  // At the top level the resolved condition goes into a $and list, behind an id condition that
  // stood beside the key. Inside a $or or $and list it is appended to that same list, and the
  // element it came from keeps its place as an empty object. A plain id becomes $in, while an
  // operator is kept: $nin over r1 and r2 turns into $nin over u3 and u4.
  const std::vector<Case> cases = {
      {"a department id", {{"departmentId", "d1"}},
       {{"$and", {{{"id", {{"$in", {"u1", "u2"}}}}}}}},
       {"department.id", "department.name"}},
      {"a department without users still narrows", {{"departmentId", "d9"}},
       {{"$and", {{{"id", {{"$in", Json::array()}}}}}}},
       {"department.id", "department.name"}},
      {"a role operator beside an id", {{"id", "u7"}, {"rolesId", {{"$nin", {"r1", "r2"}}}}},
       {{"$and", {{{"id", "u7"}}, {{"id", {{"$nin", {"u3", "u4"}}}}}}}},
       {"roles.id", "roles.name"}},
      {"a role inside $or", {{"$or", {{{"rolesId", "r1"}}, {{"name", "bob"}}}}},
       {{"$or", {Json::object(), {{"name", "bob"}}, {{"id", {{"$in", {"u3"}}}}}}}},
       {"roles.id", "roles.name"}},
      {"a role inside $and", {{"$and", {{{"rolesId", "r1"}}}}},
       {{"$and", {Json::object(), {{"id", {{"$in", {"u3"}}}}}}}},
       {"roles.id", "roles.name"}},
      {"an $or inside $and keeps its condition there", {{"$and", {{{"$or", {{{"departmentId", "d1"}}}}}}}},
       {{"$and", {{{"$or", {Json::object(), {{"id", {{"$in", {"u1", "u2"}}}}}}}}}}},
       {"department.id", "department.name"}},
      {"a department table's own key in $or", {{"$or", {{{"t1Id", "x"}}}}},
       {{"$or", {Json::object(), {{"id", {{"$in", {"u9"}}}}}}}},
       {"t1.id", "t1.name"}},
      {"a value of another type stays", {{"departmentId", 5}}, {{"departmentId", 5}},
       {"department.id", "department.name"}},
      {"attached keys are projected", {{"roles.name", "admin"}, {"t1.code", "c"}, {"node.x", 1}},
       {{"roles.name", "admin"}, {"t1.code", "c"}, {"node.x", 1}},
       {"roles.name", "t1.code", "node.x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks links;
    // The entry for x sits under t1, so it is found only when the lookup passes the table name
    // along; departmentId looks up with an empty table name.
    links.dept = {{"/d1", {"u1", "u2", "u1"}}, {"t1/x", {"u9"}}};
    links.role = {{"r1", {"u3"}}, {"r2", {"u4", "u3"}}};
    sql::QueryOption q;
    q.filter = c.filter;
    // The second argument lists the department tables. Having t1 in it is what makes t1Id a key to
    // resolve and t1.code a field to project.
    ASSERT_TRUE(RewriteUserQuery(q, {"t1"}, links.Links()));
    EXPECT_EQ(q.filter, c.want_filter) << q.filter.dump();
    Json want_project = Json::object();
    for (const auto& k : c.want_projected) want_project[k] = 1;
    EXPECT_EQ(q.project, want_project) << q.project.dump();
  }
}

TEST(LocalUserRewrite, FailuresAndTimes) {
  FakeLinks links;
  links.fail = true;
  sql::QueryOption q;
  q.filter = {{"departmentId", "d1"}};
  // A failed link read has to fail the whole rewrite: taken as a department without users, it
  // would turn an outage into an empty result.
  auto st = RewriteUserQuery(q, {}, links.Links());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120060004);

  FakeLinks ok;
  sql::QueryOption t;
  // A date alone is completed to midnight and stays text, so 2024-03-05 becomes 2024-03-05
  // 00:00:00. The 7 is no text and passes unchanged.
  t.filter = {{"createTime", {{"$gte", "2024-03-05"}, {"$lt", 7}}}};
  ASSERT_TRUE(RewriteUserQuery(t, {}, ok.Links()));
  EXPECT_EQ(t.filter["createTime"]["$gte"], "2024-03-05 00:00:00");
  EXPECT_EQ(t.filter["createTime"]["$lt"], 7);

  sql::QueryOption bad;
  bad.filter = {{"createTime", {{"$gte", "yesterday-ish"}}}};
  auto b = RewriteUserQuery(bad, {}, ok.Links());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, 120050006);

  // Ids with NUL bytes and line breaks are looked up as they are: they are values, never part of a statement.
  FakeLinks hostile;
  sql::QueryOption h;
  // The explicit length 3 keeps the NUL and the x behind it; built from the bare literal, the
  // string would end after the d.
  h.filter = {{"departmentId", {{"$in", {std::string("d\0x", 3), "d\r\nx", 12, nullptr}}}}};
  ASSERT_TRUE(RewriteUserQuery(h, {}, hostile.Links()));
  // Four list values give three lookups: the number 12 is asked for as text and the null is
  // skipped. The leading slash comes from the empty table name.
  EXPECT_EQ(hostile.asked, (std::vector<std::string>{"/" + std::string("d\0x", 3), "/d\r\nx", "/12"}));
}

TEST(LocalTableRewrite, CreatorIdBecomesTheCreatorColumn) {
  sql::QueryOption q;
  q.filter = {{"creatorId", "u1"},
              {"$and", {{{"creatorId", {{"$in", {"u2"}}}}}, {{"$or", {{{"creatorId", "u3"}}}}}}},
              {"$or", {{{"creatorId", {{"plain", 1}}}}}}};
  // The key is renamed at each depth where its value is a text or an operator document. In the
  // last $or the value has only the key plain, which is no operator, so creatorId stays there.
  ASSERT_TRUE(RewriteTableQuery(q));
  EXPECT_EQ(q.filter, (Json{{"creator", "u1"},
                            {"$and", {{{"creator", {{"$in", {"u2"}}}}}, {{"$or", {{{"creator", "u3"}}}}}}},
                            {"$or", {{{"creatorId", {{"plain", 1}}}}}}}));
  EXPECT_EQ(q.project, (Json{{"creator.id", 1}, {"creator.name", 1}}));

  // With nothing to rewrite both maps still come out as empty objects, not null.
  sql::QueryOption none;
  ASSERT_TRUE(RewriteTableQuery(none));
  EXPECT_EQ(none.filter, Json::object());
  EXPECT_EQ(none.project, Json::object());
}

// The record query rewriting over a table with a user relation "owner", a parent relation and a date column.
class LocalRecordRewrite : public ::testing::Test {
 protected:
  // The date format on this text column is what makes the rewriting turn its values into times.
  LocalRecordRewrite() {
    tabledata::ExcelColNameTypeExt day;
    day.name = "day";
    day.data_type = "string";
    day.format = "date";
    columns_["day"] = day;
  }
  // The rewritten option of a filter and a projection.
  Result<sql::QueryOption> Rewrite(Json filter, Json project = Json()) const {
    sql::QueryOption q;
    q.filter = std::move(filter);
    q.project = std::move(project);
    // The rewrite works on q in place, so on failure only the error is passed on and a test never
    // sees a half-changed option.
    if (auto st = RewriteRecordQuery(q, relations_, shown_, columns_); !st) return Fail(st.error());
    return q;
  }
  // Midnight at the start of a local day, in the form the rewriting stores. It is built in the
  // machine's own zone, so the expected values move with that setting.
  static Json Local(int y, int m, int d) {
    return sql::TimeValue(util::Time::Date(y, m, d, 0, 0, 0, 0, util::Zone::Local()).SysTime());
  }

  // A relation's id key is its name followed by Id: ownerId belongs to owner, parentId to parent.
  tabledata::RelateMapping relations_{{"owner", "user"}, {"parent", "P"}};
  // The fields a relation brings when it is projected as a whole; parent has two, so parent.name
  // in a filter also projects parent.code.
  std::map<std::string, std::vector<std::string>> shown_{{"owner", {"name"}}, {"parent", {"name", "code"}}};
  tabledata::ColumnMap columns_;
};

TEST_F(LocalRecordRewrite, RelationUserAndTimeKeysMoveOntoTheirFields) {
  struct Case {
    const char* name;
    Json filter;
    Json want_filter;
    Json want_project;
  };
  // An id key moves only when its value is a text or an operator document; the number 5 and the
  // document with the key a stay under ownerId. The projection gets owner.id in either case.
  // creator and modifyUser are handled without being listed in relations_, and they project the
  // name as well as the id.
  const std::vector<Case> cases = {
      {"a relation id text moves onto the relation", {{"ownerId", "u1"}}, {{"owner", "u1"}}, {{"owner.id", 1}}},
      {"an operator document moves too", {{"parentId", {{"$in", {"p1"}}}}}, {{"parent", {{"$in", {"p1"}}}}},
       {{"parent.id", 1}}},
      {"a number stays under its id key", {{"ownerId", 5}}, {{"ownerId", 5}}, {{"owner.id", 1}}},
      {"a document without operators stays", {{"ownerId", {{"a", 1}}}}, {{"ownerId", {{"a", 1}}}},
       {{"owner.id", 1}}},
      {"the creator's id moves onto the creator", {{"creatorId", "u1"}}, {{"creator", "u1"}},
       {{"creator.id", 1}, {"creator.name", 1}}},
      {"the changer's id moves onto the changer", {{"modifyUserId", {{"$ne", "u1"}}}},
       {{"modifyUser", {{"$ne", "u1"}}}}, {{"modifyUser.id", 1}, {"modifyUser.name", 1}}},
      {"a dotted relation key projects the relation with its shown fields", {{"parent.name", "x"}},
       {{"parent.name", "x"}}, {{"parent", 1}, {"parent.name", 1}, {"parent.code", 1}}},
      {"a dotted creator key projects itself", {{"creator.name", "x"}}, {{"creator.name", "x"}},
       {{"creator.name", 1}}},
      {"nested conditions move inside their own maps",
       {{"$and", {{{"ownerId", "u1"}}, {{"$or", {{{"creatorId", "u2"}}, 7}}}}}},
       {{"$and", {{{"owner", "u1"}}, {{"$or", {{{"creator", "u2"}}, 7}}}}}},
       {{"owner.id", 1}, {"creator.id", 1}, {"creator.name", 1}}},
      {"the top-level or list", {{"$or", {{{"parentId", "p1"}}, {{"n", 1}}}}}, {{"$or", {{{"parent", "p1"}}, {{"n", 1}}}}},
       {{"parent.id", 1}}},
      {"a date column that does not parse stays text", {{"day", {{"$gte", "soon"}}}}, {{"day", {{"$gte", "soon"}}}},
       Json::object()},
  };
  for (const auto& c : cases) {
    auto q = Rewrite(c.filter);
    ASSERT_TRUE(q) << c.name << ": " << q.error().Text();
    EXPECT_EQ(q->filter, c.want_filter) << c.name;
    EXPECT_EQ(q->project, c.want_project) << c.name;
  }
}

TEST_F(LocalRecordRewrite, TimesAndTheEmptyFilter) {
  // Unlike the user rewriting, which leaves completed text, the record rewriting stores real time
  // values. The date column is converted both under an operator and, as here, as a plain value.
  auto created = Rewrite(Json{{"createTime", {{"$gte", "2024-05-01"}, {"$lt", 5}}}, {"day", "2024-06-02"}});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->filter["createTime"]["$gte"], Local(2024, 5, 1)) << created->filter.dump();
  EXPECT_EQ(created->filter["createTime"]["$lt"], 5);
  EXPECT_EQ(created->filter["day"], Local(2024, 6, 2)) << created->filter.dump();

  // Month 13 does not parse. For these two keys that is an error, whereas a date column such as
  // day keeps the text it was given.
  for (const char* key : {"createTime", "modifyTime"}) {
    auto bad = Rewrite(Json{{key, {{"$gte", "2024-13-01"}}}});
    ASSERT_FALSE(bad) << key;
    EXPECT_EQ(bad.error().code, 120050006) << key;
    EXPECT_EQ(bad.error().status, 400) << key;
  }
  // Only the top level holds creation times; nested they go to the store as they are.
  auto nested = Rewrite(Json{{"$and", {{{"createTime", {{"$gte", "2024-13-01"}}}}}}});
  ASSERT_TRUE(nested) << nested.error().Text();

  // Without a filter the projected relations bring their shown fields; with one they do not.
  auto empty = Rewrite(Json(), Json{{"owner.name", 1}, {"n", 1}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filter, Json::object());
  // owner.name pulls in owner itself, while n is no relation and stays alone.
  EXPECT_EQ(empty->project, Json({{"owner", 1}, {"owner.name", 1}, {"n", 1}}));
  auto filtered = Rewrite(Json{{"n", 1}}, Json{{"parent", 1}});
  ASSERT_TRUE(filtered);
  // Without the filter on n, parent would have brought parent.name and parent.code along.
  EXPECT_EQ(filtered->project, Json({{"parent", 1}}));
}

TEST(LocalDataClient, UnservedNamesAndNoOpsChangeNothing) {
  DataLocalAcquire data(DataLocalDeps{});
  const Ctx ctx;
  // Names are matched exactly, in case and in length: Role is not role, and neither is role
  // followed by a NUL, which needs the explicit length 5 to be built.
  for (const std::string& name :
       {std::string("Role"), std::string("users"), std::string("setting"), std::string(), std::string("role\0", 5)}) {
    SCOPED_TRACE(name);
    auto bytes = data.Get(ctx, name, "p1", "x");
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty());
  }
  entity::UserSchema target;
  target.id = "kept";
  // Empty bytes count as success and leave the target as it was, so a caller cannot tell from the
  // status alone that nothing was read.
  ASSERT_TRUE(GetInto(data, ctx, "Role", "p1", "x", target));
  EXPECT_EQ(target.id, "kept");

  auto q = data.Query(ctx, "Users", "p1", sql::QueryOption{});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->count, 0);
  EXPECT_TRUE(q->data.is_null());
  // The result is filled beforehand and handed to each call below, so a write by any one of them
  // shows in the comparison at the end.
  Json result = {{"kept", true}};
  EXPECT_TRUE(data.Update(ctx, "user", "p1", "x", Json{{"a", 1}}, &result));
  EXPECT_TRUE(data.BatchCommand(ctx, "p1", Json(), &result));
  EXPECT_TRUE(data.DeleteManyData(ctx, "p1", "t", Json(), &result));
  EXPECT_TRUE(data.UpdateManyData(ctx, "p1", "t", Json(), Json(), &result));
  auto warn = data.GetWarn(ctx, "p1", "", "w1", &result);
  ASSERT_TRUE(warn);
  EXPECT_TRUE(warn->empty());
  EXPECT_EQ(result, (Json{{"kept", true}}));

  // Served names without their collaborator fail clearly instead of answering nothing.
  for (const char* name : {"user", "role", "dept", "table", "catalog", "systemVariable", "flow"}) {
    auto r = data.Get(ctx, name, "p1", "x");
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(Is(r.error(), ErrorKind::kUnavailable)) << name;
  }
  EXPECT_FALSE(data.GetData(ctx, "p1", "t1", Json("r1")));
  // A query that is no query option is refused as it is.
  EXPECT_FALSE(data.QueryRaw(ctx, "user", "p1", Json::array({1, 2})));
}

// The wiring hands the forwarder out before the local data access exists: until it is bound every read fails
// clearly, afterwards it reaches the bound client.
TEST(LocalDataClient, LateBindingForwardsOnceBound) {
  LateDataClient late;
  const Ctx ctx;
  // Role is a name the bound client answers with empty bytes, so a failure here can only come from
  // the forwarder itself.
  auto before = late.Get(ctx, "Role", "p1", "x");
  ASSERT_FALSE(before);
  EXPECT_TRUE(Is(before.error(), ErrorKind::kUnavailable));
  EXPECT_FALSE(late.Query(ctx, "user", "p1", sql::QueryOption{}));
  EXPECT_FALSE(late.GetData(ctx, "p1", "t1", Json("r1")));

  late.Bind(std::make_shared<DataLocalAcquire>(DataLocalDeps{}));
  ASSERT_TRUE(late.Bound());
  auto after = late.Get(ctx, "Role", "p1", "x");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto unbuilt = late.Get(ctx, "user", "p1", "x");
  ASSERT_FALSE(unbuilt);  // forwarded: the bound client's own answer for a missing collaborator
  // Failing alone would not show that the call was forwarded, as an unbound forwarder fails too;
  // hence the look at the error's text.
  EXPECT_NE(unbuilt.error().Text().find("user"), std::string::npos);
}

}  // namespace
}  // namespace core::localdata
