// Sites and styles through the running binary on PostgreSQL: projects registered over HTTP, sites, dashboards and
// styles made through the API. The lists with their joins and filters, the token rules of the writes, the deletion
// of a site with its dashboards (also of one made while the deletion runs, and under a lock another session holds),
// the JSON columns of styles and hostile requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "dashboard_core.h"
#include "entity/table.h"
#include "sql/conn.h"
#include "sql/store.h"

namespace core::dashboard::testing {
namespace {

constexpr const char* kDefaultSite = "641d3aab05587f4e04934334";

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

sql::Store& PgStore() { return dynamic_cast<sql::Store&>(*Pg()); }

// The first value of the first row of a statement on the shared server.
Json Scalar(const std::string& text, std::vector<sql::Value> args = {}) {
  sql::SqlText q(text);
  q.args() = std::move(args);
  sql::Rows rows;
  auto st = PgStore().Query(Ctx{}, "", q, rows);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  if (!st || rows.values.empty() || rows.values[0].empty()) return Json();
  return rows.values[0][0];
}

// A session of its own on the shared server, to hold locks and write beside the binary.
std::unique_ptr<sql::Conn> OtherSession() {
  sql::PostgresParams pp{EnvOr("CORE_TEST_PG_HOST", "127.0.0.1"),
                         std::atoi(EnvOr("CORE_TEST_PG_PORT", "55432").c_str()),
                         EnvOr("CORE_TEST_PG_USER", "postgres"),
                         EnvOr("CORE_TEST_PG_PASSWORD", ""),
                         EnvOr("CORE_TEST_PG_DB", "postgres"),
                         "disable",
                         "site-test-holder"};
  auto c = sql::OpenPostgres(pp);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

// Whether a session of the binary waits for a lock with a statement on the project's tables.
bool CoreWaitsForALock(const std::string& project) {
  return Scalar(
             "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND application_name = 'core' "
             "AND position($1 in query) > 0",
             {sql::Value::Text(project)})
             .get<int64_t>() > 0;
}

class SiteStyleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core = new DashboardCore();
    if (!core->Start(0, &why)) start_error = why;
  }
  static void TearDownTestSuite() { delete core; }
  void SetUp() override {
    ASSERT_TRUE(start_error.empty()) << start_error;
    ASSERT_NE(SharedRedis(), nullptr);
    project_ = core::testing::RandomName("sites_");
    root_ = core->Register(project_);
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { DropProject(project_); }

  Answer Call(const std::string& method, const std::string& path, const std::string& token, const Json& body = Json()) {
    return core->Http(method, path, project_, token, body.is_null() ? "" : body.dump());
  }
  Answer List(const std::string& group, const Json& option, const std::string& token = "") {
    return Call("GET", group + "?query=" + Escape(option.dump()), token);
  }
  std::string Create(const std::string& group, const Json& body) {
    auto r = Call("POST", group, root_, body);
    EXPECT_EQ(r.status, 200) << group << " " << r.text;
    return r.body.value("InsertedID", "");
  }
  size_t Count(const std::string& table, const Json& filter = Json::object()) {
    return Rows(project_, table, filter).size();
  }
  std::string Table(const std::string& table) { return PgStore().GetTableName(project_, table); }
  static void ExpectError(const Answer& a, int64_t code, const std::string& field = "") {
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body.value("code", Json()), code) << a.text;
    if (!field.empty()) EXPECT_TRUE(a.body.contains(field)) << "no key " << field << " in " << a.text;
  }
  // A site with two dashboards, each with a table link and the maker's focus row.
  struct Made {
    std::string site;
    std::vector<std::string> dashboards;
  };
  Made SiteWithDashboards(const std::string& name) {
    Made m;
    m.site = Create("/core/site", Json{{"name", name}});
    for (int i = 0; i < 2; ++i) {
      m.dashboards.push_back(
          Create("/core/dashboard", Json{{"name", name + "-d" + std::to_string(i)}, {"site", {{"id", m.site}}}}));
      entity::TableDashboard link;
      link.table_id = "T1";
      link.dashboard_id = m.dashboards.back();
      static const sql::TableModel link_model = entity::TableDashboard::Model();
      EXPECT_TRUE(Pg()->Save(Ctx{}, project_, "table_dashboard", sql::Item(link.ToRow(), &link_model)).has_value());
    }
    return m;
  }
  // The rows that name one of the dashboards, in the dashboard table and in both link tables.
  size_t RowsOf(const std::vector<std::string>& ids) {
    const Json in{{"$in", ids}};
    return Count("dashboard", Json{{"id", in}}) + Count("table_dashboard", Json{{"dashboardId", in}}) +
           Count("dashboard_focus", Json{{"dashboardId", in}});
  }

