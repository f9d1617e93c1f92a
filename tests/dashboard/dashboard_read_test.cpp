// Dashboard reads, lists, deletions and copies through the running binary on PostgreSQL: focus marks and view
// rights, the relation keys of a list filter, the deletion with every reference to the page (from its route and
// from the deletion of a table), the copy with its renamed cells, and hostile requests.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "dashboard_core.h"
#include "entity/catalog.h"
#include "entity/dashboard.h"
#include "entity/table.h"

namespace core::dashboard::testing {
namespace {

// Percent-encodes a query parameter.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127, as in UTF-8 text, would be negative as a plain
  // char, which std::isalnum does not accept and which would index hex out of range. A quote, byte
  // 0x22, comes out as %22.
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

// Collects the ids in sorted order, so a comparison does not depend on the order of the list. A
// body that is no array, such as an error object, gives an empty result, so a test that expects no
// ids has to check the status as well.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& d : list) out.push_back(d.value("id", ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Brings expected ids into the order that Ids returns. Ids given out by the server need not sort
// in the order of creation.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every key and text of a document.
void Texts(const Json& v, std::set<std::string>& out) {
  // Keys count as well as values, because a cell id occurs both as a key of the cells object and
  // as a text inside other cells. {"a":{"id":"b"}} gives a, id and b; numbers, booleans and nulls
  // add nothing.
  if (v.is_string()) {
    out.insert(v.get<std::string>());
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      out.insert(k);
      Texts(x, out);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) Texts(x, out);
  }
}

// One core process and one broker connection serve the whole suite, while each test registers a
// project of its own and drops it afterwards. Counts such as "5 pages" therefore hold only for
// rows the test made in its own project.
class DashboardReadTest : public ::testing::Test {
 protected:
  // A failure here is kept in start_error and not asserted; SetUp then fails every test with that
  // text. The broker is opened only after the core has started, so it may still be null at the end
  // of the suite.
  static void SetUpTestSuite() {
    std::string why;
    core = new DashboardCore();
    if (!core->Start(0, &why)) {
      start_error = why;
      return;
    }
    config::MQConf conf;
    conf.MQType = "MQTT";
    conf.MQTT.Host = EnvOr("CORE_TEST_MQTT_HOST", "127.0.0.1");
    conf.MQTT.Port = std::atoi(EnvOr("CORE_TEST_MQTT_PORT", "51883").c_str());
    conf.MQTT.ClientIdPrefix = "dashread";
    auto mq = mq::NewMQ(conf, "dash-read", std::make_shared<task::Pool>(task::PoolOptions{.workers = 2}));
    if (!mq) {
      start_error = mq.error().Text();
      return;
    }
    // Moved to the heap because the connection has to outlive this function; TearDownTestSuite
    // deletes it.
    broker = new mq::Opened(std::move(*mq));
  }
  // Also runs after a failed start, hence the check for null and for an empty cleanup function.
  // The cleanup runs while the Opened object still exists, and the core goes last.
  static void TearDownTestSuite() {
    if (broker != nullptr && broker->cleanup) broker->cleanup();
    delete broker;
    delete core;
  }
  void SetUp() override {
    // Must come first: after a failed start there is no running core to register a project with.
    ASSERT_TRUE(start_error.empty()) << start_error;
    ASSERT_NE(SharedRedis(), nullptr);
    project_ = core::testing::RandomName("dashr_");
    root_ = core->Register(project_);
  }
  void TearDown() override {
    // The same three topic parts as in Consume, or the subscription would stay. It goes before the
    // project is dropped, and its result is ignored since the test is over.
    if (subscribed_) (void)broker->mq->UnSubscription(Ctx{}, {"logHandle", project_, "#"});
    DropProject(project_);
  }

