// Converters of table definitions, users, roles, departments and operation-log entries.
#include <gtest/gtest.h>

#include "entity/entity.h"

namespace core::entity {
namespace {

// The result is dereferenced without a check, so j must be encodable; a value such as NaN has no
// encoding to return. The expected texts in this file list object keys alphabetically, whatever
// order the form sets them in.
std::string Text(const Json& j) { return *EncodeJson(j); }

// S stands only in the return type, so the caller names it, as in From<UserSchema>(row), while R
// is deduced from the row.
template <class S, class R>
S From(const R& row) {
  S s;
  auto st = s.FromEntity(row);
  // ASSERT_TRUE expands to a bare return, which a function returning a value cannot use. A failed
  // conversion is therefore recorded here and the test runs on with whatever the form holds.
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return s;
}

// ---- common rules ----

TEST(Conventions, EmptyIdsAndTextsAndObjects) {
  TableSchema t;  // no id: the converter makes none
  t.show_field = "";
  t.schema = Json::object();
  t.default_properties = Json::object();
  auto row = t.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "");
  EXPECT_FALSE(row->show_field) << "an empty optional text leaves the column absent";
  EXPECT_EQ(row->schema, "{}") << "an empty object is present";
  EXPECT_FALSE(row->default_properties) << "defaultProperties is written only with a key";
  // One key is enough to make the column present. The whole number 1.0 is encoded as 1, without a
  // fraction.
  t.default_properties = Json{{"a", 1.0}};
  EXPECT_EQ(t.ToEntity()->default_properties, R"({"a":1})");
}

TEST(Conventions, MissingRowAndErrorPatterns) {
  struct Case {
    std::string text;
    std::string want;
  };
  TableSchema t;
  UserSchema u;
  RoleSchema r;
  DeptSchema d;
  LogSchema l;
  // The null calls run while this table is being built. Each one must come back as an error that
  // names its own entity, because error() is read straight away without testing the result.
  const Case cases[] = {
      {t.FromEntity(nullptr).error().Text(), "table is nil"},
      {u.FromEntity(nullptr).error().Text(), "user is nil"},
      {r.FromEntity(nullptr).error().Text(), "role is nil"},
      {d.FromEntity(nullptr).error().Text(), "dept is nil"},
      {l.FromEntity(nullptr).error().Text(), "log is nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want);

  Table bad;
  // The text stops in the middle of an array, so decoding fails. Only the start of the message is
  // compared below, since the rest is the decoder's own wording.
  bad.schema = "[1,";
  auto st = t.FromEntity(bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("table field schema err, ")) << st.error().Text();
  EXPECT_FALSE(st.error().IsResponse());

  TableSchema nan;
  // JSON has no NaN, so the failure arises while the form is encoded, before any row is returned.
  // The message names the Draft field, which tells a caller which part of the form to look at.
  nan.draft = Json{{"x", std::numeric_limits<double>::quiet_NaN()}};
  auto row = nan.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().Text(), "tableSchema field Draft err, json: unsupported value: NaN");
}

// ---- table definitions ----

TEST(TableDefinition, RelatedPagesCreatorAndFunction) {
  Table row;
  row.id = "t1";
  row.title = "设备";
  // The ids survive only when at least one page object is attached to the row. With none attached,
  // the form gets neither ids nor pages.
  row.dashboard_ids = {"d1", "d2"};  // the pages were deleted: nothing attached
  row.function = "";
  row.data_source = R"({"get":"svc"})";
  row.creator = std::make_shared<User>();
  // Only the creator is broken here, and From still expects the outer conversion to succeed. A
  // failing page is treated differently and fails the whole table.
  row.creator->pwd_expire_config = "not json";  // the creator fails to convert
  auto f = From<TableSchema>(row);
  EXPECT_TRUE(f.dashboard_ids.empty());
  EXPECT_TRUE(f.dashboard.empty());
  EXPECT_FALSE(f.function) << "an empty function text gives no key and no error";
  ASSERT_TRUE(f.creator) << "a failing creator becomes an empty user form";
  EXPECT_EQ(Text(f.creator->ToJson()),
            R"({"examineFinal":"","examineObj":null,"examineStatus":"","examineType":"","new_password":"","old_password":"","password2":"","sleepTimeouttime":""})");
  ASSERT_TRUE(f.data_source);
  EXPECT_EQ(f.data_source->get, "svc");
  // Only "get" was stored, yet the typed data source writes all ten of its keys.
  EXPECT_EQ(f.ToJson()["dataSource"].size(), 10u);

  auto page = std::make_shared<Dashboard>();
  page->id = "d1";
  page->name = "p";
  // Attaching a page lets the id list through, but does not filter it: one page is attached and
  // both d1 and d2 arrive in the form.
  row.dashboard = {page};
  f = From<TableSchema>(row);
  ASSERT_EQ(f.dashboard.size(), 1u);
  EXPECT_EQ(f.dashboard_ids, (std::vector<std::string>{"d1", "d2"}));
}

TEST(TableDefinition, FailingPageGivesItsPosition) {
  Table row;
  auto ok = std::make_shared<Dashboard>();
  auto bad = std::make_shared<Dashboard>();
  bad->settings = "{";
  // The default page at position 0 converts, so the error must carry the zero-based index 1. The
  // message chains the table's prefix with the page's own, which keeps the failing inner field
  // visible.
  row.dashboard = {ok, bad};
  TableSchema f;
  auto st = f.FromEntity(row);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("table field dashboard index [1] err, dashboard field Settings err, "))
      << st.error().Text();
}

// ---- users ----

UserSchemaNoStruct StoredUser() {
  User row;
  row.id = "u1";
  row.name = "alice";
  row.password = "stored-digest";
  row.old_pwd_list = R"(["d1","d2"])";
  UserSchemaNoStruct f;
  // The function returns a form, so a failed conversion is only recorded here and does not stop
  // the calling test.
  EXPECT_TRUE(f.FromEntity(row));
  return f;
}

TEST(UserForms, TheTypedFormNeverCarriesPasswords) {
  User row;
  row.id = "u1";
  row.name = "alice";
  row.password = "stored-digest";
  row.old_pwd_list = R"(["d1","d2"])";
  auto typed = From<UserSchema>(row);
  // The digest is dropped while the row is read, so it is missing from the form itself and not
  // just from the JSON.
  EXPECT_EQ(typed.password, "");
  Json j = typed.ToJson();
  EXPECT_FALSE(j.contains("password"));
  EXPECT_FALSE(j.contains("oldPwdList"));
  EXPECT_EQ(j["old_password"], "");
  EXPECT_EQ(j["new_password"], "");
  EXPECT_EQ(j["password2"], "");
  EXPECT_TRUE(j["examineObj"].is_null());
  // The row has no such column, so FromEntity supplies this default. The empty form that replaces
  // a failing creator has no pwdExpireConfig key at all.
  EXPECT_EQ(j["pwdExpireConfig"], (Json{{"hasPwdExpire", false}, {"pwdExpire", 0}}));

  // A password set in process (a request) is still never written.
  typed.password = "secret";
  EXPECT_FALSE(typed.ToJson().contains("password"));
  // A request may carry a new password, and it reaches the row as given; the history cannot be set through it.
  UserSchema req;
  // Both keys are accepted without an error, but only the password takes effect; oldPwdList is
  // ignored.
  ASSERT_TRUE(req.FromJson(Json{{"name", "bob"}, {"password", "p"}, {"oldPwdList", Json::array({"x"})}}));
  auto stored = req.ToEntity();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->password, "p");
  EXPECT_FALSE(stored->old_pwd_list);
}

