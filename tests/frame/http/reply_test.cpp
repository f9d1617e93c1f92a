#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>

#include "frame/http/reply.h"
#include "frame/i18n/bundle.h"
#include "frame/log/log.h"

namespace core::http {
namespace {

std::unique_ptr<Context> MakeContext(const std::string& method, const std::string& path,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     const std::string& query = "", const std::string& body = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.raw_query = query;
  r.query = ParseQuery(query);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = body;
  return std::make_unique<Context>(std::move(r));
}

TEST(ReplyRequest, TokenAndProject) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string token;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer abc"}}, "", "abc"},
      {{{"authorization", "Bearer abc"}}, "token=q", "abc"},
      {{{"Authorization", "abc"}}, "token=q", ""},          // a header without the prefix: no token
      {{{"Authorization", "bearer abc"}}, "", ""},          // exact case only
      {{}, "token=q", "q"},
      {{}, "token=Bearer%20q", "q"},
      {{}, "", ""},
      {{{"Authorization", "Bearer "}}, "", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto c = MakeContext("GET", "/core/x", cases[i].headers, cases[i].query);
    EXPECT_EQ(GetToken(*c), cases[i].token);
  }
  EXPECT_EQ(GetProjectID(*MakeContext("GET", "/core/x")), "default");
  EXPECT_EQ(GetProjectID(*MakeContext("GET", "/core/x", {}, "x-request-project=q1")), "q1");
  EXPECT_EQ(GetProjectID(*MakeContext("GET", "/core/x", {{"X-Request-Project", "h1"}}, "x-request-project=q1")), "h1");
}

TEST(ReplyParseJSON, RewritesByMethodAndPath) {
  struct Case {
    std::string method, path, body;
    Json want;
  };
  const std::vector<Case> cases = {
      // Keys name properties and columns: they stay as sent, whatever they hold.
      {"POST", "/core/t/x/d", R"({"name":"O'Neil","p":"p1s","p1":1,"it's":{"p1Open":"p1"}})",
       Json{{"name", "Ou+0027Neil"}, {"p", "__project_id__s"}, {"p1", 1}, {"it's", {{"p1Open", "__project_id__"}}}}},
      {"PUT", "/report/a", R"({"a":"p1"})", Json{{"a", "__project_id__"}}},
      {"PATCH", "/warning/a", R"({"a":["p1","x'"]})", Json{{"a", {"__project_id__", "xu+0027"}}}},
      // Reads keep the project id; apostrophes are rewritten for every method.
      {"GET", "/core/t/x/d", R"({"a":"p1'"})", Json{{"a", "p1u+0027"}}},
      // Outside the prefixes only apostrophes.
      {"POST", "/other", R"({"a":"p1'"})", Json{{"a", "p1u+0027"}}},
      // "/core/data..." (and so "/core/dataRecord") is never rewritten.
      {"POST", "/core/data/save", R"({"a":"p1'"})", Json{{"a", "p1'"}}},
      {"POST", "/core/dataRecord", R"({"a":"p1'"})", Json{{"a", "p1'"}}},
      // A numeric project id does not touch numbers.
      {"POST", "/core/x", R"({"n":10,"m":[1,2.5]})", Json{{"n", 10}, {"m", {1, 2.5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto ctx = MakeContext(c.method, c.path, {{"x-request-project", "p1"}}, "", c.body);
    Json got;
    ASSERT_TRUE(ParseJSON(*ctx, got).has_value());
    // Compared as text: 1 and 1.0 are equal documents, but only one of them is what was sent.
    EXPECT_EQ(got.dump(), c.want.dump());
  }
  // A project id that is a number or a piece of JSON syntax never breaks the document.
  auto ctx = MakeContext("POST", "/core/x", {{"x-request-project", "1"}}, "", R"({"n":1,"s":"a1"})");
  Json got;
  ASSERT_TRUE(ParseJSON(*ctx, got).has_value());
  EXPECT_EQ(got.dump(), (Json{{"n", 1}, {"s", "a__project_id__"}}).dump());
}

// Whole numbers stay the integers they were sent as, past 2^53 too; one that neither int64 nor uint64 nor a double
// holds exactly is refused with its member's name, never rounded.
TEST(ReplyParseJSON, IntegersAreKeptExactly) {
  struct Case {
    std::string body;
    std::string want;  // the document as text; empty: refused
    std::string field = {};
  };
  const std::vector<Case> cases = {
      {R"({"n":1735000000123456789})", R"({"n":1735000000123456789})"},
      {R"({"n":9223372036854775807})", R"({"n":9223372036854775807})"},
      {R"({"n":-9223372036854775808})", R"({"n":-9223372036854775808})"},
      {R"({"n":9007199254740993})", R"({"n":9007199254740993})"},
      {R"({"n":18446744073709551615})", R"({"n":18446744073709551615})"},
      {R"({"a":[{"n":2.5e3,"m":0.1}]})", R"({"a":[{"m":0.1,"n":2500.0}]})"},
      // Past uint64 a double holds 2^64 itself, but not its neighbour.
      {R"({"n":18446744073709551616})", R"({"n":1.8446744073709552e+19})"},
      {R"({"x":1,"big":18446744073709551617})", "", "big"},
      {R"({"list":[1,-99999999999999999999]})", "", "list"},
      // Fractions and exponents: the whole part must be the double's own; what no double keeps of the fraction
      // (0.1) is no refusal.
      {R"({"d":0.1,"e":-1.5,"f":1e-300,"g":9007199254740992.0,"h":2.5e15})",
       R"({"d":0.1,"e":-1.5,"f":1e-300,"g":9.007199254740992e+15,"h":2.5e+15})"},
      {R"({"n":9007199254740993.0})", "", "n"},
      {R"({"x":0.5,"n":-9007199254740993.25})", "", "n"},
      {R"({"n":1.152921504606847e18})", "", "n"},
      // Past the 64-bit integers a decimal is the double nearest to it: no integer column takes it either way.
      {R"({"m":-1e300})", R"({"m":-1e+300})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ctx = MakeContext("POST", "/core/x", {}, "", c.body);
    Json got;
    auto st = ParseJSON(*ctx, got);
    if (c.want.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().status, 400);
      EXPECT_EQ(st.error().code, 100020001);
      EXPECT_EQ(st.error().field, c.field);
      EXPECT_NE(st.error().message.find(c.field), std::string::npos) << st.error().message;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(got.dump(), c.want);
  }
}

std::string QueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The texts a read compares with stored texts get the form the writes of the same paths stored them in; keys,
// operators, anchors and ids the server made stay as sent.
TEST(ReplyRewriteLookups, FilterOperandsAndPathIdsTakeTheStoredForm) {
  struct Case {
    std::string name, method, path, pattern;
    Json filter, want;
    std::string id, want_id;
    std::string project = "p1";
  };
  const Json plain{{"p1Open", true}, {"name", "P-p1-9"}};
  const std::vector<Case> cases = {
      {"equality, lists and nested operators", "GET", "/core/t/x/d", "/core/t/:table/d",
       Json{{"p1Open", true},
            {"name", "P-p1-9"},
            {"n", {"O'Brien", "p1", 3}},
            {"$or", {{{"a", {{"$in", {"p1'"}}}}}, {{"b", {{"$ne", "p1"}, {"$gt", 2}}}}}}},
       Json{{"p1Open", true},
            {"name", "P-__project_id__-9"},
            {"n", {"Ou+0027Brien", "__project_id__", 3}},
            {"$or", {{{"a", {{"$in", {"__project_id__u+0027"}}}}}, {{"b", {{"$ne", "__project_id__"}, {"$gt", 2}}}}}}},
       "", ""},
      {"like patterns keep their anchors", "GET", "/core/t/x/d", "/core/t/:table/d",
       Json{{"a", {{"$regex", "^p1'"}}},
            {"b", {{"$regex", "x'p1$"}}},
            {"c", {{"$not", {{"$regex", "^p1$"}}}}},
            {"d", {{"$regex", "^"}}}},
       Json{{"a", {{"$regex", "^__project_id__u+0027"}}},
            {"b", {{"$regex", "xu+0027__project_id__$"}}},
            {"c", {{"$not", {{"$regex", "^__project_id__$"}}}}},
            {"d", {{"$regex", "^"}}}},
       "", ""},
      {"a dashboard id", "GET", "/core/dashboard/x", "/core/dashboard/:id", plain,
       Json{{"p1Open", true}, {"name", "P-__project_id__-9"}}, "O'p1", "Ou+0027__project_id__"},
      {"a deletion by id", "DELETE", "/core/dashboard/x", "/core/dashboard/:id/a", plain,
       Json{{"p1Open", true}, {"name", "P-__project_id__-9"}}, "p1", "__project_id__"},
      {"an id the server made", "GET", "/core/t/x/d/y", "/core/t/:table/d/:id",
       Json{{"name", "xa1"}, {"ids", {"63bbe63057ed18243e9d9a10", "63bbe63057ed18243e9d9a1"}}},
       Json{{"name", "x__project_id__"}, {"ids", {"63bbe63057ed18243e9d9a10", "63bbe63057ed18243e9d9__project_id__"}}},
       "63bbe63057ed18243e9d9a10", "63bbe63057ed18243e9d9a10", "a1"},
      {"a catch-all is a path, not an id", "PATCH", "/core/x/p1/y", "/core/x/*id", plain,
       Json{{"p1Open", true}, {"name", "P-__project_id__-9"}}, "/p1/y", "/p1/y"},
      {"outside the project prefixes only apostrophes", "GET", "/other/x", "/other/:id", Json{{"a", "p1'"}},
       Json{{"a", "p1u+0027"}}, "p1'", "p1u+0027"},
      {"nothing under /core/data", "GET", "/core/dataRecord/x", "/core/dataRecord/:id", Json{{"a", "p1'"}},
       Json{{"a", "p1'"}}, "p1'", "p1'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Json option{{"filter", k.filter}, {"limit", 10}, {"sort", {{"p1", 1.0}}}, {"project", {{"p1'", 1}}}};
    auto c =
        MakeContext(k.method, k.path, {{"x-request-project", k.project}}, "a=p1&query=" + QueryEscape(option.dump()));
    c->SetChain(std::make_shared<HandlersChain>(), k.pattern);
    if (!k.id.empty()) c->MutablePathParams() = {{"table", "p1"}, {"id", k.id}};
    detail::RewriteLookups(*c);
    Json got = Json::parse(c->Query("query"));
    EXPECT_EQ(got["filter"], k.want);
    // Everything beside the filter is the caller's: numbers keep their kind, projections and sorts their keys.
    EXPECT_EQ(got["limit"], 10);
    EXPECT_TRUE(got["sort"]["p1"].is_number_float());
    EXPECT_EQ(got["project"], (Json{{"p1'", 1}}));
    EXPECT_EQ(c->Query("a"), "p1");
    if (!k.id.empty()) {
      EXPECT_EQ(c->Param("id"), k.want_id);
      EXPECT_EQ(ParamAsSent(*c, "id"), k.id);
      // A table id is rewritten where the route names it.
      EXPECT_EQ(c->Param("table"),
                k.pattern.find("/:table/") != std::string::npos && k.project == "p1" ? "__project_id__" : "p1");
    }
  }
  // A handler's own lookups (the id of a catch-all, a filter it reads itself) get the same forms, and a second
  // rewriting changes nothing more, even for a project id that is a piece of the escape.
  for (const auto& [project, text, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"p1", "O'p1", "Ou+0027__project_id__"},
                                                                      {"u", "x'u", "xu+0027__project_id__"},
                                                                      {"0", "0'", "__project_id__u+0027"}}) {
    auto c = MakeContext("PATCH", "/core/t/x/d/y", {{"x-request-project", project}});
    EXPECT_EQ(LookupText(*c, text), want) << project;
    EXPECT_EQ(LookupText(*c, LookupText(*c, text)), want) << project;
    Json filter{{"name", text}, {"$or", {{{"a", {{"$regex", "^" + text}}}}}}};
    RewriteFilterOperands(*c, filter);
    RewriteFilterOperands(*c, filter);
    EXPECT_EQ(filter, (Json{{"name", want}, {"$or", {{{"a", {{"$regex", "^" + want}}}}}}})) << project;
  }

  // A query that is no JSON is left for the handler to refuse.
  auto bad = MakeContext("GET", "/core/t/x/d", {{"x-request-project", "p1"}}, "query=%7Bp1'");
  detail::RewriteLookups(*bad);
  EXPECT_EQ(bad->Query("query"), "{p1'");
}

struct Form {
  std::string name;
  Status Validate() const {
    if (name.empty()) return Fail(Errorf("Key: 'Form.Name' Error:Field validation for 'Name' failed on the 'required' tag"));
    return Ok();
  }
};
void from_json(const Json& j, Form& f) { f.name = j.value("name", ""); }
void to_json(Json& j, const Form& f) { j = Json{{"name", f.name}}; }

TEST(ReplyParseJSON, FailuresAre400WithTheParseCode) {
  for (const std::string body : {"", "{bad", R"({"name":""})"}) {
    SCOPED_TRACE(body);
    auto ctx = MakeContext("POST", "/core/x", {}, "", body);
    Form f;
    auto st = ParseJSON(*ctx, f);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().status, 400);
    EXPECT_EQ(st.error().code, 100020001);
    EXPECT_TRUE(st.error().message.starts_with("解析请求参数发生错误 - ")) << st.error().message;
  }
  auto ctx = MakeContext("POST", "/core/x", {}, "", R"({"name":"it's"})");
  Form f;
  ASSERT_TRUE(ParseJSON(*ctx, f).has_value());
  EXPECT_EQ(f.name, "itu+0027s");
}

TEST(ReplyResJSON, RestoresPlaceholderOnGetAndApostrophesAlways) {
  Json v{{"b", "__project_id__/xu+0027"}, {"a", "<&>"}};
  auto get = MakeContext("GET", "/core/x", {{"x-request-project", "p\"1"}});
  ResJSON(*get, 200, v);
  EXPECT_EQ(get->Res().body, R"({"a":"\u003c\u0026\u003e","b":"p\"1/x'"})");
  EXPECT_EQ(get->Res().headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(get->IsAborted());
  auto post = MakeContext("POST", "/core/x", {{"x-request-project", "p1"}});
  ResJSON(*post, 201, v);
  EXPECT_EQ(post->Status(), 201);
  EXPECT_EQ(post->Res().body, R"({"a":"\u003c\u0026\u003e","b":"__project_id__/x'"})");
}

// Texts full of what the placeholder and the escape start with ("_", "u"), near misses, overlaps and both at the
// ends: the reply replaces exactly what a plain search-and-replace would.
TEST(ReplyResJSON, ReplacesExactlyWhatStands) {
  auto plain = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
      s.replace(pos, from.size(), to);
    }
    return s;
  };
  const std::vector<std::string> texts{
      "__project_id__",
      "u+0027",
      "___project_id___u+0027u+0027",
      "__project_id_ _project_id__ __project_idu+002 +0027 u+002",
      R"([{"_a":1,"_table":"__project_id__","on":true},{"__project_id__":"u+u+0027"}])",
      "j+__project_id____project_id__",
      "",
      "_",
  };
  for (const auto& t : texts) {
    auto get = MakeContext("GET", "/core/x", {{"x-request-project", "P"}});
    ResJSONText(*get, 200, t);
    EXPECT_EQ(get->Res().body, plain(plain(t, "__project_id__", "P"), "u+0027", "'")) << t;
  }
}

class ReplyResError : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = i18n::Bundles::FromMessages({{"en", {{"400", "Bad request"}, {"120010001", "No table {{.table}}"}}},
                                           {"zh", {{"400", "请求发生错误"}}}});
    ASSERT_TRUE(b.has_value());
    bundles = std::move(*b);
  }
  Json Reply(Context& c) { return Json::parse(c.Res().body); }
  i18n::Bundles bundles;
};

TEST_F(ReplyResError, BodiesStatusesAndSharedErrorsUntouched) {
  const Error nf_before = errs::NotFound();
  {
    auto c = MakeContext("GET", "/core/x");
    ResError(*c, errs::NotFound(), 404);
    EXPECT_EQ(c->Status(), 404);
    EXPECT_EQ(Reply(*c), (Json{{"code", 100030002}, {"detail", "资源不存在"}, {"field", ""}, {"message", "资源不存在"}}));
  }
  EXPECT_EQ(errs::NotFound().status, nf_before.status);
  EXPECT_EQ(errs::NotFound().message, nf_before.message);
  {
    auto c = MakeContext("GET", "/core/x");
    ResError(*c, nullptr);
    EXPECT_EQ(c->Status(), 500);
    EXPECT_EQ(Reply(*c), (Json{{"code", 500}, {"detail", "服务器发生错误"}, {"field", ""}, {"message", "服务器发生错误"}}));
  }
  {
    // A plain error: 400/400, the translation of "400" in the request's language.
    auto c = MakeContext("GET", "/core/x");
    c->SetBundles(&bundles);
    c->ctx().lang = "en";
    ResError(*c, Errorf("boom"));
    EXPECT_EQ(c->Status(), 400);
    EXPECT_EQ(Reply(*c), (Json{{"code", 400}, {"detail", "boom"}, {"field", ""}, {"message", "Bad request"}}));
  }
  {
    // Without bundles the plain error's own text.
    auto c = MakeContext("GET", "/core/x");
    ResError(*c, Errorf("boom"));
    EXPECT_EQ(Reply(*c)["message"], "boom");
  }
  {
    // The field rule: the field's entry holds the message, keys sorted; a field named like one of the reply's own
    // keys leaves that key alone (the number stays in "code").
    Error e = NewResponseWithField(400, "name", 120010001, Json{{"table", "t1"}}, "表不存在");
    auto c = MakeContext("GET", "/core/x");
    c->SetBundles(&bundles);
    c->ctx().lang = "en";
    ResError(*c, e);
    EXPECT_EQ(c->Res().body, R"({"code":120010001,"detail":"表不存在","message":"No table t1","name":"No table t1"})");
    Error f = NewResponseWithField(400, "code", 120010002, Json::object(), "坏");
    auto d = MakeContext("GET", "/core/x");
    ResError(*d, f);
    EXPECT_EQ(d->Res().body, R"({"code":120010002,"detail":"坏","message":"坏"})");
  }
  {
    // A wrapped error with no message takes its cause's text.
    Error cause = Errorf("disk full");
    auto c = MakeContext("GET", "/core/x");
    ResError(*c, Wrap400Err(cause, 120020001));
    EXPECT_EQ(Reply(*c), (Json{{"code", 120020001}, {"detail", "disk full"}, {"field", ""}, {"message", "disk full"}}));
  }
}

// A server that could not be reached keeps the reply's status and code, but neither its message nor its detail
// names the server: plain, wrapped as a store error, or deep in a chain.
TEST_F(ReplyResError, AnUnreachableServerIsNotNamed) {
  const Error driver = KindError(ErrorKind::kConnection,
                                 "connection to server at \"127.0.0.1\", port 55432 failed: Connection refused");
  struct Case {
    Error err;
    int status;
    int64_t code;
  };
  const Case cases[] = {
      {driver, 400, 400},
      {Wrap400Err(driver, 100030001), 400, 100030001},
      {WrapResponse(Wrap400Err(driver, 100030001), 500, 500, Json(), "服务器发生错误"), 500, 500},
  };
  for (const auto& k : cases) {
    auto c = MakeContext("GET", "/core/x");
    ResError(*c, k.err);
    SCOPED_TRACE(c->Res().body);
    EXPECT_EQ(c->Status(), k.status);
    EXPECT_EQ(Reply(*c)["code"], k.code);
    EXPECT_EQ(Reply(*c)["detail"], kUnreachableText);
    EXPECT_EQ(c->Res().body.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(c->Res().body.find("55432"), std::string::npos);
  }
}

// A refusal the caller caused is a warning naming the route, the project, the caller and the code, folded per
// address; a server fault is an error, with the stack when the reply is a 5xx.
TEST_F(ReplyResError, LogsRefusalsAsFoldedWarningsAndServerFaultsAsErrors) {
  char name[] = "/tmp/core-http-log-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  log::Options o;
  o.format = "json";
  o.output = "file";
  o.output_file = name;
  o.level = 4;
  ASSERT_TRUE(log::InitLogger(o).has_value());
  auto from = [](const std::string& ip) {
    auto c = MakeContext("POST", "/core/fold", {{"x-request-project", "p7"}});
    c->Req().client_ip = ip;
    c->ctx().user_id = "u9";
    return c;
  };
  // Ten refusals from one address, one from another: two lines.
  for (int i = 0; i < 10; ++i) ResError(*from("10.9.9.1"), Errorf("boom"));
  ResError(*from("10.9.9.2"), Errorf("boom"));
  // A 400 whose cause is an unreachable store, from two addresses (the fault is the server's: one folded line),
  // and a 500.
  for (const char* ip : {"10.9.9.1", "10.9.9.2", "10.9.9.1"}) {
    ResError(*from(ip), Wrap400Err(KindError(ErrorKind::kConnection, "db gone"), 100030001));
  }
  ResError(*from("10.9.9.1"), WrapResponse(Errorf("disk gone"), 500, 500, Json(), "服务器发生错误"));
  // Refusals for load: a busy 503 (wrapped, as a service passes it on), a 413 and a 429, each many times.
  const Error busy = WithKind(NewResponse(503, 503, Json::object(), "服务器繁忙"), ErrorKind::kUnavailable);
  for (int i = 0; i < 20; ++i) {
    ResError(*from("10.9.9.3"), WrapResponse(busy, 500, 503, Json(), ""), 503);
    ResError(*from("10.9.9.3"), WrapResponse(Errorf("too big"), 413, 413, Json(), ""));
    ResError(*from("10.9.9.3"), WrapResponse(Errorf("too often"), 429, 429, Json(), ""));
  }
  {
    auto c = MakeContext("GET", "/core/x");
    ResOK(*c);  // no error, nothing logged
    EXPECT_EQ(c->Res().body, R"({"status":"OK"})");
  }
  log::Shutdown();
  std::ifstream in(name);
  std::vector<Json> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(Json::parse(l));
  }
  std::remove(name);
  ASSERT_TRUE(log::InitLogger(log::Options{}));
  ASSERT_EQ(lines.size(), 7u) << Json(lines).dump();
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(lines[i]["level"], "WARN");
    const std::string msg = lines[i]["msg"];
    for (const char* part : {"POST", "项目[p7]", "用户[u9]", "代码 400", "boom"}) {
      EXPECT_NE(msg.find(part), std::string::npos) << part << " in " << msg;
    }
  }
  EXPECT_NE(lines[0]["msg"].get<std::string>().find("10.9.9.1"), std::string::npos);
  EXPECT_NE(lines[1]["msg"].get<std::string>().find("10.9.9.2"), std::string::npos);
  EXPECT_EQ(lines[2]["level"], "ERROR");
  for (const char* part : {"服务不可达 POST", "项目[p7]", "代码 100030001", "db gone"}) {
    EXPECT_NE(lines[2]["msg"].get<std::string>().find(part), std::string::npos) << part << " in " << lines[2];
  }
  EXPECT_EQ(lines[3]["level"], "ERROR");
  EXPECT_EQ(lines[3]["msg"], "disk gone");
  ASSERT_TRUE(lines[3].contains("stack"));
  EXPECT_TRUE(lines[3]["stack"].get<std::string>().starts_with("disk gone\n")) << lines[3]["stack"];
  EXPECT_NE(lines[3]["stack"].get<std::string>().find("reply_test.cpp"), std::string::npos);
  for (size_t i : {4u, 5u, 6u}) {
    EXPECT_EQ(lines[i]["level"], "WARN") << lines[i];
    EXPECT_FALSE(lines[i].contains("stack")) << lines[i];
    EXPECT_NE(lines[i]["msg"].get<std::string>().find("10.9.9.3"), std::string::npos) << lines[i];
  }
}

TEST(ReplyCopyByJson, CopiesAndRefusesNull) {
  Json src{{"a", 1}};
  Json dst;
  ASSERT_TRUE(CopyByJson(&dst, &src).has_value());
  EXPECT_EQ(dst, src);
  Json* none = nullptr;
  EXPECT_EQ(CopyByJson(none, &src).error().Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, none).error().Text(), "src cannot be nil");
}

}  // namespace
}  // namespace core::http
