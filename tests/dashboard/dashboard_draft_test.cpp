// The dashboard version store and service on real PostgreSQL, MariaDB and SQLite: the joins of the single and the
// list read, the write rules, and which versions a caller's record filters let him see. The record filters come
// from a fixed source; the administrator check reads the project's users.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "dashboard/dashboard_draft_service.h"
#include "dashboard/dashboard_draft_store.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "tabledata/permission_source.h"

namespace core::dashboard {
namespace {

using tabledata::FilterTableAndData;

// Record filters by user id; a user without an entry has none.
class FixedFilters final : public tabledata::PermissionSource {
 public:
  std::map<std::string, std::vector<FilterTableAndData>> by_user;

  Result<Json> GetCurrentUserInfo(const Ctx&, std::string_view, const std::string&) const override {
    return Json::object();
  }
  Result<Json> FilterPermissionDataSQLV2(const Ctx&, std::string_view, const std::string&, const Json&, const Json&,
                                         std::string_view) const override {
    return Json::object();
  }
  Result<std::vector<FilterTableAndData>> GetFilterIDs(const Ctx&, std::string_view,
                                                       const std::string& user_id) const override {
    auto it = by_user.find(user_id);
    return it == by_user.end() ? std::vector<FilterTableAndData>{} : it->second;
  }
};

class DashboardDraftTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    store_ = std::make_shared<const DashboardDraftStore>(db);
    filters_ = std::make_shared<FixedFilters>();
    DashboardDraftDeps deps;
    deps.store = store_;
    deps.db = db;
    deps.permissions = filters_;
    deps.root_user = "root";
    service_ = std::make_unique<DashboardDraftService>(deps);
  }

  static entity::Dashboard Page(const std::string& id, const std::string& table, const std::string& record) {
    entity::Dashboard d;
    d.id = id;
    d.name = "Page " + id;
    d.table_id = table;
    d.table_data_id = record;
    return d;
  }
  static entity::DashboardDraft Version(const std::string& id, const std::string& user, const std::string& page) {
    entity::DashboardDraft v;
    v.id = id;
    v.version_name = "name of " + id;
    v.remark = "remark of " + id;
    v.user_id = user;
    v.dashboard_id = page;
    return v;
  }
  static entity::User Person(const std::string& id, bool super = false) {
    entity::User u;
    u.id = id;
    u.name = "User " + id;
    u.password = "digest";
    if (super) u.is_super = true;
    return u;
  }
  // The stored row of a version, or null.
  Json Stored(const std::string& id) {
    sql::QueryOption q;
    q.filter = Json{{"id", id}};
    std::vector<sql::Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "dashboard_draft", q, sql::Dest(rows));
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return rows.size() == 1 ? rows[0] : Json();
  }
  std::set<std::string> Listed(const std::string& user, sql::QueryOption q = {}) {
    auto page = service_->Query(ctx_, project_, user, std::move(q));
    EXPECT_TRUE(page.has_value()) << page.error().Text();
    std::set<std::string> out;
    if (page) {
      for (const auto& v : page->items) out.insert(v.id);
    }
    return out;
  }

  std::shared_ptr<const DashboardDraftStore> store_;
  std::shared_ptr<FixedFilters> filters_;
  std::unique_ptr<DashboardDraftService> service_;
};

