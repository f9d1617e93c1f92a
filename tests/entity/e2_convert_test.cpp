// Converters of the remaining resources: settings, system variables, catalogs, flows, dashboards, backups,
// warnings and the smaller ones.
#include <gtest/gtest.h>

#include "entity/entity.h"

namespace core::entity {
namespace {

// As the encoding result is dereferenced unchecked, j must hold only encodable values.
std::string ConvertText(const Json& j) { return *EncodeJson(j); }

// Name the form type at the call; the row type is deduced. A failed conversion marks the test as
// failed but still returns the form, so later checks may report follow-on failures.
template <class S, class R>
S ConvertFrom(const R& row) {
  S s;
  auto st = s.FromEntity(row);
  EXPECT_TRUE(st) << (st ? "" : st.error().Text());
  return s;
}

// Success gives an empty text. A starts_with check on the result therefore also fails when the
// conversion unexpectedly succeeds, and comparing with "" states that no error is wanted.
template <class S, class R>
std::string FromError(const R& row) {
  S s;
  auto st = s.FromEntity(row);
  return st ? "" : st.error().Text();
}

// ---- settings document ----

TEST(SettingForms, ARowWithOnlyIdAndName) {
  Setting row;
  row.id = "s1";
  row.name = "default";
  // The typed converter fills in blocks the row lacks, so a reader of this JSON finds objects
  // there and not gaps.
  Json typed = ConvertFrom<SettingSchema>(row).ToJson();
  for (const char* block : {"email", "wechat", "wechatEE", "dingtalk", "sms", "rectption_login_page", "loginDuration",
                            "loginLimit", "loginLimitAdmin", "errorLogin", "errorLoginAdmin", "passwordLength"})
    EXPECT_TRUE(typed[block].is_object()) << block;
  // Defaults follow the field's kind: empty texts, port 0, and null for the unset recipient list.
  EXPECT_EQ(ConvertText(typed["email"]), R"({"from":"","host":"","password":"","port":0,"to":null})");
  EXPECT_EQ(ConvertText(typed["errorLogin"]), R"({"count":0,"duration":{"count":null,"time":0,"unit":null}})");
  for (const char* key : {"warning", "logSaveRule", "dependencies"}) {
    // Presence is tested first because operator[] on a non-const object inserts a null for a
    // missing key, which would let the null check pass by itself.
    ASSERT_TRUE(typed.contains(key)) << key;
    EXPECT_TRUE(typed[key].is_null()) << key;
  }
  for (const char* flag : {"onlineCheck", "notShowCode", "notShowCodeAdmin", "safeRequest", "reception_system_name"})
    EXPECT_EQ(typed[flag], false) << flag;
  EXPECT_EQ(typed["propTag"], "");

  // The untyped form invents no defaults. The same row gives null for the eight blocks in the
  // first list and no key at all for the four in the second.
  Json untyped = ConvertFrom<SettingSchemaNoStruct>(row).ToJson();
  for (const char* key :
       {"email", "wechat", "dingtalk", "sms", "rectption_login_page", "loginDuration", "loginLimit", "loginLimitAdmin"}) {
    ASSERT_TRUE(untyped.contains(key)) << key;
    EXPECT_TRUE(untyped[key].is_null()) << key;
  }
  for (const char* key : {"errorLogin", "errorLoginAdmin", "passwordLength", "wechatEE"})
    EXPECT_FALSE(untyped.contains(key)) << key;
}

TEST(SettingForms, FlagsTextsAndBlocksToTheRow) {
  SettingSchemaNoStruct f;
  // The request leaves out onlineCheck and sends two empty texts, so the row shows how an omitted
  // flag, an optional text and the logo are each treated.
  ASSERT_TRUE(f.FromJson(Json{{"id", "s1"}, {"layout", ""}, {"logo", ""}, {"email", {{"host", "h"}, {"x", 1}}}}));
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->online_check, false) << "a flag is always written";
  EXPECT_FALSE(row->layout) << "an empty optional text is not written";
  EXPECT_EQ(row->logo, "") << "an empty logo is a value";
  // The untyped block goes to the row as received, including the key x that the typed Email does
  // not have.
  EXPECT_EQ(row->email, R"({"host":"h","x":1})");