  static inline DashboardCore* core = nullptr;
  static inline std::string start_error;
  std::string project_;
  std::string root_;
};

TEST_F(SiteStyleTest, SiteListsJoinTheStartDashboardAndTheTheme) {
  const std::string theme = Create("/core/theme", Json{{"name", "Dark"}});
  const std::string t9 = Create("/core/site", Json{{"name", "Nine"}, {"theme", {{"id", "T9"}}}});
  const std::string themed = Create("/core/site", Json{{"name", "Themed"}, {"theme", {{"id", theme}}}});
  const std::string d = Create("/core/dashboard", Json{{"name", "Start"}});
  const std::string starts = Create(
      "/core/site", Json{{"name", "Starts"}, {"dashboard", {{"id", d}}}, {"routes", Json::array({{{"path", "/a"}}})}});

  // Without a query: every site, with its id and name only.
  auto all = Call("GET", "/core/site", "");
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_EQ(all.header_count, "0");
  std::set<std::string> ids;
  for (const auto& s : all.body) {
    EXPECT_EQ(s.size(), 2u) << s.dump();
    ids.insert(s.value("id", ""));
  }
  EXPECT_EQ(ids, (std::set<std::string>{kDefaultSite, t9, themed, starts}));

  // The theme join: a theme id that names no theme stands for a theme of that id and name.
  auto with_theme = List("/core/site", Json{{"project", {{"theme", 1}}}, {"withCount", true}});
  ASSERT_EQ(with_theme.status, 200) << with_theme.text;
  EXPECT_EQ(with_theme.header_count, "4");
  for (const auto& s : with_theme.body) {
    const std::string id = s.value("id", "");
    if (id == t9) EXPECT_EQ(s["theme"], (Json{{"id", "T9"}, {"name", "T9"}})) << s.dump();
    if (id == themed) EXPECT_EQ(s["theme"], (Json{{"id", theme}, {"name", "Dark"}})) << s.dump();
    if (id == kDefaultSite || id == starts) EXPECT_EQ(s["theme"], Json::object()) << s.dump();
  }
  // The start dashboard join alone: every site carries an empty theme.
  auto with_dashboard = List("/core/site", Json{{"project", {{"dashboard", 1}}}});
  ASSERT_EQ(with_dashboard.status, 200) << with_dashboard.text;
  ASSERT_EQ(with_dashboard.body.size(), 4u);
  for (const auto& s : with_dashboard.body) {
    EXPECT_EQ(s["theme"], Json::object()) << s.dump();
    if (s.value("id", "") == starts) EXPECT_EQ(s["dashboard"], (Json{{"id", d}, {"name", "Start"}})) << s.dump();
  }

  // One site: the same substitute theme, the start dashboard, and an empty object for an unknown id.
  auto one = Call("GET", "/core/site/" + t9, "");
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body["theme"], (Json{{"id", "T9"}, {"name", "T9"}}));
  EXPECT_EQ(one.body["name"], "Nine");
  auto start = Call("GET", "/core/site/" + starts, "");
  EXPECT_EQ(start.body["dashboard"].value("name", ""), "Start") << start.text;
  EXPECT_EQ(start.body["routes"], Json::array({{{"path", "/a"}}}));
  auto unknown = Call("GET", "/core/site/nope", "");
  EXPECT_EQ(unknown.status, 200) << unknown.text;
  EXPECT_EQ(unknown.body, Json::object());
}