TEST(UserForms, TheUntypedFormKeepsThemForTheService) {
  auto f = StoredUser();
  EXPECT_EQ(f.password, "stored-digest");
  ASSERT_TRUE(f.old_pwd_list);
  EXPECT_EQ(f.old_pwd_list->size(), 2u);
  // ToJson on this form includes the stored digest. PublicJson is the variant that leaves out the
  // password and its history.
  EXPECT_EQ(f.ToJson()["password"], "stored-digest");
  Json pub = f.PublicJson();
  EXPECT_FALSE(pub.contains("password"));
  EXPECT_FALSE(pub.contains("oldPwdList"));
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->old_pwd_list, R"(["d1","d2"])");
}

TEST(UserForms, RequestPasswordsAreNeverWrittenBack) {
  // Every password value contains the word "secret", so one search through the dumped text finds a
  // leak under any key, not only under the three expected ones.
  const Json request = {{"name", "bob"}, {"old_password", "old-secret"}, {"new_password", "new-secret"},
                        {"password2", "new-secret"}};
  UserSchema typed;
  ASSERT_TRUE(typed.FromJson(request));
  EXPECT_EQ(typed.old_password, "old-secret");  // the user service reads them
  UserSchemaNoStruct untyped;
  ASSERT_TRUE(untyped.FromJson(request));
  for (const Json& j : {typed.ToJson(), untyped.ToJson()}) {
    EXPECT_EQ(j.dump().find("secret"), std::string::npos) << j.dump();
    // ToJson keeps the three keys with empty texts, whereas PublicJson below removes the keys
    // altogether.
    for (const char* key : {"old_password", "new_password", "password2"}) EXPECT_EQ(j[key], "") << key;
  }
  Json pub = untyped.PublicJson();
  for (const char* key : {"password", "old_password", "new_password", "password2", "oldPwdList"}) {
    EXPECT_FALSE(pub.contains(key)) << key;
  }
}