  SettingSchema typed;
  // Only host is set, but the typed block writes all its keys. Storing it replaces the column with
  // a full object, defaults included.
  typed.email = Email{};
  typed.email->host = "smtp";
  EXPECT_EQ(typed.ToEntity()->email, R"({"from":"","host":"smtp","password":"","port":0,"to":null})");
}

TEST(SettingForms, BlocksFromTheRow) {
  Setting row;
  row.email = R"({"host":"h","x":1})";
  // The same stored text "null" is used for two blocks on purpose: loginDuration ends up unset,
  // while loginLimit still holds an empty block.
  row.login_duration = "null";
  row.login_limit = "null";
  row.log_save_rule = R"({"login":true})";
  auto typed = ConvertFrom<SettingSchema>(row);
  EXPECT_FALSE(typed.ToJson()["email"].contains("x")) << "the typed block drops keys it does not know";
  EXPECT_EQ(ConvertFrom<SettingSchemaNoStruct>(row).email["x"], 1.0) << "the untyped form keeps them";
  EXPECT_FALSE(typed.login_duration) << "a stored null clears loginDuration";
  ASSERT_TRUE(typed.login_limit) << "and leaves the other blocks empty";
  EXPECT_EQ(typed.log_save_rule->at("login"), true);

  // The port is a text where the typed block needs a number. The untyped form does not look inside
  // the object, so it accepts the same row.
  row.email = R"({"port":"25"})";
  EXPECT_TRUE(FromError<SettingSchema>(row).starts_with("setting field email err, "));
  EXPECT_EQ(FromError<SettingSchemaNoStruct>(row), "") << "the untyped form takes any object";
  // Broken JSON is refused even by the untyped form, which is lenient about content but not about
  // syntax.
  row.email = "{";
  EXPECT_TRUE(FromError<SettingSchemaNoStruct>(row).starts_with("setting field email err, "));
}

TEST(SettingForms, TheViewHasTypedWarningSettings) {
  SettingSchema typed;
  typed.logo = "l.png";
  // The same view is filled again for each step, first without a warning object, then with a valid
  // one, then with one of the wrong shape.
  SettingSchemaStruct view;
  ASSERT_TRUE(view.ToStruct(typed));
  EXPECT_FALSE(view.warning.warningkind) << "no warning object: an empty block";
  EXPECT_EQ(view.logo, "l.png");
  EXPECT_EQ(view.background_image, "");

  // The nested braces build a list holding one object with id, name and alert, which is why
  // element 0 is read below.
  typed.warning = Json{{"warningkind", {{{"id", "k"}, {"name", "超限"}, {"alert", true}}}}};
  ASSERT_TRUE(view.ToStruct(typed));
  ASSERT_TRUE(view.warning.warningkind);
  EXPECT_EQ((*view.warning.warningkind)[0].name, "超限");
  EXPECT_TRUE((*view.warning.warningkind)[0].alert);

  // A text in place of the list cannot be decoded into the typed settings, so the call fails and
  // does not leave the kinds silently empty.
  typed.warning = Json{{"warningkind", "all"}};
  auto st = view.ToStruct(typed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("unable to unmarshal into dst: ")) << st.error().Text();
}

// ---- system variables ----

TEST(SystemVariableForm, ValuesTestedAgainstTheirType) {
  struct Case {
    const char* type;
    Json value;
    const char* stored;  // nullptr: refused with `error`
    const char* error;
  };
  // Numbers turn to exponent form by magnitude: 1000000 has exponent 6 and becomes 1e+06, 123456
  // has exponent 5 and stays plain, and 0.000015 becomes 1.5e-05. Rows already stored use these
  // texts, so a change of format would change what is compared. The "<" inside an object is stored
  // as an escape.
  const Case cases[] = {
      {"number", 1000000.0, "1e+06", nullptr},
      {"number", 12.5, "12.5", nullptr},
      {"number", 0.000015, "1.5e-05", nullptr},
      {"number", 123456.0, "123456", nullptr},
      {"number", 42, "42", nullptr},
      {"number", "12", nullptr, "传入值不是数字"},
      {"boolean", true, "true", nullptr},
      {"boolean", 1.0, nullptr, "传入值不是布尔类型"},
      {"boolean", "true", nullptr, "传入值不是布尔类型"},
      {"date", 20240501.0, nullptr, "传入值不是时间字符串"},
      {"date", "2024-05-01", "2024-05-01", nullptr},
      {"array", Json::array({1.0, 2.0}), "[1,2]", nullptr},
      {"array", Json::object(), nullptr, "传入值不是数组"},
      {"object", Json{{"a", "<"}}, R"({"a":"\u003c"})", nullptr},
      {"object", Json::array(), nullptr, "传入值不是对象"},
      {"string", "x", "x", nullptr},
      {"string", 1.0, nullptr, "传入值不是字符串"},
      {"color", "red", nullptr, "不支持的类型 color"},  // an unknown type would be stored without its value
  };
  for (const auto& c : cases) {
    SystemVariableSchema f;
    f.type = c.type;
    f.value = c.value;
    auto row = f.ToEntity();
    // The stored column of the case decides the branch: a text means the conversion must succeed
    // with it, nullptr means it must be refused.
    if (c.stored) {
      // The streamed message is evaluated only when the assertion fails, so error() is never
      // called on a successful row.
      ASSERT_TRUE(row) << c.type << " " << c.value.dump() << ": " << row.error().Text();
      EXPECT_EQ(row->value, c.stored) << c.type << " " << c.value.dump();
    } else {
      ASSERT_FALSE(row) << c.type << " " << c.value.dump();
      EXPECT_EQ(row.error().Text(), c.error);
    }
  }
}

TEST(SystemVariableForm, JsonOneIsNoBooleanButAnIntegerOneIs) {
  SystemVariableSchema from_json;
  // A 1 read from JSON text is treated like the 1.0 in the table above and is refused as a
  // boolean.
  ASSERT_TRUE(FromJsonText(R"({"type":"boolean","value":1})", from_json));
  auto refused = from_json.ToEntity();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "传入值不是布尔类型");

