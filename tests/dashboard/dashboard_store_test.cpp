// The dashboard store on real PostgreSQL and SQLite: the free-name search of the recycle bin, the related rows of
// the single and the list read, and the focus rows of the writes.
#include <gtest/gtest.h>

#include "dashboard/dashboard_store.h"
#include "entity/catalog.h"
#include "entity/helpers/store_fixture.h"
#include "entity/site.h"
#include "entity/user.h"

namespace core::dashboard {
namespace {

// Each TEST_P runs once per dialect named in the instantiation at the bottom. The base fixture
// opens the database and supplies db_, ctx_ and project_; this class adds the store under test on
// top of them.
class DashboardStoreTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone, so without this check a
    // store would be built on a client that may not have been opened.
    if (HasFatalFailure()) return;
    // The store borrows the client. With the empty deleter, dropping store_ leaves db_ to the base
    // fixture; the default deleter would delete it here as well.
    store_ = std::make_unique<DashboardStore>(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}));
  }
  // Builds a page in site S without storing it; tests that need another scope or owner overwrite
  // the fields before Put.
  entity::Dashboard Page(const std::string& id, const std::string& name, bool deleted) {
    entity::Dashboard d;
    d.id = id;
    d.name = name;
    d.is_delete = deleted;
    d.site_id = "S";
    return d;
  }
  std::unique_ptr<DashboardStore> store_;
};

