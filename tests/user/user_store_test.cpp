// The user store on real PostgreSQL, MariaDB and SQLite: healing creates, link replacement in one transaction, name
// races, the document form's secrets, projections with attached roles and department records, unique custom
// values and hostile names and ids.
#include <thread>

#include "entity/dept.h"
#include "entity/role.h"
#include "schema/fixture.h"
#include "user/user_store.h"

namespace core::user {
namespace {

using schema::testing::Definition;

// Department records as the table-data subsystem would answer them: the rows of the table, read directly.
class TableRecords final : public RecordReader {
 public:
  // The client is borrowed, not owned, so it has to outlive this reader. The fixture passes its
  // own db_.
  explicit TableRecords(sql::Client* db) : db_(db) {}
  // Only the filter of the caller's option reaches the database. Projection, sort and paging are
  // dropped, so the store under test gets whole rows back, and the schema argument is ignored too.
  Result<std::vector<Json>> Query(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                  const Json& relations, const entity::TableSchema&,
                                  const sql::QueryOption& option) const override {
    // Recorded before the read, so the value is there for a test to inspect even when the query
    // fails.
    last_relations = relations;
    sql::QueryOption q;
    q.filter = option.filter;
    std::vector<sql::Row> rows;
    // The client's error is passed on unchanged, so a test sees the database's own code and text.
    if (auto n = db_->FindFilter(ctx, project, table_id, q, sql::Dest(rows)); !n) return Fail(n.error());
    return std::vector<Json>(rows.begin(), rows.end());
  }
  // Mutable because Query is const. Each call overwrites it and nothing locks it, so read it
  // straight after the call of interest and not from several threads.
  mutable Json last_relations;

 private:
  sql::Client* db_;
};

// Builds a UserStore on the schema fixture's database, with TableRecords standing in for the
// record subsystem. The static helpers only fill structs; PutRoles and DeptTable write to the
// database, and RoleIds reads it through the store.
class UserStoreTest : public schema::testing::SchemaStoreTest {
 protected:
  void SetUp() override {
    SchemaStoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // lines below would go on to use a client and schema store that may never have been set up.
    if (HasFatalFailure()) return;
    records_ = std::make_shared<TableRecords>(db_);
    // The empty deleter makes this a non-owning view: store_ keeps ownership, and a normal deleter
    // would free the same object twice.
    tables_ = std::shared_ptr<const schema::TableSchemaStore>(store_.get(), [](const schema::TableSchemaStore*) {});
    users_ = std::make_unique<UserStore>(db_shared(), tables_, records_);
  }