  SystemVariableSchema in_process;
  in_process.type = "boolean";
  // An integer set in C++ is accepted and normalised. ToEntity writes the result back into the
  // form, so converting has a side effect on the value that callers can see.
  in_process.value = 1;
  auto row = in_process.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "true");
  EXPECT_EQ(in_process.value, true) << "the form's value becomes true too";
}

TEST(SystemVariableForm, StoredTextsReadByType) {
  struct Case {
    const char* type;
    const char* text;
    Json value;  // null: no value
  };
  // Text that does not fit its type is not an error: "abc" as a number, "yes" as a boolean and any
  // text of the unknown type "color" read back as no value. "TRUE" and "f" show that more than the
  // plain words true and false are understood.
  const Case cases[] = {
      {"number", "1e+06", 1000000.0}, {"number", "abc", Json()},  {"boolean", "TRUE", true},
      {"boolean", "f", false},        {"boolean", "yes", Json()}, {"array", "[1,2]", Json::array({1.0, 2.0})},
      {"color", "red", Json()},       {"date", "2024", "2024"},
  };
  for (const auto& c : cases) {
    SystemVariable row;
    row.type = c.type;
    row.value = c.text;
    auto f = ConvertFrom<SystemVariableSchema>(row);
    EXPECT_EQ(f.value, c.value) << c.type << " " << c.text;
    // The JSON has the value key exactly when something was read, so a null is never written for
    // it.
    EXPECT_EQ(f.ToJson().contains("value"), !c.value.is_null());
  }
}