TEST_F(SiteStyleTest, SiteFiltersRewriteIdKeysAndTimes) {
  const std::string d = Create("/core/dashboard", Json{{"name", "Home"}});
  const std::string other = Create("/core/dashboard", Json{{"name", "Other"}});
  const std::string a = Create("/core/site", Json{{"name", "A"}, {"dashboard", {{"id", d}}}});
  const std::string b = Create("/core/site", Json{{"name", "B"}, {"dashboard", {{"id", d}}}});
  Create("/core/site", Json{{"name", "C"}, {"dashboard", {{"id", other}}}});

  // "dashboardId" filters on the site's own column and joins the dashboard with its id and name; so does an
  // operator map under it, also inside "$and".
  for (const Json& filter : {Json{{"dashboardId", d}}, Json{{"dashboardId", {{"$in", {d}}}}},
                             Json{{"$and", Json::array({{{"dashboardId", d}}})}}}) {
    SCOPED_TRACE(filter.dump());
    auto r = List("/core/site", Json{{"filter", filter}});
    ASSERT_EQ(r.status, 200) << r.text;
    std::set<std::string> got;
    for (const auto& s : r.body) {
      got.insert(s.value("id", ""));
      EXPECT_EQ(s["dashboard"], (Json{{"id", d}, {"name", "Home"}})) << s.dump();
    }
    EXPECT_EQ(got, (std::set<std::string>{a, b}));
  }
  // Creation times: text operands are local times; one that names no time is refused.
  auto since = List("/core/site", Json{{"filter", {{"createTime", {{"$gte", "2024-01-01"}}}}}});
  ASSERT_EQ(since.status, 200) << since.text;
  EXPECT_EQ(since.body.size(), 4u);
  auto future = List("/core/site", Json{{"filter", {{"createTime", {{"$gte", "2999-01-01 00:00:00"}}}}}});
  ASSERT_EQ(future.status, 200) << future.text;
  EXPECT_EQ(future.body, Json::array());
  ExpectError(List("/core/site", Json{{"filter", {{"createTime", {{"$gte", "2024-13-01"}}}}}}), 120050006);

  // "nodeId" becomes a column the site does not have: refused, and the table gains no column.
  const Json columns_before =
      Scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = $1 AND table_name = 'site'",
             {sql::Value::Text(project_)});
  auto node = List("/core/site", Json{{"filter", {{"nodeId", "n1"}}}});
  EXPECT_EQ(node.status, 400) << node.text;
  EXPECT_TRUE(node.body.contains("code")) << node.text;
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = $1 AND table_name = 'site'",
                   {sql::Value::Text(project_)}),
            columns_before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = $1 AND table_name = 'site' "
                   "AND column_name = 'node'",
                   {sql::Value::Text(project_)}),
            Json(0));
}

