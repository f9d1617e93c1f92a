// POST /core/t/dept and GET /core/t/warningfilter served in process with their route rows, and the gRPC methods
// FindTableDataDeptByDeptIDs and GetWarningFilterIDs called with the metadata a call carries; hostile input on each.
#include <gtest/gtest.h>

#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "system/endpoint_fixture.h"
#include "tabledata/permission_api.h"
#include "tabledata/permission_fixture.h"
#include "tabledata/permission_grpc.h"

namespace core::tabledata::testing {
namespace {

using system::testing::Reply;
using system::testing::Serve;

// Sends requests through the real routes, token guard included, and calls the gRPC bodies directly
// with hand-made metadata. SetUp writes two departments with different scopes, then builds the
// authenticator, the API and the engine in that order, since each needs the one before. Guard, API
// and token share one authenticator, so the token for u1 is accepted. Dept posts to the department
// route, and the warning filter tests seed the login context of u1 before they ask. Refusals are
// checked as closely as answers.
class PermissionRoutes : public PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    if (db_ == nullptr) return;
    DeptTable();
    // The settings are given as JSON text inside the columns. d1 grants table T whole, the record
    // u7 of U, and an empty selection of V. d2 grants W whole and leaves the record setting unset.
    PutRows("DT", {Json{{"id", "d1"},
                        {"name", "D1"},
                        {"tableSetting", R"([{"id":"T","title":"T"}])"},
                        {"tableDataSetting", R"([{"table":{"id":"U"},"selectRecord":[{"id":"u7"}]},)"
                                             R"({"table":{"id":"V"},"selectRecord":[]}])"}},
                   Json{{"id", "d2"}, {"name", "D2"}, {"tableSetting", R"([{"id":"W"}])"}}});
    auther_ = system::testing::TestAuther();
    api_ = std::make_shared<PermissionAPI>(service_, auther_);
    http::RouteTable table({"/core/t"});
    api_->AddRoutes(table);
    engine_ = std::make_unique<http::Engine>("test");
    // Registering attaches the guard to the routes, so requests without a valid token are turned
    // away in front of the API.
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)));
    token_ = system::testing::TokenFor(*auther_, project_, "u1");
  }

  // An empty project stands for the fixture's own. with_token set to false leaves the
  // Authorization header out altogether, which differs from sending a bad one.
  Reply Dept(const std::string& body, std::string project = "", bool with_token = true) {
    system::testing::HeaderList h{{"x-request-project", project.empty() ? project_ : project}};
    if (with_token) h.emplace_back("Authorization", "Bearer " + token_);
    return Serve(*engine_, "POST", "/core/t/dept", h, body);
  }

  std::shared_ptr<auth::JWTAuth> auther_;
  std::shared_ptr<PermissionAPI> api_;
  std::unique_ptr<http::Engine> engine_;
  std::string token_;
};

TEST_P(PermissionRoutes, DepartmentScopesOverHttp) {
  auto r = Dept(R"({"table":"DT","data":["d1"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // V is missing from the answer because no record of it was selected. A whole table has null data
  // and "all" true; a listed one has its ids and "all" false.
  EXPECT_EQ(r.Doc(), Json::array({Json{{"tableId", "T"}, {"data", nullptr}, {"all", true}},
                                  Json{{"tableId", "U"}, {"data", {"u7"}}, {"all", false}}}));
  // The grants are answered to callers with a token only.
  auto anonymous = Dept(R"({"table":"DT","data":["d1"]})", "", false);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  // The refusal must not carry the protected ids in its text either.
  EXPECT_EQ(anonymous.body.find("u7"), std::string::npos) << anonymous.body;
  // No table: the department store, where these ids name nothing.
  auto store = Dept(R"({"data":["d1"]})");
  ASSERT_EQ(store.status, 200) << store.body;
  // Ids that match nothing give an empty list with status 200, not null and not an error.
  EXPECT_EQ(store.Doc(), Json::array());

  // "data" has to be a list. A text, an object and a missing key end in the same message, whether
  // or not a table is named.
  struct Case {
    const char* name;
    std::string body;
  } refused[] = {{"data a text", R"({"data":"x"})"},
                 {"data missing", R"({"table":"DT"})"},
                 {"data an object", R"({"table":"DT","data":{"d1":1}})"}};
  for (const auto& c : refused) {
    auto bad = Dept(c.body);
    EXPECT_EQ(bad.status, 400) << c.name;
    EXPECT_NE(bad.body.find("未传入需要过滤的部门ID"), std::string::npos) << c.name << ": " << bad.body;
  }
}

// Leaves open whether a body is refused or answered, and demands that it is handled: the status
// stays below 500, a refusal is a JSON object and an answer is a JSON list. A parser message or an
// empty body in place of JSON would fail.
TEST_P(PermissionRoutes, HostileBodiesAreRefusedClearly) {
  struct Case {
    const char* name;
    // A std::string, because one body contains a raw zero byte at which a C string would end. That
    // case passes its length: 11 characters, the zero byte and 3 more make 15. The case before it
    // sends the escaped form, which is legal JSON and reaches the id itself.
    std::string body;
    std::string project;
  } cases[] = {
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), ""},
      {"deep inside data", R"({"data":)" + std::string(3000, '[') + std::string(3000, ']') + "}", ""},
      {"not json", "{\"data\":[\"d1\"", ""},
      {"a list", R"(["d1"])", ""},
      {"NUL in an id", std::string("{\"table\":\"DT\",\"data\":[\"d\\u0000\"]}"), ""},
      {"raw NUL", std::string("{\"data\":[\"d\0\"]}", 15), ""},
      {"CR/LF in the table", R"({"table":"DT\r\nX","data":["d1"]})", ""},
      {"CR/LF in the project", R"({"table":"DT","data":["d1"]})", "p\r\nx"},
      {"many ids", R"({"table":"DT","data":[)" + [] {
         std::string s;
         // Produces the ids "0" to "69999", with a comma in front of each but the first. They are
         // valid and distinct, so the sheer number is what gets tested.
         for (int i = 0; i < 70000; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
         return s;
       }() + "]}",
       ""},
  };
  for (const auto& c : cases) {
    auto r = Dept(c.body, c.project);
    EXPECT_LT(r.status, 500) << c.name << ": " << r.body.substr(0, 300);
    if (r.status != 200) {
      EXPECT_TRUE(r.Doc().is_object()) << c.name << ": " << r.body.substr(0, 300);
    } else {
      EXPECT_TRUE(r.Doc().is_array()) << c.name << ": " << r.body.substr(0, 300);
    }
  }
}