  // The password goes in as a fixed text which the tests later compare byte for byte, so the store
  // is expected to keep it as given. Pass an empty id to have Create generate one.
  static entity::User NewUser(const std::string& id, const std::string& name) {
    entity::User u;
    u.id = id;
    u.name = name;
    u.password = "stored-form";
    return u;
  }
  // The role need not exist. A link to a missing role is a case the tests rely on.
  static entity::UserRole RoleLink(const std::string& user, const std::string& role) {
    entity::UserRole r;
    r.user_id = user;
    r.role_id = role;
    return r;
  }
  // A department is identified by its id together with the table that holds it, so both are needed
  // to find its record.
  static entity::UserDept DeptLink(const std::string& user, const std::string& dept, const std::string& table) {
    entity::UserDept d;
    d.user_id = user;
    d.dept_id = dept;
    d.table_id = table;
    return d;
  }
  // Returns void because ASSERT_TRUE needs that. A failure here ends only this helper, not the
  // test that called it. The description is derived from the name ("a" gives "about a"), so a test
  // can tell whether an attached role carries its own fields.
  void PutRoles(const std::vector<std::pair<std::string, std::string>>& roles) {
    std::vector<sql::Row> rows;
    for (const auto& [id, name] : roles) {
      entity::Role r;
      r.id = id;
      r.name = name;
      r.description = "about " + name;
      rows.push_back(r.ToRow());
    }
    static const sql::TableModel model = entity::Role::Model();
    auto n = db_->Save(ctx_, project_, "role", sql::Item(rows, &model));
    ASSERT_TRUE(n) << n.error().Text();
  }
  // Reads the link rows themselves, so it reports links whose role row is missing. A failed query
  // is recorded as a test failure and yields an empty list, so a check for "no links" cannot pass
  // unnoticed on a read error.
  std::vector<std::string> RoleIds(const std::string& user) {
    auto links = users_->QueryUserRole(ctx_, project_, {user});
    EXPECT_TRUE(links) << links.error().Text();
    std::vector<std::string> out;
    if (links)
      for (const auto& l : *links) out.push_back(l.role_id);
    // Row order from the database is not fixed, so the ids are sorted before tests compare them
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A department-type table with records (id, name).
  std::string DeptTable(const std::vector<std::pair<std::string, std::string>>& records) {
    // A fresh suffix for each call keeps department tables of different tests apart. Tests must
    // use the returned id and cannot spell it out.
    const std::string id = "dept" + sql::testing::RandomSuffix();
    // The "dataAuth" entry is what marks the table as a department type here; tables without that
    // mark are left out when records are attached.
    auto def = Definition(id, Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"dataAuth"});
    auto st = CreateDefinition(def);
    EXPECT_TRUE(st) << st.error().Text();
    for (const auto& [rid, name] : records) {
      auto n = db_->Create(ctx_, project_, id, sql::Item(sql::Row{{"id", rid}, {"name", name}}));
      EXPECT_TRUE(n) << n.error().Text();
    }
    return id;
  }

  std::shared_ptr<TableRecords> records_;
  std::shared_ptr<const schema::TableSchemaStore> tables_;
  // Declared last, so it is destroyed first, before the record reader and schema view it was built
  // with.
  std::unique_ptr<UserStore> users_;
};

TEST_P(UserStoreTest, CreateIntoAFreshProjectHeals) {
  auto u = NewUser("u1", "alice");
  auto st = users_->CreateWrap(ctx_, project_, &u, {RoleLink("u1", "r1")}, {DeptLink("u1", "d1", "tb")});
  ASSERT_TRUE(st) << st.error().Text();
  // Nothing in this test made these tables beforehand, so their presence shows that CreateWrap
  // built them itself.
  for (const char* t : {"user", "user_dept", "user_role"}) EXPECT_TRUE(TableExists(project_, t)) << t;
  auto got = users_->Get(ctx_, project_, "u1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->name, "alice");
  EXPECT_EQ(got->password, "stored-form");
  // The id lists come from the link rows alone, which is why r1 shows up here although no such
  // role is stored.
  EXPECT_EQ(got->roles_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(got->department_ids, std::vector<std::string>{"d1"});
  EXPECT_TRUE(got->roles.empty());  // no role row: the link is skipped
  EXPECT_EQ(users_->CreateWrap(ctx_, project_, nullptr, {}, {}).error().code, kCodeNoRow);

  // A name another user holds fails as a whole: no link rows are left behind.
  auto dup = NewUser("u2", "alice");
  // The id u2 is new, so only the name can clash. The role link is passed to show that it is
  // rolled back with the user.
  auto again = users_->CreateWrap(ctx_, project_, &dup, {RoleLink("u2", "r1")}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kCodeTxFailed);
  EXPECT_TRUE(RoleIds("u2").empty());

  // The two lookups report absence differently: GetByName returns an error, while Get succeeds
  // with a user whose id is empty. Callers of Get must test the id.
  auto byname = users_->GetByName(ctx_, project_, "nobody");
  ASSERT_FALSE(byname);
  EXPECT_EQ(byname.error().code, kCodeUserNotFound);
  auto missing = users_->Get(ctx_, project_, "nobody");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->id.empty());
}

TEST_P(UserStoreTest, UpdateReplacesLinksInOneTransaction) {
  PutRoles({{"r1", "a"}, {"r2", "b"}, {"r3", "c"}});
  auto u = NewUser("u1", "bob");
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &u, {RoleLink("u1", "r1"), RoleLink("u1", "r2")},
                                 {DeptLink("u1", "d1", "tb")}));
  entity::User change;
  // Only the remark is set. Empty fields of the change are not written over the row: the name is
  // still "bob" further down.
  change.remark = "changed";
  // Without a role list the links stay.
  ASSERT_TRUE(users_->UpdateWrap(ctx_, project_, "u1", &change, {}, Json::object(), false, Json{{"id", "u1"}}));
  EXPECT_EQ(RoleIds("u1"), (std::vector<std::string>{"r1", "r2"}));
  ASSERT_TRUE(users_->UpdateWrap(ctx_, project_, "u1", &change, {}, Json::object(), false,
                                 Json{{"id", "u1"}, {"roles", Json::array({{{"id", "r3"}}})}}));
  // The list in the document is the complete new set, not an addition: {r1, r2} becomes {r3}.
  EXPECT_EQ(RoleIds("u1"), (std::vector<std::string>{"r3"}));