TEST_F(SiteStyleTest, SiteWritesNeedATokenAndKeepTheirRules) {
  // Writes without a token are refused before anything is written; reads need none.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/core/site"},
                                                        {"PATCH", "/core/site/x"},
                                                        {"PUT", "/core/site/x"},
                                                        {"DELETE", "/core/site/" + std::string(kDefaultSite)}}) {
    auto r = Call(method, path, "", Json{{"name", "Anon"}});
    EXPECT_EQ(r.status, 401) << method << " " << path << " " << r.text;
  }
  EXPECT_EQ(Count("site"), 1u);

  auto made = Call("POST", "/core/site", root_, Json{{"name", "Plant"}, {"terminal", "PC"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string id = made.body.value("InsertedID", "");
  EXPECT_EQ(id.size(), 24u) << made.text;
  ExpectError(Call("POST", "/core/site", root_, Json{{"name", "Plant"}}), 120010003, "name");
  ExpectError(Call("POST", "/core/site", root_, Json{{"name", " "}}), 120010002, "name");
  ExpectError(Call("PATCH", "/core/site/" + id, root_, Json{{"name", "默认前台"}}), 120010003, "name");

  // PATCH expands dotted keys and writes only what it sets.
  ASSERT_EQ(Call("PATCH", "/core/site/" + id, root_, Json{{"terminalSize.width", 800}}).status, 200);
  auto got = Call("GET", "/core/site/" + id, "");
  EXPECT_EQ(got.body["terminalSize"], (Json{{"width", 800}})) << got.text;
  EXPECT_EQ(got.body["terminal"], "PC");
  const std::string created = got.body.value("createTime", "");
  ASSERT_FALSE(created.empty()) << got.text;

  // PUT keeps the creation time whatever the body says and clears what the body leaves out.
  auto put = Call("PUT", "/core/site/" + id, root_, Json{{"name", "Plant 2"}, {"createTime", "2001-02-03T04:05:06Z"}});
  ASSERT_EQ(put.status, 200) << put.text;
  got = Call("GET", "/core/site/" + id, "");
  EXPECT_EQ(got.body.value("createTime", ""), created) << got.text;
  EXPECT_EQ(got.body.value("name", ""), "Plant 2");
  EXPECT_FALSE(got.body.contains("terminal")) << got.text;

  // PUT and DELETE of an unknown id: not found, nothing written.
  ExpectError(Call("PUT", "/core/site/nope", root_, Json{{"name", "Ghost"}}), 100030002);
  ExpectError(Call("DELETE", "/core/site/nope", root_), 100030002);
  EXPECT_EQ(Count("site", Json{{"id", "nope"}}), 0u);
  EXPECT_EQ(Count("site"), 2u);
}

TEST_F(SiteStyleTest, SiteDeletionTakesItsDashboardsForGood) {
  Made gone = SiteWithDashboards("Gone");
  Made kept = SiteWithDashboards("Kept");
  // A second user's focus on one of them.
  core->User(project_, root_, "u1", {});
  const std::string t1 = core->Login(project_, "u1");
  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + gone.dashboards[0], t1, Json{{"focus", true}}).status, 200);
  ASSERT_EQ(Count("dashboard_focus", Json{{"dashboardId", {{"$in", gone.dashboards}}}}), 3u);
  ASSERT_EQ(RowsOf(gone.dashboards), 7u);

  auto del = Call("DELETE", "/core/site/" + gone.site, root_);
  ASSERT_EQ(del.status, 200) << del.text;
  EXPECT_EQ(del.body, (Json{{"status", "OK"}}));
  EXPECT_EQ(Count("site", Json{{"id", gone.site}}), 0u);
  EXPECT_EQ(RowsOf(gone.dashboards), 0u);
  // No recycle bin: the dashboards are not kept anywhere.
  EXPECT_EQ(Count("dashboard", Json{{"site", gone.site}}), 0u);
  // The other site keeps its dashboards, links and focus rows.
  EXPECT_EQ(Count("site", Json{{"id", kept.site}}), 1u);
  EXPECT_EQ(RowsOf(kept.dashboards), 6u);
  ExpectError(Call("DELETE", "/core/site/" + gone.site, root_), 100030002);
}

TEST_F(SiteStyleTest, ADashboardMadeWhileTheSiteGoesLeavesNoRowBehind) {
  Made m = SiteWithDashboards("Busy");
  auto holder = OtherSession();
  ASSERT_NE(holder, nullptr);
  // Another session holds the link table: the deletion waits there with the site's first dashboards read.
  ASSERT_TRUE(holder->Exec("BEGIN", {}).has_value());
  ASSERT_TRUE(holder->Exec("LOCK TABLE " + Table("table_dashboard") + " IN EXCLUSIVE MODE", {}).has_value());
  auto reply = std::async(std::launch::async, [&] { return Call("DELETE", "/core/site/" + m.site, root_); });
  ASSERT_TRUE(WaitUntil([this] { return CoreWaitsForALock(project_); }, 15s)) << "the deletion never reached the lock";

  // Meanwhile a new dashboard of the site comes with its link and focus row.
  const std::string late = "late0000000000000000000a";
  ASSERT_TRUE(holder
                  ->Exec("INSERT INTO " + Table("dashboard") +
                             " (\"id\", \"name\", \"site\", \"createTime\", \"modifyTime\") VALUES ($1, 'Late', $2, "
                             "now(), now())",
                         {sql::Value::Text(late), sql::Value::Text(m.site)})
                  .has_value());
  ASSERT_TRUE(
      holder
          ->Exec("INSERT INTO " + Table("table_dashboard") + " (\"tableId\", \"dashboardId\") VALUES ('T2', $1)",
                 {sql::Value::Text(late)})
          .has_value());
  ASSERT_TRUE(holder
                  ->Exec("INSERT INTO " + Table("dashboard_focus") +
                             " (\"dashboardId\", \"userId\", \"focus\") VALUES ($1, 'root', true)",
                         {sql::Value::Text(late)})
                  .has_value());
  ASSERT_TRUE(holder->Exec("COMMIT", {}).has_value());

  auto r = reply.get();
  ASSERT_EQ(r.status, 200) << r.text;
  std::vector<std::string> all = m.dashboards;
  all.push_back(late);
  EXPECT_EQ(RowsOf(all), 0u);
  EXPECT_EQ(Count("site", Json{{"id", m.site}}), 0u);
}

