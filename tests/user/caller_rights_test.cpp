// Secret columns as query keys: every place of a query option that names a column is searched, whatever the case
// or nesting, and only callers who may not read the secrets are refused.
#include <gtest/gtest.h>

#include "sql/secret_keys.h"
#include "user/caller_rights.h"

namespace core::user {
namespace {

// Each case runs through three checks: which secret NamedSecretKey reports, how CheckSecretQuery
// refuses a caller without the right to read secrets, and that a caller with the right passes with
// the same option.
TEST(SecretQuery, EveryPlaceThatNamesAColumnIsSearched) {
  struct Case {
    const char* name;
    Json option;
    std::string named;  // empty: no secret named
  };
  // The reported name is the listed column, not the text of the query: "PASSWORD" gives
  // "password", and "oldPwdList.0" gives "oldPwdList" because the part after the dot only selects
  // inside the column.
  const Case cases[] = {
      {"filter key", {{"filter", {{"password", {{"$regex", "^S"}}}}}}, "password"},
      {"other case", {{"filter", {{"PASSWORD", "x"}}}}, "password"},
      {"dotted", {{"filter", {{"oldPwdList.0", "x"}}}}, "oldPwdList"},
      {"inside $or and $and",
       {{"filter", {{"$and", Json::array({{{"$or", Json::array({{{"name", "a"}}, {{"password", "b"}}})}}})}}}},
       "password"},
      {"inside $not", {{"filter", {{"$not", {{"password", "b"}}}}}}, "password"},
      {"a value is no key", {{"filter", {{"name", "password"}}}}, ""},
      {"an operator's operand is no key", {{"filter", {{"name", {{"$in", Json::array({"password"})}}}}}}, ""},
      {"sort", {{"sort", {{"password", -1}}}}, "password"},
      {"sorts", {{"sorts", Json::array({{{"name", 1}}, {{"password", 1}}})}}, "password"},
      {"projection", {{"project", {{"password", 1}}}}, "password"},
      {"group reference", {{"groupBy", {{"k", "$password"}}}}, "password"},
      {"group reference without $", {{"groupBy", {{"k", "password"}}}}, "password"},
      {"a group alias is no column", {{"groupBy", {{"password", "$name"}}}}, ""},
      {"accumulator", {{"groupBy", {{"k", "$name"}}}, {"groupFields", {{"n", {{"$max", "$password"}}}}}}, "password"},
      {"distinct", {{"distinct", {{"password", 1}}}}, "password"},
      {"distinct among others", {{"distinct", {{"name", 1}, {"oldPwdList", 1}}}}, "oldPwdList"},
      {"no secret", {{"filter", {{"name", "a"}}}, {"sort", {{"name", 1}}}, {"project", {{"name", 1}}}}, ""},
  };
  for (const auto& c : cases) {
    auto option = sql::QueryOption::FromJson(c.option);
    ASSERT_TRUE(option.has_value()) << c.name << ": " << option.error().Text();
    EXPECT_EQ(sql::NamedSecretKey(*option, sql::SecretKeysOf("user")), c.named) << c.name;
    auto refused = CheckSecretQuery("user", *option, false);
    EXPECT_EQ(refused.has_value(), c.named.empty()) << c.name;
    // A case that names a secret but gets through is already reported by the check above; the
    // guard keeps error() from being called on a result that holds none.
    if (!refused) {
      EXPECT_EQ(refused.error().status, 400) << c.name;
      EXPECT_EQ(refused.error().code, 100030001) << c.name;
      EXPECT_EQ(refused.error().field, c.named) << c.name;
      EXPECT_NE(refused.error().message.find(c.named), std::string::npos) << c.name;
    }
    EXPECT_TRUE(CheckSecretQuery("user", *option, true).has_value()) << c.name << ": readers may query anything";
  }
}

TEST(SecretQuery, EachTableHasItsSecrets) {
  // The option is dereferenced without a check, so this helper is only for filters that FromJson
  // accepts.
  auto named = [](std::string_view table, const char* key) {
    auto option = sql::QueryOption::FromJson(Json{{"filter", {{key, "x"}}}});
    return sql::NamedSecretKey(*option, sql::SecretKeysOf(table));
  };
  EXPECT_EQ(named("oauth_app", "clientsecret"), "clientsecret");
  EXPECT_EQ(named("oauth_app", "clientid"), "");
  // The secret here is the whole "email" column, so a path into it is reported under the column's
  // name.
  EXPECT_EQ(named("setting", "email.password"), "email");
  EXPECT_EQ(named("setting", "sms"), "sms");
  EXPECT_EQ(named("setting", "logo"), "");
  // The same key is a secret for "user" in the test above and none for "role": the answer depends
  // on the table as well as on the key.
  EXPECT_EQ(named("role", "password"), "");
}

}  // namespace
}  // namespace core::user
