// The effective permission list.
#include <gtest/gtest.h>

#include "entity/role.h"
#include "entity/user.h"
#include "entity/permission.h"
#include "entity/helpers/store_fixture.h"

namespace core::entity {
namespace {

using Keys = std::vector<std::string>;

// Checks how GetPermissionList merges the lists of a user's roles, taken in order, with the user's
// own keys into a granted list and a blacklist. UserWith turns a compact RoleSpec table into a
// user with attached roles, using U and R for the bare rows. The cases compare both result lists
// exactly, so the order of the granted keys matters too.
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

// A role as attached to a user row: its permission list as the stored JSON text, absent for nullopt.
struct RoleSpec {
  bool black;
  // Nullopt leaves the role's permission text unset and the role is not counted; an empty list is
  // stored as text and does count as a role.
  std::optional<Keys> keys;
  bool disabled = false;
};

// Roles are named r1, r2 and so on in the order given; roles_ids and roles are filled in step so
// that both describe the same sequence.
entity::User UserWith(const std::vector<RoleSpec>& roles, std::optional<Keys> own) {
  entity::User u = U("u");
  int n = 0;
  for (const auto& role_case : roles) {
    ++n;
    auto role = std::make_shared<entity::Role>(R("r" + std::to_string(n), "角色" + std::to_string(n)));
    role->is_black_list = role_case.black;
    if (role_case.disabled) role->disabled = true;
    if (role_case.keys) role->permission = Json(*role_case.keys).dump();
    u.roles_ids.push_back(role->id);
    u.roles.push_back(role);
  }
  if (own) u.permission = Json(*own).dump();
  return u;
}

// A key ends up denied when the blacklist roles that were counted agree on it, and an ordinary
// role listing it starts its count afresh. With blacklist K, ordinary K, blacklist K the count
// restarts at the second role and ends at 1 against two blacklist roles, so K is not denied.
// Granting and denying are separate results: ordinary K followed by blacklist K leaves K in both
// lists.
TEST(GetPermissionList, RoleOrderAndBlacklistCounting) {
  struct Case {
    const char* name;
    std::vector<RoleSpec> roles;
    std::optional<Keys> own;
    Keys granted;
    Keys blacklist;
  } cases[] = {
      {"blacklist then ordinary grants K", {{true, Keys{"K"}}, {false, Keys{"K"}}}, {}, {"K"}, {}},
      {"ordinary then blacklist denies K", {{false, Keys{"K"}}, {true, Keys{"K"}}}, {}, {"K"}, {"K"}},
      {"two blacklists deny only what both deny", {{true, Keys{"K", "L"}}, {true, Keys{"K"}}}, {}, {}, {"K"}},
      {"own permissions only", {}, Keys{"P", "Q"}, {"P", "Q"}, {}},
      {"a key listed twice by one blacklist role stays denied", {{true, Keys{"K", "K"}}}, {}, {}, {"K"}},
      {"twice in one role, once in another", {{true, Keys{"K", "K", "L"}}, {true, Keys{"K"}}}, {}, {}, {"K"}},
      {"roles without a permission list are skipped", {{true, Keys{"K"}}, {true, std::nullopt}}, {}, {}, {"K"}},
      {"an empty list still counts as a blacklist role", {{true, Keys{"K"}}, {true, Keys{}}}, {}, {}, {}},
      {"disabled roles count", {{true, Keys{"K"}, true}}, {}, {}, {"K"}},
      {"own keys leave the counts alone", {{true, Keys{"K"}}}, Keys{"K"}, {"K"}, {"K"}},
      {"granted in first-met order, once each",
       {{false, Keys{"A", "B"}}, {false, Keys{"B", "C"}}}, Keys{"C", "D"}, {"A", "B", "C", "D"}, {}},
      {"a later blacklist role counts again after an ordinary one",
       {{true, Keys{"K"}}, {false, Keys{"K"}}, {true, Keys{"K"}}}, {}, {"K"}, {}},
  };
  for (const auto& c : cases) {
    auto r = GetPermissionList(Ctx{}, "p", nullptr, UserWith(c.roles, c.own));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->granted, c.granted) << c.name;
    EXPECT_EQ(r->blacklist, c.blacklist) << c.name;
  }
}

TEST(GetPermissionList, ConversionFailureIsReturned) {
  entity::User u = UserWith({{false, Keys{"K"}}}, {});
  // The role's list stays valid, so the failure can only come from the user's own text; it must
  // surface as an error, not as a list of the role keys alone.
  u.permission = "[not json";
  EXPECT_FALSE(GetPermissionList(Ctx{}, "p", nullptr, u).has_value());
}

}  // namespace
}  // namespace core::entity
