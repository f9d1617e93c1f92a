// The administrator question as the store answers it, on real databases: the flag, or a role named exactly.
#include <gtest/gtest.h>

#include "entity/helpers/store_fixture.h"
#include "entity/role.h"
#include "entity/user.h"
#include "user/stored_admin.h"

namespace core::user {
namespace {

entity::User U(std::string id, std::optional<bool> is_super = std::nullopt) {
  entity::User u;
  u.id = id;
  u.name = "用户" + id;
  u.password = "x";
  u.is_super = is_super;
  return u;
}

entity::Role R(std::string id, std::string name, std::optional<bool> disabled = std::nullopt) {
  entity::Role r;
  r.id = id;
  r.name = std::move(name);
  r.disabled = disabled;
  return r;
}

entity::UserRole Link(std::string user, std::string role) {
  entity::UserRole l;
  l.user_id = std::move(user);
  l.role_id = std::move(role);
  return l;
}

class StoredAdminCheckTest : public testing::StoreTest {};

TEST_P(StoredAdminCheckTest, SuperFlagOrRoleNamedExactly) {
  Put(std::vector{U("super", true), U("member"), U("otherName"), U("spaced"), U("plain", false), U("none")});
  Put(std::vector{R("r1", "超级管理员"), R("r2", "超级管理员 "), R("r3", "操作员"), R("r4", "超级管理员x", true)});
  Put(std::vector{Link("member", "r3"), Link("member", "r1"), Link("spaced", "r2"), Link("plain", "r3"),
                  Link("otherName", "r4")});
  struct Case {
    const char* user;
    bool admin;
  } cases[] = {
      {"super", true},       // the flag alone, without roles
      {"member", true},      // one of its roles has the name
      {"spaced", false},     // the name followed by a blank is another name
      {"plain", false},      // flag false, ordinary role
      {"none", false},       // no roles at all
      {"otherName", false},  // "超级管理员x" is another name
      {"ghost", false},      // no user row: a user without flags
  };
  for (const auto& c : cases) {
    auto r = detail::StoredAdminCheck(ctx_, *db_, project_, c.user);
    ASSERT_TRUE(r.has_value()) << c.user << ": " << r.error().Text();
    EXPECT_EQ(*r, c.admin) << c.user;
  }
}

TEST_P(StoredAdminCheckTest, DisabledAdministratorRoleCounts) {
  Put(std::vector{U("u")});
  Put(std::vector{R("r", "超级管理员", true)});
  Put(std::vector{Link("u", "r")});
  auto r = detail::StoredAdminCheck(ctx_, *db_, project_, "u");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r);
}

TEST_P(StoredAdminCheckTest, MissingProjectIsAnError) {
  auto r = detail::StoredAdminCheck(ctx_, *db_, testing::RandomName("none_"), "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 100030002);
}

INSTANTIATE_TEST_SUITE_P(Db, StoredAdminCheckTest, ::testing::Values("sqlite3", "postgres"), testing::DialectLabel);

}  // namespace
}  // namespace core::user
