// JSON text of the API forms and records: sorted keys, escaping, number text, absent versus empty, always-written
// keys, and decoding into typed records.
#include <gtest/gtest.h>

#include "entity/entity.h"

namespace core::entity {
namespace {

// Pins the exact JSON text and the decoding rules of the API forms. The JsonText tests cover the
// plain encoder and decoder, the FormJson tests cover typed records built on them, and the rest
// cover the smaller setting blocks and byte lists. Most comparisons go through DumpText, which
// records a test failure and gives an empty text when encoding fails, so that a case table can
// carry on. Key order and number form are part of what is compared.
std::string DumpText(const Json& j) {
  auto t = EncodeJson(j);
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

struct EncodeCase {
  const char* name;
  Json value;
  const char* text;
};

// The keys B, a, b show byte order, in which capitals sort before small letters. Numbers switch
// form at the limits: 1e20 is written out in full and 1e21 is not, 1e-6 becomes 0.000001 and 1e-7
// keeps its exponent.
TEST(JsonText, EncodesAsThePlatformDoes) {
  const EncodeCase cases[] = {
      {"keys sorted by bytes", Json{{"b", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"b":1})"},
      {"html characters escaped", Json{{"t", "<a href=\"x\">&</a>"}},
       R"({"t":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"line separators escaped", Json{{"t", "a\u2028b\u2029"}}, R"({"t":"a\u2028b\u2029"})"},
      {"large float in exponent form", Json{{"n", 1e21}}, R"({"n":1e+21})"},
      {"below 1e21 in plain form", Json{{"n", 1e20}}, R"({"n":100000000000000000000})"},
      {"small float in exponent form", Json{{"n", 1e-7}}, R"({"n":1e-7})"},
      {"1e-6 in plain form", Json{{"n", 1e-6}}, R"({"n":0.000001})"},
      {"whole float without fraction", Json{{"n", 3.0}}, R"({"n":3})"},
      {"shortest round trip", Json{{"n", 0.1}}, R"({"n":0.1})"},
      {"no blanks", Json{{"l", Json::array({1, 2})}}, R"({"l":[1,2]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpText(c.value), c.text) << c.name;
}

// JSON has no way to write infinity, so encoding must fail with this exact text instead of writing
// null or a bare word.
TEST(JsonText, NonFiniteNumbersHaveNoJsonForm) {
  auto t = EncodeJson(Json{{"n", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "json: unsupported value: +Inf");
}

TEST(JsonText, DecodingReadsNumbersAsFloats) {
  auto v = DecodeJson(R"({"a":1,"b":[2,{"c":-3}]})");
  ASSERT_TRUE(v);
  // Even a whole number such as 1 becomes a float, also inside nested lists and objects, so code
  // that checks for an integer kind would miss decoded values. Writing it again still gives 1,
  // because whole floats are encoded without a fraction.
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE((*v)["b"][1]["c"].is_number_float());
  auto bad = DecodeJson("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unexpected end of JSON input");
}

// Absent and empty values, and the keys that are written also when empty.
TEST(FormJson, LeavesOutEmptyKeysAndWritesTheAlwaysWrittenOnes) {
  // The value under test is already a Json tree, so the dropping of keys happens in ToJson;
  // DumpText only turns what is left into text.
  struct Case {
    const char* name;
    Json json;
    const char* text;
  };
  RoleSchema role;
  role.id = "r1";
  role.permission = std::vector<std::string>{};  // present but empty: a list is left out when empty
  role.disabled = false;                         // an optional boolean that is present is written
  role.dashboard = Json::object();               // an empty object is left out

  // One member is set so that the expected text shows the other nine keys written with empty texts
  // next to it.
  DataServiceOp op;
  op.get = "svc";

  GeneralIDNameInterface picked;  // id of any kind, left out when absent
  picked.id = 0.0;

  TableSchema table;
  table.id = "t1";
  // Present but with nothing filled in: the outer record keeps it because it is present, and the
  // inner one then writes its full set of keys.
  table.data_source = DataServiceOp{};
  table.order = 0;

  const Case cases[] = {
      {"optional false and 0 are values", role.ToJson(), R"({"disabled":false,"id":"r1"})"},
      {"every key of DataServiceOp", ToJson(op),
       R"({"count":"","create":"","createMany":"","delete":"","deleteMany":"","get":"svc","getMany":"","replace":"","update":"","updateMany":""})"},
      {"a zero id is a value", ToJson(picked), R"({"id":0})"},
      {"nested record written whole", table.ToJson(),
       R"({"dataSource":{"count":"","create":"","createMany":"","delete":"","deleteMany":"","get":"","getMany":"","replace":"","update":"","updateMany":""},"id":"t1","order":0})"},
      {"data scope keys always written", ToJson(DataSetting{}),
       R"({"query":null,"selectRecord":null,"selectType":"","table":{"id":"","title":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpText(c.json), c.text) << c.name;
}

TEST(FormJson, DecodingIgnoresUnknownKeysAndRefusesWrongKinds) {
  Email e;
  // Set before decoding to show that decoding updates the record in place: the text has no port,
  // so 25 must survive.
  e.port = 25;
  ASSERT_TRUE(FromJsonText(R"({"host":"smtp","extra":1})", e));
  EXPECT_EQ(e.host, "smtp");
  EXPECT_EQ(e.port, 25) << "a key missing from the text keeps the member";
  EXPECT_FALSE(e.to);

  auto st = FromJsonText(R"({"port":"25"})", e);
  ASSERT_FALSE(st);
  // The text names the kind found, the record with the path of the member, and the kind expected,
  // so a renamed member or type changes this message.
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into field Email.port of type integer");

  EXPECT_FALSE(FromJsonText(R"({"port":2.5})", e)) << "an integer member refuses a fraction";

  WechatEE w;
  EXPECT_FALSE(FromJsonText(R"({"agentid":"1000"})", w)) << "agentid is a number in WechatEE";
  Dingtalk d;
  EXPECT_FALSE(FromJsonText(R"({"agentid":1000})", d)) << "agentid is a text in Dingtalk";

  RoleSchema role;
  EXPECT_FALSE(role.FromJson(Json{{"highSetting", Json::array()}})) << "an object member refuses a list";
  EXPECT_FALSE(role.FromJson(Json{{"mainmenu", Json::object()}})) << "a list member refuses an object";
  // Null is accepted for the same object member that refused a list just above, so null counts as
  // no value and not as a wrong kind.
  ASSERT_TRUE(role.FromJson(Json{{"name", "admin"}, {"highSetting", nullptr}}));
  EXPECT_EQ(role.name, "admin");
}

// Covers a nested record behind a pointer, a list, free-form JSON and text outside ASCII. The
// fraction 1.5 is a float before and after, so the schema trees compare equal.
TEST(FormJson, RoundTripsNestedForms) {
  TableSchema t;
  t.id = "t1";
  t.title = "设备";
  t.creator = std::make_shared<UserSchema>();
  t.creator->id = "u1";
  t.function = std::vector<std::string>{"a", "b"};
  t.schema = Json{{"properties", Json::object({{"x", 1.5}})}};
  auto text = ToJsonText(t);
  ASSERT_TRUE(text);

  TableSchema back;
  ASSERT_TRUE(FromJsonText(*text, back));
  EXPECT_EQ(back.title, "设备");
  ASSERT_TRUE(back.creator);
  EXPECT_EQ(back.creator->id, "u1");
  EXPECT_EQ(back.function, t.function);
  EXPECT_EQ(back.schema, t.schema);
  // Encoding the decoded record must give the same text again, which also catches members that the
  // checks above do not name. Sorted keys make this comparison possible.
  EXPECT_EQ(*ToJsonText(back), *text);
}

TEST(Blocks, WriteEveryMember) {
  Email e;
  e.host = "smtp.example.com";
  // Unlike the forms above, a block keeps its empty members: empty texts, 0, and null for the list
  // that was never set.
  EXPECT_EQ(DumpText(ToJson(e)), R"({"from":"","host":"smtp.example.com","password":"","port":0,"to":null})");

  LoginDuration d;
  // The count is a text and the time a number, and both must keep their kind on the way through.
  ASSERT_TRUE(FromJsonText(R"({"time":7200,"count":"2","unit":"hour"})", d));
  EXPECT_EQ(DumpText(ToJson(d)), R"({"count":"2","time":7200,"unit":"hour"})");

  RoleSpecificSetting s;
  EXPECT_EQ(DumpText(ToJson(s)), R"({"count":0,"role":{}})");

  Rule r;
  // Only this part of the rule is compared, so other members of a rule can change without touching
  // this test.
  EXPECT_EQ(DumpText(ToJson(r)["blockSetting"]), R"({"blockList":null,"disable":false,"type":""})");
  ExtraTagForRule tag;
  EXPECT_EQ(DumpText(ToJson(tag)), R"({"table":{"id":"","title":""}})");
}

// Both entries mention type a, but low has it as false, so the answer is high: the flag must be
// true, not merely present. A type that no entry lists gives an empty text.
TEST(Blocks, LogLevelOfAType) {
  LogInSetting s;
  ASSERT_TRUE(FromJsonText(
      R"({"logLevel":[{"name":"low","logType":{"a":false}},{"name":"high","logType":{"a":true,"b":true}}]})", s));
  EXPECT_EQ(s.LevelOf("a"), "high");
  EXPECT_EQ(s.LevelOf("c"), "");
}

// Three states stay apart: no bytes set gives null, an empty list gives [], and bytes are written
// as a list of decimal numbers up to 255, not as an encoded text.
TEST(CustomBytesJson, NullEmptyAndBytes) {
  CustomBytes b;
  EXPECT_EQ(DumpText(b.MarshalJSON()), "null");
  b.bytes = std::vector<uint8_t>{};
  EXPECT_EQ(DumpText(b.MarshalJSON()), "[]");
  b.bytes = std::vector<uint8_t>{1, 2, 255};
  EXPECT_EQ(DumpText(b.MarshalJSON()), "[1,2,255]");
}

}  // namespace
}  // namespace core::entity
