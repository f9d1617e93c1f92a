// Saved queries over HTTP: the module's route rows on the engine with the token rule, rows on real databases.
#include <gtest/gtest.h>

#include <set>

#include "entity/data_record.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "record/module.h"
#include "system/endpoint_fixture.h"

namespace core::record {
namespace {

using system::testing::Reply;
using system::testing::Serve;

// Runs each test against the dialect given as parameter, with a real module, route table and token
// guard. Four callers matter: u1 and u2 are plain users, admin is a super user through its row,
// and root is privileged only because its name is passed to the module; SetUp stores no user row
// for it.
class DataRecordTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // code below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    // The store client is shared by the whole program; the module only borrows it.
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    module_ = std::make_unique<Module>(auther_, db, "root");
    http::RouteTable table({"/core/dataRecord"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());

    entity::User plain;
    plain.id = "u1";
    plain.name = "用户一";
    // Both password columns hold the text "hash", so a test can search a whole reply body for that
    // word to catch a leak of either one.
    plain.password = "secret-hash";
    plain.old_pwd_list = R"(["old-hash"])";
    // The copies carry the password columns along, so a leak would show for whichever user is the
    // creator.
    entity::User other = plain;
    other.id = "u2";
    other.name = "用户二";
    entity::User admin = plain;
    admin.id = "admin";
    admin.name = "管理员";
    admin.is_super = true;
    Put(std::vector{plain, other, admin});
  }

  // An empty user sends no Authorization header at all, while the project header is still sent;
  // the "no token" cases rely on this.
  Reply Call(const std::string& user, const std::string& method, const std::string& target, std::string body = "") {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    return Serve(*engine_, method, target, h, std::move(body));
  }
  // Creates a saved query as the user and answers its id.
  std::string Create(const std::string& user, Json form) {
    // A function that returns a value cannot use ASSERT, so a failed create is recorded and the
    // test runs on, with an empty id if the reply has none.
    auto r = Call(user, "POST", "/core/dataRecord", form.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  // The null default leaves the query parameter out altogether, which is a different request from
  // sending an empty object.
  Reply List(const std::string& user, const Json& query = nullptr) {
    std::string target = "/core/dataRecord";
    if (!query.is_null()) target += "?query=" + system::testing::Escape(query.dump());
    return Call(user, "GET", target);
  }
  // Equal names collapse in the set, so this shows which names are visible, not how many rows
  // there are.
  std::set<std::string> ListedNames(const std::string& user) {
    auto r = List(user);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> names;
    for (const auto& f : r.Doc()) names.insert(f.value("name", ""));
    return names;
  }
  // Reads the row through the store, past the HTTP visibility rules, so a test can check rows its
  // caller may not see. An unknown id must come back as a row with an empty id, not as an error;
  // tests use that to prove absence. The error text is evaluated only when the expectation fails.
  entity::DataRecord Stored(const std::string& id) {
    auto row = module_store().Get(ctx_, project_, id);
    EXPECT_TRUE(row.has_value()) << row.error().Text();
    return row ? *row : entity::DataRecord{};
  }
  // The deleter does nothing because the client is borrowed; a default one would delete db_ while
  // the fixture still uses it.
  DataRecordStore module_store() {
    return DataRecordStore(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}));
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_P(DataRecordTest, ListWithoutQueryAnswersIdNameAndEmptyPermissionWithCountZero) {
  EXPECT_EQ(List("u1").body, "[]");
  std::string a = Create("u1", {{"name", "a"}, {"params", {{"x", 1}}}, {"settings", {{"s", 1}}}, {"type", "t"}});
  Create("u1", {{"name", "b"}, {"permissionType", "self"}});
  Create("u2", {{"name", "c"}, {"permissionType", "public"}});
  Create("u2", {{"name", "d"}});  // not visible to u1

  auto r = List("u1");
  ASSERT_EQ(r.status, 200) << r.body;
  // Three rows are listed and yet the header says 0: the total is given only when the query asks
  // with withCount.
  EXPECT_EQ(r.headers.Get("Count"), "0");
  ASSERT_EQ(r.Doc().size(), 3u) << r.body;
  for (const auto& f : r.Doc()) {
    std::set<std::string> keys;
    for (const auto& [k, _] : f.items()) keys.insert(k);
    // Comparing the whole key set also proves that the stored params, settings and type are left
    // out by default.
    EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "permission"})) << f.dump();
    EXPECT_EQ(f["permission"], Json::object());
  }

