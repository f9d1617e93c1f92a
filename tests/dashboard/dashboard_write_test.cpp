// Dashboard creation, edits and replacements through the running binary on PostgreSQL: the rows and focus rows
// written, the grants on roles and login contexts, the change log with its announcements, the name and recycle-bin
// rules, the edit rights and the hostile bodies.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "dashboard_core.h"
#include "entity/site.h"
#include "frame/auth/auther.h"

namespace core::dashboard::testing {
namespace {

// Nothing here revokes a token.
class NoRevocations : public auth::Storer {
 public:
  // False stands for "not revoked", so the token generator below needs no revocation store behind
  // it.
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

// The root user's token for a project nobody registered, signed with the binary's key.
std::string RootToken(const std::string& project) {
  // The key has to equal the one the binary verifies with, or its requests would be refused.
  auth::Options o;
  o.signing_key = "dash-test-key";
  o.expired = 3600;
  auth::JWTAuth auther(o, std::make_shared<NoRevocations>(), core::SystemClock());
  auto t = auther.GenerateToken(Ctx{}, auth::Custom{std::string(auth::kTokenTypeProject)}, project, "root");
  // Gives the type and the token with a space between, as an Authorization value has them; a
  // failed generation gives an empty string, and the first request made with it then fails.
  return t ? t->GetTokenType() + " " + t->GetAccessToken() : std::string();
}

// The column holds the list as JSON text, so it is parsed once more after the row is read. The
// stored order is kept, which lets a test look at the keys added last. A missing role gives an
// empty list.
std::vector<std::string> Permissions(const std::string& project, const std::string& role_id) {
  auto rows = Rows(project, "role", Json{{"id", role_id}});
  if (rows.size() != 1 || !rows[0]["permission"].is_string()) return {};
  return Json::parse(rows[0]["permission"].get<std::string>()).get<std::vector<std::string>>();
}

// Looks for the id anywhere in the list; a list missing from the context counts as not holding it.
bool Holds(const Json& list, const std::string& id) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v == id) return true;
  }
  return false;
}

// The suite shares one binary and one connection to the message broker. A test gets its own
// project name but calls Register itself, because one of the tests needs a project that was not
// registered.
class DashboardWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core_ = new DashboardCore();
    if (!core_->Start(0, &why)) {
      start_error_ = why;
      // Leaves mq_ null, which the teardown allows for; SetUp then reports the reason in each
      // test.
      return;
    }
    // The test's own connection to the broker, over which it hears what the binary announces.
    config::MQConf conf;
    conf.MQType = "MQTT";
    conf.MQTT.Host = EnvOr("CORE_TEST_MQTT_HOST", "127.0.0.1");
    conf.MQTT.Port = std::atoi(EnvOr("CORE_TEST_MQTT_PORT", "51883").c_str());
    conf.MQTT.ClientIdPrefix = "dashtest";
    auto mq = mq::NewMQ(conf, "dash-test", std::make_shared<task::Pool>(task::PoolOptions{.workers = 2}));
    if (!mq) {
      start_error_ = mq.error().Text();
      return;
    }
    mq_ = new mq::Opened(std::move(*mq));
  }
  static void TearDownTestSuite() {
    // The cleanup function is a member of the opened connection, so it has to run before that
    // object is deleted.
    if (mq_ != nullptr && mq_->cleanup) mq_->cleanup();
    delete mq_;
    delete core_;
  }
  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    ASSERT_NE(SharedRedis(), nullptr);
    project_ = core::testing::RandomName("dash_");
  }
  void TearDown() override {
    // Uses the same topic parts as the subscription. Only a test that subscribed has something to
    // undo, and the shared connection would otherwise go on receiving this project's messages in
    // later tests.
    if (subscribed_) (void)mq_->mq->UnSubscription(Ctx{}, {"logHandle", project_, "#"});
    DropProject(project_);
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& token, const Json& body,
              const std::vector<std::string>& extra = {}) {
    // A null body is sent as no body at all and not as the text "null"; extra carries additional
    // header lines.
    return core_->Http(method, path, project_, token, body.is_null() ? "" : body.dump(), extra);
  }
  std::string Create(const std::string& token, const Json& body) {
    auto r = Call("POST", "/core/dashboard", token, body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("InsertedID", "");
  }
  Json Row(const std::string& id) {
    auto rows = Rows(project_, "dashboard", Json{{"id", id}});
    return rows.size() == 1 ? rows[0] : Json();
  }
  size_t Logs(const std::string& type) { return Rows(project_, "log", Json{{"type", type}}).size(); }
  std::string Register() {
    root_ = core_->Register(project_);
    return root_;
  }
  // A role of its own name holding the keys.
  std::string Role(const Json& keys) { return core_->Role(project_, root_, "R" + std::to_string(++roles_), keys); }

  static inline DashboardCore* core_ = nullptr;
  static inline mq::Opened* mq_ = nullptr;
  static inline std::string start_error_;
  std::string project_;
  std::string root_;
  int roles_ = 0;
  // Kept for the whole suite: a message still on its way after a test ends finds it alive.
  static inline Inbox inbox_;
  bool subscribed_ = false;
};