  // A role without id: nothing changes, the user row included.
  entity::User rename;
  // A name different from the stored one, so an update that got as far as the user row would show
  // up as "renamed".
  rename.name = "renamed";
  // The first case puts a valid r1 ahead of the entry without id, so a link written before the bad
  // entry is met would be seen. The others are an empty id and a plain string in place of an
  // object.
  for (const Json& bad :
       {Json::array({{{"id", "r1"}}, Json::object()}), Json::array({{{"id", ""}}}), Json::array({"r1"})}) {
    auto st = users_->UpdateWrap(ctx_, project_, "u1", &rename, {}, Json::object(), false,
                                 Json{{"id", "u1"}, {"roles", bad}});
    ASSERT_FALSE(st) << bad.dump();
    EXPECT_EQ(st.error().code, kCodeTxFailed);
    // The outer code only says that the transaction failed; the reason sits in the cause, which
    // must exist before it is read.
    ASSERT_TRUE(st.error().cause);
    EXPECT_EQ(st.error().cause->code, kCodeRoleIdEmpty);
  }
  // Roles of the wrong type are refused the same way, not read as "no list".
  EXPECT_EQ(
      users_->UpdateWrap(ctx_, project_, "u1", &rename, {}, Json::object(), false, Json{{"id", "u1"}, {"roles", "r1"}})
          .error()
          .code,
      kCodeTxFailed);
  EXPECT_EQ(RoleIds("u1"), (std::vector<std::string>{"r3"}));
  EXPECT_EQ(users_->Get(ctx_, project_, "u1")->name, "bob");