  // The count is the visible total before paging.
  auto paged = List("u1", {{"withCount", true}, {"limit", 1}, {"sort", {{"name", 1}}}});
  ASSERT_EQ(paged.status, 200) << paged.body;
  // u1 sees a, b and c, so the count is 3 although limit 1 cuts the page to one row. The hidden d
  // is not counted, and ascending names put a first.
  EXPECT_EQ(paged.headers.Get("Count"), "3");
  ASSERT_EQ(paged.Doc().size(), 1u);
  EXPECT_EQ(paged.Doc()[0]["id"], a);

  // A projection brings the columns back.
  auto full = List("u1", {{"project", {{"params", 1}, {"type", 1}}}, {"filter", {{"id", a}}}});
  ASSERT_EQ(full.Doc().size(), 1u) << full.body;
  EXPECT_EQ(full.Doc()[0]["params"], Json({{"x", 1}}));
  EXPECT_EQ(full.Doc()[0]["type"], "t");
  // The row does have settings, but the projection did not name them.
  EXPECT_FALSE(full.Doc()[0].contains("settings"));
}

TEST_P(DataRecordTest, VisibilityFollowsThePermissionType) {
  std::string self = Create("u1", {{"name", "self"}, {"permissionType", "self"}});
  std::string pub = Create("u1", {{"name", "public"}, {"permissionType", "public"}});
  std::string dept = Create("u1", {{"name", "dept"}, {"permissionType", "dept"}});
  std::string none = Create("u1", {{"name", "none"}});
  struct Case {
    std::string caller;
    std::set<std::string> seen;
  };
  // A "self" record is seen by its creator alone, privileged callers included in the exclusion.
  // "dept" and a missing type add root and admin, and "public" adds everyone here. No departments
  // are set up, so u2 does not see the "dept" one.
  for (const auto& c : std::vector<Case>{
           {"u1", {"self", "public", "dept", "none"}},
           {"root", {"public", "dept", "none"}},
           {"admin", {"public", "dept", "none"}},
           {"u2", {"public"}},
       }) {
    EXPECT_EQ(ListedNames(c.caller), c.seen) << c.caller;
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
             {"self", self}, {"public", pub}, {"dept", dept}, {"none", none}}) {
      auto r = Call(c.caller, "GET", "/core/dataRecord/" + id);
      ASSERT_EQ(r.status, 200) << c.caller << " " << name << ": " << r.body;
      if (c.seen.count(name)) {
        EXPECT_EQ(r.Doc()["name"], name) << c.caller;
        EXPECT_EQ(r.Doc()["creator"]["id"], "u1");
        EXPECT_FALSE(r.Doc()["creator"].contains("password")) << r.body;
      } else {
        // A hidden record answers 200 with an empty object instead of an error. For u2 that is the
        // same reply as for an id that does not exist, so it does not reveal that the record is
        // there.
        EXPECT_EQ(r.body, "{}") << c.caller << " " << name;
      }
    }
  }
  // An id no saved query has: the root user gets the empty converted row, anyone else the empty form.
  EXPECT_EQ(Call("root", "GET", "/core/dataRecord/nosuch").Doc(), Json({{"permission", Json::object()}}));
  EXPECT_EQ(Call("u2", "GET", "/core/dataRecord/nosuch").body, "{}");
  // The caller's filter cannot widen what it sees, whatever its form.
  auto wide = List("u2", {{"filter", {{"$or", {{{"id", self}}, {{"id", dept}}}}, {"id", {{"$in", {self, dept}}}}}}});
  ASSERT_EQ(wide.status, 200) << wide.body;
  EXPECT_EQ(wide.body, "[]");
}