TEST_F(DashboardWriteTest, CreationGrantsTheMakerAndHisRolesAndIsLoggedAndAnnounced) {
  const std::string root = Register();
  // The role holds the defaults for view and delete but not for edit, so a new page should add two
  // keys to it. The second role has no dashboard keys and must stay as it is.
  const Json r1_keys = Json::array({"dashboard_detailFilter", "dashboard_deafultview", "dashboard_deafultdelete",
                                    "dashboard_x.view"});
  const std::string r1 = Role(r1_keys);
  const std::string r2 = Role(Json::array({"user.view"}));
  const std::string u1 = core_->User(project_, root, "u1", {r1, r2});
  const std::string t1 = core_->Login(project_, "u1");
  Inbox& inbox = inbox_;
  // Subscribed before the page is made, so that its announcement cannot pass unheard. The last
  // topic part is a wildcard because the log id is not known yet.
  ASSERT_TRUE(mq_->mq->Consume(Ctx{}, {"logHandle", project_, "#"}, -1, inbox.Take()).has_value());
  subscribed_ = true;

  const std::string id = Create(t1, Json{{"name", "Plan"}, {"site", {{"id", "s1"}}}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  Json row = Row(id);
  EXPECT_EQ(row["isDelete"], false);
  EXPECT_EQ(row["user"], u1);
  EXPECT_EQ(row["site"], "s1");
  auto focus = Rows(project_, "dashboard_focus", Json{{"dashboardId", id}});
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0]["userId"], u1);

  auto keys = Permissions(project_, r1);
  ASSERT_GE(keys.size(), 2u);
  // The new keys are appended behind the old ones, view before delete. The missing edit default
  // gives no edit key.
  EXPECT_EQ(keys[keys.size() - 2], "dashboard_" + id + ".view");
  EXPECT_EQ(keys.back(), "dashboard_" + id + ".delete");
  EXPECT_EQ(Permissions(project_, r2), std::vector<std::string>{"user.view"});
  Json context = LoginContext(project_, u1);
  // The maker's login context gets the page in all three lists, edit included, although his role
  // received no edit key. He can thus work on his page without logging in again.
  for (const char* list : {"dashboardFilterViewPermission", "dashboardFilterEditPermission",
                           "dashboardFilterDeletePermission"}) {
    EXPECT_TRUE(Holds(context[list], id)) << list << ": " << context[list];
  }

  auto logs = Rows(project_, "log", Json{{"type", "新增画面"}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["dashboard"], id);
  EXPECT_EQ(logs[0]["needPermission"], "dashboard.view");
  const std::string log_id = logs[0]["id"];
  // The announcement arrives over the broker some time after the reply, so the test waits for it
  // before it reads the first message.
  ASSERT_TRUE(WaitUntil([&] { return !inbox.All().empty(); }));
  auto [topic, notice] = inbox.All().front();
  EXPECT_EQ(topic, "logHandle/" + project_ + "/" + log_id);
  EXPECT_EQ(notice["logHandleType"], "dashboard");
  EXPECT_EQ(notice["logHandleAction"], "add");
  // The notice carries the name alone, not the whole page.
  EXPECT_EQ(notice["data"], Json({{"name", "Plan"}}));

  // A table dashboard is logged under the table's view right.
  const std::string bound = Create(t1, Json{{"name", "Bound"}, {"table", {{"id", "tbl1"}}}});
  auto bound_logs = Rows(project_, "log", Json{{"dashboard", bound}});
  ASSERT_EQ(bound_logs.size(), 1u);
  EXPECT_EQ(bound_logs[0]["needPermission"], "table.view");
  EXPECT_EQ(bound_logs[0]["table"], "tbl1");
}

TEST_F(DashboardWriteTest, NamesAreUniquePerScopeAndTheBinCountsUp) {
  const std::string root = Register();
  const std::string first = Create(root, Json{{"name", "Plan"}, {"site", {{"id", "S"}}}});
  auto taken = Call("POST", "/core/dashboard", root, Json{{"name", "Plan"}, {"site", {{"id", "S"}}}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body.value("code", 0), 120010003) << taken.text;
  EXPECT_TRUE(taken.body.contains("name")) << taken.text;
  // The same name in another site is accepted, so the scope of a name is the site.
  EXPECT_EQ(Call("POST", "/core/dashboard", root, Json{{"name", "Plan"}, {"site", {{"id", "S2"}}}}).status, 200);
  // Blanks alone do not make a name; the code differs from that of a taken one.
  auto blank = Call("POST", "/core/dashboard", root, Json{{"name", "  "}});
  EXPECT_EQ(blank.body.value("code", 0), 120010002) << blank.text;

  // Binned one after another, the pages of one name get the next free name of the bin.
  auto bin = [&](const std::string& id) {
    auto r = Call("PATCH", "/core/dashboard/" + id, root, Json{{"isDelete", true}});
    EXPECT_EQ(r.status, 200) << r.text;
    return Row(id)["name"].get<std::string>();
  };
  EXPECT_EQ(bin(first), "Plan");
  // The creation succeeds because the first Plan is in the bin and no longer holds the live name.
  // In the bin the name is taken, so the second becomes Plan_1 and the third Plan_2.
  EXPECT_EQ(bin(Create(root, Json{{"name", "Plan"}, {"site", {{"id", "S"}}}})), "Plan_1");
  EXPECT_EQ(bin(Create(root, Json{{"name", "Plan"}, {"site", {{"id", "S"}}}})), "Plan_2");
  EXPECT_EQ(bin(Create(root, Json{{"name", "Report_3"}})), "Report_3");
  // The 3 is part of the name and is not counted up: the second page gets a suffix of its own,
  // Report_3_1.
  EXPECT_EQ(bin(Create(root, Json{{"name", "Report_3"}})), "Report_3_1");
  // Out of the bin again: live, under the name it has there.
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + first, root, Json{{"isDelete", false}}).status, 200);
  EXPECT_EQ(Row(first)["isDelete"], false);

  // A PATCH keeps what it does not name and clears what it sends as null; a PUT writes the page whole.
  const std::string id = Create(root, Json{{"name", "Kept"}, {"catalog", {{"id", "K"}}}, {"site", {{"id", "S"}}}});
  const Json created = Row(id);
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + id, root, Json{{"remark", "r"}}).status, 200);
  EXPECT_EQ(Row(id)["catalog"], "K");
  EXPECT_EQ(Row(id)["remark"], "r");
  // Here a null clears the column, while the site, which the body does not mention, keeps its
  // value.
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + id, root, Json{{"catalog", nullptr}}).status, 200);
  EXPECT_TRUE(Row(id)["catalog"].is_null()) << Row(id);
  EXPECT_EQ(Row(id)["site"], "S");
  // The body names neither site nor catalog, so both are emptied; either null or an empty string
  // is accepted. The name and the creation time survive although they are not sent.
  auto put = Call("PUT", "/core/dashboard/" + id, root, Json{{"remark", "whole"}});
  ASSERT_EQ(put.status, 200) << put.text;
  Json replaced = Row(id);
  EXPECT_TRUE(replaced["site"].is_null() || replaced["site"] == "") << replaced;
  EXPECT_TRUE(replaced["catalog"].is_null() || replaced["catalog"] == "") << replaced;
  EXPECT_EQ(replaced["name"], "Kept");
  EXPECT_EQ(replaced["createTime"], created["createTime"]);
}

