// The interface catalogs served in process on the engine, with the module's route rows and their token rules, on
// real PostgreSQL, MariaDB and SQLite.
#include <gtest/gtest.h>

#include <regex>

#include "../system/endpoint_fixture.h"
#include "dashboard/module.h"
#include "entity/helpers/store_fixture.h"
#include "frame/auth/http/caller.h"
#include "frame/http/middleware.h"
#include "frame/http/route_table.h"

namespace core::dashboard {
namespace {

using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;

class CatalogTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    module_ = std::make_unique<Module>(db);
    http::RouteTable table({"/core/theme", "/core/scriptSetting", "/core/resourceType", "/core/i18n",
                            "/core/treestruct"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    engine_->Use(http::EdgeInputMiddleware(GetParam(), 0));
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    token_ = system::testing::TokenFor(*auther_, project_, "u1");
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             bool with_token = true) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (with_token) h.emplace_back("Authorization", "Bearer " + token_);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return Serve(*engine_, method, target, h, body);
  }
  Reply Call(const std::string& method, const std::string& target, const Json& body) {
    return Call(method, target, body.dump());
  }
  // Creates an entry and answers its id.
  std::string Create(const std::string& group, const Json& body) {
    auto r = Call("POST", group, body);
    EXPECT_EQ(r.status, 200) << group << " " << r.body;
    return r.Doc().value("InsertedID", "");
  }
  Json Get(const std::string& path) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.Doc();
  }
  // The reply of a failure: its code, and the message also under the key of the field it names. A failure that
  // names the field "code" keeps the number there; its message is under "message" only.
  static void ExpectError(const Reply& r, int64_t code, const std::string& field = "", const std::string& msg = "") {
    EXPECT_EQ(r.status, 400) << r.body;
    Json d = r.Doc();
    EXPECT_EQ(d.value("code", Json()), code) << r.body;
    if (!msg.empty()) EXPECT_EQ(d.value("message", ""), msg) << r.body;
    if (!field.empty() && field != "code") {
      EXPECT_TRUE(d.contains(field)) << "no key " << field << " in " << r.body;
      EXPECT_EQ(d.value(field, Json()), d.value("message", Json())) << r.body;
    }
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  std::string token_;
};

TEST_P(CatalogTest, ThemeLifecycle) {
  // A table that does not exist yet lists nothing.
  auto empty = Call("GET", "/core/theme");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Doc(), Json::array());
  EXPECT_EQ(empty.headers.Get("Count"), "0");

  std::string id = Create("/core/theme", {{"name", "深色"}, {"config", {{"color", "black"}, {"size", 2}}},
                                          {"themeType", "dark"}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  Create("/core/theme", {{"id", "t2"}, {"name", "浅色"}, {"config", {{"color", "white"}}}});

  // Without a query: id and name only, no total.
  auto list = Call("GET", "/core/theme");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers.Get("Count"), "0");
  ASSERT_EQ(list.Doc().size(), 2u);
  for (const auto& item : list.Doc()) {
    EXPECT_EQ(item.size(), 2u) << item.dump();
    EXPECT_TRUE(item.contains("id") && item.contains("name")) << item.dump();
  }
  // A projection adds to id and name; withCount gives the total.
  auto q = Json{{"withCount", true}, {"project", {{"config", 1}}}, {"sort", {{"id", 1}}}};
  auto counted = Call("GET", "/core/theme?query=" + Escape(q.dump()));
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.headers.Get("Count"), "2");
  EXPECT_EQ(counted.Doc()[1], (Json{{"id", "t2"}, {"name", "浅色"}, {"config", {{"color", "white"}}}}));

