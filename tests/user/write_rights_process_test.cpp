// Who may make applications and touch the root user's row, from outside against the running core on PostgreSQL: a
// share-link user made by an ordinary user, the ordinary user, an administrator and root, over HTTP and gRPC, with
// the application login as the proof of what was made.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"
#include "frame/base/codes.h"

namespace core::testing {
namespace {

class WriteRightsProcess : public SeededSuite<WriteRightsProcess> {
 protected:
  static void SetUpTestSuite() { StartSeeded("wrights_"); }
  static std::vector<std::string> Rows(const std::string& column, const std::string& name) {
    return SeededCore::Sql(fmt::format("SELECT \"{}\" FROM \"{}\".\"user\" WHERE name = $1", column, p_.id), {name});
  }
  // The application login with a key and secret: the token it hands out, empty when refused.
  static std::string AppToken(const std::string& key, const std::string& secret) {
    Answer a = Call("GET", "/core/auth/token?appkey=" + key + "&appsecret=" + secret, "");
    if (a.status != 200) return "";
    return a.token.empty() ? a.body.value("token", "") : a.token;
  }
  // gRPC UserService/Update with the caller's token: whether the service answered success.
  static bool GrpcUpdate(const std::string& token, const std::string& id, const Json& data) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", p_.id);
    ctx.AddMetadata("authorization", token.substr(token.find(' ') + 1));
    api::UpdateRequest req;
    req.set_id(id);
    req.set_data(data.dump());
    api::Response reply;
    auto st = ::core::UserService::NewStub(core_->Channel())->Update(&ctx, req, &reply);
    return st.ok() && reply.status();
  }
  static void Approval(bool on) {
    Answer a = Call("PATCH", "/core/setting", p_.root_token, Json{{"userExpand", {{"needExamine", on}}}});
    ASSERT_EQ(a.status, 200) << a.text;
  }
  static std::string Bearer(const std::string& token) {
    return token.starts_with("Bearer ") ? token : "Bearer " + token;
  }
  // The record ids a caller lists in a table, sorted.
  static std::vector<std::string> Listed(const std::string& token, const std::string& table) {
    Answer a = Call("GET", "/core/t/" + table + "/d", token);
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<std::string> ids;
    if (a.body.is_array()) {
      for (const auto& r : a.body) ids.push_back(r.value("id", ""));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // gRPC UserService/Create with the caller's token: whether the service answered success.
  static bool GrpcCreate(const std::string& token, const Json& data) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", p_.id);
    ctx.AddMetadata("authorization", token.substr(token.find(' ') + 1));
    api::CreateRequest req;
    req.set_data(data.dump());
    api::Response reply;
    auto st = ::core::UserService::NewStub(core_->Channel())->Create(&ctx, req, &reply);
    return st.ok() && reply.status();
  }
};

TEST_F(WriteRightsProcess, OnlyRootAndAdministratorsMakeApplications) {
  // The share-link user an ordinary user makes for himself.
  Answer share = Call("POST", "/core/auth/share/x", p_.user_token, Json{{"shareUserType", "new"}, {"expireUse", 3600}});
  ASSERT_EQ(share.status, 200) << share.text;
  const std::string share_token = share.token.empty() ? share.body.value("token", "") : share.token;
  ASSERT_FALSE(share_token.empty()) << share.text;
  const std::string bearer = share_token.starts_with("Bearer ") ? share_token : "Bearer " + share_token;

  struct Who {
    const char* name;
    std::string token;
  };
  for (const Who& w : {Who{"share", bearer}, Who{"user", p_.user_token}}) {
    SCOPED_TRACE(w.name);
    const std::string key = std::string("evilapp-") + w.name;
    const Json doc{{"name", key}, {"password", "EvilApp-2x"}, {"type", "app"}};
    Answer http = Call("POST", "/core/user", w.token, doc);
    EXPECT_EQ(http.status, 401) << http.text;
    EXPECT_EQ(http.Code(), 401) << http.text;
    EXPECT_FALSE(GrpcCreate(w.token, doc));
    EXPECT_TRUE(Rows("id", key).empty());
    EXPECT_EQ(AppToken(key, "EvilApp-2x"), "");
    // Nor does his own row become an application.
    EXPECT_EQ(Call("PUT", "/core/user/" + p_.user_id, w.token, Json{{"name", "seed-user"}, {"type", "app"}}).status,
              401);
  }
  const auto type = Rows("type", "seed-user");
  ASSERT_EQ(type.size(), 1u);
  EXPECT_NE(type[0], "app");

  // Root and an administrator still make applications, over HTTP and gRPC, and those log in.
  for (const Who& w : {Who{"root", p_.root_token}, Who{"admin", p_.admin_token}}) {
    SCOPED_TRACE(w.name);
    const std::string key = std::string("app-by-") + w.name;
    Answer http =
        Call("POST", "/core/user", w.token, Json{{"name", key}, {"password", "App-Secret-1"}, {"type", "app"}});
    ASSERT_EQ(http.status, 200) << http.text;
    EXPECT_FALSE(AppToken(key, "App-Secret-1").empty());
    EXPECT_TRUE(GrpcCreate(w.token, Json{{"name", key + "-rpc"}, {"password", "App-Secret-2"}, {"type", "app"}}));
    EXPECT_EQ(Rows("type", key + "-rpc"), std::vector<std::string>{"app"});
    EXPECT_FALSE(AppToken(key + "-rpc", "App-Secret-2").empty());
  }
}

TEST_F(WriteRightsProcess, OnlyRootChangesTheRootRow) {
  const auto before = Rows("password", "root");
  ASSERT_EQ(before.size(), 1u);
  for (const Json& body : {Json{{"password", "Admin-Set-1"}},
                           Json{{"password", "Admin-Set-1"}, {"password2", "Admin-Set-1"}},
                           Json{{"remark", "taken"}, {"isSuper", false}}}) {
    SCOPED_TRACE(body.dump());
    Answer a = Call("PATCH", "/core/user/root", p_.admin_token, body);
    EXPECT_EQ(a.status, 401) << a.text;
    EXPECT_EQ(Call("PUT", "/core/user/root", p_.admin_token, body).status, 401);
  }
  EXPECT_EQ(Rows("password", "root"), before);
  Answer login = Call("POST", "/core/auth/login", "", Json{{"username", "root"}, {"password", kSeedPassword}});
  EXPECT_EQ(login.status, 200) << login.text;
  Answer wrong = Call("POST", "/core/auth/login", "", Json{{"username", "root"}, {"password", "Admin-Set-1"}});
  EXPECT_NE(wrong.status, 200) << wrong.text;
}

// Under approval, an ordinary user who claims to be a service is an ordinary user: his own change and his creation
// wait for approval, his withdrawal cannot carry grants over HTTP or gRPC, and his login still asks for the captcha.
TEST_F(WriteRightsProcess, AClaimToBeAServiceLendsAnOrdinaryUserNothing) {
  Approval(true);
  const std::vector<std::string> service{"Request-Type: service"};
  Answer own = Call("PATCH", "/core/user/" + p_.user_id, p_.user_token, Json{{"email", "held@x"}}, service);
  ASSERT_EQ(own.status, 200) << own.text;
  EXPECT_EQ(own.body.value("Code", 0), 120190023) << own.text;
  EXPECT_EQ(Rows("examineType", "seed-user"), std::vector<std::string>{"edit"});
  const Json grants{{"examineStatus", "cancel"}, {"isSuper", true}, {"roles", {{{"id", kAdminRoleId}}}}};
  Answer cancel = Call("PATCH", "/core/user/" + p_.user_id, p_.user_token, grants, service);
  EXPECT_EQ(cancel.status, 400) << cancel.text;
  EXPECT_FALSE(GrpcUpdate(p_.user_token, p_.user_id, Json{{"examineStatus", "cancel"}, {"isSuper", true}}));
  EXPECT_FALSE(GrpcUpdate(p_.user_token, p_.user_id, grants));
  const auto super = Rows("isSuper", "seed-user");
  ASSERT_EQ(super.size(), 1u);
  EXPECT_NE(super[0], "true");
  EXPECT_TRUE(SeededCore::Sql(fmt::format("SELECT \"roleId\" FROM \"{}\".\"user_role\" WHERE \"userId\" = $1", p_.id),
                              {p_.user_id})
                  .empty());
  Answer check = Call("GET", "/core/role/admin/check", p_.user_token);
  ASSERT_EQ(check.status, 200) << check.text;
  EXPECT_EQ(check.body.value("data", true), false) << check.text;

  // His creation with the claim waits too; once refused, he resubmits it and it waits again.
  Answer made = Call("POST", "/core/user", p_.user_token, Json{{"name", "asked-svc"}, {"password", "abcd"}}, service);
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(made.body.value("Code", 0), 120190021) << made.text;
  const auto asked = Rows("id", "asked-svc");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(Call("PATCH", "/core/user/" + asked[0], p_.admin_token, Json{{"examineStatus", "nopass"}}).status, 200);
  EXPECT_EQ(Rows("examineStatus", "asked-svc"), std::vector<std::string>{"nopass"});
  Answer again = Call("PATCH", "/core/user/" + asked[0], p_.user_token, Json{{"examineStatus", "examine"}});
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body.value("Code", 0), 120190021) << again.text;
  EXPECT_EQ(Rows("examineStatus", "asked-svc"), std::vector<std::string>{"examine"});
  EXPECT_EQ(Rows("examineFinal", "asked-svc"), std::vector<std::string>{"needExecute"});