TEST_P(DataRecordTest, HiddenSavedQueriesCannotBeChanged) {
  std::string self = Create("u1", {{"name", "self"}, {"permissionType", "self"}});
  std::string dept = Create("u1", {{"name", "dept"}, {"permissionType", "dept"}});
  std::string pub = Create("u1", {{"name", "pub"}, {"permissionType", "public"}});
  struct Case {
    std::string caller, id;
  };
  // Privileged callers are stopped only by "self", while u2 is stopped by "dept" as well.
  for (const auto& c : std::vector<Case>{{"root", self}, {"admin", self}, {"u2", self}, {"u2", dept}}) {
    // The full row is taken before the three attempts and compared after them, so a request that
    // answered 401 but had already written something would be noticed.
    auto before = Stored(c.id).ToRowJson();
    for (const char* method : {"PATCH", "PUT", "DELETE"}) {
      auto r = Call(c.caller, method, "/core/dataRecord/" + c.id, method[0] == 'D' ? "" : R"({"name":"changed"})");
      // A refused change is a 401 with a message, unlike a GET of the same record, which answers
      // 200 and an empty object.
      EXPECT_EQ(r.status, 401) << c.caller << " " << method << ": " << r.body;
      EXPECT_EQ(r.Doc()["code"], 401);
      EXPECT_EQ(r.Doc()["message"], "无访问权限") << r.body;
    }
    EXPECT_EQ(Stored(c.id).ToRowJson(), before);
  }
  // Privileged callers change another user's non-self one; anyone changes a public one.
  EXPECT_EQ(Call("admin", "PATCH", "/core/dataRecord/" + dept, R"({"name":"dept2"})").status, 200);
  EXPECT_EQ(Stored(dept).name, "dept2");
  EXPECT_EQ(Call("u2", "PATCH", "/core/dataRecord/" + pub, R"({"name":"pub2"})").status, 200);
  // The delete must follow the PATCH above, since it removes the record both use.
  EXPECT_EQ(Call("u2", "DELETE", "/core/dataRecord/" + pub).status, 200);
  EXPECT_TRUE(Stored(pub).id.empty());
  // Unknown ids: the update writes nothing, the delete deletes nothing.
  EXPECT_EQ(Call("u2", "PATCH", "/core/dataRecord/nosuch", R"({"name":"x"})").status, 200);
  EXPECT_EQ(Call("u2", "DELETE", "/core/dataRecord/nosuch").status, 200);
  // PATCH must not insert a row for an unknown id, whereas PUT does create one.
  EXPECT_TRUE(Stored("nosuch").id.empty());
}

TEST_P(DataRecordTest, NamesAreUniqueWithinTheirType) {
  // The name "n" now exists under "chart" and "table", which the checks below build on: the same
  // name is fine as long as the type differs.
  std::string a = Create("u1", {{"name", "n"}, {"type", "chart"}});
  Create("u1", {{"name", "n"}, {"type", "table"}});
  struct Case {
    std::string what;
    Json form;
    int64_t code;  // 0: accepted
  };
  // Without a type the new name is checked across types: no row has an empty type yet, and "n" is
  // still taken. Spaces and tabs alone count as empty, but " n" is compared as written and so
  // differs from "n". A form with no name key skips the name checks.
  for (const auto& c : std::vector<Case>{
           {"same name, same type", {{"name", "n"}, {"type", "chart"}}, kCodeNameTaken},
           {"same name, no type", {{"name", "n"}}, kCodeNameTaken},
           {"spaces", {{"name", "  \t "}}, kCodeNameEmpty},
           {"name untrimmed is another name", {{"name", " n"}}, 0},
           {"no name", {{"type", "chart"}}, 0},
       }) {
    auto r = Call("u1", "POST", "/core/dataRecord", c.form.dump());
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.Doc()["code"], c.code) << c.what << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("name")) << c.what << ": the field is named: " << r.body;
  }
  // Written again under its own name it passes; a PATCH without a type checks within the stored type.
  EXPECT_EQ(Call("u1", "PATCH", "/core/dataRecord/" + a, R"({"name":"n"})").status, 200);
  std::string b = Create("u1", {{"name", "m"}, {"type", "table"}});
  // b is stored under "table", where "n" already exists, so the rename clashes although the form
  // names no type.
  auto moved = Call("u1", "PATCH", "/core/dataRecord/" + b, R"({"name":"n"})");
  EXPECT_EQ(moved.Doc()["code"], kCodeNameTaken) << moved.body;
  // The type in the form counts here, not the stored "table": nothing called "n" exists under
  // "other".
  EXPECT_EQ(Call("u1", "PUT", "/core/dataRecord/" + b, R"({"name":"n","type":"other"})").status, 200);
}