  // PATCH with a dotted key replaces the whole config and keeps the name (no check without a name).
  ASSERT_EQ(Call("PATCH", "/core/theme/" + id, Json{{"config.color", "red"}}).status, 200);
  Json got = Get("/core/theme/" + id);
  EXPECT_EQ(got["config"], (Json{{"color", "red"}}));
  EXPECT_EQ(got["name"], "深色");
  EXPECT_EQ(got["themeType"], "dark");
  // Renaming to its own name passes: the entry itself is not counted.
  EXPECT_EQ(Call("PATCH", "/core/theme/" + id, Json{{"name", "深色"}}).status, 200);

  // PUT writes every column: a missing themeType is cleared.
  ASSERT_EQ(Call("PUT", "/core/theme/" + id, Json{{"name", "深色"}, {"config", {{"a", 1}}}}).status, 200);
  got = Get("/core/theme/" + id);
  EXPECT_FALSE(got.contains("themeType")) << got.dump();
  EXPECT_EQ(got["id"], id);
  // PUT of an id that names no theme inserts it.
  ASSERT_EQ(Call("PUT", "/core/theme/new1", Json{{"name", "新"}}).status, 200);
  EXPECT_EQ(Get("/core/theme/new1")["name"], "新");

  // Reading an unknown id answers an empty object; deleting it is not found.
  EXPECT_EQ(Get("/core/theme/nope"), Json::object());
  ExpectError(Call("DELETE", "/core/theme/nope"), 100030002, "", "资源不存在");
  ASSERT_EQ(Call("DELETE", "/core/theme/" + id).status, 200);
  EXPECT_EQ(Get("/core/theme/" + id), Json::object());
}

TEST_P(CatalogTest, NameRulesOfEveryCatalog) {
  for (const char* group : {"/core/theme", "/core/scriptSetting", "/core/resourceType", "/core/treestruct"}) {
    SCOPED_TRACE(group);
    ExpectError(Call("POST", group, Json{{"name", "  "}}), kCodeNameEmpty, "name");
    std::string id = Create(group, {{"name", "甲"}});
    Create(group, {{"name", "乙"}});
    if (std::string(group) == "/core/treestruct") {
      // Created under its name: the entry holding the name is the one the check leaves out, so the key refuses it.
      ExpectError(Call("POST", group, Json{{"name", "甲"}}), 100030001);
    } else {
      ExpectError(Call("POST", group, Json{{"name", "甲"}}), kCodeNameTaken, "name", "名称[甲]已被占用");
    }
    // A rename onto another entry's name is refused; a PATCH without a name skips the check.
    ExpectError(Call("PATCH", std::string(group) + "/" + id, Json{{"name", "乙"}}), kCodeNameTaken, "name");
    EXPECT_EQ(Call("PATCH", std::string(group) + "/" + id, Json::object()).status, 200);
    EXPECT_EQ(Get(std::string(group) + "/" + id)["name"], "甲");
    // Names are compared exactly: pattern characters are plain text.
    Create(group, {{"name", "甲%"}});
    Create(group, {{"name", "_"}});
  }
}

TEST_P(CatalogTest, DeleteOfAnUnknownId) {
  for (const char* group : {"/core/theme", "/core/scriptSetting", "/core/treestruct", "/core/i18n"}) {
    Create(group, {{"name", "x"}});
    ExpectError(Call("DELETE", std::string(group) + "/nope"), 100030002, "", "资源不存在");
  }
  Create("/core/resourceType", {{"name", "x"}});
  EXPECT_EQ(Call("DELETE", "/core/resourceType/nope").status, 200);
}

TEST_P(CatalogTest, TreeStructureIsNamedByItsName) {
  auto r = Call("POST", "/core/treestruct", Json{{"id", "x"}, {"name", "a"}, {"data", "[1,2]"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"InsertedID", "a"}}));
  EXPECT_EQ(Get("/core/treestruct/a"), (Json{{"id", "a"}, {"name", "a"}, {"data", "[1,2]"}}));
  EXPECT_EQ(Get("/core/treestruct/x"), Json::object());
  // The same name again passes the check (the entry under that id is left out) and fails on the key.
  ExpectError(Call("POST", "/core/treestruct", Json{{"name", "a"}}), 100030001);
  // After a rename the old entry keeps its id, and its new name is taken.
  ASSERT_EQ(Call("PATCH", "/core/treestruct/a", Json{{"name", "b"}}).status, 200);
  EXPECT_EQ(Get("/core/treestruct/a")["name"], "b");
  ExpectError(Call("POST", "/core/treestruct", Json{{"name", "b"}}), kCodeNameTaken, "name");
}

