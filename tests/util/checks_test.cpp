/*
 * Runs small validation and signature helpers over tables of inputs and compares the answers,
 * including the exact error texts, so a reworded message fails here. Helpers that can fail return
 * a result holding either a value or an error, and the table loops assert has_value() before
 * dereferencing it. The cases share no state, except that the last test sets and then removes a
 * process-wide environment variable. The signature tests compute their expected digests with a
 * local SHA-1 helper, so they do not depend on the code they check.
 */
#include "util/checks.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cmath>
#include <cstdlib>

namespace core::util {
namespace {

Json J(const char* text) { return Json::parse(text); }

// The four sets overlap without nesting, so one row runs through all four checks: "a:b" is refused
// by the first alone, while "f(x)" passes the first two and is refused by the others.
TEST(ChecksTest, CharacterSets) {
  // Answers of HasSpecialCharacter, ...Uid, ...UidSystemVar, ...TagID: true means "holds a character outside the set".
  struct Case {
    const char* text;
    bool plan, uid, sysvar, tag;
  } cases[] = {
      {"设备1", false, false, false, false},
      {"abcXYZ019", false, false, false, false},
      {"漢字かな", true, true, true, true},        // kana are not Han
      {"한국", true, true, true, true},            // neither is hangul
      {"a b", true, true, true, true},
      {"a.b", true, true, true, true},
      {"a,b", true, true, true, true},
      {"a，b", true, true, true, true},           // full-width comma
      {"a。b", true, true, true, true},           // Han punctuation is not Han
      {"f(x)", false, false, true, true},
      {"hi!", false, false, false, true},
      {"a:b", true, false, false, false},
      {"a#b", false, true, true, true},
      {"a=b", false, true, true, true},
      {"$-_", false, false, false, false},
      {"@", false, false, false, true},
      {"a\xff", true, true, true, true},          // invalid UTF-8
      {"\xe8\xae", true, true, true, true},       // a cut sequence
      {"\xc0\xaf", true, true, true, true},       // an overlong form
      {"", false, false, false, false},
      {"𠀀", false, false, false, false},          // Han outside the basic plane
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasSpecialCharacter(c.text), c.plan) << c.text;
    EXPECT_EQ(HasSpecialCharacterUid(c.text), c.uid) << c.text;
    EXPECT_EQ(HasSpecialCharacterUidSystemVar(c.text), c.sysvar) << c.text;
    EXPECT_EQ(HasSpecialCharacterTagID(c.text), c.tag) << c.text;
  }
}

TEST(ChecksTest, IdShapes) {
  // Digits with at most one dot, which has to follow a digit: "12." passes and ".5" does not.
  // Signs, exponents and trailing spaces are refused.
  for (const char* yes : {"12", "12.", "1.5", "0"}) EXPECT_TRUE(HasOnlyNumTagID(yes)) << yes;
  for (const char* no : {".5", "1e3", "-1", "1.2.3", "", "1 ", "a1"}) EXPECT_FALSE(HasOnlyNumTagID(no)) << no;
  // The leading character decides: "_" or "$" in front is enough, while "a$" and the empty string
  // are not flagged.
  for (const char* yes : {"_id", "$x", "_", "$"}) EXPECT_TRUE(HasIllegealSchema(yes)) << yes;
  for (const char* no : {"a_b", "", "a$"}) EXPECT_FALSE(HasIllegealSchema(no)) << no;
}

TEST(ChecksTest, PasswordStrength) {
  struct Case {
    const char* pw;
    // The number of character classes present among lower case, upper case, digits and symbols:
    // "aB3~" has all four, "Abcd" two. Hyphen, space and Han characters add no class, so "ab--"
    // stays at 1.
    int want;
  } cases[] = {
      {"abcd", 1}, {"aB3~", 4}, {"Abcd", 2}, {"1234", 1}, {"汉字", 0},  // two Han characters are six bytes
      {"ab\\\\", 2}, {"ab..", 2}, {"ab--", 1}, {"ab  ", 1}, {"ABCD_", 2},
  };
  for (const auto& c : cases) {
    auto r = CheckPasswordStrength(c.pw);
    ASSERT_TRUE(r.has_value()) << c.pw;
    EXPECT_EQ(*r, c.want) << c.pw;
  }
  for (const char* short_pw : {"abc", "", "汉"}) {
    auto r = CheckPasswordStrength(short_pw);
    // Too short is an error, not strength 0. Length is counted in bytes, so the single Han
    // character, three bytes long, is still under the minimum of four.
    ASSERT_FALSE(r.has_value()) << short_pw;
    EXPECT_EQ(r.error().Text(), "密码长度小于4");
  }
}

TEST(ChecksTest, IsEqualObject) {
  // Member order is ignored but array order counts; numbers compare by value, so 1 equals 1.0. A
  // member holding null differs from a missing member.
  struct Case {
    Json a, b;
    bool equal;
  } cases[] = {
      {J(R"({"a": 1, "b": {"y": [1, 2], "x": "t"}})"), J(R"({"b": {"x": "t", "y": [1, 2]}, "a": 1})"), true},
      {J("1"), J("1.0"), true},
      {Json(int64_t{-3}), Json(-3.0), true},
      {J("1"), J(R"("1")"), false},
      {J("[1, 2]"), J("[2, 1]"), false},
      {J("null"), J("{}"), false},
      {J(R"({"a": null})"), J("{}"), false},
      {J(R"("<")"), J(R"("\u003c")"), true},
  };
  for (const auto& c : cases) {
    auto r = IsEqualObject(c.a, c.b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.equal) << c.a.dump() << " vs " << c.b.dump();
  }
  // JSON has no NaN, so the comparison must report an error instead of answering "not equal".
  auto bad = IsEqualObject(Json{{"v", std::nan("")}}, Json{{"v", 1}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: NaN");
}

TEST(ChecksTest, CheckExistService) {
  // Entries that are not objects, or whose name is not a string, are passed over without ending
  // the search; the match here is the fourth entry.
  EXPECT_TRUE(CheckExistService(J(R"({"server": [{"name": "x"}, 3, {"name": 5}, {"name": "warning"}]})"), "warning"));
  EXPECT_FALSE(CheckExistService(J(R"({"server": [{"name": "Warning"}]})"), "warning"));
  // A "server" that is a single object instead of a list does not match, even with the right name
  // inside.
  EXPECT_FALSE(CheckExistService(J(R"({"server": {"name": "warning"}})"), "warning"));
  EXPECT_FALSE(CheckExistService(J(R"({"other": []})"), "warning"));
  EXPECT_FALSE(CheckExistService(J("{}"), "warning"));
  EXPECT_FALSE(CheckExistService(Json(), "warning"));
}

TEST(ChecksTest, AnalyzeRealValueByLogicRelation) {
  struct Case {
    // Several operators in one object must all hold: for above 10 and at most 20, the value 20
    // passes and 10 fails. An empty object sets no condition and accepts 1. Inequality is spelled
    // "$neq"; "$ne" does not reject 5 against 5.
    const char* cond;
    double v;
    bool want;
  } cases[] = {
      {R"({"$gt": 10, "$lte": 20})", 15, true},  {R"({"$gt": 10, "$lte": 20})", 20, true},
      {R"({"$gt": 10, "$lte": 20})", 10, false}, {R"({"$ne": 5})", 5, true},
      {R"({"$neq": 5})", 5, false},              {R"({"$eq": 5})", 5, true},
      {R"({"$eq": 5})", 5.5, false},             {R"({"$gte": 5, "$lt": 6})", 5, true},
      {R"({"$lt": 6})", 6, false},               {"{}", 1, true},
  };
  for (const auto& c : cases) {
    auto r = AnalyzeRealValueByLogicRelation(J(c.cond), c.v);
    ASSERT_TRUE(r.has_value()) << c.cond;
    EXPECT_EQ(*r, c.want) << c.cond << " " << c.v;
  }
  EXPECT_EQ(AnalyzeRealValueByLogicRelation(J(R"({"$gt": "10"})"), 15).error().Text(), "该字段不是数字");
  // The operand is checked even for "$in": its list gives the same error as the string "10" above,
  // while null has a text of its own.
  EXPECT_EQ(AnalyzeRealValueByLogicRelation(J(R"({"$in": [1]})"), 15).error().Text(), "该字段不是数字");
  EXPECT_EQ(AnalyzeRealValueByLogicRelation(J(R"({"$gt": null})"), 15).error().Text(), "该字段值为空");
}

std::string Sha1(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string hex;
  // Two digits per byte keep leading zeros, so the 20-byte digest gives 40 characters.
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  return hex;
}

TEST(SignatureTest, EmptyTokenRefusesCallbacks) {
  auto r = MakeSignature("", "1700000000", "n1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "回调令牌未配置");
  // This digest is what sorting and joining would give with an empty token, so the refusal has to
  // come from the missing token and not from a mismatch.
  EXPECT_FALSE(CheckSignature("", "1700000000", "n1", Sha1("1700000000n1")));
}

TEST(SignatureTest, SortsTokenTimestampAndNonce) {
  const std::string token = "abcdefghi";
  auto r = MakeSignature(token, "1700000000", "nonce");
  ASSERT_TRUE(r.has_value());
  // The three parts are joined in string order, not argument order: digits sort before letters, so
  // the timestamp leads, then the token, then "nonce".
  EXPECT_EQ(*r, Sha1("1700000000abcdefghinonce"));
  EXPECT_EQ(r->size(), 40u);
  // An empty nonce sorts first.
  EXPECT_EQ(*MakeSignature(token, "1700000000", ""), Sha1("1700000000abcdefghi"));
  EXPECT_EQ(*MakeSignature(token, "zzz", "aaa"), Sha1("aaaabcdefghizzz"));
  EXPECT_TRUE(CheckSignature(token, "1700000000", "nonce", *r));
  EXPECT_FALSE(CheckSignature(token, "1700000000", "nonce2", *r));
  // Dropping the first character leaves 39, and a partial signature must not match.
  EXPECT_FALSE(CheckSignature(token, "1700000000", "nonce", r->substr(1)));
  EXPECT_FALSE(CheckSignature("other", "1700000000", "nonce", *r));
}

TEST(SignatureTest, TheEnvironmentSuppliesTheToken) {
  setenv(kCallbackTokenEnv, "envtokenx", 1);
  EXPECT_EQ(CallbackTokenFromEnvironment(), "envtokenx");
  // Removing the variable keeps it from later tests, and the next read shows that the earlier
  // value is not cached.
  unsetenv(kCallbackTokenEnv);
  EXPECT_EQ(CallbackTokenFromEnvironment(), "");
}

}  // namespace
}  // namespace core::util