TEST_P(DataRecordTest, WritesKeepCreatorTimesAndSharingAsTheFormSays) {
  // A given creator stays; the sharing object's type wins over the form's own.
  std::string kept = Create("u1", {{"name", "k"}, {"creator", {{"id", "u2"}}}, {"permissionType", "self"},
                                   {"permission", {{"permissionType", "public"}, {"department", {"d1"}}}}});
  auto k = Stored(kept);
  EXPECT_EQ(k.creator_id, "u2");
  EXPECT_EQ(k.permission_type.value_or(""), "public");
  // An empty sharing object also wins over the form's "self" and leaves the record with no
  // permission type.
  std::string unshared = Create("u1", {{"name", "s"}, {"permissionType", "self"}, {"permission", Json::object()}});
  EXPECT_EQ(Stored(unshared).permission_type.value_or(""), "");
  EXPECT_EQ(Stored(unshared).creator_id, "u1");

  // A PUT without a creator clears it and keeps the creation time.
  auto before = Stored(unshared);
  ASSERT_TRUE(before.create_time.has_value());
  // Root may do this because the record has no permission type; a "self" one would be refused.
  ASSERT_EQ(Call("root", "PUT", "/core/dataRecord/" + unshared, R"({"name":"s2"})").status, 200);
  auto after = Stored(unshared);
  EXPECT_EQ(after.creator_id, "");
  EXPECT_EQ(after.name, "s2");
  ASSERT_TRUE(after.create_time.has_value());
  // Compared in whole seconds, so a difference in the fraction does not matter.
  EXPECT_EQ(after.create_time->UnixSeconds(), before.create_time->UnixSeconds());

  // A PUT to an unknown id creates it there; a PATCH with a dotted settings key replaces the settings object.
  ASSERT_EQ(Call("u1", "PUT", "/core/dataRecord/fresh", R"({"name":"f","settings":{"a":1,"b":2}})").status, 200);
  EXPECT_EQ(Stored("fresh").name, "f");
  EXPECT_TRUE(Stored("fresh").create_time.has_value());
  ASSERT_EQ(Call("root", "PATCH", "/core/dataRecord/fresh", R"({"settings.c":3})").status, 200);
  // The settings were {"a":1,"b":2}; after the PATCH only "c" is left, so the dotted key does not
  // merge into the old object. If settings were missing, "null" would parse and fail the
  // comparison instead of throwing.
  EXPECT_EQ(Json::parse(Stored("fresh").settings.value_or("null")), Json({{"c", 3}}));
  EXPECT_EQ(Stored("fresh").name, "f");

  // Bodies are stored as sent: the project's name and apostrophes are not rewritten here.
  std::string raw = Create("u1", {{"name", "it's " + project_}});
  EXPECT_EQ(Stored(raw).name, "it's " + project_);
  auto got = Call("u1", "GET", "/core/dataRecord/" + raw);
  EXPECT_EQ(got.Doc()["name"], "it's " + project_) << got.body;
}