TEST_P(CatalogTest, ResourceTypeDepartures) {
  // Its rows are passed on as they are: a project without the table lists null.
  auto empty = Call("GET", "/core/resourceType");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Doc(), Json(nullptr));
  EXPECT_EQ(empty.headers.Get("Count"), "0");

  // Deleting from a table that does not exist yet removes nothing and succeeds, as for any unknown id.
  EXPECT_EQ(Call("DELETE", "/core/resourceType/nope").status, 200) << Call("DELETE", "/core/resourceType/nope").body;

  std::string id = Create("/core/resourceType", {{"name", "设备"}});
  // A replacement always checks the name, a change only a non-empty one; PATCH takes no dotted keys.
  ExpectError(Call("PUT", "/core/resourceType/" + id, Json{{"name", ""}}), kCodeNameEmpty, "name");
  EXPECT_EQ(Call("PATCH", "/core/resourceType/" + id, Json{{"name", ""}}).status, 200);
  EXPECT_EQ(Get("/core/resourceType/" + id), (Json{{"id", id}, {"name", "设备"}}));
  ASSERT_EQ(Call("PUT", "/core/resourceType/" + id, Json{{"name", "网关"}}).status, 200);
  auto list = Call("GET", "/core/resourceType?query=" + Escape(R"({"withCount":true})"));
  EXPECT_EQ(list.Doc(), (Json::array({{{"id", id}, {"name", "网关"}}})));
  EXPECT_EQ(list.headers.Get("Count"), "1");
}

