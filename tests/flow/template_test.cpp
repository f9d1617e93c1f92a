/*
 * Checks how template texts become JSON values. Parse builds a tree of text, variable and script
 * expressions, Call evaluates it with the variables set in an EvalContext, and script parts run in
 * one ScriptRunner shared by the whole test program. DoConvertVariable applies the same steps to
 * every string value of a document. The value formatting and checksum functions that templates
 * rely on are tested directly first. Most tests pass null for the caches and the data client;
 * TemplateRefTest supplies them to follow stored references.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "cache/cache_env.h"
#include "flow/script_checksum.h"
#include "flow/script_runner.h"
#include "flow/template_convert.h"
#include "flow/template_expr.h"
#include "util/value_util.h"

namespace core::flow {
namespace {

// Built on the first call and kept until the program ends. The lambda uses EXPECT because ASSERT
// needs a function that returns void.
ScriptRunner& Runner() {
  static std::unique_ptr<ScriptRunner> runner = [] {
    ScriptRunnerOptions o;
    o.timeout = std::chrono::milliseconds(2000);
    auto r = ScriptRunner::Create(o, core::SystemClock());
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return std::move(*r);
  }();
  return *runner;
}

// "n" is present but null, to tell a null value from a missing variable; "#project" is the project
// id that shows up as p1 in error texts.
const Json kVars = {{"a", 5}, {"s", "x"}, {"obj", {{"k", 1}}}, {"big", 1234567}, {"#project", "p1"}, {"n", nullptr}};

// A parse error is returned as it is, before a context exists, so callers see parse and evaluation
// failures in the same way.
Result<Json> Eval(std::string_view tpl, const Json& vars = kVars) {
  auto e = Parse(tpl);
  if (!e) return Fail(e.error());
  // The three null pointers are the local cache, the Redis client and the data client; a template
  // that needs stored data fails here.
  EvalContext ev(*core::SystemClock(), nullptr, nullptr, nullptr, &Runner());
  ev.SetVariables(vars.dump());
  return e->Call(Ctx{}, ev);
}

TEST(FormatValueTest, DefaultTextForm) {
  // 1234567.0 has the exponent 6 and turns to scientific form, while 123456.0 stays plain. Lists
  // and maps print without commas or quotes, with map keys in sorted order.
  struct Case {
    Json v;
    std::string want;
  } cases[] = {
      {1234567.0, "1.234567e+06"}, {123456.0, "123456"}, {0.00001, "1e-05"}, {5.0, "5"}, {int64_t{7}, "7"},
      {nullptr, "<nil>"}, {true, "true"}, {"t", "t"}, {Json::array({"a", "b", 1.5}), "[a b 1.5]"},
      {Json{{"k", "v"}, {"a", Json::array({1, nullptr})}}, "map[a:[1 <nil>] k:v]"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::FormatValue(c.v), c.want) << c.v.dump();
}

TEST(CrcTest, ChecksumsOfKnownInputs) {
  const std::string abc = "abc";
  // The span only points into abc, so the string has to outlive it.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  Crc16 c16;
  EXPECT_EQ(c16.Checksum(bytes, 0x8005), 33664);
  EXPECT_EQ(c16.Checksum(bytes, 0xA001), 24735);
  // With no bytes to process the result is the start value 0xFFFF, whatever the polynomial.
  EXPECT_EQ(c16.Checksum({}, 0x1234), 0xFFFF);
  EXPECT_EQ(c16.Checksum(bytes, 0x8005), 33664);
  // 0x8005, 0xA001 and 0x1234 make three tables. The empty input built one too, and the second use
  // of 0x8005 added none.
  EXPECT_EQ(c16.Tables(), 3u);  // one table per polynomial, reused
  Crc32 c32;
  const std::string check = "123456789";
  std::span<const uint8_t> nine(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  // 0xCBF43926 is the well-known CRC-32 check value for "123456789".
  EXPECT_EQ(c32.Checksum(nine, 0xEDB88320u), 0xCBF43926u);
  EXPECT_EQ(c32.Checksum({}, 0xEDB88320u), 0u);
  Crc64 c64;
  EXPECT_EQ(c64.Checksum(nine, 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);  // CRC-64/XZ
  EXPECT_EQ(CrcModbus(nine), 0x4B37);
  EXPECT_EQ(CrcModbus({}), 0xFFFF);
}

TEST(ScriptChecksumTest, CrcObjectInScripts) {
  // The slice case starts one byte into its buffer and must still give the value of 'abc'. In the
  // last case the two equal constants cancel, leaving the checksum of the byte 0x12, which is what
  // bcd.encode(12, 1) produces. 0xCBF43926 is 3421780262, above the signed 32-bit range, so it
  // must not come back negative.
  struct Case {
    std::string tpl;
    Json want;
  } cases[] = {
      {"{#crc.checksum16(Buffer.from('abc'),0x8005)#}", 33664},
      {"{#crc.checksum16(Buffer.from('abc'),0xA001)#}", 24735},
      {"{#crc.checksumModbus(Buffer.alloc(0))#}", 65535},
      {"{#crc.checksum32(Buffer.from('123456789'),0xEDB88320)#}", 0xCBF43926u},
      {"{#crc.checksum32(Buffer.alloc(0),0xEDB88320) + crc.checksum64(Buffer.alloc(0),0x42)#}", 0},
      {"{#crc.checksum16(new Uint8Array([1,2,3]),0x8005)#}", 65535},
      {"{#crc.checksum16(Buffer.from([9,0x61,0x62,0x63]).slice(1),0x8005)#}", 33664},
      {"{#crc.checksumModbus(bcd.encode(12, 1))#}", 0x6f3e - 0x6f3e + int64_t(CrcModbus(std::array<uint8_t, 1>{0x12}))},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.tpl);
    ASSERT_TRUE(r.has_value()) << c.tpl << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.tpl;
  }
  // The data argument is checked before the polynomial: a call without arguments complains about
  // the data. A missing, NaN or null polynomial is refused alike. The endless loop with a catch
  // must end with the polynomial message, which shows that the stop ended it and not the time
  // limit.
  struct Stop {
    std::string tpl;
    std::string text;
  } stops[] = {
      {"{#crc.checksum16()#}", "data 参数不是有效的 Buffer 对象, <nil>"},
      {"{#crc.checksumModbus(5)#}", "data 参数不是有效的 Buffer 对象, 5"},
      {"{#crc.checksum16(Buffer.from('abc'))#}", "无效的二项式"},
      {"{#crc.checksum16(Buffer.from('abc'), NaN)#}", "无效的二项式"},
      {"{#crc.checksum32(Buffer.from('abc'), null)#}", "无效的二项式"},
      // A stop cannot be caught by the script.
      {"{#(function(){ try { crc.checksum16() } catch (e) { return 'caught' } })()#}", "data 参数不是有效的 Buffer 对象"},
      {"{#(function(){ for(;;) { try { crc.checksum16(Buffer.from('a')) } catch (e) {} } })()#}", "无效的二项式"},
  };
  for (const auto& c : stops) {
    auto r = Eval(c.tpl);
    ASSERT_FALSE(r.has_value()) << c.tpl << " gave " << r->dump();
    EXPECT_EQ(r.error().code, kCodeHandlerCall) << c.tpl;
    // Position 0 means the error starts with this text, with nothing put before it.
    EXPECT_EQ(r.error().Text().find(c.text), 0u) << c.tpl << ": " << r.error().Text();
  }
}

TEST(TemplateEvalTest, LibrariesThroughTemplates) {
  struct Case {
    std::string tpl;
    Json want;
  } cases[] = {
      {"{#CryptoJS.MD5('abc').toString()#}", "900150983cd24fb0d6963f7d28e17f72"},
      {"{#formulajs.SUM(1,2,3)#}", 6},
      {"{#moment('2024-03-31').add(1,'M').format('YYYY-MM-DD')#}", "2024-04-30"},
      {"{#iconv.decode(Buffer.from([0xc4,0xe3,0xba,0xc3]),'gbk')#}", "你好"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.tpl);
    ASSERT_TRUE(r.has_value()) << c.tpl << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.tpl;
  }
}

TEST(TemplateEvalTest, ValuesAndTheirTypes) {
  // A template that is one single expression keeps the type of its value; anything around it makes
  // the result text. An object then prints in one of three ways: as JSON when it comes first, as
  // escaped JSON between quotes, and as map[k:1] after plain text. Closing marks without an
  // opening one are plain text.
  struct Case {
    std::string tpl;
    Json want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"{{a}}", 5},
      {"n={{a}}", "n=5"},
      {"{{a}}{{s}}", "5x"},
      {"{{obj}}", Json{{"k", 1}}},
      {"{{obj}} end", "{\"k\":1} end"},
      {"say \"{{obj}}\" now", "say \"{\\\"k\\\":1}\" now"},
      {"say {{obj}} now", "say map[k:1] now"},
      {"v {{big}}", "v 1.234567e+06"},
      {"{{n}}", nullptr},
      {"{#1+2#}", 3},
      {"{#{{a}}*2#}", 10},
      {"{#{#1#}+1#}", 2},
      {"{##}", nullptr},
      {"a}} and #}", "a}} and #}"},
      {"{{#$u}}", nullptr},
  };
  Json vars = kVars;
  // Present with a null value, "#$u" evaluates to null; a "#$" name that is not set at all is an
  // error.
  vars["#$u"] = nullptr;
  for (const auto& c : cases) {
    auto r = Eval(c.tpl, vars);
    ASSERT_TRUE(r.has_value()) << c.tpl << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.tpl;
  }
  // 5 and 5.0 compare equal in Json, so the types need checks of their own: a variable's number
  // comes back as a float, a script's whole number as an integer.
  EXPECT_TRUE(Eval("{{a}}")->is_number_float());
  EXPECT_TRUE(Eval("{#1+2#}")->is_number_integer());
  auto date = Eval("{{#$time.date }}");
  ASSERT_TRUE(date.has_value());
  // The real clock is in use, so only the length can be checked: 10 characters for a date like
  // 2024-05-15, 19 with the time of day.
  EXPECT_EQ(date->get<std::string>().size(), 10u);
  EXPECT_EQ(Eval("{{#$time}}")->get<std::string>().size(), 19u);
}

TEST(TemplateEvalTest, Failures) {
  // Blanks belong to a plain variable name, so " a " is not found although "a" exists, but they
  // are trimmed from the name of a system variable.
  struct Case {
    std::string tpl;
    std::string text;
  } cases[] = {
      {"{#'{{a}}'#}", "脚本 {#'{{a}}'#} 模版表达式错误"},
      {"{{#$x}}", "变量[#$x]配置格式不正确"},
      {"{{ a }}", "模版[ a ]变量未找到"},
      {"{{}}", "模版[]变量未找到"},
      {"{{#$systemVariable. speed }}", "项目[p1]变量[speed]查询系统变量错误,数据访问未配置"},
      {"{{#$r.name}}", "项目[p1]变量[#$r.name]ID变量为空"},
  };
  for (const auto& c : cases) {
    auto r = Eval(c.tpl);
    ASSERT_FALSE(r.has_value()) << c.tpl;
    EXPECT_EQ(r.error().Text(), c.text) << c.tpl;
  }
  Json no_project = kVars;
  no_project.erase("#project");
  // The project is checked before data access, so this message differs from the one for a missing
  // data client.
  EXPECT_EQ(Eval("{{#$systemVariable.x}}", no_project).error().Text(), "项目id变量为空");
  // The first "#}" closes the script, whose text is a lone "}". It parses as a template and fails
  // only when the script runs.
  auto script = Eval("{#}#}");
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(script.error().code, kCodeScriptRun);
}

TEST(TemplateParseTest, StructureAndSyntaxErrors) {
  auto e = Parse("x{#a+{{b}}#}y");
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->children.size(), 3u);
  // The children are the text "x", the script and the text "y"; the script has children of its
  // own, because variables may stand inside it.
  const Expr& s = e->children[1];
  EXPECT_EQ(s.kind, ExprKind::kScript);
  ASSERT_EQ(s.children.size(), 2u);
  EXPECT_EQ(s.children[0].content, "a+");
  EXPECT_EQ(s.children[1].Variable(), "b");
  EXPECT_EQ(Parse("{{#$time.date}}")->children[0].kind, ExprKind::kSystemTime);
  EXPECT_EQ(Parse("{{#$systemVariable.v}}")->children[0].path, "v");

  struct Case {
    std::string tpl;
    std::string text;
  } cases[] = {
      {"{{a{#1#}}}",
       "parse expr '{{a{#1#}}}' failed, syntax: previous node variable expression at position 0 '{{a{#1#}}}' cannot "
       "contains sub-expressions"},
      {"x{{a", "syntax: not found the suffix '}}' of previous node variable expression in 'a'"},
      {"{#}", "syntax: not found the suffix '#}' of script expression in '}'"},
      {"{{#$time", "syntax: not found the suffix '}}' of system variable expression in ''"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.tpl);
    // The part quoted after "in" is what follows the opening mark: 'a' for "x{{a", and nothing for
    // "{{#$time".
    ASSERT_FALSE(r.has_value()) << c.tpl;
    EXPECT_EQ(r.error().Text(), c.text) << c.tpl;
  }
  // Hostile templates: nesting far too deep, many markers, NUL bytes.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{#";
  for (int i = 0; i < 5000; ++i) deep += "#}";
  // The marks are balanced, so it is the depth of 5000 that is refused.
  EXPECT_FALSE(Parse(deep).has_value());
  std::string many;
  for (int i = 0; i < 50000; ++i) many += "{{s}}";
  auto m = Eval(many);
  ASSERT_TRUE(m.has_value());
  // Width is not limited in the same way: 50000 variables side by side each add one "x".
  EXPECT_EQ(m->get<std::string>().size(), 50000u);
  // The explicit length 7 is needed because a C string would end at the NUL; "a", the NUL and
  // "{{s}}" are 1 + 1 + 5 characters.
  EXPECT_EQ(*Eval(std::string("a\0{{s}}", 7)), std::string("a\0x", 3));
}

TEST(ConvertVariableTest, DocumentsAreConvertedWhole) {
  EvalContext ev(*core::SystemClock(), nullptr, nullptr, nullptr, &Runner());
  // Keys lose the "@#" of "@#$" but are not evaluated, so the key "{{a}}" stays. Only string
  // values are converted, at any depth: y becomes 5 + 1 = 6, while numbers, null and empty
  // containers pass through.
  const Json settings = {{"@#$gte", "{{a}}"},
                         {"{{a}}", "{{s}}"},
                         {"list", {"price @#$5", 3, true, nullptr, Json::object(), Json::array()}},
                         {"deep", {{"x", {{"y", "{#{{a}}+1#}"}}}}}};
  auto r = DoConvertVariable(Ctx{}, ev, kVars, settings);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Json want = {{"$gte", 5},
                     {"{{a}}", "x"},
                     {"list", {"price $5", 3, true, nullptr, Json::object(), Json::array()}},
                     {"deep", {{"x", {{"y", 6}}}}}};
  EXPECT_EQ(*r, want);
  // A text result holding "@#$" is replaced too; other results are not touched.
  Json vars = kVars;
  vars["t"] = "a@#$b";
  EXPECT_EQ(*ConvertVariable(Ctx{}, ev, vars.dump(), Json("{{t}}")), "a$b");

  // One bad value fails the whole document, although "ok" could be converted. Parse errors and
  // evaluation errors get different prefixes, both quoting the template.
  auto bad = DoConvertVariable(Ctx{}, ev, kVars, Json{{"ok", "{{a}}"}, {"z", "x{{a"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "解析模版[x{{a]错误,syntax: not found the suffix '}}' of previous node variable expression in 'a'");
  auto failed = DoConvertVariable(Ctx{}, ev, kVars, Json::array({"{{nope}}"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "处理模版[{{nope}}]变量错误,模版[nope]变量未找到");
  auto thrown = DoConvertVariable(Ctx{}, ev, kVars, Json("{#(function(){throw new Error('e1')})()#}"));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().Text(), "处理模版[{#(function(){throw new Error('e1')})()#}]变量错误,Error: e1");
}

// Stored-item references and system variables through the caches (the shared test Redis and a data client fake).
class TemplateRefTest : public cache::testing::CacheFixture {};

TEST_F(TemplateRefTest, ReferencesReadStoredItems) {
  cache::testing::RecordingDataClient data;
  data.Answer("user", "u1", std::string(R"({"id":"u1","name":"Ann","age":30})"));
  data.Answer("systemVariable", "speed", std::string(R"({"id":"speed","type":"number","value":12.5})"));
  data.AnswerData("tbl1", "r1", std::string(R"({"id":"r1","temp":{"v":[1,2]}})"));
  EvalContext ev(*core::SystemClock(), &Local(), &Cli(), &data, &Runner());
  // A reference is an object that names a stored item by its id and _tableName.
  const Json vars = {{"#project", project_},
                     {"#$u", {{"id", "u1"}, {"_tableName", "user"}}},
                     {"rec", {{"#$r", {{"id", "r1"}, {"_tableName", "tbl1"}}}}}};
  ev.SetVariables(vars.dump());
  // A path after the reference reads the stored item; without a path the reference object itself
  // is the value. In the nested case "1" is an index into [1,2] and gives 2.
  struct Case {
    std::string tpl;
    Json want;
  } cases[] = {
      {"{{#$u.name}}", "Ann"},
      {"hi {{#$u.name}}", "hi Ann"},
      {"{{#$u}}", Json{{"id", "u1"}, {"_tableName", "user"}}},
      {"{{rec.#$r.temp.v.1}}", 2.0},
      {"{{#$systemVariable.speed}}", 12.5},
  };
  for (const auto& c : cases) {
    auto e = Parse(c.tpl);
    ASSERT_TRUE(e.has_value());
    auto r = e->Call(Ctx{}, ev);
    ASSERT_TRUE(r.has_value()) << c.tpl << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.tpl;
  }
  // The item is found but lacks the field, which is an error and not null.
  auto missing = Parse("{{#$u.nothing}}")->Call(Ctx{}, ev);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "项目[" + project_ + "]变量[#$u.nothing]变量不存在");
  // The data client has no answer for u2, so the lookup itself fails.
  ev.SetVariables(Json{{"#project", project_}, {"#$u", {{"id", "u2"}, {"_tableName", "user"}}}}.dump());
  auto failed = Parse("{{#$u.name}}")->Call(Ctx{}, ev);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("查询用户错误: ", 0), 0u) << failed.error().Text();
}

}  // namespace
}  // namespace core::flow
