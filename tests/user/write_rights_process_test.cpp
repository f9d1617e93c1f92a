// Who may make applications and touch the root user's row, from outside against the running core on PostgreSQL: a
// share-link user made by an ordinary user, the ordinary user, an administrator and root, over HTTP and gRPC, with
// the application login as the proof of what was made.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"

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

}  // namespace
}  // namespace core::testing