// ---- catalogs, saved queries, messages ----

TEST(CatalogForm, ParentAndOrder) {
  CatalogSchema only_id;
  ASSERT_TRUE(only_id.FromJson(Json{{"name", "c"}, {"parentId", "p1"}}));
  EXPECT_EQ(only_id.ToEntity().parent, "") << "parentId alone stores no parent";
  CatalogSchema with_obj;
  // Zero is a valid position, so it must not be taken for an unset order.
  ASSERT_TRUE(with_obj.FromJson(Json{{"parent", {{"id", "p1"}}}, {"order", 0}}));
  Catalog row = with_obj.ToEntity();
  EXPECT_EQ(row.parent, "p1");
  EXPECT_EQ(row.order, 0.0) << "order 0 is written";
  Json back = ConvertFrom<CatalogSchema>(row).ToJson();
  // Reading back gives parentId but no parent object. Since parentId alone stores no parent,
  // sending this JSON back unchanged would store the catalog without one.
  EXPECT_EQ(back["parentId"], "p1");
  EXPECT_FALSE(back.contains("parent"));
}

TEST(DataRecordForm, SharingAndBareErrors) {
  DataRecord row;
  row.id = "q1";
  auto f = ConvertFrom<DataRecordSchema>(row);
  ASSERT_TRUE(f.permission) << "every saved query carries a sharing configuration";
  // In memory params is an empty object, so code can look into it without a check; the JSON then
  // leaves the key out.
  EXPECT_TRUE(f.params.is_object());
  Json j = f.ToJson();
  EXPECT_EQ(j["permission"], Json::object());
  EXPECT_FALSE(j.contains("params"));
  EXPECT_FALSE(j.contains("settings"));

  // The text is valid JSON, but user holds an object that the sharing configuration cannot decode.
  row.permission = R"({"user":{"id":"u"}})";
  EXPECT_TRUE(FromError<DataRecordSchema>(row).starts_with("dataRecord field Permission err, "));

  DataRecordSchema bad;
  bad.create_time = "yesterday";
  auto r = bad.ToEntity();
  ASSERT_FALSE(r);
  // The time parser's error is passed on without a field prefix, so it is compared with the
  // parser's own text.
  EXPECT_EQ(r.error().Text(), ParseClientTime("yesterday").error().Text());
}

TEST(MessageForm, ReadStateAndRecipients) {
  MessageSchema f;
  f.is_read = true;
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  // The flag lives on the row object only: it is there after the conversion but missing from
  // ToRow(), which holds what is stored.
  EXPECT_EQ(row->is_read, true);
  EXPECT_FALSE(row->ToRow().contains("isRead")) << "the message table has no such column";
  // With no user objects attached, the recipient ids are not copied to the form.
  row->user_ids = {"u1"};
  auto back = ConvertFrom<MessageSchema>(*row);
  EXPECT_TRUE(back.user_ids.empty());
  EXPECT_TRUE(back.user.empty());
}

// ---- flows and events ----

TEST(FlowForm, AnEndBeforeTheReadersSecondMakesItInvalid) {
  // The reader hands its present: an end in an earlier second marks the row, one within that second or later (or
  // none) leaves the stored flag as it is; the form then carries what the row says.
  const int64_t now = 1'700'000'000;
  struct Case {
    std::optional<int64_t> end;
    std::optional<bool> stored;
    std::optional<bool> want;
  };
  // An end one second ago turns false into true, and an end equal to now leaves false alone, so
  // the comparison is strict. The case with now + 60 keeps a stored true: a future end never
  // clears the flag.
  const Case cases[] = {
      {now - 1, false, true}, {now - 3600, std::nullopt, true},           {now, false, false},
      {now + 60, true, true}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Flow row;
    if (c.end) row.end_time = util::Time::Unix(*c.end);
    row.invalid = c.stored;
    // The row is changed in place and must be marked before it is converted, because the form
    // simply repeats the row's flag.
    MarkEndedFlow(row, now);
    EXPECT_EQ(row.invalid, c.want) << (c.end ? *c.end - now : 0);
    EXPECT_EQ(ConvertFrom<FlowSchema>(row).invalid, c.want);
  }
}

