// Sign-on from the platform portal: the deployment's project list from a fake project-management service found in
// the test etcd, the root user's row on SQLite, and the login recorded by a stand-in of the login service.
#include <gtest/gtest.h>

#include <mutex>

#include "auth/entry_login.h"
#include "auth/entry_module.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "platform/calls/calls_fixture.h"
#include "system/endpoint_fixture.h"
#include "user/user_store.h"

namespace core::auth {
namespace {

using system::testing::Reply;

// Records the logins and answers a result naming the user.
class RecordingLogin final : public EntryLogin {
 public:
  Result<IssuedToken> IssueToken(const Ctx&, std::string_view, const std::string&) const override {
    return Fail(Errorf("no token here"));
  }
  Result<Json> Login(const Ctx&, std::string_view project, const std::string&, const std::string& request_type,
                     const entity::User& user) const override {
    std::lock_guard lock(mu);
    logins.push_back(std::string(project) + "/" + request_type + "/" + user.id);
    return Json{{"id", user.id}, {"isAdmin", true}, {"token", "Bearer login-" + user.id}};
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> logins;
};

class PortalTest : public platform::testing::CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    if (HasFatalFailure()) return;
    if (auto miss = core::testing::MissingService("sqlite3"); !miss.empty()) GTEST_FAIL() << miss << " is not set";
    spm_ = Start<fakes::SpmPeer>();
    db_ = core::testing::SharedStore("sqlite3");
    ASSERT_NE(db_, nullptr);
    project_ = core::testing::RandomName("portal_");
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    EntryDeps d;
    d.clock = core::SystemClock();
    d.auther = auther_;
    d.db = db;
    d.users = std::make_shared<user::UserStore>(db, nullptr, nullptr);
    d.projects = std::make_shared<PlatformProjectList>(std::shared_ptr<platform::Client>(&C(), [](platform::Client*) {}));
    d.login = login_;
    d.root_user = "root";
    module_ = std::make_unique<EntryModule>(std::move(d));
    http::RouteTable table({"/core/auth"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, TokenRuleGuard(auther_)).has_value());
  }
  void TearDown() override {
    engine_.reset();
    module_.reset();
    if (db_ != nullptr) (void)db_->DropDB(Ctx(), project_);
    CallsTest::TearDown();
  }
  void PutRoot() { PutUser("root"); }
  void PutUser(const std::string& id) {
    static const sql::TableModel model = entity::User::Model();
    entity::User root;
    root.id = id;
    root.name = id;
    auto n = db_->Save(Ctx(), project_, "user", sql::Item(root.ToRow(), &model));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  void Projects(bool sso) {
    spm_->ProjectAnswer(fakes::HttpAnswer{
        200, Json::array({Json{{"id", "other"}, {"hasSSO", true}}, Json{{"id", project_}, {"hasSSO", sso}}}).dump()});
  }
  std::string Token(const std::string& type, const std::string& user = "portal-user") {
    auto t = auther_->GenerateToken(Ctx(), Custom{type}, "spm-project", user);
    EXPECT_TRUE(t.has_value());
    return t ? t->access_token : std::string();
  }
  Reply Post(const std::string& body, bool with_project = true) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (with_project) h.emplace_back("x-request-project", project_);
    return system::testing::Serve(*engine_, "POST", "/core/auth/project/token", h, body);
  }
  std::string Body(const std::string& token) { return Json{{"portalToken", token}}.dump(); }

  std::shared_ptr<JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<RecordingLogin> login_ = std::make_shared<RecordingLogin>();
  std::unique_ptr<fakes::SpmPeer> spm_;
  sql::Client* db_ = nullptr;
  std::string project_;
  std::unique_ptr<EntryModule> module_;
  std::unique_ptr<http::Engine> engine_;
};

int64_t Code(const Reply& r) { return r.Doc().value("code", int64_t{0}); }

TEST_F(PortalTest, OnlyProjectsOpenToSignOnGetTheRootLogin) {
  PutRoot();
  Projects(false);
  Reply closed = Post(Body(Token("spm")));
  EXPECT_EQ(closed.status, 401) << closed.body;
  EXPECT_EQ(Code(closed), 120020027);

  Projects(true);
  Reply open = Post(Body(Token("spm")));
  ASSERT_EQ(open.status, 200) << open.body;
  // Whoever the portal token names, the login is the root user's, as a service call.
  EXPECT_EQ(open.Doc()["id"], "root");
  EXPECT_EQ(open.headers.Get("Token"), "Bearer login-root");
  ASSERT_EQ(login_->logins.size(), 1u);
  EXPECT_EQ(login_->logins[0], project_ + "/service/root");
  EXPECT_EQ(spm_->HttpCalls("/spm/project").back().Header("Request-Type"), "service");

  // A project token is no portal login; a token that does not verify, or none, is refused before the list is read.
  const size_t reads = spm_->HttpCalls("/spm/project").size();
  for (const std::string body : {Body(Token("project")), Body("garbage"), Body(""), std::string("{}")}) {
    SCOPED_TRACE(body);
    Reply r = Post(body);
    EXPECT_EQ(r.status, 401) << r.body;
  }
  EXPECT_EQ(spm_->HttpCalls("/spm/project").size(), reads);
  EXPECT_EQ(login_->logins.size(), 1u);

  // Hostile bodies.
  std::string deep(5000, '{');
  for (const std::string body : {std::string("[1]"), std::string(R"({"portalToken":5})"), deep,
                                 std::string("{\"portalToken\":\"a\\u0000b\"}")}) {
    EXPECT_GE(Post(body).status, 400) << body.substr(0, 30);
  }
}

TEST_F(PortalTest, RefusalsOfTheListAndOfAMissingRootUser) {
  // Without the header the project "default" is meant: it is not listed.
  Projects(true);
  Reply unlisted = Post(Body(Token("spm")), false);
  EXPECT_EQ(unlisted.status, 401);
  EXPECT_EQ(Code(unlisted), 120020027);

  // Listed, but never registered: the user read's own error.
  Reply unregistered = Post(Body(Token("spm")));
  EXPECT_EQ(unregistered.status, 400) << unregistered.body;
  EXPECT_EQ(Code(unregistered), 100030002);
  // Listed, with users but no root user row: no token with an empty subject.
  PutUser("someone");
  Reply missing = Post(Body(Token("spm")));
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(Code(missing), 120020030);

  // A list that cannot be read, or is no list.
  PutRoot();
  spm_->ProjectAnswer(fakes::HttpAnswer{500, R"({"code":500,"message":"down"})"});
  EXPECT_GE(Post(Body(Token("spm"))).status, 400);
  spm_->ProjectAnswer(fakes::HttpAnswer{200, R"({"id":"x"})"});
  EXPECT_GE(Post(Body(Token("spm"))).status, 400);
  spm_->ProjectAnswer(fakes::HttpAnswer{200, R"([{"id":5,"hasSSO":true},{"hasSSO":"yes"}])"});
  EXPECT_EQ(Post(Body(Token("spm"))).status, 401);
  EXPECT_TRUE(login_->logins.empty());
}

}  // namespace
}  // namespace core::auth
