/*
 * Checks how loosely typed JSON values are turned into text, copied, merged and written at
 * separated paths. Most tests walk a table: an input is parsed afresh from text, passed to one
 * helper, and the result is compared as a parsed document, so spacing in the expected text does
 * not matter. The helpers that edit a document in place are also checked for what they leave
 * behind on failure, and this differs: the id formatter leaves the document as it was, while the
 * path setter keeps levels it had already created.
 */
#include "util/value_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/dotted_path.h"
#include "util/json_text.h"

namespace core::util {
namespace {

// Each call parses a new document, so a case that edits its copy cannot affect the expected value
// or a later case.
Json ValueDoc(const char* text) { return Json::parse(text); }

// Floats are written from the shortest digits that identify the double, then padded with zeros:
// 1LL << 60 is 1152921504606846976, but its digits stop at 1152921504606847 and three zeros
// follow. The exponent form has a sign and at least two exponent digits, so 100.0 gives 1E+02. The
// choice of form affects floats only; integers, booleans and strings read the same in both. Null,
// objects, lists and binary values give an empty text.
TEST(ValueUtilTest, ScalarTextPlainAndExponentForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json in;
    std::string plain;
    std::string exponent;
  } cases[] = {
      {3.0, "3", "3E+00"},
      {3.25, "3.25", "3.25E+00"},
      {1.5, "1.5", "1.5E+00"},
      {100.0, "100", "1E+02"},
      {0.001, "0.001", "1E-03"},
      {123456.0, "123456", "1.23456E+05"},
      {1e21, "1000000000000000000000", "1E+21"},
      {1e-7, "0.0000001", "1E-07"},
      {1e23, "100000000000000000000000", "1E+23"},
      {1e100, "1" + std::string(100, '0'), "1E+100"},
      {static_cast<double>(1LL << 60), "1152921504606847000", "1.152921504606847E+18"},
      {-1234.5678, "-1234.5678", "-1.2345678E+03"},
      {5e-324, "0." + std::string(323, '0') + "5", "5E-324"},
      {static_cast<double>(0.1f), "0.10000000149011612", "1.0000000149011612E-01"},
      {-0.0, "-0", "-0E+00"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf"},
      {uint8_t{255}, "255", "255"},
      {int16_t{-7}, "-7", "-7"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
      {true, "true", "true"},
      {"中文 x", "中文 x", "中文 x"},
      {nullptr, "", ""},
      {ValueDoc(R"({"a":1})"), "", ""},
      {ValueDoc("[1]"), "", ""},
      {Json::binary({1, 2}), "", ""},
  };
  for (const auto& c : cases) {
    // Without a second argument the plain form is used, so this line also fixes the default.
    EXPECT_EQ(InterfaceTypeToString(c.in), c.plain) << c.in.dump();
    EXPECT_EQ(InterfaceTypeToString(c.in, FloatText::kExponent), c.exponent) << c.in.dump();
  }
  // A JSON id 12 decodes as an integer, 12.0 as a float: both give "12".
  EXPECT_EQ(InterfaceTypeToString(ValueDoc("12")), "12");
  EXPECT_EQ(InterfaceTypeToString(ValueDoc("12.0")), "12");
}

TEST(ValueUtilTest, JsonTextWritesTheShortestDigitsOfLargeFloats) {
  // The JSON encoder shares the plain float form: the shortest digits, padded with zeros, not the binary expansion.
  EXPECT_EQ(JsonEncode(Json(static_cast<double>(1LL << 60))), "1152921504606847000");
  // Doubles of this size are 16 apart, so the literal ending in 678 is stored as the nearest one,
  // which ends in 680.
  EXPECT_EQ(JsonEncode(Json(123456789012345678.0)), "123456789012345680");
  EXPECT_EQ(JsonEncode(Json(0.1)), "0.1");
}

TEST(ValueUtilTest, DeepCopySharesNothing) {
  Json src = ValueDoc(R"({"a": {"b": [1, {"c": 2}]}})");
  Json copy = DeepCopy(src);
  // One write changes a value inside an object inside a list and the next grows that list, so a
  // copy sharing any of these levels would show up in src.
  copy["a"]["b"][1]["c"] = 3;
  copy["a"]["b"].push_back(4);
  EXPECT_EQ(src, ValueDoc(R"({"a": {"b": [1, {"c": 2}]}})"));
  EXPECT_EQ(copy, ValueDoc(R"({"a": {"b": [1, {"c": 3}, 4]}})"));
}

// A dotted key is kept and its value is also written as nested levels beside it. Leading dots are
// dropped, so "..x" sets "x", while a trailing dot adds an empty last key. A numeric segment makes
// a list filled with null up to its position, and a string holding a JSON object is stored
// decoded. Existing siblings such as "c" survive.
TEST(ValueUtilTest, NestingUpdateMerge) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a.b": 1})", R"({"a.b": 1, "a": {"b": 1}})"},
      {R"({"a": {"c": 2}, "a.b": 1})", R"({"a": {"b": 1, "c": 2}, "a.b": 1})"},
      {R"({"a": {"b": 2}, "a.b": 1})", R"({"a": {"b": 1}, "a.b": 1})"},  // the dotted key wins
      {R"({"a.b.c": 1})", R"({"a.b.c": 1, "a": {"b": {"c": 1}}})"},
      {R"({".a.b": 1})", R"({".a.b": 1, "a": {"b": 1}})"},
      {R"({"..x": 1})", R"({"..x": 1, "x": 1})"},
      {R"({"a.": 1})", R"({"a.": 1, "a": {"": 1}})"},
      {R"({"l.1": "v"})", R"({"l.1": "v", "l": [null, "v"]})"},
      {R"({"s.k": "{\"m\":1}"})", R"({"s.k": "{\"m\":1}", "s": {"k": {"m": 1}}})"},
      {R"({"plain": 1})", R"({"plain": 1})"},
  };
  for (const auto& c : cases) {
    Json doc = ValueDoc(c.in);
    ASSERT_TRUE(NestingUpdateMerge(doc).has_value()) << c.in;
    EXPECT_EQ(doc, ValueDoc(c.want)) << c.in << " gave " << doc.dump();
  }
  // A setter error ends the merge and is returned unchanged.
  Json doc = ValueDoc(R"({"a": {"b": null}, "a.b.c": 1})");
  // The path runs through "b", which is null and cannot hold "c"; BaseSet reports the same text
  // for this path.
  auto st = NestingUpdateMerge(doc);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "数据为空");
  Json big = ValueDoc(R"({"a.999999999": 1})");
  EXPECT_FALSE(NestingUpdateMerge(big).has_value());
  // The refused position must not leave an empty "a" behind.
  EXPECT_EQ(big, ValueDoc(R"({"a.999999999": 1})"));
}