TEST(FlowForm, SettingsFlagsAndTimes) {
  FlowSchema f;
  // Both objects are empty but end differently: settings is left absent, while flow is written as
  // "{}".
  f.settings = Json::object();
  f.flow = Json::object();
  f.not_save_log = false;
  // This time has no seconds and is refused. The empty text set further down counts as no time and
  // lets the same form convert.
  f.create_time = "2024-05-01 08:00";
  auto bad = f.ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("flowSchema field createTime err, "));
  f.create_time = "";
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->settings);
  EXPECT_EQ(row->flow, "{}");
  EXPECT_EQ(row->not_save_log, false);

  FlowSchema typed;
  // The braces around "a" make a one-element list. "unknown" has no place in the typed settings
  // and is dropped without an error.
  typed.settings = Json{{"table", {{"id", "t1"}}}, {"field", {"a"}}, {"unknown", 1}};
  auto twin = FlowSchemaStruct::From(typed);
  ASSERT_TRUE(twin);
  ASSERT_TRUE(twin->settings);
  EXPECT_EQ(twin->settings->table.id, "t1");
  // Settings that were not given still appear in the output, as empty texts or null, so the
  // encoded text is longer than the input.
  EXPECT_EQ(
      ConvertText(ToJson(twin->settings.value())),
      R"({"eventType":"","field":["a"],"query":null,"rangeType":"","selectRecord":null,"selectType":"","table":{"id":"t1","title":""},"updateField":null})");
}

TEST(FlowTaskForm, ProcessIdOnlyToTheRow) {
  FlowTaskSchema f;
  f.bpmn_process_id = std::make_shared<FlowSchema>();
  // The flow object is reduced to its id in the row. The way back does not rebuild the object, so
  // the reference is missing from the converted form.
  f.bpmn_process_id->id = "f1";
  f.variables = Json::object();
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->bpmn_process_id, "f1");
  EXPECT_FALSE(row->variables);
  EXPECT_FALSE(ConvertFrom<FlowTaskSchema>(*row).bpmn_process_id);
}

TEST(EventForms, HandlersAndTheirErrors) {
  Event ev;
  // An id with no handler row attached does not reach the form.
  ev.handlers_ids = {"h1"};
  EXPECT_TRUE(ConvertFrom<EventSchema>(ev).handlers_ids.empty());
  auto ok = std::make_shared<EventHandler>();
  auto bad = std::make_shared<EventHandler>();
  bad->settings = "[";
  // The first handler converts, so the second is reported as index 1, with the handler's own
  // message after the event's prefix.
  ev.handlers = {ok, bad};
  EXPECT_TRUE(FromError<EventSchema>(ev).starts_with("event field handlers index [1] err, eventHandler field settings err, "));
  EventHandlerSchema h;
  h.settings = Json::object();
  EXPECT_FALSE(h.ToEntity()->settings);
}

// ---- dashboards, components, translations ----

TEST(DashboardForm, DataFocusStyleAndRecord) {
  struct Case {
    Json data;
    std::optional<std::string> stored;
  };
  // Only a non-empty text is stored. An object, an empty text and a number all leave the column
  // absent, and none of them is reported as an error.
  const Case cases[] = {{Json{{"a", 1}}, std::nullopt}, {"", std::nullopt}, {7.0, std::nullopt}, {"<page/>", "<page/>"}};
  for (const auto& c : cases) {
    DashboardSchema f;
    f.data = c.data;
    EXPECT_EQ(f.ToEntity().data, c.stored) << c.data.dump();
  }
  DashboardSchema f;
  f.data = "<page/>";
  f.focus = true;
  f.apply_style = "";
  // A numeric record id is stored as text without a fraction, so 7.0 becomes "7".
  f.table_data = Json{{"id", 7.0}};
  Dashboard row = f.ToEntity();
  EXPECT_FALSE(row.focus) << "the focus mark lives in dashboard_focus";
  EXPECT_EQ(row.apply_style, "");
  EXPECT_EQ(row.table_data_id, "7");
  // The form's focus is not copied to the row, but a mark set on the row is copied to the form.
  // Whoever reads the row has to set it before converting.
  row.focus = true;
  auto back = ConvertFrom<DashboardSchema>(row);
  EXPECT_EQ(back.data, "<page/>") << "read back as the same JSON text value";
  EXPECT_EQ(back.focus, true);
  EXPECT_EQ(back.ToJson()["applyStyle"], "");
}