TEST_F(SiteStyleTest, SiteDeletionUnderAHeldLockAnswersAtTheDeadlineAndLaterWorks) {
  // A binary of its own whose requests have 3 seconds.
  DashboardCore quick;
  std::string why;
  ASSERT_TRUE(quick.Start(0, &why, 3)) << why;
  Made m = SiteWithDashboards("Locked");
  auto holder = OtherSession();
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(holder->Exec("BEGIN", {}).has_value());
  ASSERT_TRUE(holder->Exec("LOCK TABLE " + Table("site") + " IN ACCESS EXCLUSIVE MODE", {}).has_value());

  const auto started = std::chrono::steady_clock::now();
  auto r = quick.Http("DELETE", "/core/site/" + m.site, project_, root_);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(r.status, 400) << r.text;
  EXPECT_LT(r.status, 600) << r.text;
  EXPECT_TRUE(r.body.is_object() && r.body.contains("code")) << r.text;
  EXPECT_LT(took, 8s) << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";

  // Nothing went while the lock was held.
  ASSERT_TRUE(holder->Exec("ROLLBACK", {}).has_value());
  EXPECT_EQ(Count("site", Json{{"id", m.site}}), 1u);
  EXPECT_EQ(RowsOf(m.dashboards), 6u);

  // Once the lock is gone the deletion works, on the same binary.
  auto again = quick.Http("DELETE", "/core/site/" + m.site, project_, root_);
  EXPECT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(RowsOf(m.dashboards), 0u);
}

TEST_F(SiteStyleTest, StylesKeepTheirSettingsAsJsonColumns) {
  auto anon = Call("POST", "/core/style", "", Json{{"name", "S0"}});
  EXPECT_EQ(anon.status, 401) << anon.text;

  const std::string id = Create("/core/style", Json{{"name", "S1"}, {"code", {{"a", 1}}}});
  EXPECT_EQ(id.size(), 24u);
  // The column is of the database's JSON type and holds the object.
  EXPECT_EQ(Scalar("SELECT data_type FROM information_schema.columns WHERE table_schema = $1 AND table_name = "
                   "'style' AND column_name = 'code'",
                   {sql::Value::Text(project_)}),
            "jsonb");
  EXPECT_EQ(Scalar("SELECT (\"code\" = '{\"a\":1}'::jsonb)::text FROM " + Table("style") + " WHERE \"id\" = $1",
                   {sql::Value::Text(id)}),
            "true");

  auto get = [&](const std::string& sid) {
    auto r = Call("GET", "/core/style/" + sid, "");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  };
  // PATCH writes what it sets: the flag alone; an empty object leaves the stored code.
  ASSERT_EQ(Call("PATCH", "/core/style/" + id, root_, Json{{"isDark", true}}).status, 200);
  EXPECT_EQ(get(id), (Json{{"id", id}, {"name", "S1"}, {"code", {{"a", 1}}}, {"isDark", true}}));
  ASSERT_EQ(Call("PATCH", "/core/style/" + id, root_, Json{{"code", Json::object()}}).status, 200);
  EXPECT_EQ(get(id)["code"], (Json{{"a", 1}}));
  ASSERT_EQ(Call("PATCH", "/core/style/" + id, root_, Json{{"chart", {{"c", {1, 2}}}}}).status, 200);
  EXPECT_EQ(get(id)["chart"], (Json{{"c", {1, 2}}}));

  // PUT always needs the name, and writes every column: a name alone clears the settings.
  ExpectError(Call("PUT", "/core/style/" + id, root_, Json{{"code", {{"b", 2}}}}), 120010002, "name");
  ASSERT_EQ(Call("PUT", "/core/style/" + id, root_, Json{{"name", "S1"}}).status, 200);
  EXPECT_EQ(get(id), (Json{{"id", id}, {"name", "S1"}}));
  EXPECT_TRUE(
      Scalar("SELECT \"code\" FROM " + Table("style") + " WHERE \"id\" = $1", {sql::Value::Text(id)}).is_null());
  ExpectError(Call("POST", "/core/style", root_, Json{{"name", "S1"}}), 120010003, "name");

  // Unknown ids: an empty object, and a deletion that succeeds.
  EXPECT_EQ(get("nope"), Json::object());
  auto del = Call("DELETE", "/core/style/nope", root_);
  EXPECT_EQ(del.status, 200) << del.text;

  // The list: id and name only, no total unless asked; read without a token, refused with another project's.
  Create("/core/style", Json{{"name", "S2"}, {"config", {{"x", 1}}}});
  auto list = Call("GET", "/core/style", "");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.header_count, "0");
  ASSERT_EQ(list.body.size(), 2u);
  for (const auto& s : list.body) EXPECT_EQ(s.size(), 2u) << s.dump();
  auto counted = List("/core/style", Json{{"withCount", true}, {"project", {{"config", 1}}}, {"sort", {{"name", 1}}}});
  EXPECT_EQ(counted.header_count, "2");
  EXPECT_EQ(counted.body[1]["config"], (Json{{"x", 1}}));
  const std::string foreign_project = core::testing::RandomName("sites_");
  const std::string foreign = core->Register(foreign_project);
  auto refused = Call("GET", "/core/style", foreign);
  EXPECT_EQ(refused.status, 401) << refused.text;
  DropProject(foreign_project);

  ASSERT_EQ(Call("DELETE", "/core/style/" + id, root_).status, 200);
  EXPECT_EQ(Count("style", Json{{"id", id}}), 0u);
}