TEST(ValueUtilTest, AddNonRepByLoopAndStringLists) {
  using V = std::vector<std::string>;
  // The value is appended only if no element equals it byte for byte: case counts, and an empty
  // string is a value like others.
  EXPECT_EQ(AddNonRepByLoop({"a", "b"}, "a"), (V{"a", "b"}));
  EXPECT_EQ(AddNonRepByLoop({"a", "b"}, "c"), (V{"a", "b", "c"}));
  EXPECT_EQ(AddNonRepByLoop({"a", "b"}, "A"), (V{"a", "b", "A"}));
  EXPECT_EQ(AddNonRepByLoop({"a"}, ""), (V{"a", ""}));
  EXPECT_EQ(AddNonRepByLoop({"a", ""}, ""), (V{"a", ""}));

  // Scalars become text in their original order, while empty strings, null, objects and lists are
  // skipped, so the result can be shorter than the input and positions do not correspond.
  EXPECT_EQ(InterfaceListToStringList(ValueDoc(R"(["x", "", null, 3, true, {"a": 1}, [1], 2.5])")),
            (V{"x", "", "3", "true", "2.5"}));
  EXPECT_EQ(InterfaceListToStringList(Json()), V{});
  EXPECT_EQ(InterfaceListToStringList(ValueDoc("[]")), V{});
}