TEST(ComponentAndTranslation, ParamsAndKeyWords) {
  ComponentSchema c;
  c.params = Json::object();
  c.cells = Json::object();
  auto row = c.ToEntity();
  // Two empty objects, two results: params stays absent and cells is written as "{}".
  EXPECT_FALSE(row->params);
  EXPECT_EQ(row->cells, "{}");
  I18N t;
  t.basic = "[]";
  EXPECT_TRUE(FromError<I18NSchema>(t).starts_with("i18n field Basic err, "));
  // Basic has to be cleared first, otherwise its error could be the one returned and the Advanced
  // column would go untested.
  t.basic.reset();
  t.advanced = "[]";
  EXPECT_TRUE(FromError<I18NSchema>(t).starts_with("i18n field Advanced err, "));
}

// ---- sites ----

TEST(SiteForms, ReferencesSettingsAndConfig) {
  SiteSchema f;
  f.dashboard = std::make_shared<DashboardSchema>();  // an empty page id
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->dashboard_id, "");
  // Ids alone do not create the page or the theme in the form, unlike the id-only users that an
  // operation-log entry gets.
  row->dashboard_id = "d1";
  row->theme_id = "t1";
  auto back = ConvertFrom<SiteSchema>(*row);
  EXPECT_FALSE(back.dashboard);
  EXPECT_FALSE(back.theme);
  EXPECT_TRUE(back.settings.is_object());

  Theme theme;
  // An empty text counts as no configuration and is not passed to the decoder, which would reject
  // it.
  theme.config = "";
  EXPECT_FALSE(ConvertFrom<ThemeSchema>(theme).ToJson().contains("config"));
  TreeStruct tree;
  // Tree data is handed through as plain text and never decoded, so content that is not JSON is
  // accepted.
  tree.data = "not json at all";
  EXPECT_EQ(ConvertFrom<TreeStructSchema>(tree).data, "not json at all");
  TreeStructSchema ts;
  EXPECT_EQ(ts.FromEntity(nullptr).error().Text(), "TreeStruct is nil");
}

// ---- backups and plans ----

TEST(BackupForms, ListsItemsAndTheSwitch) {
  BackupSchema run;
  // The ids are set to an empty list while the titles are never set. The difference survives the
  // round trip: "[]" comes back as an empty list and the absent column as null.
  run.table_ids = std::vector<std::string>{};
  auto row = run.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->table_ids, "[]");
  EXPECT_FALSE(row->table_titles);
  Json j = ConvertFrom<BackupSchema>(*row).ToJson();
  EXPECT_EQ(j["tableIds"], Json::array());
  EXPECT_TRUE(j["tableTitles"].is_null());
  EXPECT_EQ(j["createTime"], "0001-01-01T00:00:00Z") << "an unset creation time reads back as year 1";
  EXPECT_EQ(j["path"], "");

  BackupCycleSchema plan;
  EXPECT_EQ(plan.ToEntity()->disable, false) << "the switch is always written";
  BackupCycle stored;
  // A stored false is omitted from the JSON, so a reader has to take a missing key as not
  // disabled.
  stored.disable = false;
  EXPECT_FALSE(ConvertFrom<BackupCycleSchema>(stored).ToJson().contains("disable"));
  // An empty list is valid JSON but not a cycle, so the shape is checked and not just the syntax.
  // The item "1" below fails in the same way.
  stored.cycle = "[]";
  EXPECT_TRUE(FromError<BackupCycleSchema>(stored).starts_with("backupCycle field cycle unmarshal err, "));
  Backup b;
  b.item = "1";
  EXPECT_TRUE(FromError<BackupSchema>(b).starts_with("backup field item unmarshal err, "));
}

