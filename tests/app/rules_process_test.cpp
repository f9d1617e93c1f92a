// The item rules of the settings and the table definitions against the running core on PostgreSQL, as a share-link
// user and an ordinary user would try them: the settings' protected blocks and login protections, and another
// user's table with its records.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"

namespace core::testing {
namespace {

class ItemRules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core_ = SeededCore::Get(&why);
    if (!core_) {
      failure_ = why;
      return;
    }
    auto p = core_->Seed("rules_" + std::to_string(core_->HttpPort()), &why);
    if (!p) {
      failure_ = why;
      return;
    }
    p_ = *p;
  }
  static void TearDownTestSuite() {
    if (!p_.id.empty()) SeededCore::DropProject(p_.id);
  }
  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }
  static Answer Call(const std::string& method, const std::string& path, const std::string& token,
                     const Json& body = Json()) {
    return core_->Http(method, path, p_.id, token, body.is_null() ? "" : body.dump());
  }
  // The stored text of one column of the project's settings row.
  static std::string SettingColumn(const std::string& column) {
    auto rows = SeededCore::Sql(fmt::format("SELECT coalesce(\"{}\", '') FROM \"{}\".\"setting\"", column, p_.id));
    return rows.empty() ? "?" : rows[0];
  }

  static SeededCore* core_;
  static std::string failure_;
  static SeededProject p_;
};

SeededCore* ItemRules::core_ = nullptr;
std::string ItemRules::failure_;
SeededProject ItemRules::p_;

// The share-link user's replacement leaves root's mail and SMS blocks as stored (root reads them, masked), and he
// cannot lift the login freeze: three wrong passwords still freeze the account.
TEST_F(ItemRules, AShareUserKeepsTheSecretBlocksAndCannotLiftTheFreeze) {
  const Json setting = {{"name", "rules"},
                        {"notShowCode", true},
                        {"email", {{"host", "smtp.example:25"}, {"from", "m@x"}, {"password", "Mail-Pw-1"}}},
                        {"sms", {{"appKey", "key-1"}, {"appSecret", "Sms-Secret-1"}, {"signName", "平台"}}},
                        {"errorLogin", {{"count", 3}, {"duration", {{"time", 600}}}}}};
  ASSERT_EQ(Call("PUT", "/core/setting", p_.root_token, setting).status, 200);
  const std::string email = SettingColumn("email"), sms = SettingColumn("sms"), freeze = SettingColumn("errorLogin");
  ASSERT_NE(email.find("Mail-Pw-1"), std::string::npos) << email;

  Answer put = Call("PUT", "/core/setting", p_.share_token, Json{{"name", "x"}});
  EXPECT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(SettingColumn("name"), "x");
  EXPECT_EQ(SettingColumn("email"), email);
  EXPECT_EQ(SettingColumn("sms"), sms);
  EXPECT_EQ(SettingColumn("errorLogin"), freeze);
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
  EXPECT_EQ(SettingColumn("errorLogin"), freeze);

  Answer made = Call("POST", "/core/user", p_.root_token, Json{{"name", "rules-frozen"}, {"password", kSeedPassword}});
  ASSERT_EQ(made.status, 200) << made.text;
  for (int i = 0; i < 3; ++i) {
    Answer wrong = Call("POST", "/core/auth/login", "", Json{{"username", "rules-frozen"}, {"password", "Wrong@Pass1"}});
    EXPECT_EQ(wrong.status, 400) << wrong.text;
  }
  Answer frozen = Call("POST", "/core/auth/login", "", Json{{"username", "rules-frozen"}, {"password", kSeedPassword}});
  EXPECT_EQ(frozen.Code(), 120020004) << frozen.text;
}

// Root's table with records: the share-link user may not delete it, nor change it, over HTTP or gRPC; the records
// still read back. An ordinary user who is not its creator may not either.
TEST_F(ItemRules, AShareUserLeavesRootsTableAndRecordsStanding) {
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

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
  ctx.AddMetadata("x-request-project", p_.id);
  ctx.AddMetadata("authorization", p_.share_token.substr(p_.share_token.find(' ') + 1));
  api::GetOrDeleteRequest del;
  del.set_id("pump");
  api::Response reply;
  auto st = ::core::TableSchemaService::NewStub(core_->Channel())->Delete(&ctx, del, &reply);
  EXPECT_TRUE(!st.ok() || !reply.status()) << reply.info();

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