// An object under the key is replaced by the string found under its id key, and a list is
// converted element by element with order and duplicates kept. Null becomes an empty string,
// whereas an empty object or list stays as it is and a missing key is no error.
TEST(ValueUtilTest, FormatObjectToIDListMap) {
  struct Case {
    const char* in;
    const char* want;
  } ok[] = {
      {R"({"creator": {"id": "u1", "name": "x"}})", R"({"creator": "u1"})"},
      {R"({"creator": null})", R"({"creator": ""})"},
      {R"({"creator": {}})", R"({"creator": {}})"},
      {R"({"creator": "u2"})", R"({"creator": "u2"})"},
      {R"({"creator": ""})", R"({"creator": ""})"},
      {R"({"creator": []})", R"({"creator": []})"},
      {R"({"other": 1})", R"({"other": 1})"},
      {R"({"creator": [{"id": "a"}, "b", {"id": "a"}, ""]})", R"({"creator": ["a", "b", "a", ""]})"},
  };
  for (const auto& c : ok) {
    Json doc = ValueDoc(c.in);
    auto st = FormatObjectToIDListMap(doc, "creator", "id");
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Text();
    EXPECT_EQ(doc, ValueDoc(c.want)) << c.in;
  }
  // An object that has fields but lacks the id is refused, as is an id that is not a string. The
  // message for a bare number inside a list does not start with the key name, unlike the others.
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {R"({"creator": 5})", "creator需要格式化的Key:id，数值格式错误"},
      {R"({"creator": true})", "creator需要格式化的Key:id，数值格式错误"},
      {R"({"creator": {"name": "x"}})", "creator需要格式化的Key:id，不存在"},
      {R"({"creator": {"id": 7}})", "creator需要格式化的Key:id，数值格式错误"},
      {R"({"creator": [{"id": "a"}, {"name": "x"}]})", "creator需要格式化的Key:id，不存在"},
      {R"({"creator": [{"id": "a"}, 3]})", "需要格式化的Key:id，数值格式错误"},
      {R"({"creator": [{"id": null}]})", "creator需要格式化的Key:id，数值格式错误"},
  };
  for (const auto& c : bad) {
    Json doc = ValueDoc(c.in);
    auto st = FormatObjectToIDListMap(doc, "creator", "id");
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Text(), c.msg);
    // This matters most for the lists: their first element converts without trouble before the
    // second one fails, so a half-converted list must not be visible.
    EXPECT_EQ(doc, ValueDoc(c.in)) << "a failure leaves the document unchanged";
  }
}