  // An empty list removes every role; the department flag with no links removes every department link; the null
  // columns are written last.
  ASSERT_TRUE(users_->UpdateWrap(ctx_, project_, "u1", &change, {}, Json{{"remark", nullptr}}, true,
                                 Json{{"id", "u1"}, {"roles", Json::array()}}));
  EXPECT_TRUE(RoleIds("u1").empty());
  auto after = users_->Get(ctx_, project_, "u1");
  ASSERT_TRUE(after);
  // An empty department list counts as "remove all" only with the flag set to true; here it drops
  // the d1 link made at creation.
  EXPECT_TRUE(after->department_ids.empty());
  // The change carries "changed" and the column document carries null for the same column. Null
  // wins because it is written afterwards.
  EXPECT_FALSE(after->remark.has_value());
  // A column document naming no column of "user" fails as a whole.
  auto bad_col =
      users_->UpdateWrap(ctx_, project_, "u1", &change, {}, Json{{"no\"such", nullptr}}, false, Json{{"id", "u1"}});
  // The column name contains a double quote, so this also exercises identifier quoting; the result
  // must be an ordinary transaction failure.
  ASSERT_FALSE(bad_col);
  EXPECT_EQ(bad_col.error().code, kCodeTxFailed);
  EXPECT_EQ(users_->UpdateWrap(ctx_, project_, "u1", nullptr, {}, Json(), false, Json()).error().code, kCodeNoRow);
}

TEST_P(UserStoreTest, ConcurrentCreatesOfOneNameLetOneThrough) {
  // This first create makes the tables, so the threads below race on the name and not on table
  // creation.
  auto seed = NewUser("seed", "seed");
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &seed, {}, {}));
  // Each thread writes only its own element and both are joined before the first read, so no lock
  // is needed.
  Status results[2] = {Ok(), Ok()};
  // The user object is local to the thread and the ids differ, leaving the shared name as the only
  // conflict.
  std::thread a([&] {
    auto u = NewUser("ua", "same");
    results[0] = users_->CreateWrap(ctx_, project_, &u, {RoleLink("ua", "r")}, {});
  });
  std::thread b([&] {
    auto u = NewUser("ub", "same");
    results[1] = users_->CreateWrap(ctx_, project_, &u, {RoleLink("ub", "r")}, {});
  });
  a.join();
  b.join();
  // Rejects both bad outcomes at once: two successes and two failures. It must be fatal, since the
  // next line relies on one result holding an error.
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const Status& lost = results[0] ? results[1] : results[0];
  EXPECT_EQ(lost.error().code, kCodeTxFailed);
  auto n = users_->Count(ctx_, project_);
  ASSERT_TRUE(n);
  // The seed user and the winner.
  EXPECT_EQ(*n, 2);
  auto links = users_->QueryRoleAndUserAll(ctx_, project_);
  ASSERT_TRUE(links);
  // The winner's link only. The seed has none, and the loser's must have gone with its
  // transaction.
  EXPECT_EQ(links->size(), 1u);
}

TEST_P(UserStoreTest, DocumentFormHidesSecrets) {
  auto plain = NewUser("u1", "carol");
  plain.old_pwd_list = R"(["old1","old2"])";
  plain.extra = "{not json";
  plain.settings = R"({"a":1})";
  plain.mainmenu = R"([{"m":1}])";
  auto app = NewUser("a1", "app1");
  // The type decides whether the document form shows the password; the old password list stays
  // hidden for both users.
  app.type = "app";
  app.password = "app-secret";
  app.old_pwd_list = R"(["x"])";
  for (auto* u : {&plain, &app}) {
    auto st = users_->CreateWrap(ctx_, project_, u, {}, {});
    ASSERT_TRUE(st) << st.error().Text();
  }

  auto doc = users_->GetV2(ctx_, project_, "u1");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_FALSE(doc->contains("password"));
  EXPECT_FALSE(doc->contains("oldPwdList"));
  // A user without roles still gets the id list, as an empty array, but no "roles" key.
  EXPECT_EQ((*doc)["rolesIds"], Json::array());
  EXPECT_FALSE(doc->contains("roles"));
  EXPECT_EQ((*doc)["extra"], "{not json");  // text that does not decode stays text
  EXPECT_EQ((*doc)["settings"], (Json{{"a", 1}}));
  EXPECT_TRUE((*doc)["mainmenu"].is_array());

  auto app_doc = users_->GetV2(ctx_, project_, "a1");
  ASSERT_TRUE(app_doc);
  EXPECT_EQ((*app_doc)["password"], "app-secret");
  EXPECT_FALSE(app_doc->contains("oldPwdList"));

  sql::QueryOption q;
  // The secrets are requested by name to show that a projection cannot bring them out. The type is
  // requested because the check below needs it.
  q.project = Json{{"password", 1}, {"oldPwdList", 1}, {"type", 1}};
  auto page = users_->QueryV2(ctx_, project_, q);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->docs.size(), 2u);
  for (const auto& d : page->docs) {
    EXPECT_FALSE(d.contains("oldPwdList")) << d.dump();
    // Both sides must agree: true and true for a1, false and false for u1.
    EXPECT_EQ(d.contains("password"), d.value("type", "") == "app") << d.dump();
  }
}