  // A failed login marks the client for the captcha; the claim does not lift it (a client of its own, so the other
  // cases log in as before).
  const std::vector<std::string> client{"User-Agent: claim-probe"};
  std::vector<std::string> claimed = client;
  claimed.push_back("Request-Type: service");
  Answer wrong = Call("POST", "/core/auth/login", "", Json{{"username", "seed-user"}, {"password", "wrong-1"}}, client);
  EXPECT_NE(wrong.status, 200) << wrong.text;
  Answer asks =
      Call("POST", "/core/auth/login", "", Json{{"username", "seed-user"}, {"password", kSeedPassword}}, claimed);
  EXPECT_EQ(asks.Code(), kCodeCaptchaMissing) << asks.text;
  Approval(false);
  // A null for his roles is no change, and no reply carries the database's words.
  Answer null_roles = Call("PATCH", "/core/user/" + p_.user_id, p_.user_token, Json{{"roles", nullptr}});
  EXPECT_EQ(null_roles.status, 200) << null_roles.text;
  EXPECT_EQ(null_roles.text.find("relation"), std::string::npos) << null_roles.text;
}

// A share link made with a role that may view a table lists what the sharer with that role lists.
TEST_F(WriteRightsProcess, AShareLinkReadsWhatItsRoleGrants) {
  ASSERT_EQ(Call("POST", "/core/t/schema", p_.root_token,
                 Json{{"id", "gauge"},
                      {"title", "gauge"},
                      {"schema", {{"properties", {{"name", {{"type", "string"}, {"title", "名称"}}}}}}}})
                .status,
            200);
  std::vector<std::string> made;
  for (const char* name : {"g1", "g2"}) {
    Answer r = Call("POST", "/core/t/gauge/d", p_.root_token, Json{{"name", name}});
    ASSERT_EQ(r.status, 200) << r.text;
    made.push_back(r.body.value("InsertedID", ""));
  }
  std::sort(made.begin(), made.end());
  Answer role = Call("POST", "/core/role", p_.root_token,
                     Json{{"name", "gauge-viewers"}, {"permission", {"gauge", "gauge.view"}}});
  ASSERT_EQ(role.status, 200) << role.text;
  const std::string role_id = role.body.value("InsertedID", "");
  ASSERT_EQ(Call("PATCH", "/core/user/" + p_.user_id, p_.root_token, Json{{"roles", {{{"id", role_id}}}}}).status, 200);
  Answer login = Call("POST", "/core/auth/login", "", Json{{"username", "seed-user"}, {"password", kSeedPassword}});
  ASSERT_EQ(login.status, 200) << login.text;
  const std::string sharer = Bearer(login.token.empty() ? login.body.value("token", "") : login.token);
  ASSERT_EQ(Listed(sharer, "gauge"), made);

  Answer share = Call("POST", "/core/auth/share/x", sharer,
                      Json{{"shareUserType", "new"}, {"expireUse", 3600}, {"roles", {role_id}}});
  ASSERT_EQ(share.status, 200) << share.text;
  const std::string shared = Bearer(share.token.empty() ? share.body.value("token", "") : share.token);
  EXPECT_EQ(Listed(shared, "gauge"), made);
}

}  // namespace
}  // namespace core::testing