TEST_F(DashboardWriteTest, ReplacingABinnedPageKeepsItInTheBinAndAnUnknownIdLeavesNoFocusRow) {
  const std::string root = Register();
  const std::string id = Create(root, Json{{"name", "Binned"}});
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + id, root, Json{{"isDelete", true}}).status, 200);
  // The body does not mention isDelete. The replacement must take the mark from the stored row, or
  // the page would leave the bin unasked.
  auto put = Call("PUT", "/core/dashboard/" + id, root, Json{{"name", "Binned"}, {"remark", "whole"}});
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(Row(id)["isDelete"], true) << Row(id);
  EXPECT_EQ(Row(id)["remark"], "whole");
  // Still in the bin, it still holds its name there: a second page binned under it gets the next one.
  const std::string second = Create(root, Json{{"name", "Binned"}});
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + second, root, Json{{"isDelete", true}}).status, 200);
  EXPECT_EQ(Row(second)["name"], "Binned_1");
  // A live page replaced stays live.
  const std::string live = Create(root, Json{{"name", "Live"}});
  ASSERT_EQ(Call("PUT", "/core/dashboard/" + live, root, Json{{"name", "Live"}}).status, 200);
  EXPECT_EQ(Row(live)["isDelete"], false) << Row(live);

  // Has the form of a generated id, 24 hex digits, but belongs to no page.
  const std::string unknown = "0123456789abcdef01234567";
  // Asks for a focus mark and a change at once. The refusal must cover both, as a focus row
  // written first would be left pointing at no page.
  auto patch = Call("PATCH", "/core/dashboard/" + unknown, root, Json{{"focus", true}, {"remark", "x"}});
  EXPECT_EQ(patch.status, 400) << patch.text;
  EXPECT_EQ(patch.body.value("code", 0), 100030002) << patch.text;
  EXPECT_TRUE(Rows(project_, "dashboard_focus", Json{{"dashboardId", unknown}}).empty());
  EXPECT_TRUE(Row(unknown).is_null());
  // The id can still be used for a new page, so the refused change left nothing that stands in its
  // way.
  EXPECT_EQ(Create(root, Json{{"id", unknown}, {"name", "Later"}}), unknown);
  EXPECT_EQ(Row(unknown)["name"], "Later");
}