TEST_P(DataRecordTest, ListFiltersOnCreatorAndCreationTime) {
  // The creation times come from the form, which gives the date filter below fixed values to work
  // on.
  Create("u1", {{"name", "one"}, {"permissionType", "public"}, {"createTime", "2024-03-01 10:00:00"}});
  Create("u2", {{"name", "two"}, {"permissionType", "public"}, {"createTime", "2024-03-02 10:00:00"}});
  // A bare value and an "$in" list must select the same row. Both records are public and u2 asks,
  // so it is the filter and not visibility that drops "two".
  for (const Json& cond : {Json("u1"), Json({{"$in", {"u1"}}})}) {
    auto r = List("u2", {{"filter", {{"creatorId", cond}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.Doc().size(), 1u) << cond.dump() << ": " << r.body;
    EXPECT_EQ(r.Doc()[0]["name"], "one");
    EXPECT_EQ(r.Doc()[0]["creator"]["id"], "u1") << r.body;
    EXPECT_EQ(r.Doc()[0]["creator"]["name"], "用户一") << r.body;
    EXPECT_EQ(r.body.find("hash"), std::string::npos) << r.body;
  }
  // A creator projection never brings the password out.
  auto secret = List("u1", {{"project", {{"creator.password", 1}, {"creator.oldPwdList", 1}}}});
  ASSERT_EQ(secret.status, 200) << secret.body;
  EXPECT_EQ(secret.body.find("hash"), std::string::npos) << secret.body;

  // A date without a time counts from the start of that day: 10:00 on 2 March is kept and 10:00 on
  // 1 March is not.
  auto day = List("u1", {{"filter", {{"createTime", {{"$gte", "2024-03-02"}}}}}});
  ASSERT_EQ(day.status, 200) << day.body;
  ASSERT_EQ(day.Doc().size(), 1u) << day.body;
  EXPECT_EQ(day.Doc()[0]["name"], "two");
  // A word such as "this week" is no date here and must be refused with the time error, not
  // ignored or matched against nothing.
  auto word = List("u1", {{"filter", {{"createTime", {{"$gte", "本周"}}}}}});
  EXPECT_EQ(word.status, 400);
  EXPECT_EQ(word.Doc()["code"], kCodeTimeParse) << word.body;
}

TEST_P(DataRecordTest, HostileInputIsRefusedClearly) {
  std::string id = Create("u1", {{"name", "x"}});
  auto before = Stored(id).ToRowJson();
  // The brackets are balanced, so the text is well-formed JSON and a refusal cannot be put down to
  // broken syntax. It is kept as a string and spliced into the bodies, so the test never builds
  // the nested value itself.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  struct Case {
    std::string what, user, method, target, body;
    int status;
    int64_t code;  // 0: not looked at
  };
  // A body that cannot be read as the form gives 100020001, while a PATCH value of the wrong type
  // and a bad query give 400 as the code too. The PUT and PATCH rows aim at the record created
  // above, so a write that slipped through would show at the end.
  for (const auto& c : std::vector<Case>{
           {"no token", "", "GET", "/core/dataRecord", "", 401, 0},
           {"no token on delete", "", "DELETE", "/core/dataRecord/" + id, "", 401, 0},
           {"empty body", "u1", "POST", "/core/dataRecord", "", 400, 100020001},
           {"not JSON", "u1", "POST", "/core/dataRecord", "{", 400, 100020001},
           {"deep JSON", "u1", "POST", "/core/dataRecord", "{\"params\":" + deep + "}", 400, 0},
           {"wrong type", "u1", "PUT", "/core/dataRecord/" + id, R"({"name":5})", 400, 100020001},
           {"patch with a list", "u1", "PATCH", "/core/dataRecord/" + id, "[1]", 400, 100020001},
           {"patch wrong type", "u1", "PATCH", "/core/dataRecord/" + id, R"({"params":"text"})", 400, 400},
           {"bad query", "u1", "GET", "/core/dataRecord?query=%7B", "", 400, 400},
           {"query of wrong shape", "u1", "GET", "/core/dataRecord?query=%7B%22limit%22%3A%22x%22%7D", "", 400, 400},
           {"deep filter", "u1", "GET", "/core/dataRecord?query=" + system::testing::Escape("{\"filter\":{\"a\":" + deep + "}}"), "", 400, 0},
       }) {
    auto r = Call(c.user, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.code != 0) EXPECT_EQ(r.Doc()["code"], c.code) << c.what << ": " << r.body;
  }
  // Ids holding NUL, CR or LF name no saved query: nothing breaks and nothing changes.
  for (const std::string bad : {std::string("a\0b", 3), std::string("a\r\nb")}) {
    auto g = Call("u1", "GET", "/core/dataRecord/" + bad);
    // Both outcomes are accepted: the id may be refused as malformed or simply match no record.
    EXPECT_TRUE(g.status == 200 || g.status == 400) << g.body;
    auto d = Call("u1", "DELETE", "/core/dataRecord/" + bad);
    EXPECT_TRUE(d.status == 200 || d.status == 400) << d.body;
  }
  EXPECT_EQ(Stored(id).ToRowJson(), before);
  // The stored row is unchanged, and a single listed name shows that none of the refused POSTs
  // left a named record behind.
  EXPECT_EQ(ListedNames("u1"), std::set<std::string>{"x"});
}

// Every TEST_P above runs once for each of the three databases, so an expectation has to hold on
// all of them.
INSTANTIATE_TEST_SUITE_P(Db, DataRecordTest, ::testing::Values("sqlite3", "postgres", "mysql"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::record