  // A null body, the default, is sent as an empty string; an empty object would be sent as {}. The
  // extra entries are whole header lines such as "Request-Token: none".
  Answer Call(const std::string& method, const std::string& path, const std::string& token, const Json& body = Json(),
              const std::vector<std::string>& extra = {}) {
    return core->Http(method, path, project_, token, body.is_null() ? "" : body.dump(), extra);
  }
  Answer List(const std::string& token, const Json& option) {
    return Call("GET", "/core/dashboard?query=" + Escape(option.dump()), token);
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a
  // failed creation the test goes on, usually with an empty id, so the first failure reported is
  // the one to look at.
  std::string Create(const std::string& token, const Json& body) {
    auto r = Call("POST", "/core/dashboard", token, body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("InsertedID", "");
  }
  // Null stands for no row and also for more than one row with the id. Tests use is_null() on the
  // result to see that a page is gone.
  Json Row(const std::string& id) {
    auto rows = Rows(project_, "dashboard", Json{{"id", id}});
    return rows.size() == 1 ? rows[0] : Json();
  }
  size_t Count(const std::string& table, const Json& filter) { return Rows(project_, table, filter).size(); }
  // A role of its own name holding the keys.
  std::string Role(const Json& keys) { return core->Role(project_, root_, "R" + std::to_string(++roles_), keys); }
  // Writes the column directly in the database, so a test can store texts of any spacing or even
  // text that is no JSON. The ASSERT leaves only this helper; the calling test continues.
  void SetSetting(const std::string& table, const std::string& id, const std::string& setting) {
    auto n = Pg()->UpdateByID(Ctx{}, project_, table, Json(id), sql::Item(Json{{"dashboard", setting}}));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  // A missing row or a column that holds no string gives an empty text. Json::parse throws on
  // that, so a lost setting fails the test and is not mistaken for a reset one.
  std::string Setting(const std::string& table, const std::string& id) {
    auto rows = Rows(project_, table, Json{{"id", id}});
    return rows.size() == 1 && rows[0]["dashboard"].is_string() ? rows[0]["dashboard"].get<std::string>() : "";
  }

  static inline DashboardCore* core = nullptr;
  static inline mq::Opened* broker = nullptr;
  static inline std::string start_error;
  // Static so that it outlives the test body: the subscription ends only in TearDown, when a local
  // inbox would already be destroyed.
  static inline Inbox shared_inbox;
  std::string project_;
  std::string root_;
  int roles_ = 0;
  // Set only once Consume has succeeded, so TearDown does not cancel a subscription that was never
  // made.
  bool subscribed_ = false;
};

TEST_F(DashboardReadTest, FocusFiltersAndMarksFollowTheCaller) {
  const std::string a = Create(root_, Json{{"name", "A"}});
  const std::string b = Create(root_, Json{{"name", "B"}});
  const std::string u1 = core->User(project_, root_, "u1", {});
  const std::string t1 = core->Login(project_, "u1");

  // No focus row of his: nothing, and the total says so.
  auto none = List(t1, Json{{"filter", {{"focus", true}}}});
  ASSERT_EQ(none.status, 200) << none.text;
  EXPECT_EQ(none.body, Json::array());
  // The total is sent here although the query did not ask for withCount.
  EXPECT_EQ(none.header_count, "0");

  ASSERT_EQ(Call("PATCH", "/core/dashboard/" + a, t1, Json{{"focus", true}}).status, 200);
  auto mine = List(t1, Json{{"filter", {{"focus", true}}}, {"withCount", true}});
  ASSERT_EQ(mine.status, 200) << mine.text;
  EXPECT_EQ(Ids(mine.body), std::vector<std::string>{a});
  EXPECT_EQ(mine.header_count, "1");
  EXPECT_EQ(mine.body[0].value("focus", false), true) << mine.text;

  // Naming focus in the projection marks the rows without filtering them: both pages come back,
  // with true on the one u1 marked and false on the other.
  auto marked = List(t1, Json{{"project", {{"name", 1}, {"focus", 1}}}});
  ASSERT_EQ(marked.status, 200) << marked.text;
  ASSERT_EQ(marked.body.size(), 2u) << marked.text;
  for (const auto& d : marked.body) {
    ASSERT_TRUE(d.contains("focus")) << d;
    EXPECT_EQ(d["focus"], d["id"] == a) << d;
    EXPECT_EQ(d["name"], d["id"] == a ? "A" : "B");
  }
  // The root user's focus rows are his own: his list marks nothing he did not mark.
  auto roots = List(root_, Json{{"filter", {{"focus", true}}}});
  // Creating a page stores a focus row too, as the deletion test shows by counting two rows after
  // a single PATCH. The empty list thus also shows that creating a page is not the same as marking
  // it.
  EXPECT_EQ(roots.body, Json::array()) << roots.text;
  (void)b;
  (void)u1;
}

TEST_F(DashboardReadTest, ViewListsNarrowListsAndReads) {
  const std::string a = Create(root_, Json{{"name", "A"}});
  const std::string b = Create(root_, Json{{"name", "B"}});
  const std::string c = Create(root_, Json{{"name", "C"}});
  // A key of the form dashboard_<id>.view puts one page on the caller's view list. r5 lists a and
  // b and leaves out c; r6 has the detail filter key but no view key, and its holder is not
  // narrowed at all.
  const std::string r5 =
      Role(Json::array({"dashboard_detailFilter", "dashboard_" + a + ".view", "dashboard_" + b + ".view"}));
  const std::string r6 = Role(Json::array({"dashboard_detailFilter"}));
  core->User(project_, root_, "u5", {r5});
  core->User(project_, root_, "u6", {r6});
  const std::string t5 = core->Login(project_, "u5");
  const std::string t6 = core->Login(project_, "u6");

  // The view list has to be joined to the caller's filter with "and", without replacing any part
  // of it. With {a, b} viewable, an id filter of {a, c} must give {a}: replacing the id condition
  // would give a and b, and dropping the view list would give a and c. The cases with $and check
  // that the caller's own $and, as a list or as a document, does not push the view list out. The
  // wanted ids are in sorted order.
  struct Case {
    const char* what;
    Json filter;
    std::vector<std::string> want;
  } cases[] = {
      {"no filter", Json::object(), Sorted({a, b})},
      {"another id", Json{{"id", c}}, {}},
      {"a listed id", Json{{"id", a}}, {a}},
      {"an id list", Json{{"id", {{"$in", {a, c}}}}}, {a}},
      {"an id beside a $and list", Json{{"id", c}, {"$and", Json::array({Json{{"name", "C"}}})}}, {}},
      {"an id beside a $and document", Json{{"id", {{"$in", {b, c}}}}, {"$and", Json{{"name", "C"}}}}, {}},
      {"a $or around the ids", Json{{"$or", Json::array({Json{{"id", c}}, Json{{"id", b}}})}}, {b}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = List(t5, Json{{"filter", k.filter}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(Ids(r.body), k.want) << r.text;
  }
  auto got = Call("GET", "/core/dashboard/" + c, t5);
  EXPECT_EQ(got.status, 200) << got.text;
  // A page outside the view list reads just like an unknown id: status 200 with an empty object,
  // so the answer does not tell that the page exists.
  EXPECT_EQ(got.body, Json::object()) << got.text;
  EXPECT_EQ(Call("GET", "/core/dashboard/" + a, t5).body.value("name", ""), "A");
  // Without a token the page is read by nobody, whom no list narrows; "none" asks for no rights at all.
  auto anonymous = Call("GET", "/core/dashboard/" + c, "");
  ASSERT_EQ(anonymous.status, 200) << anonymous.text;
  EXPECT_EQ(anonymous.body.value("id", ""), c);
  EXPECT_EQ(Call("GET", "/core/dashboard/" + c, t5, Json(), {"Request-Token: none"}).body.value("id", ""), c);
  // A list needs its caller whatever the request token says.
  EXPECT_EQ(Call("GET", "/core/dashboard", "", Json(), {"Request-Token: none"}).status, 401);

  // A copy hands over the whole page: one outside the view list is none to him.
  EXPECT_EQ(Call("POST", "/core/dashboard/" + c, t5, Json{{"name", "C2"}}).body.value("code", 0), 100030002);
  // This copy is the fourth page of the project, after A, B and C; the counts below rely on it.
  EXPECT_EQ(Call("POST", "/core/dashboard/" + a, t5, Json{{"name", "A2"}}).status, 200);

  auto all = List(t6, Json::object());
  EXPECT_EQ(all.body.size(), 4u) << all.text;
  // The count is the total before the limit: 4 in the header beside a body of one page.
  auto page = List(t6, Json{{"withCount", true}, {"limit", 1}});
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.header_count, "4");
  EXPECT_EQ(page.body.size(), 1u) << page.text;
}

TEST_F(DashboardReadTest, RelationKeysBecomeColumnsAndJoins) {
  auto table = Call("POST", "/core/t/schema", root_, Json{{"id", "T"}, {"title", "Tee"}});
  ASSERT_EQ(table.status, 200) << table.text;
  entity::Catalog cat;
  cat.id = "K";
  cat.name = "Kat";
  // The item gets a pointer to the model, so the model has to live at least as long as the item
  // does.
  static const sql::TableModel cat_model = entity::Catalog::Model();
  ASSERT_TRUE(Pg()->Save(Ctx{}, project_, "catalog", sql::Item(cat.ToRow(), &cat_model)).has_value());
  const std::string u1 = core->User(project_, root_, "u1", {});
  const std::string t1 = core->Login(project_, "u1");
  const std::string bound1 = Create(root_, Json{{"name", "Bound1"}, {"table", {{"id", "T"}}}});
  const std::string bound2 = Create(root_, Json{{"name", "Bound2"}, {"table", {{"id", "T"}}}});
  Create(root_, Json{{"name", "Free"}});
  const std::string his = Create(t1, Json{{"name", "His"}, {"catalog", {{"id", "K"}}}});
  Create(root_, Json{{"name", "Roots"}, {"catalog", {{"id", "K"}}}});

  // The filter names the relation by a flat key, tableId, while the answer holds it as a nested
  // table object whose title comes from the table definition.
  auto by_table = List(root_, Json{{"filter", {{"tableId", "T"}}}});
  ASSERT_EQ(by_table.status, 200) << by_table.text;
  EXPECT_EQ(Ids(by_table.body), Sorted({bound1, bound2})) << by_table.text;
  for (const auto& d : by_table.body) {
    EXPECT_EQ(d["table"]["id"], "T") << d;
    EXPECT_EQ(d["table"]["title"], "Tee") << d;
  }

  // The relation keys sit inside $and and $or, so the translation has to go down through nested
  // conditions. Two pages are in catalog K, "His" and "Roots"; only userId, one level deeper,
  // separates them.
  const Json nested =
      Json{{"$and", Json::array({Json{{"catalogId", "K"}}, Json{{"$or", Json::array({Json{{"userId", u1}}})}}})}};
  auto by_catalog = List(root_, Json{{"filter", nested}});
  ASSERT_EQ(by_catalog.status, 200) << by_catalog.text;
  ASSERT_EQ(Ids(by_catalog.body), std::vector<std::string>{his}) << by_catalog.text;
  EXPECT_EQ(by_catalog.body[0]["catalog"]["id"], "K");
  EXPECT_EQ(by_catalog.body[0]["catalog"]["name"], "Kat");
  EXPECT_EQ(by_catalog.body[0]["user"]["id"], u1);
  EXPECT_EQ(by_catalog.body[0]["user"]["name"], "u1");
  // The joined user must bring its id and name but not its password column.
  EXPECT_FALSE(by_catalog.body[0]["user"].contains("password")) << by_catalog.text;

  // Times are read in the server's zone; a thirteenth month is refused.
  EXPECT_EQ(List(root_, Json{{"filter", {{"createTime", {{"$gte", "2024-01-01"}}}}}}).body.size(), 5u);
  EXPECT_EQ(List(root_, Json{{"filter", {{"createTime", {{"$lt", "2024-01-01"}}}}}}).body, Json::array());
  auto bad_time = List(root_, Json{{"filter", {{"createTime", {{"$gte", "2024-13-01"}}}}}});
  EXPECT_EQ(bad_time.status, 400) << bad_time.text;
  EXPECT_EQ(bad_time.body.value("code", 0), 120050006) << bad_time.text;

  // Dashboards have no record column and no online state: such filters are refused, and no column is made.
  auto by_node = List(root_, Json{{"filter", {{"nodeId", "r1"}}}});
  EXPECT_EQ(by_node.status, 400) << by_node.text;
  // The key is placed inside $or to show that the refusal also reaches nested conditions.
  auto online = List(root_, Json{{"filter", {{"$or", Json::array({Json{{"online", true}}})}}}});
  EXPECT_EQ(online.status, 400) << online.text;
  for (const auto& row : Rows(project_, "dashboard")) EXPECT_FALSE(row.contains("node")) << row;
}

// The bound record of a dashboard is the record layer's answer for the caller, never the raw row: no caller (none
// without a token) sees a password digest through a dashboard bound to a user, even over a definition stored under
// the user table's id before such ids were refused.
TEST_F(DashboardReadTest, ABoundRecordIsReadWithTheCallersRightsAndWithoutSecrets) {
  auto def = Call("POST", "/core/t/schema", root_,
                  Json{{"id", "T"},
                       {"title", "Tee"},
                       {"schema", {{"properties", {{"name", {{"type", "string"}, {"title", "名称"}}}}}}}});
  ASSERT_EQ(def.status, 200) << def.text;
  ASSERT_TRUE(Pg()->Save(Ctx{}, project_, "T", sql::Item(Json{{"id", "r1"}, {"name", "rec-one"}})).has_value());
  // Saved straight to the database to stand for an old definition, since the id "user" is one that
  // is now refused.
  entity::Table legacy;
  legacy.id = "user";
  legacy.title = "legacy users";
  static const sql::TableModel table_model = entity::Table::Model();
  ASSERT_TRUE(Pg()->Save(Ctx{}, project_, "table", sql::Item(legacy.ToRow(), &table_model)).has_value());
  std::string root_id, digest;
  for (const auto& u : Rows(project_, "user", Json{{"name", "root"}})) {
    root_id = u.value("id", "");
    digest = u.value("password", "");
  }
  ASSERT_FALSE(root_id.empty());
  // The digest is searched for in whole answers. An empty one would be found at position 0 of any
  // text, and a very short one could turn up by chance, so its length is checked first.
  ASSERT_GT(digest.size(), 8u);
  core->User(project_, root_, "u1", {});
  const std::string t1 = core->Login(project_, "u1");

  const std::string on_user =
      Create(root_, Json{{"name", "OnUser"}, {"table", {{"id", "user"}}}, {"tableData", {{"id", root_id}}}});
  const std::string on_record =
      Create(root_, Json{{"name", "OnRecord"}, {"table", {{"id", "T"}}}, {"tableData", {{"id", "r1"}}}});
  for (const auto& [who, token] :
       std::vector<std::pair<std::string, std::string>>{{"root", root_}, {"plain user", t1}, {"no token", ""}}) {
    SCOPED_TRACE(who);
    auto got = Call("GET", "/core/dashboard/" + on_user, token);
    ASSERT_EQ(got.status, 200) << got.text;
    // Searches the raw text and not one field, so the digest is caught under whatever key it might
    // appear.
    EXPECT_EQ(got.text.find(digest), std::string::npos) << got.text;
    EXPECT_FALSE(got.body.value("tableData", Json::object()).contains("password")) << got.text;
    if (token.empty()) continue;  // a list needs a token
    // Asks for node.password by name: even an explicit projection must not bring the digest out.
    auto list = List(token, Json{{"project", {{"table", 1}, {"tableData", 1}, {"node", 1}, {"node.password", 1}}}});
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(list.text.find(digest), std::string::npos) << list.text;
  }
  // Root reads the record it may read; without a token there is no right to any record.
  auto mine = Call("GET", "/core/dashboard/" + on_record, root_);
  ASSERT_EQ(mine.status, 200) << mine.text;
  EXPECT_EQ(mine.body["tableData"].value("id", ""), "r1") << mine.text;
  EXPECT_EQ(mine.body["tableData"].value("name", ""), "rec-one") << mine.text;
  auto anonymous = Call("GET", "/core/dashboard/" + on_record, "");
  // The page itself stays readable without a token; only the content of its record is held back.
  ASSERT_EQ(anonymous.status, 200) << anonymous.text;
  EXPECT_EQ(anonymous.text.find("rec-one"), std::string::npos) << anonymous.text;

  // A page holding a bound dashboard lists with its table and record.
  auto page = List(root_, Json{{"project", {{"table", 1}, {"tableData", 1}}}});
  ASSERT_EQ(page.status, 200) << page.text;
  // The ids are present although the projection names only table and tableData.
  EXPECT_EQ(Ids(page.body), Sorted({on_user, on_record})) << page.text;
}

// Deleting a site deletes its dashboards for good: it needs the right to delete each of them.
TEST_F(DashboardReadTest, ASiteGoesOnlyWithTheRightToDeleteEachOfItsDashboards) {
  auto made = Call("POST", "/core/site", root_, Json{{"name", "S"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string site = made.body.value("InsertedID", "");
  const std::string a = Create(root_, Json{{"name", "A"}, {"site", {{"id", site}}}});
  const std::string b = Create(root_, Json{{"name", "B"}, {"site", {{"id", site}}}});
  // u7 may delete one of the two pages of the site, u8 both. The difference between the two roles
  // is the single key for b.
  const std::string only_a = Role(Json::array({"dashboard_detailFilter", "dashboard_" + a + ".delete"}));
  const std::string both =
      Role(Json::array({"dashboard_detailFilter", "dashboard_" + a + ".delete", "dashboard_" + b + ".delete"}));
  core->User(project_, root_, "u7", {only_a});
  core->User(project_, root_, "u8", {both});
  const std::string t7 = core->Login(project_, "u7");
  const std::string t8 = core->Login(project_, "u8");

  auto refused = Call("DELETE", "/core/site/" + site, t7);
  EXPECT_EQ(refused.status, 401) << refused.text;
  // The refusal is all or nothing: page a remains as well, although u7 has the right to delete it.
  // The rights thus have to be checked for all pages before the first row is removed.
  EXPECT_EQ(Count("site", Json{{"id", site}}), 1u);
  EXPECT_EQ(Count("dashboard", Json{{"site", site}}), 2u);

  auto done = Call("DELETE", "/core/site/" + site, t8);
  EXPECT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(Count("site", Json{{"id", site}}), 0u);
  // Counted by id and not by site, so a page that was merely detached from the deleted site would
  // still be found.
  EXPECT_EQ(Count("dashboard", Json{{"id", {a, b}}}), 0u);
}

TEST_F(DashboardReadTest, DeletionResetsExactlyTheSettingsThatPointToIt) {
  Inbox& inbox = shared_inbox;
  // Subscribed before the deletion, so that its notice cannot be missed.
  ASSERT_TRUE(broker->mq->Consume(Ctx{}, {"logHandle", project_, "#"}, -1, inbox.Take()).has_value());
  subscribed_ = true;
  // The ids are chosen to catch loose matching. In an SQL LIKE pattern the underscore stands for
  // any one character, so a_c would also match abc; and a_cx contains a_c as a substring. Neither
  // may be touched when a_c is deleted.
  const std::string id = Create(root_, Json{{"id", "a_c"}, {"name", "Gone"}});
  ASSERT_EQ(id, "a_c");
  const std::string other = Create(root_, Json{{"id", "abc"}, {"name", "Stays"}});
  const std::string r = Role(Json::array());
  const std::string r2 = Role(Json::array());
  const std::string r3 = Role(Json::array());
  const std::string u = core->User(project_, root_, "u", {});
  const std::string v = core->User(project_, root_, "v", {});
  // The space after the colon is deliberate: a search for the exact text "did":"a_c" would miss
  // this setting, though it is the same JSON as the one without the space.
  SetSetting("role", r, R"({"did": "a_c"})");
  SetSetting("role", r2, R"({"did":"a_cx"})");
  SetSetting("role", r3, R"({"did":"abc"})");
  SetSetting("user", u, R"({"did":"a_c","extra":1})");
  // Contains the id but cannot be parsed. It must neither be changed nor make the deletion fail.
  SetSetting("user", v, "not json, but a_c");
  entity::TableDashboard link, kept;
  link.table_id = "T1";
  link.dashboard_id = "a_c";
  kept.table_id = "T1";
  kept.dashboard_id = "abc";
  static const sql::TableModel link_model = entity::TableDashboard::Model();
  ASSERT_TRUE(Pg()->Save(Ctx{}, project_, "table_dashboard", sql::Item(link.ToRow(), &link_model)).has_value());
  ASSERT_TRUE(Pg()->Save(Ctx{}, project_, "table_dashboard", sql::Item(kept.ToRow(), &link_model)).has_value());
  const std::string t = core->Login(project_, "u");
  ASSERT_EQ(Call("PATCH", "/core/dashboard/a_c", t, Json{{"focus", true}}).status, 200);
  // One row comes from the creation of the page and one from the PATCH of u, so the deletion has
  // to remove the rows of more than one user.
  ASSERT_EQ(Count("dashboard_focus", Json{{"dashboardId", "a_c"}}), 2u);

  auto r_del = Call("DELETE", "/core/dashboard/a_c", root_);
  ASSERT_EQ(r_del.status, 200) << r_del.text;
  EXPECT_EQ(r_del.body, Json({{"status", "OK"}}));
  EXPECT_TRUE(Row("a_c").is_null());
  EXPECT_EQ(Count("table_dashboard", Json{{"dashboardId", "a_c"}}), 0u);
  EXPECT_EQ(Count("table_dashboard", Json{{"dashboardId", "abc"}}), 1u);
  EXPECT_EQ(Count("dashboard_focus", Json{{"dashboardId", "a_c"}}), 0u);
  EXPECT_EQ(Json::parse(Setting("role", r)), Json({{"did", ""}}));
  // The whole setting is replaced by one with an empty did: the key "extra" stored above is gone
  // too. The settings that were reset are compared as JSON, the untouched ones below as exact
  // text.
  EXPECT_EQ(Json::parse(Setting("user", u)), Json({{"did", ""}}));
  EXPECT_EQ(Setting("role", r2), R"({"did":"a_cx"})");
  EXPECT_EQ(Setting("role", r3), R"({"did":"abc"})");
  EXPECT_EQ(Setting("user", v), "not json, but a_c");
  EXPECT_FALSE(Row(other).is_null());

  auto logs = Rows(project_, "log", Json{{"type", "删除画面"}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["dashboard"], "a_c");
  const std::string log_id = logs[0]["id"];
  // The notice arrives asynchronously through the broker, so the test polls for it. The topic ends
  // in the id of the log row, which is known only after the log has been read.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [topic, _] : inbox.All()) {
      if (topic == "logHandle/" + project_ + "/" + log_id) return true;
    }
    return false;
  }));
  // Goes over the inbox again to check the content. The wait above has already made sure that at
  // least one notice has this topic, so the loop cannot pass by finding none.
  for (const auto& [topic, notice] : inbox.All()) {
    if (topic != "logHandle/" + project_ + "/" + log_id) continue;
    EXPECT_EQ(notice["logHandleAction"], "delete");
    EXPECT_EQ(notice["data"], Json({{"name", "Gone"}}));
  }

  auto unknown = Call("DELETE", "/core/dashboard/a_c", root_);
  EXPECT_EQ(unknown.status, 400) << unknown.text;
  EXPECT_EQ(unknown.body.value("code", 0), 100030002) << unknown.text;

  // A delete list without the id refuses, also when the caller claims to be a service.
  const std::string guarded = Create(root_, Json{{"name", "Guarded"}});
  // The role may delete "other" but not "guarded". The deletion of "other" at the end shows that
  // the refusals come from the missing id and not from the role as a whole.
  const std::string rd = Role(Json::array({"dashboard_detailFilter", "dashboard_" + other + ".delete"}));
  core->User(project_, root_, "w", {rd});
  const std::string tw = core->Login(project_, "w");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"Request-Type: service"}}) {
    auto refused = Call("DELETE", "/core/dashboard/" + guarded, tw, Json(), extra);
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_EQ(refused.body.value("detail", ""), "用户没有删除该画面的权限") << refused.text;
    EXPECT_FALSE(Row(guarded).is_null());
  }
  EXPECT_EQ(Call("DELETE", "/core/dashboard/" + other, tw).status, 200);
  EXPECT_TRUE(Row(other).is_null());
}

TEST_F(DashboardReadTest, TableDeletionTakesItsDashboardsAlsoWhenOneIsGoneAlready) {
  const std::string d1 = Create(root_, Json{{"name", "One"}});
  const std::string d2 = Create(root_, Json{{"name", "Two"}});
  const std::string r = Role(Json::array());
  SetSetting("role", r, Json{{"did", d1}}.dump());
  // Creating the table with dashboardIds stores one table_dashboard link for each page, which is
  // how the deletion of the table finds them.
  auto table = Call("POST", "/core/t/schema", root_,
                    Json{{"id", "TD"}, {"title", "Pages"}, {"dashboardIds", Json::array({d1, d2})}});
  ASSERT_EQ(table.status, 200) << table.text;
  ASSERT_EQ(Count("table_dashboard", Json{{"tableId", "TD"}}), 2u);
  // The second page went earlier by a way that left its link behind.
  sql::QueryOption q;
  q.filter = Json{{"id", d2}};
  ASSERT_TRUE(Pg()->DeleteFilter(Ctx{}, project_, "dashboard", q).has_value());

  // The link to d2 now points to a missing page. The deletion must not stop there: d1, its focus
  // rows, both links and the role setting have to go or be reset all the same.
  auto gone = Call("DELETE", "/core/t/schema/TD", root_);
  ASSERT_EQ(gone.status, 200) << gone.text;
  EXPECT_TRUE(Row(d1).is_null());
  EXPECT_EQ(Count("table_dashboard", Json{{"dashboardId", d1}}), 0u);
  EXPECT_EQ(Count("table_dashboard", Json{{"dashboardId", d2}}), 0u);
  EXPECT_EQ(Count("dashboard_focus", Json{{"dashboardId", d1}}), 0u);
  EXPECT_EQ(Json::parse(Setting("role", r)), Json({{"did", ""}}));
  // The clean-up is a service's: no dashboard deletion is logged.
  EXPECT_EQ(Count("log", Json{{"type", "删除画面"}}), 0u);
}

TEST_F(DashboardReadTest, CopyRenamesCellsEverywhereAndKeepsTheSource) {
  // Builds a page whose ids make careless renaming visible. rect_1 is the start of rect_12, so
  // replacing plain text would turn rect_12 into the new key followed by a stray 2. The ids also
  // occur as parent, source and target and in the order list. The tags never change, so the test
  // can find each cell again after the copy; the note tells data and draft apart.
  auto page = [](const std::string& extra) {
    return Json{{"cells",
                 {{"root", {{"id", "root"}}},
                  {"rect_1", {{"id", "rect_1"}, {"tag", "one"}, {"parent", "root"}}},
                  {"rect_12", {{"id", "rect_12"}, {"tag", "twelve"}, {"target", "rect_1"}}},
                  {"line_9", {{"id", "line_9"}, {"tag", "nine"}, {"source", "rect_12"}, {"target", "rect_1"}}}}},
                {"order", Json::array({"rect_1", "rect_12", "line_9"})},
                {"note", extra}}
        .dump();
  };
  const std::string data = page("published"), draft = page("editing");
  const std::string src = Create(root_, Json{{"name", "Source"}, {"data", data}, {"draft", draft}, {"cover", "old"}});
  const Json before = Row(src);

  // The request may set the name and the cover, but its data "x" must be ignored: the checks below
  // expect the content of the source.
  auto copy = Call("POST", "/core/dashboard/" + src, root_, Json{{"name", "copy"}, {"cover", "c"}, {"data", "x"}});
  ASSERT_EQ(copy.status, 200) << copy.text;
  const std::string id = copy.body.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_NE(id, src);
  EXPECT_EQ(copy.body["name"], "copy");
  EXPECT_EQ(copy.body["cover"], "c");
  const Json stored = Row(id);
  // The answer has to hold the same texts that were stored. Keys made anew for the answer would
  // not match the saved page.
  EXPECT_EQ(stored["data"], copy.body["data"]);
  EXPECT_EQ(stored["draft"], copy.body["draft"]);
  for (const char* which : {"data", "draft"}) {
    SCOPED_TRACE(which);
    ASSERT_TRUE(copy.body[which].is_string()) << copy.text;
    const Json p = Json::parse(copy.body[which].get<std::string>());
    EXPECT_EQ(p["note"], std::string(which) == "data" ? "published" : "editing");
    std::map<std::string, std::string> key;  // tag -> new key
    for (const auto& [k, cell] : p["cells"].items()) {
      EXPECT_EQ(cell["id"], k);
      // The root cell keeps its key. Had it been renamed, it would be entered here under an empty
      // tag and the map would have four entries where three are expected.
      if (k == "root") continue;
      key[cell.value("tag", "")] = k;
    }
    // Checked before the lookups below, since operator[] on a const document requires the key to
    // exist.
    ASSERT_EQ(key.size(), 3u) << p.dump();
    EXPECT_TRUE(std::regex_match(key["one"], std::regex("rect_[0-9a-f]{4}"))) << key["one"];
    EXPECT_TRUE(std::regex_match(key["twelve"], std::regex("rect_[0-9a-f]{4}"))) << key["twelve"];
    EXPECT_TRUE(std::regex_match(key["nine"], std::regex("line_[0-9a-f]{4}"))) << key["nine"];
    EXPECT_EQ(p["cells"][key["one"]]["parent"], "root");
    EXPECT_EQ(p["cells"][key["twelve"]]["target"], key["one"]);
    EXPECT_EQ(p["cells"][key["nine"]]["source"], key["twelve"]);
    EXPECT_EQ(p["cells"][key["nine"]]["target"], key["one"]);
    EXPECT_EQ(p["order"], Json::array({key["one"], key["twelve"], key["nine"]}));
    // Old ids are compared with whole texts, not searched as substrings: a new key such as
    // rect_12ab contains both rect_1 and rect_12 and is still correct.
    std::set<std::string> texts;
    Texts(p, texts);
    for (const char* old : {"rect_1", "rect_12", "line_9"}) EXPECT_FALSE(texts.contains(old)) << old;
  }
  // Compares the complete row with the one read before the copy, so any change to the source
  // counts, not only one to its cells.
  EXPECT_EQ(Row(src), before);
  EXPECT_EQ(Count("dashboard_focus", Json{{"dashboardId", id}}), 1u);

  auto nameless = Call("POST", "/core/dashboard/" + src, root_, Json{{"cover", "c"}});
  EXPECT_EQ(nameless.status, 400) << nameless.text;
  EXPECT_EQ(nameless.body.value("code", 0), 120050007) << nameless.text;
  EXPECT_TRUE(nameless.body.contains("name")) << nameless.text;
  // The name was taken by the copy made earlier in this test.
  auto taken = Call("POST", "/core/dashboard/" + src, root_, Json{{"name", "copy"}});
  EXPECT_EQ(taken.body.value("code", 0), 120010003) << taken.text;

  entity::Dashboard broken;
  broken.id = "broken";
  broken.name = "Broken";
  // Stored directly in the database so that the copy meets data that cannot be parsed. The number
  // of pages is taken afterwards, so that a half-made copy would show as one more.
  broken.data = "{not json";
  static const sql::TableModel model = entity::Dashboard::Model();
  ASSERT_TRUE(Pg()->Save(Ctx{}, project_, "dashboard", sql::Item(broken.ToRow(), &model)).has_value());
  const size_t pages = Rows(project_, "dashboard").size();
  auto bad = Call("POST", "/core/dashboard/broken", root_, Json{{"name", "from broken"}});
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(Rows(project_, "dashboard").size(), pages);
  auto missing = Call("POST", "/core/dashboard/nothing-here", root_, Json{{"name", "from nothing"}});
  EXPECT_EQ(missing.body.value("code", 0), 100030002) << missing.text;
}

TEST_F(DashboardReadTest, HostileRequestsAreRefusedAndBigPagesCopyWhole) {
  // Valid JSON with balanced brackets: each of the 100 levels adds an object and an array, so 200
  // containers surround the innermost empty filter.
  std::string deep = R"({"filter":)";
  for (int i = 0; i < 100; ++i) deep += R"({"$and":[)";
  deep += "{}";
  for (int i = 0; i < 100; ++i) deep += "]}";
  deep += "}";
  // The third query is valid JSON too, but its filter is an array where an object is needed.
  const std::string queries[] = {deep, "{not json", R"({"filter":[1]})"};
  for (const auto& q : queries) {
    // Cut to 40 characters because the deep query would flood the test output.
    SCOPED_TRACE(q.substr(0, 40));
    auto r = Call("GET", "/core/dashboard?query=" + Escape(q), root_);
    EXPECT_EQ(r.status, 400) << r.text.substr(0, 300);
  }
  // Odd ids are bound values: nothing is found, nothing breaks. A path that climbs out of the group names no route.
  struct Odd {
    // Written already percent-encoded, because it goes into the path without Escape: a line break
    // in the first, a quote and a semicolon around an SQL statement in the second, and slashes in
    // the third.
    const char* id;
    int64_t missing;  // the code of an id that names nothing
  } odds[] = {{"a%0D%0Ab", 100030002}, {"x%27%3Bdrop%20table%20role%3B--", 100030002}, {"..%2F..%2Fetc", 100030003}};
  for (const auto& odd : odds) {
    SCOPED_TRACE(odd.id);
    const std::string path = std::string("/core/dashboard/") + odd.id;
    auto got = Call("GET", path, root_);
    // An unknown id is no error when read, giving 200 and an empty object, yet deleting or copying
    // it gives the code. The path that names no route gives its code for all three methods.
    if (odd.missing == 100030002) {
      EXPECT_EQ(got.status, 200) << got.text;
      EXPECT_EQ(got.body, Json::object());
    } else {
      EXPECT_EQ(got.body.value("code", 0), odd.missing) << got.text;
    }
    EXPECT_EQ(Call("DELETE", path, root_).body.value("code", 0), odd.missing);
    EXPECT_EQ(Call("POST", path, root_, Json{{"name", "n"}}).body.value("code", 0), odd.missing);
  }
  // The role table named in the second id still exists and has rows. This test adds no role, so
  // they date from the registration of the project.
  EXPECT_FALSE(Rows(project_, "role").empty());
  const std::string src = Create(root_, Json{{"name", "Src"}});
  std::string nested = R"({"name":"n","settings":)";
  for (int i = 0; i < 5000; ++i) nested += R"({"a":)";
  nested += "1";
  for (int i = 0; i < 5000; ++i) nested += "}";
  nested += "}";
  for (const std::string& body : {nested, std::string(R"({"name":{"x":1}})"), std::string("[1]")}) {
    // Sent through core->Http directly, since Call takes a parsed document and these bodies have
    // to go out as the exact text.
    auto r = core->Http("POST", "/core/dashboard/" + src, project_, root_, body);
    EXPECT_EQ(r.status, 400) << r.text.substr(0, 300);
  }
  // Only "Src" is there, so none of the refused copies left a page behind.
  EXPECT_EQ(Rows(project_, "dashboard").size(), 1u);

  // A page of 5,000 cells: 5,000 new keys, none of them an old one (c_1000 to c_4999 look like hexadecimal keys).
  Json cells = Json::object();
  std::set<std::string> old;
  for (int i = 0; i < 5000; ++i) {
    const std::string k = "c_" + std::to_string(i);
    // Kept to check the new keys against. Four hexadecimal digits allow 65,536 keys, and c_1000 to
    // c_4999 already take 4,000 of them, so a new key has to be checked against the old ones as
    // well as against the other new ones.
    old.insert(k);
    cells[k] = Json{{"id", k}};
  }
  const std::string big = Create(root_, Json{{"name", "Big"}, {"data", Json{{"cells", cells}}.dump()}});
  auto copy = Call("POST", "/core/dashboard/" + big, root_, Json{{"name", "Big copy"}});
  ASSERT_EQ(copy.status, 200) << copy.text.substr(0, 300);
  const Json p = Json::parse(copy.body["data"].get<std::string>());
  std::set<std::string> fresh;
  for (const auto& [k, cell] : p["cells"].items()) {
    EXPECT_TRUE(std::regex_match(k, std::regex("c_[0-9a-f]{4}"))) << k;
    EXPECT_EQ(cell["id"], k);
    EXPECT_FALSE(old.contains(k)) << k;
    fresh.insert(k);
  }
  // Two cells given the same new key would merge into one entry of the cells object, and fewer
  // than 5,000 would remain.
  EXPECT_EQ(fresh.size(), 5000u);
}

}  // namespace
}  // namespace core::dashboard::testing