TEST(UserForms, DeeplyNestedStoredJsonIsADecodingError) {
  // A column written before the depth limit existed (or by another program) must not take the process down.
  User row;
  row.id = "u1";
  row.name = "alice";
  // The brackets are balanced, so depth is the only thing wrong with this text: 250000 nested
  // arrays against a limit of 64. Decoding has to give up at the limit, because recursing through
  // all levels could exhaust the stack.
  row.extra = "{\"a\":" + std::string(250000, '[') + std::string(250000, ']') + "}";
  UserSchema f;
  auto st = f.FromEntity(row);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "user field extra err, json: nesting depth exceeds 64");
}

TEST(UserForms, ListsObjectsAndRelations) {
  UserSchema f;
  // This list is set but empty, which is not the same as unset. For a user's permission both leave
  // the column absent; a role's empty list is written as "[]".
  f.permission = std::vector<std::string>{};
  f.all_permission = std::vector<std::string>{"a"};
  f.settings = Json::object();
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->permission) << "an empty permission list keeps the stored one";
  EXPECT_EQ(row->all_permission, R"(["a"])");
  EXPECT_EQ(row->settings, "{}");

  User stored;
  // Ids without attached rows are dropped for departments and roles alike. Attaching the role
  // further down brings back both the object and its id.
  stored.department_ids = {"d1"};  // no department rows attached
  stored.roles_ids = {"r1"};
  auto back = From<UserSchema>(stored);
  EXPECT_TRUE(back.department.empty());
  EXPECT_TRUE(back.department_ids.empty());
  EXPECT_TRUE(back.roles_ids.empty());
  EXPECT_TRUE(back.settings.is_object()) << "absent settings read as an empty object";
  EXPECT_FALSE(back.ToJson().contains("settings")) << "which the JSON text leaves out";

  auto role = std::make_shared<Role>();
  role->id = "r1";
  stored.roles = {role};
  back = From<UserSchema>(stored);
  ASSERT_EQ(back.roles.size(), 1u);
  EXPECT_EQ(back.roles_ids, std::vector<std::string>{"r1"});
}

