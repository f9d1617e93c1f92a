// The component service as the module hands it to in-process callers (the backup restore), on real PostgreSQL,
// MariaDB and SQLite: writes without a caller reach every component, a replacement writes the owner its document
// carries (inserting a component that is not there), the name rule covers every owner, and the owner join never
// shows a password digest.
#include <gtest/gtest.h>

#include "dashboard/module.h"
#include "entity/dashboard.h"
#include "entity/helpers/store_fixture.h"
#include "entity/user.h"
#include "sql/client.h"

namespace core::dashboard {
namespace {

class ComponentServiceTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    std::shared_ptr<sql::Client> db(db_, [](sql::Client*) {});
    module_ = std::make_unique<Module>(db);
    entity::User owner;
    owner.id = "u9";
    owner.name = "nine";
    owner.password = "secret-digest";
    Put(std::vector<entity::User>{owner});
  }
  [[nodiscard]] const ComponentService& Service() const { return *module_->Component(); }
  static entity::ComponentSchema Doc(const std::string& name, const std::string& owner = "") {
    entity::ComponentSchema d;
    d.name = name;
    d.cells = Json{{"k", "v"}};
    if (!owner.empty()) {
      d.user = std::make_shared<entity::UserSchema>();
      d.user->id = owner;
    }
    return d;
  }
  // Every column, as the backup lists them.
  static sql::QueryOption Everything() {
    sql::QueryOption q;
    q.project = Json::object();
    for (const auto& c : sql::GetColumns(entity::Component::Model())) q.project[c] = 1;
    q.with_count = true;
    return q;
  }

  std::unique_ptr<Module> module_;
};

TEST_P(ComponentServiceTest, InProcessWritesReachEveryComponentAndKeepTheDocumentsOwner) {
  // A deletion before the table exists finds nothing.
  auto none = Service().Delete(ctx_, project_, "nosuchid");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 100030002);

  auto mine = Doc("mine");
  ASSERT_TRUE(Service().Create(ctx_, project_, "u1", mine));
  EXPECT_EQ(mine.id.size(), 24u);
  // The restore's replacement of an id that is not there stores it with the owner of its document.
  auto restored = Service().Replace(ctx_, project_, "c1", Doc("restored", "u9"));
  ASSERT_TRUE(restored) << restored.error().Text();
  auto page = Service().Query(ctx_, project_, "u9", Everything());
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->total, 1);
  EXPECT_EQ(page->items[0].id, "c1");
  EXPECT_EQ(page->items[0].cells, Json({{"k", "v"}}));
  ASSERT_NE(page->items[0].user, nullptr);
  EXPECT_EQ(page->items[0].user->id, "u9");
  EXPECT_EQ(page->items[0].user->name, "nine");
  EXPECT_TRUE(page->items[0].user->password.empty()) << "the owner join never carries the digest";

  // A projection naming the owner's password reads it no more than the join does.
  sql::QueryOption sly;
  sly.project = Json{{"user.password", 1}};
  auto joined = Service().Query(ctx_, project_, "u9", sly);
  ASSERT_TRUE(joined) << joined.error().Text();
  ASSERT_EQ(joined->items.size(), 1u);
  ASSERT_NE(joined->items[0].user, nullptr);
  EXPECT_TRUE(joined->items[0].user->password.empty());

  // The name rule covers every owner and passes a component's own name.
  auto taken = Doc("restored");
  auto clash = Service().Create(ctx_, project_, "u1", taken);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, 120010003);
  EXPECT_EQ(clash.error().field, "name");
  EXPECT_TRUE(Service().Update(ctx_, project_, "c1", Doc("restored")));
  auto replaced = Service().Replace(ctx_, project_, mine.id, Doc("restored", "u1"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code, 120010003);
  EXPECT_TRUE(replaced.error().field.empty());

  // Reads are the caller's: u1 reads {} for u9's component; a change of owner moves it to u1's list.
  auto foreign = Service().Get(ctx_, project_, "c1", "u1");
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->id.empty());
  ASSERT_TRUE(Service().Update(ctx_, project_, "c1", Doc("", "u1")));
  auto moved = Service().Query(ctx_, project_, "u1", sql::QueryOption{});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->items.size(), 2u);
  ASSERT_TRUE(Service().Delete(ctx_, project_, "c1"));
  EXPECT_EQ(Service().Query(ctx_, project_, "u1", sql::QueryOption{})->items.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ComponentServiceTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::dashboard
