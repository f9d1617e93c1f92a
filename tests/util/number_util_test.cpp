/*
 * Runs the number readers over tables of JSON values and texts and compares the value and the
 * exact error text. The strict readers take JSON numbers alone, the lenient one also takes
 * booleans and decimal texts, and the text functions recognise a number, convert it or pull it out
 * of a sentence. A failure comes back as the error half of the result, so a loop asserts
 * has_value() before it dereferences. The tests share no state and can run in any order.
 */
#include "util/number_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core::util {
namespace {

// A fraction is cut toward zero, so 20.9 gives 20 and -20.9 gives -20. A number outside int64
// stops at the nearer end instead of failing: 1e300 and the largest uint64 both read as the int64
// maximum.
TEST(NumberUtilTest, StrictIntegerReader) {
  struct Case {
    const char* body;
    int64_t want;
  } ok[] = {
      {R"({"limit": 20.9})", 20},
      {R"({"limit": -20.9})", -20},
      {R"({"limit": 20})", 20},
      {R"({"limit": -7})", -7},
      {R"({"limit": 1e300})", std::numeric_limits<int64_t>::max()},
      {R"({"limit": -1e300})", std::numeric_limits<int64_t>::min()},
      {R"({"limit": 18446744073709551615})", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : ok) {
    auto j = Json::parse(c.body);
    auto v = GetIntNumberFromMap(j, "limit");
    ASSERT_TRUE(v.has_value()) << c.body;
    EXPECT_EQ(*v, c.want) << c.body;
    EXPECT_EQ(*GetIntNumberFromMongoDB(j, "limit"), c.want) << c.body;
  }
  // A missing key, a null value and a null document share one message, and a value of another type
  // gets the other one. The text "20" is refused, not converted.
  struct Bad {
    const char* body;
    const char* msg;
  } bad[] = {
      {R"({"limit": "20"})", "该字段不是数字"},
      {R"({"limit": true})", "该字段不是数字"},
      {R"({"limit": [1]})", "该字段不是数字"},
      {R"({"limit": {"a": 1}})", "该字段不是数字"},
      {R"({"limit": null})", "该字段值为空"},
      {R"({})", "该字段值为空"},
      {R"(null)", "该字段值为空"},
  };
  for (const auto& c : bad) {
    auto j = Json::parse(c.body);
    auto v = GetIntNumberFromMap(j, "limit");
    ASSERT_FALSE(v.has_value()) << c.body;
    EXPECT_EQ(v.error().Text(), c.msg) << c.body;
    EXPECT_EQ(GetFloat64NumberFromMongoDB(j, "limit").error().Text(), c.msg) << c.body;
  }
  // JSON text cannot express NaN, so this document is built in code. NaN reads as 0, not as an
  // error.
  EXPECT_EQ(*GetIntNumberFromMap(Json{{"n", std::nan("")}}, "n"), 0);
}

TEST(NumberUtilTest, StrictFloatReaders) {
  EXPECT_EQ(*GetFloat64NumberFromMongoDB(Json{{"v", int32_t{7}}}, "v"), 7.0);
  EXPECT_EQ(*GetFloat64NumberFromMap(Json{{"v", 2.5}}, "v"), 2.5);
  EXPECT_EQ(*GetFloat64NumberFromMap(Json{{"v", -3}}, "v"), -3.0);
  EXPECT_EQ(*GetFloatNumber(Json(1.25f)), 1.25);
  EXPECT_EQ(GetFloatNumber(Json()).error().Text(), "该字段值为空");
  EXPECT_EQ(GetFloatNumber(Json("2.5")).error().Text(), "该字段不是数字");
  EXPECT_EQ(GetFloatNumber(Json(false)).error().Text(), "该字段不是数字");
}

TEST(NumberUtilTest, LenientFloat) {
  EXPECT_EQ(*GetFloat(Json("3.5")), 3.5);
  EXPECT_EQ(*GetFloat(Json("1e3")), 1000.0);
  EXPECT_EQ(*GetFloat(Json("-.5")), -0.5);
  EXPECT_EQ(*GetFloat(Json("+2")), 2.0);
  EXPECT_EQ(*GetFloat(Json(true)), 1.0);
  EXPECT_EQ(*GetFloat(Json(false)), 0.0);
  // The largest uint64, 2^64 - 1, has no exact double; the nearest one is 2^64, which is the value
  // expected here.
  EXPECT_EQ(*GetFloat(Json(std::numeric_limits<uint64_t>::max())), 18446744073709551616.0);
  EXPECT_EQ(*GetFloat(Json(int64_t{-9})), -9.0);
  EXPECT_EQ(*GetFloat(Json("1e-400")), 0.0);  // underflow reads as zero

  // Overflow is an error although underflow is not. The message quotes the input twice, which is
  // why the empty text leaves two blanks side by side.
  struct Bad {
    Json in;
    const char* msg;
  } bad[] = {
      {" 3.5", "转换值  3.5 到 float 错误,strconv.ParseFloat: parsing \" 3.5\": invalid syntax"},
      {"abc", "转换值 abc 到 float 错误,strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e400", "转换值 1e400 到 float 错误,strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"NaN", "转换值 NaN 到 float 错误,strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {"0x10", "转换值 0x10 到 float 错误,strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"", "转换值  到 float 错误,strconv.ParseFloat: parsing \"\": invalid syntax"},
      {nullptr, "不能转浮点数,数据类型未知或错误"},
      {Json::array({1}), "不能转浮点数,数据类型未知或错误"},
      {Json::object(), "不能转浮点数,数据类型未知或错误"},
  };
  for (const auto& c : bad) {
    auto v = GetFloat(c.in);
    ASSERT_FALSE(v.has_value()) << c.in.dump();
    EXPECT_EQ(v.error().Text(), c.msg);
  }
}

// A dot in the text selects the float reader, otherwise the text must be an int64. So "-1.5e2"
// reads as -150.0 while "1e3" fails as a malformed integer.
TEST(NumberUtilTest, FormatStringToNumber) {
  struct Case {
    const char* in;
    Json want;
  } ok[] = {
      {"42", Json(int64_t{42})},
      {" \t42\u3000", Json(int64_t{42})},  // Unicode blanks around
      {"\u00a0-7 ", Json(int64_t{-7})},
      {"+8", Json(int64_t{8})},
      {"42.0", Json(42.0)},
      {".5", Json(0.5)},
      {"-1.5e2", Json(-150.0)},
      {"9223372036854775807", Json(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Json(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : ok) {
    auto v = FormatStringToNumber(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Text();
    // Json equality treats 42 and 42.0 as equal, so the type needs a check of its own.
    EXPECT_EQ(v->type(), c.want.type()) << c.in;
    EXPECT_EQ(*v, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"1e3", "strconv.ParseInt: parsing \"1e3\": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999999999\": value out of range"},
      {"1.2.3", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"12a", "strconv.ParseInt: parsing \"12a\": invalid syntax"},
  };
  for (const auto& c : bad) {
    auto v = FormatStringToNumber(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.msg);
  }
}

TEST(NumberUtilTest, IsNumberAndGetNumberExp) {
  // A leading minus is allowed, a dot needs digits on both sides, and leading zeros pass. Digits
  // of other scripts do not count.
  for (const char* yes : {"12", "-0.5", "0", "007", "3.14159"}) EXPECT_TRUE(IsNumber(yes)) << yes;
  for (const char* no : {"+1", ".5", "1.", "1e3", "", " 1", "-", "1.2.3", "١٢", "１２"}) EXPECT_FALSE(IsNumber(no)) << no;

  // The first number in the text wins: "1.2.3" gives "1.2", "--5" gives "-5", and a dot with no
  // digit after it is left off. Without a number the result is empty.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"前7天", "7"},   {"后1.5小时", "1.5"}, {"a-3b", "-3"}, {"1.2.3", "1.2"}, {"abc", ""},
               {"前-2天", "-2"}, {"x-y7.", "7"},       {"--5", "-5"},  {"7.a", "7"},     {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(GetNumberExp(c.in), c.want) << c.in;
}

TEST(NumberUtilTest, FieldTypeText) {
  EXPECT_EQ(kFieldTypeFloat.String(), "float");
  EXPECT_EQ(kFieldTypeInteger.String(), "integer");
  EXPECT_EQ(FieldType{"double"}.String(), "UNKNOWN");
  EXPECT_EQ(FieldType{""}.String(), "UNKNOWN");
}

}  // namespace
}  // namespace core::util