TEST(UserForms, TypedAndUntypedManagedTables) {
  User row;
  // "extra" is a key the typed entry does not know. It vanishes in the typed form and survives in
  // the untyped one.
  row.table_setting = R"([{"id":"t1","title":"T","extra":true}])";
  row.table_data_setting = "";
  auto typed = From<UserSchema>(row);
  ASSERT_TRUE(typed.table_setting);
  EXPECT_EQ(Text(ToJson(*typed.table_setting)), R"([{"id":"t1","title":"T"}])");
  EXPECT_FALSE(typed.table_data_setting) << "decoded only from a non-empty text";
  auto untyped = From<UserSchemaNoStruct>(row);
  EXPECT_EQ(Text(untyped.table_setting), R"([{"extra":true,"id":"t1","title":"T"}])");

  row.pwd_expire_config = R"({"hasPwdExpire":true,"pwdExpire":86400})";
  EXPECT_EQ(From<UserSchema>(row).pwd_expire_config->pwd_expire, 86400);
  // The other columns set on this row still decode, so the error must name settings.
  row.settings = "[";
  UserSchema f;
  auto st = f.FromEntity(row);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("user field settings err, "));
}

// ---- roles ----

TEST(RoleForm, PermissionFlagsAndMembers) {
  RoleSchema f;
  // An empty list is a real value for a role and is written as "[]", so a role can be stored with
  // no permissions.
  f.permission = std::vector<std::string>{};
  // An explicit false reaches the row, while is_black_list, never set, stays absent. The two must
  // stay distinguishable.
  f.disabled = false;
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->permission, "[]");
  EXPECT_EQ(row->disabled, false);
  EXPECT_FALSE(row->is_black_list);

  Role stored;
  // The text "null" is valid JSON and decodes to no value, so the key is left out and no error is
  // raised.
  stored.high_setting = "null";
  stored.user_ids = {"u1", "u2"};
  auto back = From<RoleSchema>(stored);
  EXPECT_FALSE(back.ToJson().contains("highSetting"));
  EXPECT_FALSE(back.ToJson().contains("userIds"));

  auto good = std::make_shared<User>();
  auto bad = std::make_shared<User>();
  // "x" is not JSON, so this member fails. The default user before it converts, which makes the
  // reported index 1.
  bad->custom = "x";
  stored.users = {good, bad};
  RoleSchema out;
  auto st = out.FromEntity(stored);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("role field user index [1] err, user field Custom err, "))
      << st.error().Text();
}

// ---- departments ----

TEST(DeptForms, ParentOnlyFromAnObjectWithATextId) {
  struct Case {
    const char* name;
    Json form;
    const char* parent;
  };
  // Only an object whose id is a text yields a parent. The other shapes are not errors: they
  // convert and leave the parent empty.
  const Case cases[] = {
      {"object with text id", Json{{"parent", {{"id", "d1"}, {"name", "HQ"}}}}, "d1"},
      {"parentId alone", Json{{"parentId", "d1"}}, ""},
      {"numeric id", Json{{"parent", {{"id", 5}}}}, ""},
      {"text parent", Json{{"parent", "d1"}}, ""},
  };
  for (const auto& c : cases) {
    DeptSchema f;
    ASSERT_TRUE(f.FromJson(c.form)) << c.name;
    auto row = f.ToEntity();
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->parent, c.parent) << c.name;
    // The id and the object go together: parent_obj is null exactly when the expected id is empty.
    EXPECT_EQ(row->parent_obj.is_null(), std::string(c.parent).empty()) << c.name;
  }
  Dept stored;
  stored.parent = "d1";  // read back from the store: no parent object attached
  Json j = From<DeptSchema>(stored).ToJson();
  EXPECT_FALSE(j.contains("parent"));
  EXPECT_FALSE(j.contains("parentId"));
}