TEST(BackupForms, PlansNameTheFormBothWays) {
  ArchiveTableDataSettingSchema a;
  // The empty settings object is left out of the row, while the empty query is kept as "{}".
  a.settings = Json::object();
  a.query = Json::object();
  auto row = a.ToEntity();
  EXPECT_FALSE(row->settings);
  EXPECT_EQ(row->query, "{}");
  row->query = "[";
  EXPECT_TRUE(FromError<ArchiveTableDataSettingSchema>(*row).starts_with("archiveTableDataSettingSchema field Query err, "));
  EXPECT_EQ(a.FromEntity(nullptr).error().Text(), "archiveTableDataSettingSchema is nil");

  DeleteTableDataSettingSchema d;
  d.has_archive = false;
  // Zero and false are explicit values here and must both reach the row; only an unset field may
  // stay absent.
  d.duration = 0;
  auto del = d.ToEntity();
  EXPECT_EQ(del->has_archive, false);
  EXPECT_EQ(del->duration, 0);
}

// ---- warnings ----

TEST(WarningForm, TypeAsTextOrList) {
  struct Case {
    Json type;
    const char* stored;
  };
  // A text is stored bare, without JSON quotes, and a list is stored as JSON. Both share one
  // column and must read back as the kind they were.
  const Case cases[] = {{"超限", "超限"}, {Json::array({"a", "b"}), R"(["a","b"])"}};
  for (const auto& c : cases) {
    WarningSchema f;
    f.type = c.type;
    auto row = f.ToEntity();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->type, c.stored);
    EXPECT_EQ(ConvertFrom<WarningSchema>(*row).type, c.type) << "round trip of " << c.type.dump();
  }
  Warning row;
  // A text that opens like a list is decoded as one, and failure is an error with no fallback to
  // plain text. A plain type therefore cannot start with "[broken" and be read back.
  row.type = "[broken";
  EXPECT_TRUE(FromError<WarningSchema>(row).starts_with("解序列化报警类型失败:"));
}

TEST(WarningForm, RecordIdTimeAndDepartments) {
  struct Case {
    Json record;
    const char* id;
  };
  // The record id is taken from the attached record: a text is kept, 12.0 becomes "12", and a
  // record without an id gives an empty text and no error.
  const Case cases[] = {{Json{{"id", "5f1a"}}, "5f1a"}, {Json{{"id", 12.0}}, "12"}, {Json{{"name", "x"}}, ""}};
  for (const auto& c : cases) {
    WarningSchema f;
    f.table_data = c.record;
    f.time = "2024-05-01 08:00:00";
    auto row = f.ToEntity();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->table_data_id, c.id);
    EXPECT_FALSE(row->time) << "the store sets the creation time";
  }
  WarningSchema f;
  // The recovery time is parsed, so an unreadable text fails the conversion, whereas the warning's
  // own time above never reaches the row.
  f.recovery_time = "bad";
  EXPECT_TRUE(f.ToEntity().error().Text().starts_with("warningSchema field recoveryTime err, "));
  Warning row;
  // The whole record is decoded from its column, not just the id, so other fields such as v are
  // available in the form.
  row.table_data = R"({"id":"r1","v":2})";
  row.department_ids = {"d1"};
  auto back = ConvertFrom<WarningSchema>(row);
  EXPECT_EQ(back.table_data["v"], 2.0);
  EXPECT_TRUE(back.department_ids.empty());
}

// ---- reports, rules, the small ones ----

