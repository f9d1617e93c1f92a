// The rights guard over each dialect: who passes each declared right, read from the caller's user row, his role
// links and the administrators' role, and that a caller without a row (deleted since his token) passes none.
#include <gtest/gtest.h>

#include "app/rights_guard.h"
#include "entity/permission.h"
#include "entity/role.h"
#include "entity/user.h"
#include "tabledata/fixture.h"
#include "user/caller_view.h"

namespace core::app {
namespace {

// Seeds a fresh project with seven users, two roles and three role links, then asks a RightsGuard
// whether a caller may use a right. The first test walks a table of callers and rights over these
// rows, while the second uses an id that has no row. Both build their guard over the fixture's
// shared database, so a verdict follows from what SetUp stored, and changing a seeded row can flip
// several cases at once.
class RightsGuardTest : public tabledata::testing::TableDataTest {
 protected:
  void SetUp() override {
    TableDataTest::SetUp();
    // Without a database there is nothing to seed, and the next line would dereference null.
    if (db_ == nullptr) return;
    ASSERT_TRUE(db_->CreateDB(ctx_, project_));
    // The id doubles as the name, and an omitted flag or type stays unset, which is not the same
    // as false or empty.
    auto user = [](const char* id, std::optional<bool> super, std::optional<std::string> type = std::nullopt) {
      entity::User u;
      u.id = id;
      u.name = id;
      u.is_super = super;
      u.type = std::move(type);
      return u;
    };
    // "flagged" has the super flag but no role link, and "admin" has a role link but no flag, so
    // the kAdmins cases test each way in on its own.
    Put(std::vector<entity::User>{user("root", true), user("flagged", true), user("admin", std::nullopt),
                                  user("member", false), user("plain", false), user("share", false, "share"),
                                  user("app", false, "app")});
    entity::Role admins;
    admins.id = "r-admins";
    admins.name = std::string(entity::kSuperAdminRoleName);
    entity::Role operators;
    operators.id = "r-ops";
    operators.name = "operators";
    Put(std::vector<entity::Role>{admins, operators});
    // The share user holds a role too: the link's user never counts as a member.
    Put(std::vector<entity::UserRole>{{0, "admin", "r-admins"}, {0, "member", "r-ops"}, {0, "share", "r-ops"}});
  }
};

TEST_P(RightsGuardTest, EachRightLetsThroughWhomItNames) {
  // The last argument matches the id of the seeded "root" user; the kRoot cases rely on that.
  RightsGuard guard(nullptr, std::make_shared<user::CallerView>(Shared(), nullptr, nullptr, nullptr, "root"));
  struct Case {
    const char* caller;
    const char* token_project;  // the project the caller's token was issued for
    Who who;
    // Matters to kSelfOrAdmin: "plain" passes on item "plain" but fails on "root" and on an empty
    // item.
    const char* item;
    bool passes;
  };
  const std::string p = project_;
  // kOperator needs both the root user and a token of "default": root with the project's own token
  // fails, and so does admin with a "default" token.
  const Case cases[] = {
      {"plain", "", Who::kAnyCaller, "", true},
      {"", "", Who::kAnyCaller, "", true},  // no token: nothing is read
      {"root", "", Who::kAdmins, "", true},
      {"flagged", "", Who::kAdmins, "", true},
      {"admin", "", Who::kAdmins, "", true},
      {"member", "", Who::kAdmins, "", false},
      {"plain", "", Who::kAdmins, "", false},
      {"share", "", Who::kAdmins, "", false},
      {"plain", "", Who::kSelfOrAdmin, "plain", true},
      {"plain", "", Who::kSelfOrAdmin, "root", false},
      {"plain", "", Who::kSelfOrAdmin, "", false},
      {"admin", "", Who::kSelfOrAdmin, "root", true},
      {"share", "", Who::kSelfOrAdmin, "root", false},
      {"member", "", Who::kMembers, "", true},
      {"admin", "", Who::kMembers, "", true},
      {"flagged", "", Who::kMembers, "", true},
      {"plain", "", Who::kMembers, "", false},
      {"share", "", Who::kMembers, "", false},
      {"plain", "", Who::kNonShare, "", true},
      {"app", "", Who::kNonShare, "", true},
      {"root", "", Who::kNonShare, "", true},
      {"share", "", Who::kNonShare, "", false},
      {"root", "", Who::kRoot, "", true},
      {"admin", "", Who::kRoot, "", false},
      {"root", "default", Who::kOperator, "", true},
      {"root", "", Who::kOperator, "", false},
      {"admin", "default", Who::kOperator, "", false},
      {"root", "", Who::kApplications, "", true},
      {"app", "", Who::kApplications, "", true},
      {"admin", "", Who::kApplications, "", false},
      {"plain", "", Who::kApplications, "", false},
      {"share", "", Who::kApplications, "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} as {} on '{}'", k.caller, WhoName(k.who), k.item));
    auth::TokenUser caller;
    caller.user_id = k.caller;
    // An empty token_project means the project under test, whose id is known only at run time.
    caller.project_id = *k.token_project ? std::string(k.token_project) : p;
    auto st = guard.Allow(ctx_, p, caller, k.who, k.item);
    EXPECT_EQ(st.has_value(), k.passes) << (st ? "" : st.error().Text());
    // Checking st again keeps error() from being read when a caller passed against expectation.
    if (!k.passes && !st) {
      EXPECT_EQ(st.error().status, 401);
      EXPECT_EQ(st.error().code, 401);
    }
  }
}

// The token of a user deleted since passes no right, "any caller" and his own item included.
TEST_P(RightsGuardTest, ADeletedUserPassesNothingStrict) {
  RightsGuard guard(nullptr, std::make_shared<user::CallerView>(Shared(), nullptr, nullptr, nullptr, "root"));
  auth::TokenUser gone;
  gone.user_id = "gone";
  gone.project_id = project_;
  // The rights are listed by hand, so a new Who value is tested here only once it is added.
  for (Who who : {Who::kAnyCaller, Who::kSelfOrAdmin, Who::kAdmins, Who::kRoot, Who::kOperator, Who::kMembers,
                  Who::kNonShare, Who::kApplications}) {
    SCOPED_TRACE(WhoName(who));
    // The item equals the caller's id, so a guard that compared ids before looking for the user
    // row would let kSelfOrAdmin through.
    auto st = guard.Allow(ctx_, project_, gone, who, "gone");
    // A fatal check, because the lines below read the error.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().status, 401);
    EXPECT_EQ(st.error().Text(), errs::InvalidToken().Text());
  }
}

CORE_SQL_DIALECTS(RightsGuardTest);

}  // namespace
}  // namespace core::app