TEST(DeptForms, DataScopesTypedAndUntyped) {
  Dept row;
  // "custom" is unknown to the typed scope, which drops it; the untyped form returns it as the
  // number 1.
  row.data_setting = R"([{"table":{"id":"t","title":"T"},"selectType":"all","custom":1}])";
  auto typed = From<DeptSchema>(row);
  EXPECT_FALSE(Text(typed.ToJson()).contains("custom"));
  auto untyped = From<DeptSchemaNoStruct>(row);
  EXPECT_EQ(untyped.data_setting[0]["custom"], 1.0);
  // This is well-formed JSON of the wrong shape, an object where a list is expected. The untyped
  // form refuses it too, so it still checks the outer type.
  row.data_setting = R"({"table":{}})";
  DeptSchema f;
  auto st = f.FromEntity(row);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("dept field dataSetting err, ")) << st.error().Text();
  DeptSchemaNoStruct u;
  EXPECT_TRUE(u.FromEntity(row).error().Text().starts_with("dept field dataSetting err, "));
}

// ---- operation log ----

TEST(LogForm, RecordIdsOfABatch) {
  LogSchema f;
  f.id = "l1";
  f.type = "update";
  // The three records cover the three outcomes: a text id is kept, a record without an id is
  // skipped, and the number 7.0 becomes the text "7".
  f.table_datas = Json::array({Json{{"id", "a"}}, Json{{"name", "no id"}}, Json{{"id", 7.0}}});
  f.table_data = Json{{"id", 12.0}};
  f.extra = Json::object();
  f.data = Json::object();
  auto row = f.ToEntity();
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->table_datas, R"(["a","7"])");
  EXPECT_EQ(row->table_data_id, "12");
  EXPECT_FALSE(row->extra) << "an empty extra is not written";
  EXPECT_EQ(row->data, "{}");

  // An empty batch leaves the column absent instead of writing "[]", and a null id becomes an
  // empty text, not the word "null".
  LogSchema none;
  none.table_datas = Json::array();
  none.table_data = Json{{"id", nullptr}};
  auto empty = none.ToEntity();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->table_datas);
  EXPECT_EQ(empty->table_data_id, "");

  // What was stored reads back as records that carry their id.
  auto back = From<LogSchema>(*row);
  // Only the ids were stored, so the other record fields are gone and the number 7 returns as the
  // text "7".
  EXPECT_EQ(Text(back.table_datas), R"([{"id":"a"},{"id":"7"}])");
}

TEST(LogForm, UsersDataScopeAndDepartments) {
  Log row;
  row.id = "l1";
  row.user_id = "u1";
  row.userops_id = "u2";
  // All three ids are set without user objects. The first two become forms holding just the id;
  // the confirming user stays unset.
  row.confirm_user_id = "u3";
  auto f = From<LogSchema>(row);
  ASSERT_TRUE(f.user);
  EXPECT_EQ(Text(f.ToJson()["user"]), R"({"examineFinal":"","examineObj":null,"examineStatus":"","examineType":"","id":"u1","new_password":"","old_password":"","password2":"","sleepTimeouttime":""})");
  ASSERT_TRUE(f.userops);
  EXPECT_EQ(f.userops->id, "u2");
  EXPECT_FALSE(f.confirm_user) << "no id-only form for the confirming user";
  // The row has no data scope, yet the JSON shows one with every key at its default.
  EXPECT_EQ(Text(f.ToJson()["dataSetting"]),
            R"({"query":null,"selectRecord":null,"selectType":"","table":{"id":"","title":""}})");

  LogSchema in;
  auto d = std::make_shared<DeptSchema>();
  d->id = "d1";
  in.department = {d};
  in.department_ids = std::vector<std::string>{"d1"};
  in.data_setting = DataSetting{};
  in.data_setting->select_type = "all";
  auto stored = in.ToEntity();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->department.size(), 1u);
  EXPECT_EQ(stored->department_ids, std::vector<std::string>{"d1"});
  ASSERT_TRUE(stored->data_setting);
  EXPECT_FALSE(stored->ToRow().contains("dataSetting")) << "the data scope is never stored";
  // This round trip works because the row object still holds the scope in memory. A row rebuilt
  // from ToRow() would not have it.
  auto back = From<LogSchema>(*stored);
  EXPECT_EQ(back.data_setting->select_type, "all");
  EXPECT_EQ(back.department.size(), 1u);
}

}  // namespace
}  // namespace core::entity