TEST_F(DashboardWriteTest, EditRightsFocusRowsAndServiceRequests) {
  const std::string root = Register();
  // The role may edit a page, but another one: holding an edit key for "other" must not open this
  // page.
  const std::string r3 = Role(Json::array({"dashboard_detailFilter", "dashboard_other.edit"}));
  core_->User(project_, root, "u3", {r3});
  const std::string t3 = core_->Login(project_, "u3");
  const std::string id = Create(root, Json{{"name", "Guarded"}});
  const Json before = Row(id);
  // The second round claims to be a service request; the header must not get round the edit right.
  // Comparing the whole row shows that nothing in it was touched.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"Request-Type: service"}}) {
    auto r = Call("PATCH", "/core/dashboard/" + id, t3, Json{{"remark", "changed"}}, extra);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("code", 0), 120050026) << r.text;
    EXPECT_EQ(Row(id), before);
  }

  // The root user's service request writes no change log; his ordinary one does.
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + id, root, Json{{"remark", "a"}}, {"Request-Type: service"}).status,
            200);
  // No log up to here covers the refused edits as well: neither they nor the service request left
  // an entry.
  EXPECT_EQ(Logs("编辑画面"), 0u);
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + id, root, Json{{"remark", "b"}}).status, 200);
  EXPECT_EQ(Logs("编辑画面"), 1u);

  // Two edits of one user leave one focus row, which follows his mark; a PUT by another makes none.
  const std::string u1 = core_->User(project_, root, "u1", {});
  const std::string t1 = core_->Login(project_, "u1");
  // The user has no role and may edit the page all the same, unlike u3 above. The first PATCH
  // makes his focus row and the second turns it to false; two rows would mean that the second was
  // inserted.
  for (bool mark : {true, false}) {
    auto r = Call("PATCH", "/core/dashboard/" + id, t1, Json{{"focus", mark}});
    EXPECT_EQ(r.status, 200) << r.text;
  }
  auto mine = Rows(project_, "dashboard_focus", Json{{"dashboardId", id}, {"userId", u1}});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["focus"], false);
  const std::string u4 = core_->User(project_, root, "u4", {});
  auto put = Call("PUT", "/core/dashboard/" + id, core_->Login(project_, "u4"), Json{{"name", "Guarded"}});
  EXPECT_EQ(put.status, 200) << put.text;
  EXPECT_TRUE(Rows(project_, "dashboard_focus", Json{{"dashboardId", id}, {"userId", u4}}).empty());
}