TEST_P(CatalogTest, TranslationChecks) {
  std::string zh = Create("/core/i18n", {{"basic", {{"code", "zh"}, {"name", "Chinese"}}}, {"advanced", {{"a", 1}}}});
  EXPECT_EQ(zh.size(), 24u);
  ExpectError(Call("POST", "/core/i18n", Json{{"basic", {{"code", "zh"}, {"name", "Other"}}}}), kCodeIdTaken, "code",
              "标识[zh]已被占用");
  ExpectError(Call("POST", "/core/i18n", Json{{"basic", {{"code", "en"}, {"name", "Chinese"}}}}), kCodeNameTaken,
              "name", "名称[Chinese]已被占用");
  // Both broken: the code is reported.
  ExpectError(Call("POST", "/core/i18n", Json{{"basic", {{"code", "zh"}, {"name", "Chinese"}}}}), kCodeIdTaken, "code");
  ExpectError(Call("POST", "/core/i18n", Json{{"basic", {{"code", " "}}}}), kCodeIdEmpty, "code");
  {
    // The numbers behind the code failures, which the reply's "code" key carries the message of.
    I18NService svc(std::make_shared<I18NStore>(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {})));
    entity::I18NSchema doc;
    doc.basic = {{"code", "zh"}};
    auto st = svc.Create(ctx_, project_, doc);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code, kCodeIdTaken);
    EXPECT_EQ(st.error().field, "code");
    doc.basic = {{"code", ""}};
    st = svc.Create(ctx_, project_, doc);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code, kCodeIdEmpty);
  }
  ExpectError(Call("POST", "/core/i18n", Json{{"basic", {{"name", ""}}}}), kCodeNameEmpty, "name");

  // Codes and names are compared as whole texts: pattern characters, a prefix, case and quotes are their own.
  for (const char* code : {"z%", "z_", "z", "%", "_h", "ZH", "zh ", "z\\h", "zh\"", "z'h"}) {
    SCOPED_TRACE(code);
    std::string id = Create("/core/i18n", {{"basic", {{"code", code}, {"name", std::string("n-") + code}}}});
    ExpectError(Call("POST", "/core/i18n", Json{{"basic", {{"code", code}}}}), kCodeIdTaken, "code");
    ExpectError(Call("POST", "/core/i18n", Json{{"basic", {{"name", std::string("n-") + code}}}}), kCodeNameTaken,
                "name");
    // Its own code passes on a change.
    EXPECT_EQ(Call("PATCH", "/core/i18n/" + id, Json{{"basic", {{"code", code}}}}).status, 200);
  }
  // A text inside another key or a nested object is not the entry's code.
  Create("/core/i18n", {{"basic", {{"code", "fr"}, {"label", "\"code\":\"de\""}}}});
  Create("/core/i18n", {{"basic", {{"code", "de"}}}});

  // A code that is no text and a body without basic are stored unchecked.
  Create("/core/i18n", {{"basic", {{"code", 7}}}});
  Create("/core/i18n", {{"basic", {{"code", 7}}}});
  Create("/core/i18n", {{"advanced", {{"x", 1}}}});

  // PATCH with only advanced leaves basic; PATCH with a basic lacking code replaces the stored basic.
  ASSERT_EQ(Call("PATCH", "/core/i18n/" + zh, Json{{"advanced", {{"b", 2}}}}).status, 200);
  EXPECT_EQ(Get("/core/i18n/" + zh)["basic"], (Json{{"code", "zh"}, {"name", "Chinese"}}));
  ASSERT_EQ(Call("PATCH", "/core/i18n/" + zh, Json{{"basic", {{"name", "Chinese"}}}}).status, 200);
  Json got = Get("/core/i18n/" + zh);
  EXPECT_EQ(got["basic"], (Json{{"name", "Chinese"}}));
  EXPECT_EQ(got["advanced"], (Json{{"b", 2}}));
  // zh is free again.
  Create("/core/i18n", {{"basic", {{"code", "zh"}}}});

  // The list carries only the ids unless asked for more.
  auto list = Call("GET", "/core/i18n");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Count"), "0");
  for (const auto& item : list.Doc()) EXPECT_EQ(item.size(), 1u) << item.dump();
  auto q = Json{{"filter", {{"id", zh}}}, {"project", {{"basic", 1}}}, {"withCount", true}};
  auto one = Call("GET", "/core/i18n?query=" + Escape(q.dump()));
  EXPECT_EQ(one.Doc(), (Json::array({{{"id", zh}, {"basic", {{"name", "Chinese"}}}}})));
  EXPECT_EQ(one.headers.Get("Count"), "1");

  EXPECT_EQ(Get("/core/i18n/nope"), Json::object());
  EXPECT_EQ(Call("DELETE", "/core/i18n/" + zh).status, 200);
}

TEST_P(CatalogTest, TokenRules) {
  struct Route {
    std::string method, path;
  };
  std::vector<Route> writes;
  for (const char* g : {"/core/theme", "/core/scriptSetting", "/core/resourceType", "/core/i18n", "/core/treestruct"}) {
    writes.push_back({"POST", g});
    writes.push_back({"PATCH", std::string(g) + "/x"});
    writes.push_back({"PUT", std::string(g) + "/x"});
    writes.push_back({"DELETE", std::string(g) + "/x"});
  }
  for (const auto& w : writes) {
    auto r = Call(w.method, w.path, R"({"name":"n"})", false);
    EXPECT_EQ(r.status, 401) << w.method << " " << w.path << " " << r.body;
  }
  // Nothing was written by the refused requests.
  Create("/core/theme", {{"name", "t"}});
  EXPECT_EQ(Get("/core/theme/x"), Json::object());
  // A forged token is refused as well.
  auto forged = Serve(*engine_, "POST", "/core/theme",
                      {{"x-request-project", project_}, {"Authorization", "Bearer not.a.token"}}, R"({"name":"n"})");
  EXPECT_EQ(forged.status, 401);

  // Themes are read before login; script settings (code the front end runs) and the others are not.
  EXPECT_EQ(Call("GET", "/core/theme", "", false).status, 200);
  EXPECT_EQ(Call("GET", "/core/theme/x", "", false).status, 200);
  for (const char* g : {"/core/scriptSetting", "/core/resourceType", "/core/i18n", "/core/treestruct"}) {
    EXPECT_EQ(Call("GET", g, "", false).status, 401) << g;
    EXPECT_EQ(Call("GET", std::string(g) + "/x", "", false).status, 401) << g;
  }
}