TEST_P(UserStoreTest, ProjectionsAttachRolesAndDepartments) {
  PutRoles({{"r1", "a"}, {"r2", "b"}});
  const std::string table = DeptTable({{"d1", "east"}, {"d2", "west"}});
  auto u1 = NewUser("u1", "dave");
  u1.email = "d@x";
  auto u2 = NewUser("u2", "erin");
  ASSERT_TRUE(users_->CreateWrap(
      ctx_, project_, &u1, {RoleLink("u1", "r2"), RoleLink("u1", "r1")},
      {DeptLink("u1", "d2", table), DeptLink("u1", "d1", table), DeptLink("u1", "gone", "notadepttable")}));
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &u2, {}, {}));

  // No projection: id and name only.
  sql::QueryOption bare;
  auto rows = users_->Query(ctx_, project_, bare);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 2u);
  for (const auto& r : rows->rows) {
    // The row does hold "stored-form", and dave has an email, so empty fields here mean the
    // columns were not read.
    EXPECT_TRUE(r.password.empty());
    EXPECT_FALSE(r.email.has_value());
  }

  sql::QueryOption q;
  q.project = Json{{"roles.description", 1}};
  // The checks below index the rows, so the order must be fixed: dave is row 0 and erin row 1.
  q.sort = {{"name", 1}};
  rows = users_->Query(ctx_, project_, q);
  ASSERT_TRUE(rows) << rows.error().Text();
  // Query rewrites the caller's option: the dotted path shrinks to "roles", and id and name are
  // added. Expect a changed projection when reusing an option.
  EXPECT_EQ(q.project, (Json{{"roles", 1}, {"id", 1}, {"name", 1}}));
  ASSERT_EQ(rows->rows[0].roles.size(), 2u);
  for (const auto& r : rows->rows[0].roles) EXPECT_EQ(r->description, "about " + r->name);
  EXPECT_TRUE(rows->rows[1].roles.empty());
  // Attaching roles does not fill the id list, which was not in the projection.
  EXPECT_TRUE(rows->rows[0].roles_ids.empty());

  sql::QueryOption v2;
  v2.project = Json{{table + ".name", 1}, {"roles", 1}, {"notadepttable.name", 1}};
  v2.sort = {{"name", 1}};
  // Asks for the total as well as the page of documents.
  v2.with_count = true;
  auto docs = users_->QueryV2(ctx_, project_, v2);
  ASSERT_TRUE(docs) << docs.error().Text();
  EXPECT_EQ(docs->total, 2);
  ASSERT_EQ(docs->docs.size(), 2u);
  const Json& d1 = docs->docs[0];
  ASSERT_TRUE(d1.contains(table)) << d1.dump();
  ASSERT_EQ(d1[table].size(), 2u);
  for (const auto& rec : d1[table]) {
    // Ties each record to its own id: d1 must be "east" and d2 "west", so swapped records would
    // fail.
    EXPECT_EQ(rec.value("name", ""), rec.value("id", "") == "d1" ? "east" : "west") << rec.dump();
  }
  EXPECT_EQ(d1["roles"].size(), 2u);
  EXPECT_FALSE(d1.contains("notadepttable"));
  // Erin has no links, yet requested keys are present as empty arrays, so readers need not handle
  // a missing key.
  EXPECT_EQ(docs->docs[1][table], Json::array());
  EXPECT_EQ(docs->docs[1]["roles"], Json::array());

  // The single read attaches the records through the record reader, skipping tables that are no department type.
  auto one = users_->GetV2(ctx_, project_, "u1");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ((*one)[table].size(), 2u);
  EXPECT_FALSE(one->contains("notadepttable"));
  // TableRecords ignores the relations when reading, so this is the only place that checks what
  // GetV2 passes to the reader.
  EXPECT_EQ(records_->last_relations, (Json{{"users", "user"}}));
  EXPECT_EQ((*one)["rolesIds"].size(), 2u);
  EXPECT_EQ((*one)["roles"].size(), 2u);

  // With a table given, only links into that table count: d1 matches, while "gone" is linked under
  // another table.
  auto by_dept = users_->QueryDeptUser(ctx_, project_, table, {"d1", "gone"});
  ASSERT_TRUE(by_dept);
  EXPECT_EQ(by_dept->size(), 1u);
  by_dept = users_->QueryDeptUser(ctx_, project_, "", {"d1", "gone"});
  ASSERT_TRUE(by_dept);
  // An empty table id matches links in any table. Both belong to dave, so the result has one entry
  // per link, not per user.
  EXPECT_EQ(by_dept->size(), 2u);
}