TEST_P(DashboardStoreTest, FreeNamesOfTheBinCountUp) {
  struct Case {
    std::vector<std::string> binned;
    std::string name;
    std::string want;  // "" : the name itself is free
  };
  // With Plan and Plan_1 to Plan_9 binned the answer is Plan_10, so the suffix counts as a number
  // and may grow a digit. In the last case the 3 belongs to the name itself: the next free name is
  // Report_3_2, not Report_4.
  const std::vector<Case> cases = {
      {{}, "Plan", ""},
      {{"Plan"}, "Plan", "Plan_1"},
      {{"Plan", "Plan_1", "Plan_2", "Plan_3", "Plan_4", "Plan_5", "Plan_6", "Plan_7", "Plan_8", "Plan_9"}, "Plan",
       "Plan_10"},
      {{"Report_3", "Report_3_1"}, "Report_3", "Report_3_2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.binned.size()));
    std::vector<entity::Dashboard> rows;
    // A scope per case keeps the binned pages of one case out of the next: the second case bins
    // Plan in scope2, the third bins its ten names in scope3. The scope in front of the name also
    // keeps the row ids distinct.
    const std::string scope = "scope" + std::to_string(++n);
    for (const auto& name : c.binned) {
      entity::Dashboard d = Page(scope + name, name, true);
      d.site_id = scope;
      rows.push_back(d);
    }
    if (!rows.empty()) Put(rows);
    std::string free_name;
    // The answer comes back through free_name, which is declared inside the loop so that no
    // earlier result can pass for this one. The id "self" belongs to no stored row.
    ASSERT_TRUE(store_->CheckNameRecoveryDeleted(ctx_, project_, "self", c.name, {"", scope}, free_name));
    EXPECT_EQ(free_name, c.want);
  }
  // A live page of the name never blocks the bin, and a binned one never blocks a live name.
  Put(std::vector<entity::Dashboard>{Page("live", "Live", false)});
  std::string free_name;
  ASSERT_TRUE(store_->CheckNameRecoveryDeleted(ctx_, project_, "other", "Live", {"", "S"}, free_name));
  EXPECT_EQ(free_name, "");
  // This leans on the loop above: scope2 still holds the Plan binned by the second case, and the
  // name must count as free for a live page all the same.
  EXPECT_TRUE(store_->CheckName(ctx_, project_, "other", "Plan", {"", "scope2"}));
  // No scope is given here, and the live page in site S is still found.
  auto taken = store_->CheckName(ctx_, project_, "other", "Live", {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, 120010003);
}

TEST_P(DashboardStoreTest, ReadsAttachRelatedRowsWithoutSecrets) {
  entity::User owner;
  owner.id = "u1";
  owner.name = "Owner";
  owner.password = "digest";
  Put(std::vector<entity::User>{owner});
  entity::Catalog folder;
  folder.id = "c1";
  folder.name = "Folder";
  Put(std::vector<entity::Catalog>{folder});
  entity::Site s1, s2;
  s1.id = "s1";
  s1.name = "With theme";
  s1.theme_id = "th1";
  s2.id = "s2";
  s2.name = "Missing theme";
  // No theme T9 is stored, which makes s2 the site for the missing-theme checks; s1 points at a
  // real theme.
  s2.theme_id = "T9";
  Put(std::vector<entity::Site>{s1, s2});
  entity::Theme theme;
  theme.id = "th1";
  theme.name = "Dark";
  Put(std::vector<entity::Theme>{theme});
  entity::Dashboard a = Page("a", "A", false), b = Page("b", "B", false);
  a.user_id = "u1";
  a.catalog_id = "c1";
  a.site_id = "s1";
  b.user_id = "gone";
  b.site_id = "s2";
  Put(std::vector<entity::Dashboard>{a, b});

  auto one = store_->Get(ctx_, project_, "b");
  ASSERT_TRUE(one) << one.error().Text();
  // The single read puts an empty user in place of an owner that does not exist, whereas the list
  // read further down leaves the pointer null.
  ASSERT_NE(one->user, nullptr);
  EXPECT_TRUE(one->user->id.empty());
  ASSERT_NE(one->site, nullptr);
  ASSERT_NE(one->site->theme, nullptr);
  // A theme that cannot be found is still shown, with its id serving as its name too.
  EXPECT_EQ(one->site->theme->id, "T9");
  EXPECT_EQ(one->site->theme->name, "T9");
  auto nobody = store_->Get(ctx_, project_, "none");
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->id.empty());

  sql::QueryOption q;
  // The password is asked for by name on purpose: the owner is attached, but the password must
  // come back empty.
  q.project = Json{{"name", 1}, {"user.password", 1}, {"catalog", 1}, {"site.theme", 1}};
  // The sort makes the indexes below dependable: rows[0] is page a and rows[1] is page b.
  q.sort = {{"id", 1}};
  q.with_count = true;
  auto page = store_->Query(ctx_, project_, q);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->count, 2);
  ASSERT_EQ(page->rows.size(), 2u);
  const auto& first = page->rows[0];
  ASSERT_NE(first.user, nullptr);
  EXPECT_EQ(first.user->name, "Owner");
  EXPECT_TRUE(first.user->password.empty());
  ASSERT_NE(first.catalog, nullptr);
  EXPECT_EQ(first.catalog->name, "Folder");
  ASSERT_NE(first.site, nullptr);
  ASSERT_NE(first.site->theme, nullptr);
  EXPECT_EQ(first.site->theme->name, "Dark");
  EXPECT_EQ(page->rows[1].site->theme->name, "T9");
  EXPECT_EQ(page->rows[1].user, nullptr);  // an owner no row has is left out

  // A record projection without the table joins nothing; no projection reads the ids alone.
  sql::QueryOption bare;
  bare.project = Json{{"node.code", 1}};
  auto plain = store_->Query(ctx_, project_, bare);
  ASSERT_TRUE(plain);
  for (const auto& d : plain->rows) {
    EXPECT_EQ(d.user, nullptr);
    EXPECT_TRUE(d.name.empty());
  }
  auto count = store_->CurrentCount(ctx_, project_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
}

TEST_P(DashboardStoreTest, WritesKeepOneFocusRowPerUser) {
  entity::Dashboard d = Page("d1", "One", false);
  entity::DashboardStatusFocus mark;
  mark.dashboard_id = "d1";
  mark.user_id = "u1";
  mark.focus = true;
  // The first write of a project makes its tables.
  ASSERT_TRUE(store_->CreateWrap(ctx_, project_, &d, &mark));
  entity::DashboardStatusFocus again = mark;
  // CreateWrap already stored a focus row for u1 on d1, so a second mark naming the same pair is
  // refused with its own error code.
  auto twice = store_->UpdateWrap(ctx_, project_, "u1", "d1", &d, again, Json::object());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, 120020016);
  // Without a dashboard id the user's row is updated in place, a false included; the null column is cleared.
  entity::DashboardStatusFocus in_place;
  // An explicit false differs from an unset optional. The check on the row below compares with
  // optional(false), so a write that skipped the false, or stored null, would fail it.
  in_place.focus = false;
  d.remark = "r";
  d.is_delete = false;
  ASSERT_TRUE(store_->UpdateWrap(ctx_, project_, "u1", "d1", &d, in_place, Json{{"catalog", nullptr}}));
  auto rows = store_->QueryDashboardFocus(ctx_, project_, {"d1"}, {"u1"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].focus, std::optional<bool>(false));
  // The row now holds false, so the condition "not true" finds it.
  auto marked = store_->QueryDashboardFocusValue(ctx_, project_, "u1", Json{{"$ne", true}});
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->size(), 1u);
  // With neither a page nor a mark to write, the call must report an error.
  EXPECT_FALSE(store_->CreateWrap(ctx_, project_, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Dialects, DashboardStoreTest, ::testing::Values("postgres", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::dashboard