TEST_P(DashboardDraftTest, ReadsAttachOwnerAndDashboardWithoutSecrets) {
  Put(std::vector{Person("u1")});
  Put(std::vector{Page("d1", "", "")});
  auto v1 = Version("v1", "u1", "d1");
  v1.draft = "{\"cells\":{}}";
  Put(std::vector{v1, Version("v2", "gone", "gone")});

  auto one = store_->Get(ctx_, project_, "v1");
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_TRUE(one->user && one->dashboard);
  EXPECT_EQ(one->user->name, "User u1");
  EXPECT_TRUE(one->user->password.empty());
  EXPECT_EQ(one->dashboard->name, "Page d1");
  EXPECT_EQ(one->draft, v1.draft);
  EXPECT_TRUE(one->create_time.has_value()) << "the store sets the creation time";

  // An owner and a dashboard that are gone are attached as empty records.
  auto orphan = store_->Get(ctx_, project_, "v2");
  ASSERT_TRUE(orphan) << orphan.error().Text();
  ASSERT_TRUE(orphan->user && orphan->dashboard);
  EXPECT_TRUE(orphan->user->id.empty());
  EXPECT_TRUE(orphan->dashboard->id.empty());
  auto none = store_->Get(ctx_, project_, "nope");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->id.empty());

  // Without a projection only the id is read.
  auto bare = store_->Query(ctx_, project_, {});
  ASSERT_TRUE(bare) << bare.error().Text();
  ASSERT_EQ(bare->rows.size(), 2u);
  for (const auto& r : bare->rows) {
    EXPECT_FALSE(r.version_name.has_value());
    EXPECT_TRUE(r.user_id.empty() && !r.user && !r.dashboard && !r.create_time);
  }

  // The joins: their ids and names, the fields named after the prefix, never the owner's password.
  sql::QueryOption q;
  q.filter = Json{{"id", "v1"}};
  q.project = Json{{"versionName", 1}, {"dashboard.table", 1}, {"user.password", 1}, {"uid", 1}};
  auto joined = store_->Query(ctx_, project_, q);
  ASSERT_TRUE(joined) << joined.error().Text();
  ASSERT_EQ(joined->rows.size(), 1u);
  const auto& r = joined->rows[0];
  EXPECT_EQ(r.version_name, "name of v1");
  EXPECT_FALSE(r.remark.has_value());
  ASSERT_TRUE(r.user && r.dashboard);
  EXPECT_EQ(r.user->name, "User u1");
  EXPECT_TRUE(r.user->password.empty());
  EXPECT_EQ(r.dashboard->id, "d1");
  EXPECT_EQ(r.dashboard->name, "Page d1");
  EXPECT_FALSE(r.dashboard->remark.has_value()) << "only the projected dashboard fields";
}

TEST_P(DashboardDraftTest, WritesFollowTheirRules) {
  Put(std::vector{Person("u1")});
  entity::DashboardDraftSchema doc;
  doc.version_name = "v";
  doc.remark = "kept";
  doc.user = std::make_shared<entity::UserSchema>();
  doc.user->id = "other";
  ASSERT_TRUE(service_->Create(ctx_, project_, "u1", doc));
  EXPECT_TRUE(std::regex_match(doc.id, std::regex("[0-9a-f]{24}"))) << doc.id;
  Json row = Stored(doc.id);
  EXPECT_EQ(row["user"], "u1");
  const Json created = row["createTime"];
  EXPECT_FALSE(created.is_null());
  auto twice = service_->Create(ctx_, project_, "u1", doc);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, 100030001);

  // A partial change writes what it sets; an unknown id changes nothing and is no error. (The changes are made as
  // the root user: u1 has no record filters, so no version is in his sight.)
  entity::DashboardDraftSchema change;
  change.version_name = "renamed";
  for (const std::string& target : {doc.id, std::string("nope")}) {
    auto st = service_->Update(ctx_, project_, "root", target, change);
    ASSERT_TRUE(st) << target << ": " << st.error().Text();
  }
  EXPECT_TRUE(Stored("nope").is_null());
  row = Stored(doc.id);
  EXPECT_EQ(row["versionName"], "renamed");
  EXPECT_EQ(row["remark"], "kept");

  // A replacement keeps the creation time and empties what it leaves out.
  entity::DashboardDraftSchema whole;
  whole.draft = "d";
  ASSERT_TRUE(service_->Replace(ctx_, project_, "root", doc.id, whole));
  row = Stored(doc.id);
  EXPECT_EQ(row["draft"], "d");
  EXPECT_TRUE(row["versionName"].is_null()) << row;
  EXPECT_TRUE(row["remark"].is_null()) << row;
  EXPECT_EQ(row["createTime"], created);

  for (auto st :
       {service_->Replace(ctx_, project_, "root", "nope", whole), service_->Delete(ctx_, project_, "root", "nope")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, 100030002);
  }
  EXPECT_TRUE(Stored("nope").is_null());
  ASSERT_TRUE(service_->Delete(ctx_, project_, "root", doc.id));
  EXPECT_TRUE(Stored(doc.id).is_null());
}

