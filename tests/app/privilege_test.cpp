// Privilege from outside, against the running core on PostgreSQL: who may make administrators or hand out roles,
// password guesses through the credential check, secrets through list queries, the audit trail of long ids and
// refused shares.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"
#include "support/wait.h"

namespace core::testing {
namespace {

std::string Query(const Json& option) {
  std::string text = option.dump(), out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') out += static_cast<char>(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return "?query=" + out;
}

// One statement on the test database; the first column of each row.
std::vector<std::string> Sql(const std::string& statement, const std::vector<std::string>& params = {}) {
  return SeededCore::Sql(statement, params);
}

class Privilege : public SeededSuite<Privilege> {
 protected:
  static void SetUpTestSuite() { StartSeeded("priv_"); }
  static bool IsAdmin(const std::string& token) {
    Answer a = Call("GET", "/core/role/admin/check", token);
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body.is_object() && a.body.value("data", false);
  }
  // A fresh ordinary user of the project with his token.
  static std::pair<std::string, std::string> FreshUser(const std::string& name) {
    Answer made = Call("POST", "/core/user", p_.root_token, Json{{"name", name}, {"password", kSeedPassword}});
    EXPECT_EQ(made.status, 200) << made.text;
    Answer in = Call("POST", "/core/auth/login", "", Json{{"username", name}, {"password", kSeedPassword}});
    EXPECT_EQ(in.status, 200) << in.text;
    return {made.body.value("InsertedID", ""), in.body.value("token", in.token)};
  }
  static int64_t UsersNamed(const std::string& name) {
    auto rows = Sql(fmt::format("SELECT count(*) FROM \"{}\".\"user\" WHERE name = $1", p_.id), {name});
    return rows.empty() ? -1 : std::stoll(rows[0]);
  }
};

// A share-link user and an ordinary user may not make administrators, on any user write, nor link roles they do not
// hold; nothing is written and they stay what they were.
TEST_F(Privilege, OnlyAdministratorsMakeAdministrators) {
  struct Who {
    const char* name;
    std::string token, id;
  };
  const Who who[] = {{"share", p_.share_token, p_.share_id}, {"user", p_.user_token, p_.user_id}};
  for (const auto& w : who) {
    SCOPED_TRACE(w.name);
    const std::string evil = std::string("evil-") + w.name;
    struct Write {
      const char* method;
      std::string path;
      Json body;
      int64_t code;  // the refusal of the user writes and of the rights guard: 401 for both
    };
    const Write writes[] = {
        {"POST", "/core/user", Json{{"name", evil}, {"password", kSeedPassword}, {"isSuper", true}}, 401},
        {"POST", "/core/user",
         Json{{"name", evil + "-r"}, {"password", kSeedPassword}, {"roles", Json::array({{{"id", kAdminRoleId}}})}},
         401},
        {"PATCH", "/core/user/" + w.id, Json{{"isSuper", true}}, 401},
        {"PATCH", "/core/user/" + w.id, Json{{"roles", Json::array({{{"id", kAdminRoleId}}})}}, 401},
        {"PUT", "/core/user/" + w.id, Json{{"name", "renamed"}, {"roles", Json::array({{{"id", kAdminRoleId}}})}},
         401},
        {"POST", "/core/role", Json{{"name", evil + "-role"}, {"users", Json::array({{{"id", w.id}}})}}, 401},
        {"POST", "/core/role", Json{{"name", "超级管理员"}}, 401},
    };
    for (const auto& wr : writes) {
      SCOPED_TRACE(std::string(wr.method) + " " + wr.path + " " + wr.body.dump());
      Answer a = Call(wr.method, wr.path, w.token, wr.body);
      EXPECT_EQ(a.status, 401) << a.text;
      EXPECT_EQ(a.Code(), wr.code) << a.text;
    }
    EXPECT_FALSE(IsAdmin(w.token));
    EXPECT_EQ(UsersNamed(evil), 0);
    EXPECT_EQ(UsersNamed(evil + "-r"), 0);
    // The gRPC writes act for the token's user, not for the root user.
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-project", p_.id);
    ctx.AddMetadata("authorization", w.token.substr(w.token.find(' ') + 1));
    api::UpdateRequest req;
    req.set_id(w.id);
    req.set_data(Json{{"isSuper", true}}.dump());
    api::Response reply;
    auto st = ::core::UserService::NewStub(core_->Channel())->Update(&ctx, req, &reply);
    EXPECT_TRUE(!st.ok() || !reply.status()) << reply.info();
    EXPECT_FALSE(IsAdmin(w.token));
  }
  // An ordinary user keeps changing what is his, roles he already has included.
  Answer own = Call("PATCH", "/core/user/" + p_.user_id, p_.user_token, Json{{"phone", "123"}, {"roles", Json::array()}});
  EXPECT_EQ(own.status, 200) << own.text;

  // An administrator makes the same writes.
  auto [target, target_token] = FreshUser("grant-target");
  Answer made = Call("POST", "/core/user", p_.admin_token,
                     Json{{"name", "made-super"}, {"password", kSeedPassword}, {"isSuper", true}});
  EXPECT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(UsersNamed("made-super"), 1);
  EXPECT_FALSE(IsAdmin(target_token));
  Answer roles = Call("PATCH", "/core/user/" + target, p_.admin_token,
                      Json{{"roles", Json::array({{{"id", kAdminRoleId}}})}});
  EXPECT_EQ(roles.status, 200) << roles.text;
  EXPECT_TRUE(IsAdmin(target_token));
  Answer flag = Call("PATCH", "/core/user/" + p_.share_id, p_.admin_token, Json{{"isSuper", true}});
  EXPECT_EQ(flag.status, 200) << flag.text;
  EXPECT_TRUE(IsAdmin(p_.share_token));
  // A partial update leaves false values out; null clears the flag.
  Answer back = Call("PATCH", "/core/user/" + p_.share_id, p_.root_token, Json{{"isSuper", nullptr}});
  EXPECT_EQ(back.status, 200) << back.text;
  EXPECT_FALSE(IsAdmin(p_.share_token));
}

// The credential check counts wrong passwords with the login's counters: with a limit of 3 the fourth guess answers
// the freeze, the right password then does not answer the user, and the login is frozen too, from any client.
TEST_F(Privilege, TheCredentialCheckCountsFailuresLikeTheLogin) {
  Answer set = Call("PATCH", "/core/setting", p_.root_token,
                    Json{{"errorLogin", {{"count", 3}, {"duration", {{"time", 600}}}}}, {"notShowCode", true}});
  ASSERT_EQ(set.status, 200) << set.text;
  FreshUser("guessed");
  const std::vector<std::string> client = {"User-Agent: rights-guesser"};
  std::vector<int64_t> codes;
  for (int i = 0; i < 5; ++i) {
    Answer a = Call("POST", "/core/user/check", "", Json{{"username", "guessed"}, {"password", "Wrong@Pass1"}}, client);
    EXPECT_EQ(a.status, 400) << a.text;
    codes.push_back(a.Code());
  }
  EXPECT_EQ(codes[0], 120020005);
  EXPECT_EQ(codes[3], 120020004) << "the fourth guess answers the freeze";
  EXPECT_EQ(codes[4], 120020004);
  Answer right = Call("POST", "/core/user/check", "", Json{{"username", "guessed"}, {"password", kSeedPassword}}, client);
  EXPECT_EQ(right.status, 400) << right.text;
  EXPECT_EQ(right.Code(), 120020004);
  EXPECT_EQ(right.text.find("\"name\""), std::string::npos) << right.text;
  Answer login = Call("POST", "/core/auth/login", "", Json{{"username", "guessed"}, {"password", kSeedPassword}}, client);
  EXPECT_EQ(login.Code(), 120020004) << login.text;
  // Failures count per user and address: another browser at that address is frozen as well, and the check answers
  // no user.
  Answer other = Call("POST", "/core/user/check", "", Json{{"username", "guessed"}, {"password", kSeedPassword}},
                      {"User-Agent: someone-else"});
  EXPECT_EQ(other.status, 400) << other.text;
  EXPECT_EQ(other.Code(), 120020004) << other.text;
  EXPECT_EQ(other.text.find("\"name\""), std::string::npos) << other.text;
  Answer reset = Call("PATCH", "/core/setting", p_.root_token, Json{{"errorLogin", {{"count", 0}}}});
  EXPECT_EQ(reset.status, 200) << reset.text;
}

// Secret columns are no key of a query for callers who may not read them; the OAuth client secrets reach only the
// root user and administrators.
TEST_F(Privilege, SecretsAreNoQueryKey) {
  Answer app = Call("POST", "/core/app", p_.root_token, Json{{"name", "probe-app"}, {"password", "Secret-1"}});
  ASSERT_EQ(app.status, 200) << app.text;
  const Json options[] = {
      Json{{"filter", {{"password", {{"$regex", "^S"}}}}}, {"withCount", true}},
      Json{{"filter", {{"$or", Json::array({{{"name", "x"}}, {{"PassWord", "Secret-1"}}})}}}},
      Json{{"sort", {{"password", 1}}}},
      Json{{"project", {{"password", 1}}}},
      Json{{"project", {{"oldPwdList", 1}}}},
      Json{{"groupBy", {{"k", "$password"}}}},
      Json{{"distinct", {{"password", 1}}}},
  };
  for (const auto& o : options) {
    SCOPED_TRACE(o.dump());
    for (const auto& token : {p_.share_token, p_.user_token}) {
      Answer a = Call("GET", "/core/app" + Query(o), token);
      EXPECT_EQ(a.status, 400) << a.text;
      EXPECT_EQ(a.Code(), 100030001) << a.text;
      // A refusal with a field carries the message under the field's name.
      EXPECT_TRUE(a.body.is_object() && (a.body.contains("password") || a.body.contains("oldPwdList")))
          << "the refusal names the key: " << a.text;
    }
  }
  for (const auto& token : {p_.share_token, p_.user_token}) {
    Answer users = Call("GET", "/core/user" + Query(Json{{"filter", {{"password", {{"$regex", "^\\$"}}}}}}), token);
    EXPECT_EQ(users.status, 400) << users.text;
  }
  Answer root = Call("GET", "/core/app" + Query(options[0]), p_.root_token);
  EXPECT_EQ(root.status, 200) << root.text;

  Answer oauth = Call("POST", "/core/oauthApp", p_.root_token, Json{{"name", "probe-oauth"}});
  ASSERT_EQ(oauth.status, 200) << oauth.text;
  const std::string projected = "/core/oauthApp" + Query(Json{{"project", {{"clientsecret", 1}, {"name", 1}}}});
  for (const auto& token : {p_.user_token, p_.share_token}) {
    for (const std::string& path : {projected, std::string("/core/oauthApp"),
                                    "/core/oauthApp/" + oauth.body.value("InsertedID", "")}) {
      Answer a = Call("GET", path, token);
      if (a.status == 400) {
        EXPECT_EQ(a.Code(), 100030001) << a.text;  // the projection of the secret is refused
        continue;
      }
      EXPECT_EQ(a.status, 200) << a.text;
      const Json items = a.body.is_array() ? a.body : Json::array({a.body});
      for (const auto& item : items) {
        EXPECT_TRUE(!item.is_object() || item.value("clientsecret", "").empty()) << path << " " << a.text;
      }
    }
  }
  for (const auto& token : {p_.admin_token, p_.root_token}) {
    Answer a = Call("GET", projected, token);
    ASSERT_EQ(a.status, 200) << a.text;
    ASSERT_TRUE(a.body.is_array() && !a.body.empty()) << a.text;
    EXPECT_FALSE(a.body[0].value("clientsecret", "").empty()) << a.text;
  }
}

// Ids longer than the old 24 characters get their log rows, also in a log table made before the columns were
// widened.
TEST_F(Privilege, LongIdsKeepTheirAuditTrail) {
  for (const char* column : {"user", "userops", "table"}) {
    Sql(fmt::format("ALTER TABLE \"{}\".\"log\" ALTER COLUMN \"{}\" TYPE varchar(24)", p_.id, column));
  }
  const std::string table_id(37, 't');
  Answer t = Call("POST", "/core/t/schema", p_.root_token, Json{{"id", table_id}, {"title", "long"}});
  ASSERT_EQ(t.status, 200) << t.text;
  const std::string user_id = "u" + std::string(33, '4');
  Answer u = Call("POST", "/core/user", p_.root_token, Json{{"id", user_id}, {"name", "long-id"}, {"password", kSeedPassword}});
  ASSERT_EQ(u.status, 200) << u.text;
  Answer in = Call("POST", "/core/auth/login", "", Json{{"username", "long-id"}, {"password", kSeedPassword}});
  ASSERT_EQ(in.status, 200) << in.text;
  auto count = [&](const std::string& where, const std::string& value) {
    std::string n = "0";
    WaitUntil(
        [&] {
          auto rows = Sql(fmt::format("SELECT count(*) FROM \"{}\".\"log\" WHERE {}", p_.id, where), {value});
          if (rows.empty() || rows[0] == "0") return false;
          n = rows[0];
          return true;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(100));
    return n;
  };
  EXPECT_EQ(count("\"table\" = $1 AND type = '表增加'", table_id), "1");
  EXPECT_EQ(count("\"userops\" = $1 AND type = '用户增加'", user_id), "1");
  EXPECT_EQ(count("\"user\" = $1 AND type = '登录成功'", user_id), "1");
  auto width = Sql(fmt::format("SELECT character_maximum_length FROM information_schema.columns WHERE table_schema = "
                               "'{}' AND table_name = 'log' AND column_name = $1",
                               p_.id),
                   {"table"});
  ASSERT_EQ(width.size(), 1u);
  EXPECT_EQ(width[0], "191");
}

// A share that is refused leaves no user behind.
TEST_F(Privilege, ARefusedShareLeavesNoUser) {
  auto shares = [] {
    auto rows = Sql(fmt::format("SELECT count(*) FROM \"{}\".\"user\" WHERE type = 'share'", p_.id));
    return rows.empty() ? std::string("?") : rows[0];
  };
  const std::string before = shares();
  for (const Json& body : {Json{{"shareUserType", "new"}, {"expireUse", -5}},
                           Json{{"shareUserType", "new"}, {"expires", -1}}}) {
    Answer a = Call("POST", "/core/auth/share/x", p_.root_token, body);
    EXPECT_NE(a.status, 200) << a.text;
    EXPECT_FALSE(a.body.value("message", "").empty()) << a.text;
  }
  Answer d = Call("POST", "/core/auth/shareDashboard/none", p_.root_token, Json{{"shareUserType", "new"}, {"expireUse", -5}});
  EXPECT_NE(d.status, 200) << d.text;
  EXPECT_EQ(shares(), before);
}

// The stored text of one column of the project's settings row.
std::string PrivilegeSettingColumn(const std::string& project, const std::string& column) {
  auto rows = SeededCore::Sql(fmt::format("SELECT coalesce(\"{}\", '') FROM \"{}\".\"setting\"", column, project));
  return rows.empty() ? "?" : rows[0];
}

// The share-link user's replacement leaves root's mail and SMS blocks as stored (root reads them, masked), and he
// cannot lift the login freeze: three wrong passwords still freeze the account.
TEST_F(Privilege, AShareUserKeepsTheSecretBlocksAndCannotLiftTheFreeze) {
  const Json setting = {{"name", "rules"},
                        {"notShowCode", true},
                        {"email", {{"host", "smtp.example:25"}, {"from", "m@x"}, {"password", "Mail-Pw-1"}}},
                        {"sms", {{"appKey", "key-1"}, {"appSecret", "Sms-Secret-1"}, {"signName", "平台"}}},
                        {"errorLogin", {{"count", 3}, {"duration", {{"time", 600}}}}}};
  ASSERT_EQ(Call("PUT", "/core/setting", p_.root_token, setting).status, 200);
  const std::string email = PrivilegeSettingColumn(p_.id, "email"), sms = PrivilegeSettingColumn(p_.id, "sms"),
                    freeze = PrivilegeSettingColumn(p_.id, "errorLogin");
  ASSERT_NE(email.find("Mail-Pw-1"), std::string::npos) << email;

  Answer put = Call("PUT", "/core/setting", p_.share_token, Json{{"name", "x"}});
  EXPECT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(PrivilegeSettingColumn(p_.id, "name"), "x");
  EXPECT_EQ(PrivilegeSettingColumn(p_.id, "email"), email);
  EXPECT_EQ(PrivilegeSettingColumn(p_.id, "sms"), sms);
  EXPECT_EQ(PrivilegeSettingColumn(p_.id, "errorLogin"), freeze);
  Answer read = Call("GET", "/core/setting", p_.root_token);
  ASSERT_EQ(read.status, 200) << read.text;
  EXPECT_EQ(read.body["email"]["host"], "smtp.example:25");
  EXPECT_EQ(read.body["email"]["password"], "******");
  EXPECT_EQ(read.body["sms"]["appKey"], "key-1");
  EXPECT_EQ(read.body["sms"]["appSecret"], "******");
  EXPECT_EQ(read.text.find("Mail-Pw-1"), std::string::npos);
  EXPECT_EQ(read.text.find("Sms-Secret-1"), std::string::npos);

  for (const auto& token : {p_.share_token, p_.user_token}) {
    Answer lift = Call("PATCH", "/core/setting", token, Json{{"errorLogin", nullptr}});
    EXPECT_EQ(lift.status, 401) << lift.text;
  }
  EXPECT_EQ(PrivilegeSettingColumn(p_.id, "errorLogin"), freeze);

  Answer made = Call("POST", "/core/user", p_.root_token, Json{{"name", "rules-frozen"}, {"password", kSeedPassword}});
  ASSERT_EQ(made.status, 200) << made.text;
  for (int i = 0; i < 3; ++i) {
    Answer wrong =
        Call("POST", "/core/auth/login", "", Json{{"username", "rules-frozen"}, {"password", "Wrong@Pass1"}});
    EXPECT_EQ(wrong.status, 400) << wrong.text;
  }
  Answer frozen = Call("POST", "/core/auth/login", "", Json{{"username", "rules-frozen"}, {"password", kSeedPassword}});
  EXPECT_EQ(frozen.Code(), 120020004) << frozen.text;
  // The cases after this one log in again.
  Answer reset = Call("PATCH", "/core/setting", p_.root_token, Json{{"errorLogin", {{"count", 0}}}});
  EXPECT_EQ(reset.status, 200) << reset.text;
}

// Root's table with records: the share-link user may not delete it, nor change it, over HTTP or gRPC; the records
// still read back. An ordinary user who is not its creator may not either.
TEST_F(Privilege, AShareUserLeavesRootsTableAndRecordsStanding) {
  ASSERT_EQ(Call("POST", "/core/t/schema", p_.root_token,
                 Json{{"id", "pump"},
                      {"title", "pump"},
                      {"schema", {{"properties", {{"name", {{"type", "string"}, {"title", "名称"}}}}}}}})
                .status,
            200);
  std::vector<std::string> made;
  for (const char* name : {"p1", "p2"}) {
    Answer r = Call("POST", "/core/t/pump/d", p_.root_token, Json{{"name", name}});
    ASSERT_EQ(r.status, 200) << r.text;
    made.push_back(r.body.value("InsertedID", ""));
  }
  std::sort(made.begin(), made.end());
  for (const auto& token : {p_.share_token, p_.user_token}) {
    EXPECT_EQ(Call("DELETE", "/core/t/schema/pump", token).status, 401);
    EXPECT_EQ(Call("PATCH", "/core/t/schema/pump", token, Json{{"title", "taken"}}).status, 401);
    EXPECT_EQ(Call("PUT", "/core/t/schema/pump", token, Json{{"title", "taken"}}).status, 401);
  }
  EXPECT_EQ(Call("POST", "/core/t/schema", p_.share_token, Json{{"id", "shared"}, {"title", "shared"}}).status, 401);

  // The same over gRPC, with real data.
  auto stub = ::core::TableSchemaService::NewStub(core_->Channel());
  auto meta = [&](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    ctx.AddMetadata("x-request-project", p_.id);
    ctx.AddMetadata("authorization", p_.share_token.substr(p_.share_token.find(' ') + 1));
  };
  auto refused = [](const grpc::Status& st, const api::Response& reply) {
    return !st.ok() || (!reply.status() && reply.code() == 401);
  };
  {
    grpc::ClientContext ctx;
    meta(ctx);
    api::GetOrDeleteRequest del;
    del.set_id("pump");
    api::Response reply;
    EXPECT_TRUE(refused(stub->Delete(&ctx, del, &reply), reply)) << reply.info();
  }
  {
    grpc::ClientContext ctx;
    meta(ctx);
    api::UpdateRequest up;
    up.set_id("pump");
    up.set_data(R"({"title":"taken"})");
    api::Response reply;
    EXPECT_TRUE(refused(stub->Update(&ctx, up, &reply), reply)) << reply.info();
  }
  {
    grpc::ClientContext ctx;
    meta(ctx);
    api::CreateRequest made_req;
    made_req.set_data(R"({"id":"shared2","title":"shared2"})");
    api::Response reply;
    EXPECT_TRUE(refused(stub->Create(&ctx, made_req, &reply), reply)) << reply.info();
  }
  EXPECT_TRUE(
      SeededCore::Sql(fmt::format("SELECT id FROM \"{}\".\"table\" WHERE id IN ('shared', 'shared2')", p_.id)).empty());

  Answer records = Call("GET", "/core/t/pump/d", p_.root_token);
  ASSERT_EQ(records.status, 200) << records.text;
  std::vector<std::string> ids;
  for (const auto& r : records.body) ids.push_back(r.value("id", ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, made);
  EXPECT_EQ(SeededCore::Sql(fmt::format("SELECT count(*) FROM \"{}\".\"pump\"", p_.id)), std::vector<std::string>{"2"});
  EXPECT_EQ(SeededCore::Sql(fmt::format("SELECT title FROM \"{}\".\"table\" WHERE id = $1", p_.id), {"pump"}),
            std::vector<std::string>{"pump"});
}

}  // namespace
}  // namespace core::testing