TEST_P(CatalogTest, HostileInput) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  std::string deep_obj = R"({"name":"d","config":)" + std::string(3000, '[') + std::string(3000, ']') + "}";
  struct Case {
    const char* what;
    std::string method, path, body;
  } cases[] = {
      {"not JSON", "POST", "/core/theme", "{"},
      {"deep list", "POST", "/core/scriptSetting", deep},
      {"deep member", "POST", "/core/theme", deep_obj},
      {"deep PATCH", "PATCH", "/core/theme/t1", R"({"config.a":)" + deep + "}"},
      {"list body", "PATCH", "/core/i18n/t1", "[1,2]"},
      {"name of another type", "POST", "/core/theme", R"({"name":{"a":1}})"},
      {"config not an object", "POST", "/core/theme", R"({"name":"n","config":[1]})"},
      {"basic not an object", "POST", "/core/i18n", R"({"basic":"zh"})"},
      {"id of another type", "POST", "/core/resourceType", R"({"id":5,"name":"n"})"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_TRUE(r.Doc().contains("code")) << c.what << ": " << r.body;
  }
  // A query that is no option, or nests too deep.
  for (std::string query : {std::string("{"), std::string(R"({"limit":"x"})"),
                            R"({"filter":)" + std::string(2000, '{') + std::string(2000, '}') + "}"}) {
    auto r = Call("GET", "/core/theme?query=" + Escape(query));
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  // NUL bytes and line breaks in texts and ids are data: stored and read back unchanged, or refused, never a crash.
  std::string odd = std::string("a\0b", 3);
  auto nul = Call("POST", "/core/theme", Json{{"name", odd}}.dump());
  EXPECT_TRUE(nul.status == 200 || nul.status == 400) << nul.body;
  auto crlf = Call("POST", "/core/resourceType", Json{{"id", "a\r\nSet-Cookie: x"}, {"name", "crlf"}});
  ASSERT_EQ(crlf.status, 200) << crlf.body;
  auto stored = module_->ResourceType().Get(ctx_, project_, "a\r\nSet-Cookie: x");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "crlf");
  EXPECT_FALSE(crlf.headers.Has("Set-Cookie"));
  // A big body is stored whole.
  std::string big(2 << 20, 'x');
  auto r = Call("POST", "/core/scriptSetting", Json{{"name", "big"}, {"content", big}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  auto q = Json{{"filter", {{"name", "big"}}}, {"project", {{"content", 1}}}};
  auto list = Call("GET", "/core/scriptSetting?query=" + Escape(q.dump()));
  ASSERT_EQ(list.Doc().size(), 1u);
  EXPECT_EQ(list.Doc()[0]["content"].get<std::string>().size(), big.size());
}

TEST_P(CatalogTest, ProjectIdAndApostrophesAreRewrittenAtTheEdge) {
  std::string id = Create("/core/theme", {{"name", "it's " + project_}, {"config", {{"p", project_}}}});
  // Stored with the placeholder, answered with the project id again.
  auto raw = module_->Theme().Get(ctx_, project_, id);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->name, "itu+0027s __project_id__");
  Json got = Get("/core/theme/" + id);
  EXPECT_EQ(got["name"], "it's " + project_);
  EXPECT_EQ(got["config"]["p"], project_);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CatalogTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::dashboard
