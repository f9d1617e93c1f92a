// Sites and styles served in process by the module's routes, on real PostgreSQL, MariaDB and SQLite: the JSON
// settings of styles, the joins of the site list, and the deletion of a site with its dashboards, which a failure
// inside its transaction leaves whole.
#include <gtest/gtest.h>

#include "../system/endpoint_fixture.h"
#include "dashboard/module.h"
#include "entity/dashboard.h"
#include "entity/helpers/store_fixture.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/http/middleware.h"
#include "frame/http/route_table.h"

namespace core::dashboard {
namespace {

using system::testing::Escape;
using system::testing::Reply;
using system::testing::Serve;

class SiteStyleTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    module_ = std::make_unique<Module>(db);
    http::RouteTable table({"/core/theme", "/core/site", "/core/style"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    engine_->Use(http::EdgeInputMiddleware(GetParam(), 0));
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
    token_ = system::testing::TokenFor(*auther_, project_, "u1");
    // The caller is an administrator: a site deletion needs the delete right on each of its dashboards.
    entity::User admin;
    admin.id = admin.name = "u1";
    admin.is_super = true;
    static const sql::TableModel user_model = entity::User::Model();
    ASSERT_TRUE(db_->Save(ctx_, project_, "user", sql::Item(admin.ToRow(), &user_model)).has_value());
  }

  Reply Call(const std::string& method, const std::string& target, const Json& body = Json(), bool token = true) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_}};
    if (token) h.emplace_back("Authorization", "Bearer " + token_);
    if (!body.is_null()) h.emplace_back("Content-Type", "application/json");
    return Serve(*engine_, method, target, h, body.is_null() ? "" : body.dump());
  }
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
  size_t Count(std::string_view table, const Json& filter) {
    sql::QueryOption q;
    q.filter = filter;
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, table, q, sql::Dest(rows));
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
    return rows.size();
  }
  // Two dashboards of the site, each with a table link and a focus row; with `focus_table` false the focus table
  // is not made, so a deletion that reaches it fails.
  std::vector<std::string> Dashboards(const std::string& site, const std::string& prefix, bool focus_table = true) {
    std::vector<entity::Dashboard> rows;
    std::vector<entity::TableDashboard> links;
    std::vector<entity::DashboardStatusFocus> marks;
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      entity::Dashboard d;
      d.id = prefix + std::to_string(i);
      d.name = d.id;
      d.site_id = site;
      rows.push_back(d);
      entity::TableDashboard l;
      l.table_id = "T1";
      l.dashboard_id = d.id;
      links.push_back(l);
      entity::DashboardStatusFocus f;
      f.dashboard_id = d.id;
      f.user_id = "u1";
      f.focus = true;
      marks.push_back(f);
      ids.push_back(d.id);
    }
    Put(rows);
    Put(links);
    if (focus_table) Put(marks);
    return ids;
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  std::string token_;
};

TEST_P(SiteStyleTest, StyleSettingsAreJsonObjects) {
  // A project without the table lists nothing and deletes nothing.
  auto empty = Call("GET", "/core/style", Json(), false);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Doc(), Json::array());
  EXPECT_EQ(Call("DELETE", "/core/style/nope").status, 200);

  const Json nested{{"colors", {{"bg", "#000"}, {"list", {1, 2.5, "x"}}}}, {"on", true}};
  const std::string id =
      Create("/core/style", {{"name", "S1"}, {"code", nested}, {"primary", {{"p", 1}}}, {"config", Json::object()}});
  EXPECT_EQ(Get("/core/style/" + id), (Json{{"id", id}, {"name", "S1"}, {"code", nested}, {"primary", {{"p", 1}}}}));
  // The row holds the object as JSON; an empty object is no value.
  auto row = module_->Style().Get(ctx_, project_, id);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->code, nested);
  EXPECT_TRUE(row->config.is_null());

  ASSERT_EQ(Call("PATCH", "/core/style/" + id, Json{{"isDark", true}, {"code", Json::object()}}).status, 200);
  Json got = Get("/core/style/" + id);
  EXPECT_EQ(got["code"], nested);
  EXPECT_EQ(got["isDark"], true);
  // A PATCH names whole columns: a dotted key is no column of the style.
  ASSERT_EQ(Call("PATCH", "/core/style/" + id, Json{{"code.colors", 1}}).status, 200);
  EXPECT_EQ(Get("/core/style/" + id)["code"], nested);
  // Renaming to its own name passes; PUT with the name clears every setting the body leaves out.
  ASSERT_EQ(Call("PUT", "/core/style/" + id, Json{{"name", "S1"}, {"chart", {{"c", 1}}}}).status, 200);
  EXPECT_EQ(Get("/core/style/" + id), (Json{{"id", id}, {"name", "S1"}, {"chart", {{"c", 1}}}}));
  auto blank = Call("PUT", "/core/style/" + id, Json{{"name", " "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Doc().value("code", 0), kCodeNameEmpty) << blank.body;

  auto q = Json{{"withCount", true}, {"project", {{"chart", 1}}}};
  auto list = Call("GET", "/core/style?query=" + Escape(q.dump()), Json(), false);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.headers.Get("Count"), "1");
  EXPECT_EQ(list.Doc(), (Json::array({{{"id", id}, {"name", "S1"}, {"chart", {{"c", 1}}}}})));
  ASSERT_EQ(Call("DELETE", "/core/style/" + id).status, 200);
  EXPECT_EQ(Get("/core/style/" + id), Json::object());
}