// Eight users of one role create pages at the same moment, and each creation adds keys to that
// role's single list. If two of them read the same list and both wrote it back, the later write
// would drop the other's keys.
TEST_F(DashboardWriteTest, ConcurrentCreationsLoseNoGrant) {
  const std::string root = Register();
  const std::string r3 = Role(Json::array({"dashboard_detailFilter", "dashboard_deafultview", "dashboard_deafultedit",
                                           "dashboard_deafultdelete"}));
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) {
    core_->User(project_, root, "m" + std::to_string(i), {r3});
    tokens.push_back(core_->Login(project_, "m" + std::to_string(i)));
  }
  std::vector<std::future<Answer>> runs;
  for (int i = 0; i < 8; ++i) {
    // The launch policy gives each request its own thread. The index is copied because the loop
    // moves on while the threads run, and the tokens are complete before the first one starts.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return Call("POST", "/core/dashboard", tokens[i], Json{{"name", "page" + std::to_string(i)}});
    }));
  }
  std::vector<std::string> ids;
  for (auto& r : runs) {
    Answer a = r.get();
    ASSERT_EQ(a.status, 200) << a.text;
    ids.push_back(a.body.value("InsertedID", ""));
  }
  // Read after the last request has answered, so the list is final.
  auto keys = Permissions(project_, r3);
  size_t grants = 0;
  for (const auto& id : ids) {
    for (const char* right : {"view", "edit", "delete"}) {
      const std::string key = "dashboard_" + id + "." + right;
      bool held = std::find(keys.begin(), keys.end(), key) != keys.end();
      EXPECT_TRUE(held) << key;
      grants += held ? 1 : 0;
    }
  }
  // Eight pages with three rights each make 24 keys.
  EXPECT_EQ(grants, 24u);
}