TEST_P(UserStoreTest, UniqueCustomValues) {
  auto u = NewUser("u1", "frank");
  u.custom = R"({"badge":"v","score":3})";
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &u, {}, {}));
  const Json expand{{"properties",
                     {{"badge", {{"type", "string"}, {"title", "标题"}, {"unique", true}}},
                      {"score", {{"type", "number"}, {"title", "分"}, {"unique", true}}}}}};
  Json clash{{"badge", "v"}};
  // The last argument names the user the values are meant for, whose own row is left out of the
  // comparison. For u2 frank's row is a clash; for u1 the same value passes.
  auto st = users_->CheckUserCustomProperty(ctx_, project_, expand, clash, "u2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kCodeUniqueTaken);
  // The message and the data use the property's title, not its key "badge".
  EXPECT_EQ(st.error().message, "[标题]的值[v]已被占用");
  EXPECT_EQ(st.error().data, (Json{{"title", "标题"}}));
  // Numbers compare by value: the stored 3 and a converted 3.0 are the same.
  Json score{{"score", "3"}};
  // The input is the text "3"; the property's number type is what lets it match the stored number.
  EXPECT_EQ(users_->CheckUserCustomProperty(ctx_, project_, expand, score, "u2").error().code, kCodeUniqueTaken);
  // The user's own value passes, and so does another value.
  Json own{{"badge", "v"}};
  EXPECT_TRUE(users_->CheckUserCustomProperty(ctx_, project_, expand, own, "u1"));
  Json other{{"badge", "w"}};
  EXPECT_TRUE(users_->CheckUserCustomProperty(ctx_, project_, expand, other, "u2"));
}

TEST_P(UserStoreTest, NameCheckAndSingleCreate) {
  // A name of blanks and tabs counts as empty.
  EXPECT_EQ(users_->CheckName(ctx_, project_, "", "  \t").error().code, kCodeNameEmpty);
  // The single create does not heal: the project's tables come from a transactional create first.
  entity::User u = NewUser("g1", "gina");
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &u, {}, {}));
  entity::User single = NewUser("", "henry");
  auto st = users_->Create(ctx_, project_, &single);
  ASSERT_TRUE(st) << st.error().Text();
  // Create writes the generated id back into the caller's object: 24 lowercase hexadecimal digits.
  EXPECT_EQ(single.id.size(), 24u);
  EXPECT_EQ(single.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Henry may keep his own name because his id is excluded. With an empty id, as below, no row is
  // excluded and the name is taken.
  EXPECT_TRUE(users_->CheckName(ctx_, project_, single.id, "henry"));
  auto taken = users_->CheckName(ctx_, project_, "", "henry");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, kCodeNameTaken);
  EXPECT_EQ(taken.error().message, "名称[henry]已被占用");
  EXPECT_EQ(users_->Create(ctx_, project_, nullptr).error().code, kCodeNoRow);
}