TEST_P(DashboardDraftTest, RecordFiltersDecideWhichVersionsAreSeen) {
  Put(std::vector{Person("admin", true), Person("none"), Person("whole"), Person("r1only"), Person("numbers")});
  Put(std::vector{Page("free", "", ""), Page("onT", "T", ""), Page("onR1", "T", "r1"), Page("onR2", "T", "r2"),
                  Page("on7", "T", "7"), Page("onT2", "T2", "r1")});
  Put(std::vector{Version("vFree", "x", "free"), Version("vT", "x", "onT"), Version("vR1", "x", "onR1"),
                  Version("vR2", "x", "onR2"), Version("v7", "x", "on7"), Version("vT2", "x", "onT2"),
                  Version("vGone", "x", "gone"), Version("vNone", "x", "")});
  filters_->by_user["whole"] = {{"T", Json(), true}};
  filters_->by_user["r1only"] = {{"T", Json::array({"r1"}), false}, {"T2", Json::array(), false}};
  // Record ids listed as numbers count by their digits.
  filters_->by_user["numbers"] = {{"T", Json::array({7}), false}};

  const std::set<std::string> every = {"vFree", "vT", "vR1", "vR2", "v7", "vT2", "vGone", "vNone"};
  const std::set<std::string> unbound = {"vFree", "vGone", "vNone"};
  auto with = [&unbound](std::set<std::string> s) {
    s.insert(unbound.begin(), unbound.end());
    return s;
  };
  struct Case {
    std::string user;
    std::set<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"root", every},
      {"admin", every},
      {"none", {}},
      {"whole", with({"vT", "vR1", "vR2", "v7"})},
      {"r1only", with({"vR1"})},
      {"numbers", with({"v7"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(Listed(c.user), c.seen);
    for (const auto& id : every) {
      auto one = service_->Get(ctx_, project_, c.user, id);
      ASSERT_TRUE(one) << one.error().Text();
      EXPECT_EQ(!one->id.empty(), c.seen.contains(id)) << id;
    }
  }

  // The caller's own filter narrows the visible versions and cannot widen them, whatever its form.
  sql::QueryOption q;
  q.filter = Json{{"$or", Json::array({Json{{"id", "vT2"}}, Json{{"id", "vR1"}}})}, {"id", Json{{"$ne", "x"}}}};
  EXPECT_EQ(Listed("r1only", q), (std::set<std::string>{"vR1"}));
  q.filter = Json{{"$and", "no list"}, {"dashboardId", "onT2"}};
  EXPECT_EQ(Listed("r1only", q), (std::set<std::string>{}));
  q.filter = Json{{"dashboardId", Json{{"$in", {"onT2", "onR1"}}}}};
  q.with_count = true;
  auto page = service_->Query(ctx_, project_, "r1only", q);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->total, 1);

  // Changes of a version out of sight are refused and change nothing; a version in sight is changed.
  entity::DashboardDraftSchema change;
  change.remark = "changed";
  for (auto st : {service_->Update(ctx_, project_, "r1only", "vT2", change),
                  service_->Replace(ctx_, project_, "r1only", "vT2", change),
                  service_->Delete(ctx_, project_, "r1only", "vT2"),
                  service_->Update(ctx_, project_, "none", "vFree", change)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().status, 401);
    EXPECT_EQ(st.error().message, "无访问权限");
  }
  EXPECT_EQ(Stored("vT2")["remark"], "remark of vT2");
  EXPECT_EQ(Stored("vFree")["remark"], "remark of vFree");
  ASSERT_TRUE(service_->Update(ctx_, project_, "r1only", "vR1", change));
  EXPECT_EQ(Stored("vR1")["remark"], "changed");
}

TEST_P(DashboardDraftTest, ListFiltersBecomeColumnsJoinsAndTimes) {
  Put(std::vector{Person("u1"), Person("u2")});
  Put(std::vector{Page("d1", "", ""), Page("d2", "", "")});
  Put(std::vector{Version("a", "u1", "d1"), Version("b", "u2", "d2"), Version("c", "u1", "d2")});

  auto list = [&](const Json& filter) {
    sql::QueryOption q;
    q.filter = filter;
    auto page = service_->Query(ctx_, project_, "root", q);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->items : std::vector<entity::DashboardDraftSchema>{};
  };
  auto by_user = list(Json{{"userId", "u1"}});
  ASSERT_EQ(by_user.size(), 2u);
  for (const auto& v : by_user) {
    ASSERT_TRUE(v.user);
    EXPECT_EQ(v.user->id, "u1");
    EXPECT_EQ(v.user->name, "User u1");
    EXPECT_FALSE(v.dashboard);
  }
  // In an "$and" item, and in an "$or" list inside one.
  auto nested = list(Json{{"$and", Json::array({Json{{"$or", Json::array({Json{{"dashboardId", "d1"}}})}}})}});
  ASSERT_EQ(nested.size(), 1u);
  ASSERT_TRUE(nested[0].dashboard);
  EXPECT_EQ(nested[0].dashboard->name, "Page d1");
  auto in = list(Json{{"dashboardId", Json{{"$in", {"d1", "d2"}}}}, {"userId", "u2"}});
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].id, "b");
  ASSERT_TRUE(in[0].dashboard && in[0].user);
  EXPECT_EQ(in[0].dashboard->name, "Page d2");
  // Creation times: local time texts of any layout the filter language knows; a text that is no time is refused.
  EXPECT_EQ(list(Json{{"createTime", Json{{"$gte", "2000-01"}, {"$lt", "2999-01-01 00:00:00"}}}}).size(), 3u);
  EXPECT_EQ(list(Json{{"createTime", Json{{"$lt", "2000"}}}}).size(), 0u);
  sql::QueryOption bad;
  bad.filter = Json{{"createTime", Json{{"$gte", "2024-13-01"}}}};
  auto refused = service_->Query(ctx_, project_, "root", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 120050006);
  EXPECT_EQ(refused.error().status, 400);
}

// A join whose read fails ends the list read with the join's own code. PostgreSQL refuses to compare the ids of
// the page with a table whose id column holds numbers; the other databases convert and compare.
TEST_P(DashboardDraftTest, FailedJoinsCarryTheirCodes) {
  if (GetParam() != "postgres") GTEST_SKIP() << "only PostgreSQL refuses the comparison";
  Put(std::vector{Version("a", "u1", "d1")});
  for (auto [table, key, code] :
       {std::tuple{"dashboard", "dashboard", kCodeDashboardRead}, std::tuple{"user", "user", int64_t{120050011}}}) {
    SCOPED_TRACE(table);
    sql::TableModel numbered;
    numbered.name = table;
    numbered.columns = {{"id", sql::ColType::kInt, 0, true, true}, {"name", sql::ColType::kText}};
    auto made = db_->Save(ctx_, project_, table, sql::Item(Json{{"id", 1}, {"name", "n"}}, &numbered));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    sql::QueryOption q;
    q.project = Json{{key, 1}};
    auto page = store_->Query(ctx_, project_, q);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code, code) << page.error().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, DashboardDraftTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::dashboard