TEST_P(SiteStyleTest, APatchWithFalseWritesFalse) {
  struct Case {
    const char* path;
    const char* flag;
  };
  for (const Case& c : {Case{"/core/style", "isDark"}, Case{"/core/site", "isDefault"}}) {
    const std::string id = Create(c.path, {{"name", "F1"}, {c.flag, true}, {"remark", "r"}});
    ASSERT_EQ(Get(std::string(c.path) + "/" + id)[c.flag], true) << c.path;
    auto r = Call("PATCH", std::string(c.path) + "/" + id, Json{{c.flag, false}});
    ASSERT_EQ(r.status, 200) << c.path << ": " << r.body;
    const Json got = Get(std::string(c.path) + "/" + id);
    EXPECT_EQ(got.value(c.flag, Json()), false) << c.path << ": " << got.dump();
    EXPECT_EQ(got.value("name", ""), "F1") << c.path;
    // A PATCH without the flag leaves it as it is.
    ASSERT_EQ(Call("PATCH", std::string(c.path) + "/" + id, Json{{"name", "F2"}}).status, 200);
    EXPECT_EQ(Get(std::string(c.path) + "/" + id).value(c.flag, Json()), false) << c.path;
  }
}

TEST_P(SiteStyleTest, SiteListJoinsAndDeletion) {
  const std::string theme = Create("/core/theme", {{"name", "Dark"}});
  const std::string a = Create("/core/site", {{"name", "A"}, {"theme", {{"id", theme}}}});
  const std::string b = Create("/core/site", {{"name", "B"}, {"theme", {{"id", "T9"}}}});
  const auto gone = Dashboards(a, "da");
  const auto kept = Dashboards(b, "db");
  ASSERT_EQ(Call("PATCH", "/core/site/" + a, Json{{"dashboard", {{"id", gone[0]}}}}).status, 200);

  auto q = Json{{"project", {{"theme.themeType", 1}, {"dashboard", 1}}}, {"sort", {{"name", 1}}}};
  auto list = Call("GET", "/core/site?query=" + Escape(q.dump()), Json(), false);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Doc().size(), 2u) << list.body;
  EXPECT_EQ(list.Doc()[0]["theme"], (Json{{"id", theme}, {"name", "Dark"}}));
  EXPECT_EQ(list.Doc()[0]["dashboard"], (Json{{"id", gone[0]}, {"name", gone[0]}}));
  EXPECT_EQ(list.Doc()[1]["theme"], (Json{{"id", "T9"}, {"name", "T9"}}));
  EXPECT_FALSE(list.Doc()[1].contains("dashboard")) << list.body;
  auto by_theme = Call("GET", "/core/site?query=" + Escape(Json{{"filter", {{"themeId", "T9"}}}}.dump()));
  ASSERT_EQ(by_theme.status, 200) << by_theme.body;
  ASSERT_EQ(by_theme.Doc().size(), 1u);
  EXPECT_EQ(by_theme.Doc()[0]["theme"], (Json{{"id", "T9"}, {"name", "T9"}}));

  ASSERT_EQ(Call("DELETE", "/core/site/" + a).status, 200);
  EXPECT_EQ(Get("/core/site/" + a), Json::object());
  for (std::string_view table : {"dashboard", "table_dashboard", "dashboard_focus"}) {
    const char* key = table == "dashboard" ? "id" : "dashboardId";
    EXPECT_EQ(Count(table, Json{{key, {{"$in", gone}}}}), 0u) << table;
    EXPECT_EQ(Count(table, Json{{key, {{"$in", kept}}}}), 2u) << table;
  }
  // The theme stays: it belongs to the project, not to the site.
  EXPECT_EQ(Get("/core/theme/" + theme).value("name", ""), "Dark");
}

TEST_P(SiteStyleTest, AFailedSiteDeletionLeavesEverythingInPlace) {
  const std::string s = Create("/core/site", {{"name", "S"}});
  // The focus table is missing: the transaction fails at its last step.
  const auto ids = Dashboards(s, "dx", false);
  auto r = Call("DELETE", "/core/site/" + s);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Doc().value("code", 0), kCodeTxFailed) << r.body;
  EXPECT_EQ(Get("/core/site/" + s).value("name", ""), "S");
  EXPECT_EQ(Count("dashboard", Json{{"id", {{"$in", ids}}}}), 2u);
  EXPECT_EQ(Count("table_dashboard", Json{{"dashboardId", {{"$in", ids}}}}), 2u);
}

TEST_P(SiteStyleTest, TokenRules) {
  Create("/core/site", {{"name", "S"}});
  Create("/core/style", {{"name", "S"}});
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"POST", "/core/site"},
                                                                                     {"PATCH", "/core/site/x"},
                                                                                     {"PUT", "/core/site/x"},
                                                                                     {"DELETE", "/core/site/x"},
                                                                                     {"POST", "/core/style"},
                                                                                     {"PATCH", "/core/style/x"},
                                                                                     {"PUT", "/core/style/x"},
                                                                                     {"DELETE", "/core/style/x"}}) {
    auto r = Call(method, path, Json{{"name", "n"}}, false);
    EXPECT_EQ(r.status, 401) << method << " " << path << " " << r.body;
  }
  for (const char* path : {"/core/site", "/core/site/x", "/core/style", "/core/style/x"}) {
    EXPECT_EQ(Call("GET", path, Json(), false).status, 200) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SiteStyleTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::dashboard