TEST_P(PermissionRoutes, WarningFilterOfTheCaller) {
  const Json warn = Json::array({Json{{"tableId", "T"}, {"data", {"r1"}}, {"all", false}}});
  // The filter is stored under "warnFilter" and must come back unchanged for the user named by the
  // token; the request itself names no user.
  SeedContext("u1", Json{{"id", "u1"}, {"warnFilter", warn}});
  auto r = Serve(*engine_, "GET", "/core/t/warningfilter",
                 {{"x-request-project", project_}, {"Authorization", "Bearer " + token_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), warn);
  // A context without the key: an empty list.
  SeedContext("u1", Json{{"id", "u1"}});
  r = Serve(*engine_, "GET", "/core/t/warningfilter",
            {{"x-request-project", project_}, {"Authorization", "Bearer " + token_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json::array());

  // Covers no token, a text that is no token, and a valid token followed by a line break and a
  // second header. The last must not pass on the strength of its valid beginning.
  for (const std::string& bad : {std::string(), std::string("Bearer nope"), "Bearer " + token_ + "\r\nX: y"}) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (!bad.empty()) h.emplace_back("Authorization", bad);
    auto refused = Serve(*engine_, "GET", "/core/t/warningfilter", h);
    EXPECT_EQ(refused.status, 401) << bad << ": " << refused.body;
  }
}

TEST_P(PermissionRoutes, GrpcMethodsCheckBodyThenMetadata) {
  // Calls the method body without a server, with metadata set on the context as a call would
  // deliver it.
  auto call = [&](const std::string& data, std::map<std::string, std::string> md) {
    Ctx ctx;
    ctx.metadata = std::move(md);
    api::CreateRequest req;
    req.set_data(data);
    api::Response reply;
    auto st = FindTableDataDeptByDeptIDsBody(*service_, ctx, req, reply);
    return std::make_pair(std::move(st), reply);
  };
  // The token stands here bare, while the HTTP requests put "Bearer " in front of it.
  const std::map<std::string, std::string> full{{"authorization", token_}, {"x-request-project", project_}};

  auto [ok, reply] = call(R"({"table":"DT","data":["d2"]})", full);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(reply.status());
  EXPECT_EQ(reply.code(), 200);
  EXPECT_EQ(reply.info(), "ok");
  // The result field carries the answer as JSON text, so it is parsed before comparing. d2 grants
  // the single table W.
  EXPECT_EQ(Json::parse(reply.result()), Json::array({Json{{"tableId", "W"}, {"data", nullptr}, {"all", true}}}));

  struct Case {
    const char* name;
    std::string data;
    std::map<std::string, std::string> md;
    // An empty text means the wording is not fixed. Such a case must still fail, and with
    // something other than the missing-token message.
    std::string want;
  } cases[] = {
      {"body first", "{not json", {}, ""},
      {"no token", R"({"data":[]})", {{"x-request-project", project_}}, "无Token认证信息"},
      {"no project", R"({"data":[]})", {{"authorization", token_}}, "无项目信息"},
      {"data a text", R"({"data":"x"})", full, "未传入需要过滤的部门ID"},
      {"deep body", std::string(5000, '[') + std::string(5000, ']'), full, ""},
  };
  for (const auto& c : cases) {
    auto [st, r] = call(c.data, c.md);
    ASSERT_FALSE(st) << c.name;
    if (!c.want.empty()) EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // For the unreadable body sent with no metadata this proves the order: had the metadata been
    // checked first, the missing token would be reported.
    if (c.want.empty()) EXPECT_EQ(st.error().Text().find("无Token认证信息"), std::string::npos) << c.name;
  }

  // An empty stored list is a valid filter, so the call below succeeds with "[]".
  SeedContext("u1", Json{{"id", "u1"}, {"warnFilter", Json::array()}});
  // This method takes no body and needs the authenticator as well, because the user is found
  // through the token.
  auto warn = [&](std::map<std::string, std::string> md) {
    Ctx ctx;
    ctx.metadata = std::move(md);
    api::Response reply;
    auto st = GetWarningFilterIDsBody(*service_, *auther_, ctx, api::EmptyRequest{}, reply);
    return std::make_pair(std::move(st), reply);
  };
  auto [wst, wreply] = warn(full);
  ASSERT_TRUE(wst) << wst.error().Text();
  EXPECT_EQ(Json::parse(wreply.result()), Json::array());
  auto [none, unused] = warn({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "无Token认证信息");
  // The project is present, so the forged token is what causes the refusal.
  auto [forged, unused2] = warn({{"authorization", "forged"}, {"x-request-project", project_}});
  EXPECT_FALSE(forged);
}

TABLEDATA_DIALECTS(PermissionRoutes);

}  // namespace
}  // namespace core::tabledata::testing