TEST_P(UserStoreTest, HostileNamesAndIds) {
  auto seed = NewUser("seed", "seed");
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &seed, {}, {}));
  // Quotes, a line break, a backtick and a backslash each matter to quoting in some SQL dialect.
  // Finding the row again by the same name shows that the text was stored unaltered.
  for (const std::string name :
       {std::string("o'neil\"; DROP TABLE user;--"), std::string("line\r\nbreak"), std::string("back`tick\\")}) {
    auto u = NewUser("", name);
    auto st = users_->Create(ctx_, project_, &u);
    ASSERT_TRUE(st) << name << ": " << st.error().Text();
    auto got = users_->GetByName(ctx_, project_, name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->id, u.id);
    EXPECT_EQ(users_->CheckName(ctx_, project_, "", name).error().code, kCodeNameTaken);
    auto by_id = users_->Get(ctx_, project_, name);  // a name used as an id finds nothing
    ASSERT_TRUE(by_id);
    EXPECT_TRUE(by_id->id.empty());
  }
  // NUL inside a name: refused or stored exactly, never cut short into another user's name.
  const std::string nul("seed\0x", 6);
  // The length of 6 is given explicitly because a plain literal would end at the NUL and become
  // "seed", the name of the existing user.
  auto u = NewUser("", nul);
  auto st = users_->Create(ctx_, project_, &u);
  if (st) {
    auto got = users_->GetByName(ctx_, project_, nul);
    ASSERT_TRUE(got);
    // A name cut at the NUL would read back as "seed" and fail here.
    EXPECT_EQ(got->name, nul);
  } else {
    EXPECT_EQ(st.error().status, 400);
  }
  EXPECT_EQ(users_->GetByName(ctx_, project_, "seed")->id, "seed");
  // Both outcomes are accepted, a 400 refusal or a document without an id, so long as no user is
  // matched.
  auto doc = users_->GetV2(ctx_, project_, std::string("x\0'\r\n", 5));
  if (doc) {
    EXPECT_FALSE(doc->contains("id"));
  } else {
    EXPECT_EQ(doc.error().status, 400);
  }
  // A projection nested far too deep is refused before any read.
  Json deep = 1;
  // Each pass wraps the previous value in one more object; moving it avoids copying the whole
  // chain 5000 times.
  for (int i = 0; i < 5000; ++i) deep = Json{{"a", std::move(deep)}};
  sql::QueryOption q;
  // The nested document is passed as the filter, and the expected answer is a 400 status.
  q.filter = deep;
  auto page = users_->QueryV2(ctx_, project_, q);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().status, 400);
  // Wrong kinds in the run-time row: a list under a text column.
  auto rec = users_->GetUserStructData(ctx_, project_, Json{{"id", "x"}, {"permission", Json::array({"a"})}});
  EXPECT_FALSE(rec);
  auto bad_time = users_->GetUserStructData(ctx_, project_, Json{{"pwdTimeouttime", "not a time"}});
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().code, kCodeTimeParse);
  auto good = users_->GetUserStructData(ctx_, project_, Json{{"id", 5}, {"pwdTimeouttime", "2024-01-02 03:04:05"}});
  ASSERT_TRUE(good) << good.error().Text();
  // A numeric id comes through as a number, not as text.
  EXPECT_EQ(good->values["id"], 5.0);
}

TEST_P(UserStoreTest, RowTypeMigratesUser) {
  // No records are needed: the table's definition alone must lead to a column of that name in
  // "user", so it has to exist before ChangeUserStruct runs.
  const std::string table = DeptTable({});
  auto seed = NewUser("seed", "seed");
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &seed, {}, {}));
  auto st = users_->ChangeUserStruct(ctx_, project_);
  ASSERT_TRUE(st) << st.error().Text();
  auto cols = ColumnsOf(project_, "user");
  EXPECT_TRUE(std::find(cols.begin(), cols.end(), table) != cols.end());
  // The migration adds this column as well as one for the department table.
  EXPECT_TRUE(std::find(cols.begin(), cols.end(), "dataSetting") != cols.end());
  // The fixed row still reads and writes after the migration.
  auto u = NewUser("u9", "ivy");
  ASSERT_TRUE(users_->CreateWrap(ctx_, project_, &u, {}, {}));
  EXPECT_EQ(users_->Get(ctx_, project_, "u9")->name, "ivy");
}

// Runs each TEST_P above once per dialect; the strings are the fixture's parameter, and
// DialectName turns them into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Dialects, UserStoreTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::user
