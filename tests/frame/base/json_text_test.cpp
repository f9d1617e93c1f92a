/*
 * Compares the exact text that JsonEncode and FormatFloatG produce with tables of inputs and
 * expected outputs.
 */
#include <gtest/gtest.h>

#include "util/json_text.h"
#include "util/number_text.h"

namespace core::util {
namespace {

TEST(JsonTextTest, EncodesLikeThePlatform) {
  struct Case {
    nlohmann::json in;
    const char* out;
  } cases[] = {
      {nlohmann::json::parse(R"({"b":1,"a":"<x>&"})"), R"({"a":"\u003cx\u003e\u0026","b":1})"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {3.0, "3"},
      {-2.5, "-2.5"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::object(), "{}"},
      {nullptr, "null"},
      {"line\nbreak\x01", R"("line\nbreak\u0001")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonEncode(c.in), c.out) << c.in.dump();
  }
}

// Exponent form starts at 1e+06 and below 0.0001, and the exponent has at least two digits, where
// JsonEncode writes 1e-7. Unlike printf's %g, digits are not cut to six: -1234567 keeps all seven.
TEST(NumberTextTest, GeneralForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{1000000, "1e+06"}, {123456, "123456"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {1.5, "1.5"},       {0, "0"},           {-1234567, "-1.234567e+06"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloatG(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core::util