TEST_F(DashboardWriteTest, UnregisteredProjectsAndProjectIdsInsideTexts) {
  // Registration is skipped on purpose: no tables exist for the project yet, and the first
  // creation has to make them along with the focus row.
  const std::string token = RootToken(project_);
  const std::string id = Create(token, Json{{"name", "First"}});
  EXPECT_EQ(Rows(project_, "dashboard").size(), 1u);
  EXPECT_EQ(Rows(project_, "dashboard_focus", Json{{"dashboardId", id}}).size(), 1u);

  // A project id that is a piece of the placeholder leaves the placeholder whole.
  const std::string odd = "roject_i";
  // The name is fixed and not random, so what an earlier run that ended early left behind is
  // dropped first.
  DropProject(odd);
  auto r = core_->Http("POST", "/core/dashboard", odd, RootToken(odd),
                       Json{{"name", "Pic"}, {"remark", "/core/fileServer/roject_i/a.png"}}.dump());
  ASSERT_EQ(r.status, 200) << r.text;
  auto rows = Rows(odd, "dashboard", Json{{"id", r.body.value("InsertedID", "")}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["remark"], "/core/fileServer/__project_id__/a.png");
  DropProject(odd);
}

TEST_F(DashboardWriteTest, LoginPageShowsTheSiteWithItsMissingTheme) {
  const std::string root = Register();
  entity::Site site;
  site.id = "site9";
  site.name = "Site 9";
  // No theme T9 is stored, so the reply has to make do with the id.
  site.theme_id = "T9";
  static const sql::TableModel model = entity::Site::Model();
  // Saved directly, so the page created next can point at a site that exists.
  ASSERT_TRUE(Pg()->Save(Ctx{}, project_, "site", sql::Item(site.ToRow(), &model)).has_value());
  const std::string id = Create(root, Json{{"name", "Login"}, {"site", {{"id", "site9"}}}});
  auto set = Call("PUT", "/core/setting", root, Json{{"rectption_login_page", {{"id", id}}}});
  ASSERT_EQ(set.status, 200) << set.text;
  // Sent without a token, since a login page has to be readable before anyone has logged in.
  auto page = Call("GET", "/core/auth/login/dashboard", "", Json());
  ASSERT_EQ(page.status, 200) << page.text;
  Json shown = page.body["rectption_login_page"];
  EXPECT_EQ(shown["id"], id) << page.text;
  EXPECT_EQ(shown["site"]["id"], "site9") << page.text;
  // The missing theme appears with its id as its name, two relations down from the page: the
  // setting leads to the page, the page to its site and the site to the theme.
  EXPECT_EQ(shown["site"]["theme"]["id"], "T9") << page.text;
  EXPECT_EQ(shown["site"]["theme"]["name"], "T9") << page.text;
}

TEST_F(DashboardWriteTest, HostileBodiesStoreNothing) {
  const std::string root = Register();
  // Well-formed JSON that opens and closes 5,000 objects inside a settings value, so the depth is
  // the only thing wrong with it.
  std::string deep = R"({"name":"deep","settings":)";
  for (int i = 0; i < 5000; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}";
  deep += "}";
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"nested 5,000 deep", deep},
      {"a name holding NUL", R"({"name":"a\u0000b"})"},
      {"no object", R"(["x"])"},
      {"wrong type", R"({"name":{"x":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent as raw text past Call, which takes parsed JSON and would write the body out anew.
    auto r = core_->Http("POST", "/core/dashboard", project_, root, c.body);
    EXPECT_EQ(r.status, 400) << r.text.substr(0, 300);
  }
  // Nothing was created earlier in this test, so a single row here would come from one of the
  // refused bodies.
  EXPECT_TRUE(Rows(project_, "dashboard").empty());

  // An id is a bound value: it changes no statement and is stored as the edge hands it on (apostrophes escaped,
  // turned back in every reply).
  const std::string id = "x');drop table role;--";
  // The reply gives the id back with its apostrophe, exactly as it was sent.
  EXPECT_EQ(Create(root, Json{{"id", id}, {"name", "sly"}}), id);
  // The stored form has u+0027 where the apostrophe stood, so the row is looked up under that
  // spelling.
  EXPECT_EQ(Row("xu+0027);drop table role;--")["name"], "sly");
  // The role table still has its rows, so the text in the id did not run as a statement.
  EXPECT_FALSE(Rows(project_, "role").empty());
}

}  // namespace
}  // namespace core::dashboard::testing