TEST(ReportForms, PresentTextsRecordIdAndTimes) {
  ReportSchema f;
  f.table_data = Json{{"id", 12.0}};
  // A date without a time of day is accepted. The day-first form tried next is refused, with the
  // field named in the message.
  f.create_time = "2024-05-01";
  auto row = f.ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->table_data_id, "12");
  ASSERT_TRUE(row->create_time);
  f.create_time = "01/05/2024";
  EXPECT_TRUE(f.ToEntity().error().Text().starts_with("reportSchema field createTime err, "));
  Report stored;
  // Unset texts and times of a report are written as empty texts, so these keys are present even
  // for an empty row.
  Json j = ConvertFrom<ReportSchema>(stored).ToJson();
  EXPECT_EQ(j["name"], "");
  EXPECT_EQ(j["startTime"], "");
  // The record id alone does not bring back a tableData object.
  stored.table_data_id = "r1";
  EXPECT_FALSE(ConvertFrom<ReportSchema>(stored).ToJson().contains("tableData"));
  auto bad = std::make_shared<User>();
  // A creator that fails to convert fails the report. The table definition handles the same
  // situation by substituting an empty user form.
  bad->custom = "{";
  stored.creator = bad;
  EXPECT_TRUE(FromError<ReportSchema>(stored).starts_with("report field creator err, "));
  ReportCopy copy;
  copy.data = "[]";
  EXPECT_TRUE(FromError<ReportCopySchema>(copy).starts_with("reportCopy field Data err, "));
}

TEST(RuleForms, TypeAndWarnType) {
  RuleTableSchema f;
  // The list is set but empty and is written as "[]", while the type, never set, stays absent.
  f.warn_type = std::vector<std::string>{};
  auto row = f.ToEntity();
  EXPECT_FALSE(row->type);
  EXPECT_EQ(row->warn_type, "[]");
  RuleTable stored;
  // An object is stored where a list is expected, so decoding fails although the JSON is well
  // formed.
  stored.warn_type = R"({"a":1})";
  EXPECT_TRUE(FromError<RuleTableSchema>(stored).starts_with("ruleTable field WarnType err, "));
}

TEST(SmallForms, ValuesAndMessages) {
  SafeZoneSchema z;
  // Zero is written like any other number, and the same holds for the task progress further down.
  z.num = 0;
  EXPECT_EQ(z.ToEntity()->num, 0.0);
  SafeZone zr;
  zr.i18n_prop = "[]";
  EXPECT_TRUE(FromError<SafeZoneSchema>(zr).starts_with("safeZone field I18nProp err, "));
  ScriptSettingSchema s;
  EXPECT_FALSE(s.ToEntity()->content);
  ScriptSetting sr;
  sr.i18n_prop = "1";
  EXPECT_TRUE(FromError<ScriptSettingSchema>(sr).starts_with("scriptSetting field I18nProp err, "));

  TaskManagerSchema t;
  t.progress = 0;
  EXPECT_EQ(t.ToEntity()->progress, 0.0);
  TaskManager tr;
  // A creator id without a user object gives no creator here. The API permission below differs:
  // its user_id alone yields a user form that holds the id.
  tr.creator_id = "u1";
  EXPECT_FALSE(ConvertFrom<TaskManagerSchema>(tr).creator);

  APIPermission api;
  api.user_id = "u1";
  ASSERT_TRUE(ConvertFrom<APIPermissionSchema>(api).user);
  EXPECT_EQ(ConvertFrom<APIPermissionSchema>(api).user->id, "u1");
  // An empty id means no user at all, not a user form with an empty id.
  api.user_id = "";
  EXPECT_FALSE(ConvertFrom<APIPermissionSchema>(api).user);
  APIPermissionSchema none;
  EXPECT_EQ(none.FromEntity(nullptr).error().Text(), "apimermission is nil");

  OauthAppSchema o;
  o.clientsecret = "";
  EXPECT_FALSE(o.ToEntity()->clientsecret) << "an update keeps the stored secret";
}

}  // namespace
}  // namespace core::entity