// Segments made of digits are list positions once the path has a separator, so "a.2" builds a list
// of three and "a.007" means position 7. A step through a position past the end fills the gap with
// null: "a.3.b" on [1] adds two nulls and then the object. A string value is decoded when it holds
// a non-empty JSON object or list; "[]", "{}", "12", "null" and broken JSON stay text.
TEST(BaseSetTest, WritesNestedLevels) {
  struct Case {
    const char* doc;
    const char* path;
    Json value;
    const char* want;
  } cases[] = {
      {"{}", "a.b", 1, R"({"a": {"b": 1}})"},
      {"{}", "a.2", "x", R"({"a": [null, null, "x"]})"},
      {"{}", "a.1.0", true, R"({"a": [null, [true]]})"},
      {R"({"a": [1]})", "a.3.b", 2, R"({"a": [1, null, null, {"b": 2}]})"},
      {R"({"a": [1, 2]})", "a.0", 9, R"({"a": [9, 2]})"},
      {R"({"a": [1, null]})", "a.1.k", 3, R"({"a": [1, {"k": 3}]})"},  // a null element gets a new level
      {R"({"a": {"b": null}})", "a.b", 1, R"({"a": {"b": 1}})"},
      {"{}", "a", R"({"k":1})", R"({"a": {"k": 1}})"},
      {"{}", "a", "[1,2]", R"({"a": [1, 2]})"},
      {"{}", "a", "[]", R"({"a": "[]"})"},
      {"{}", "a", "{}", R"({"a": "{}"})"},
      {"{}", "a", "12", R"({"a": "12"})"},
      {"{}", "a", "null", R"({"a": "null"})"},
      {"{}", "a", "{broken", R"({"a": "{broken"})"},
      {"{}", "12", 1, R"({"12": 1})"},        // no separator: a key, not a position
      {"{}", "", 1, R"({"": 1})"},
      {"{}", "a..b", 1, R"({"a": {"": {"b": 1}}})"},
      {"{}", "a.b.", 1, R"({"a": {"b": {"": 1}}})"},
      {R"({"a": [0,0,0,0,0,0,0,0]})", "a.007", 5, R"({"a": [0,0,0,0,0,0,0,5]})"},
      {"{}", "a.10000", 1, nullptr},  // the largest position allowed: checked below
  };
  for (const auto& c : cases) {
    Json doc = ValueDoc(c.doc);
    auto st = BaseSet(&doc, c.path, ".", c.value);
    ASSERT_TRUE(st.has_value()) << c.path << ": " << st.error().Text();
    if (c.want) {
      EXPECT_EQ(doc, ValueDoc(c.want)) << c.path << " gave " << doc.dump();
    } else {
      // Positions count from zero, so writing at 10000 needs 10001 elements; comparing the size
      // avoids spelling out the nulls.
      EXPECT_EQ(doc["a"].size(), 10001u);
    }
  }
}

TEST(BaseSetTest, Separators) {
  // An empty or blank separator falls back to the dot.
  for (const char* sep : {"", "   "}) {
    Json doc = Json::object();
    ASSERT_TRUE(BaseSet(&doc, "a.b", sep, 1).has_value());
    EXPECT_EQ(doc, ValueDoc(R"({"a": {"b": 1}})"));
  }
  Json doc = Json::object();
  ASSERT_TRUE(BaseSet(&doc, "a/b", "/", 1).has_value());
  // With "/" as separator a dot is an ordinary character, so this adds one top-level key and
  // leaves the nested "a" alone.
  ASSERT_TRUE(BaseSet(&doc, "a.b", "/", 2).has_value());
  EXPECT_EQ(doc, ValueDoc(R"({"a": {"b": 1}, "a.b": 2})"));
  Json multi = Json::object();
  // The separator may be longer than one character and is matched as a whole.
  ASSERT_TRUE(BaseSet(&multi, "x::y", "::", 1).has_value());
  EXPECT_EQ(multi, ValueDoc(R"({"x": {"y": 1}})"));
}

// Position 10001 is one past the limit and 99999999999999999999 does not even fit in 64 bits; both
// are refused before the list grows. An existing list is not extended by the last segment, so
// "a.1" on [1] fails although "a.1.b" style steps may grow it. Text and numbers are not replaced
// by a new level either.
TEST(BaseSetTest, Refusals) {
  struct Case {
    const char* doc;
    const char* path;
    const char* msg;  // nullptr: any error
    const char* after;
  } cases[] = {
      {R"({"a": {"b": null}})", "a.b.c", "数据为空", R"({"a": {"b": null}})"},
      // A list position from a request key may not size a list from outside input.
      {"{}", "a.999999999", nullptr, "{}"},
      {R"({"a": []})", "a.999999999.b", nullptr, R"({"a": []})"},
      {R"({"a": []})", "a.10001.b", nullptr, R"({"a": []})"},
      {"{}", "a.99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range", "{}"},
      // Levels created before the failing segment stay.
      {"{}", "x.y.99999999999", nullptr, R"({"x": {}})"},
      {R"({"a": [1]})", "a.1", nullptr, R"({"a": [1]})"},  // the last position must exist
      {R"({"a": "text"})", "a.b", nullptr, R"({"a": "text"})"},
      {R"({"a": 5})", "a.0", nullptr, R"({"a": 5})"},
      {"{}", "0.a", nullptr, "{}"},  // a position at the top meets the document itself
      {R"({"a": {"1": 1}})", "a.1.b", nullptr, R"({"a": {"1": 1}})"},
  };
  for (const auto& c : cases) {
    Json doc = ValueDoc(c.doc);
    auto st = BaseSet(&doc, c.path, ".", 1);
    ASSERT_FALSE(st.has_value()) << c.path;
    if (c.msg) {
      EXPECT_EQ(st.error().Text(), c.msg) << c.path;
    }
    EXPECT_FALSE(st.error().Text().empty());
    // The document is compared after the error too, because a failed write may leave new levels:
    // "x.y.99999999999" keeps an empty "x" but no "y".
    EXPECT_EQ(doc, ValueDoc(c.after)) << c.path << " left " << doc.dump();
  }
  auto st = BaseSet(nullptr, "a.b", ".", 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "传入对象为空");
  // A default-constructed value is null, not an empty object, and is refused with the same message
  // as a null pointer; callers must start from an object, as the other cases do with {}.
  Json null_doc;
  EXPECT_EQ(BaseSet(&null_doc, "a", ".", 1).error().Text(), "传入对象为空");
}

}  // namespace
}  // namespace core::util