TEST_F(SiteStyleTest, HostileRequestsAreRefusedOrStoredAsGiven) {
  // A site name holding NUL: refused, nothing stored.
  auto nul = core->Http("POST", "/core/site", project_, root_, R"({"name":"a\u0000b"})");
  EXPECT_EQ(nul.status, 400) << nul.text;
  EXPECT_EQ(Count("site"), 1u);
  // A route list nested 5,000 deep, on creation and on a change.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto deep_post = core->Http("POST", "/core/site", project_, root_, R"({"name":"deep","routes":)" + deep + "}");
  EXPECT_EQ(deep_post.status, 400) << deep_post.text.substr(0, 200);
  auto deep_patch =
      core->Http("PATCH", std::string("/core/site/") + kDefaultSite, project_, root_, R"({"routes.a":)" + deep + "}");
  EXPECT_EQ(deep_patch.status, 400) << deep_patch.text.substr(0, 200);
  EXPECT_EQ(Count("site"), 1u);
  // Wrong types and a query that nests too deep.
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/core/site", R"({"name":{"a":1}})"},
      {"POST", "/core/site", R"({"name":"r","routes":{"a":1}})"},
      {"POST", "/core/site", "[1,2]"},
      {"PUT", std::string("/core/site/") + kDefaultSite, R"({"theme":"T9"})"},
      {"POST", "/core/style", R"({"name":"s","code":[1]})"},
      {"PATCH", "/core/style/x", R"({"isDark":"yes"})"},
  };
  for (const auto& c : cases) {
    auto r = core->Http(c.method, c.path, project_, root_, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body << ": " << r.text;
  }
  auto deep_query = Call(
      "GET", "/core/site?query=" + Escape(R"({"filter":)" + std::string(2000, '{') + std::string(2000, '}') + "}"), "");
  EXPECT_EQ(deep_query.status, 400) << deep_query.text.substr(0, 200);
  EXPECT_EQ(Count("site"), 1u);
  EXPECT_EQ(Count("style"), 0u);

  // Quotes are data: the style is stored and answered with its name as sent.
  const std::string id = Create("/core/style", Json{{"name", "x'--"}});
  auto got = Call("GET", "/core/style/" + id, "");
  EXPECT_EQ(got.body.value("name", ""), "x'--") << got.text;
  EXPECT_EQ(Count("style"), 1u);
  ExpectError(Call("POST", "/core/style", root_, Json{{"name", "x'--"}}), 120010003, "name");
  // An id holding CR/LF travels as data and never reaches a header.
  auto crlf = Call("GET", "/core/site/" + Escape("a\r\nSet-Cookie: x"), "");
  EXPECT_EQ(crlf.status, 200) << crlf.text;
  EXPECT_EQ(crlf.body, Json::object());
}

}  // namespace
}  // namespace core::dashboard::testing
