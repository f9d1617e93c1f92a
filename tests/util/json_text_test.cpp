// The depth-limited parse of outside JSON.
#include <gtest/gtest.h>

#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/memory_budget.h"

namespace core::util {
namespace {

std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// "[1,1,...,1]" with n values.
std::string Ones(int n) {
  std::string s = "[1";
  for (int i = 1; i < n; ++i) s += ",1";
  return s + "]";
}

TEST(ParseJson, BoundsTheValuesADocumentMayAllocate) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_values;
    bool ok;
  };
  const Case cases[] = {
      {"a flat list at the bound", "[0,0,0]", 4, true},  // the list itself counts
      {"a flat list one over", "[0,0,0,0]", 4, false},
      {"keys are free, their values count", R"({"a":1,"b":2})", 3, true},
      {"nested containers count", "[[],[],[]]", 3, false},
      {"no bound", Ones(1000), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJsonBounded(c.text, kJsonMaxDepth, c.max_values);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(parsed.error(), ErrorKind::kTooLarge));
      EXPECT_EQ(parsed.error().Text(), "json: more than " + std::to_string(c.max_values) + " values");
    }
  }
}

TEST(ParseJson, BoundsTheTopLevelItemsAndMeasuresWithoutBuilding) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_items;
    bool ok;
  };
  const Case cases[] = {
      {"elements of a list at the bound", "[{},{},[1,2,3]]", 3, true},  // nested values are no items
      {"one element over", "[{},{},{},{}]", 3, false},
      {"members of an object", R"({"a":1,"b":{"c":1,"d":2}})", 2, true},
      {"one member over", R"({"a":1,"b":2,"c":3})", 2, false},
      {"a scalar has none", "17", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJsonBounded(c.text, JsonBounds{0, 0, c.max_items});
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(parsed.error(), ErrorKind::kTooLarge));
      EXPECT_EQ(parsed.error().Text(), "json: more than " + std::to_string(c.max_items) + " items");
    } else {
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
    }
  }
  auto shape = MeasureJson(R"({"ab":["cd",1,[true]],"e":null})", 0);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->values, 7u);      // the object, the list, "cd", 1, the inner list, true, null
  EXPECT_EQ(shape->text_bytes, 5u);  // "ab", "cd", "e"
  EXPECT_EQ(shape->items, 2u);
  // The first pass refuses as the parse does: syntax with the byte position, depth.
  auto bad = MeasureJson("[1,]", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrorKind::kInvalidInput));
  EXPECT_EQ(bad.error().data["byte"], 4);
  EXPECT_EQ(MeasureJson(Nested(3), 2).error().Text(), "json: nesting depth exceeds 2");
}

TEST(ParseJson, LargeDocumentsBuiltAtOnceShareOneCeiling) {
  MemoryBudget& budget = JsonBuildBudget();
  const size_t saved = budget.Limit();
  budget.SetLimit(size_t{4} << 20);
  const std::string text = Ones(60000);  // about 2.9 MB estimated
  const JsonBounds bounded{0, 1 << 20, 0};
  {
    // Alone, a document over the ceiling is still built: one honest large body is never refused by it.
    auto alone = ParseJsonBounded(Ones(100000), bounded);
    ASSERT_TRUE(alone.has_value()) << alone.error().Text();
    EXPECT_EQ(alone->size(), 100000u);
    // While another build holds most of the ceiling, it is refused as busy, and nothing is left held.
    auto other = budget.Take(size_t{3} << 20);
    ASSERT_TRUE(other.has_value());
    auto busy = ParseJsonBounded(text, bounded);
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(Is(busy.error(), ErrorKind::kUnavailable));
    EXPECT_EQ(busy.error().Text(), "json: too many documents being read at once");
    EXPECT_EQ(budget.Held(), size_t{3} << 20);
    // Small documents do not ask, nor do the texts without a bound on their values (stored columns and the like).
    EXPECT_TRUE(ParseJsonBounded(Ones(1000), bounded).has_value());
    EXPECT_TRUE(ParseJson(text).has_value());
  }
  EXPECT_EQ(budget.Held(), 0u);
  budget.SetLimit(saved);
}

// A short text is read in one pass that builds as it goes, a long one measured first: both refuse a text for the
// same first fault, in the same words, and build the same document.
TEST(ParseJson, ShortAndLongTextsAnswerAlike) {
  struct Case {
    const char* name;
    std::string text;
    JsonBounds bounds;
  };
  const Case cases[] = {
      {"a sound document", R"({"a":[1,"x",true,null,1.5],"b":{}})", {0, 1 << 20, 2, true}},
      {"too deep", Nested(3), {2, 1 << 20, 0, true}},
      {"too deep before a syntax error", "[[[1,]]]", {2, 1 << 20, 0, false}},
      {"a syntax error", "[1,]", {0, 1 << 20, 0, true}},
      {"too many items", "[1,2,3,4]", {0, 1 << 20, 3, false}},
      {"a syntax error past too many items", "[1,2,3,4,]", {0, 1 << 20, 3, false}},
      {"an integer no double holds", R"({"a":1,"n":123456789012345678901})", {0, 1 << 20, 0, true}},
      {"too many values", "[0,0,0,0]", {0, 4, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trailing blanks change no position of a fault before them.
    auto short_text = ParseJsonBounded(c.text, c.bounds);
    auto long_text = ParseJsonBounded(c.text + std::string(30000, ' '), c.bounds);
    ASSERT_EQ(short_text.has_value(), long_text.has_value());
    if (short_text) {
      EXPECT_EQ(*short_text, *long_text);
      EXPECT_EQ(*short_text, nlohmann::json::parse(c.text));
      continue;
    }
    EXPECT_EQ(short_text.error().kind, long_text.error().kind);
    EXPECT_EQ(short_text.error().Text(), long_text.error().Text());
    EXPECT_EQ(short_text.error().field, long_text.error().field);
    EXPECT_EQ(short_text.error().data, long_text.error().data);
  }
}

TEST(MemoryBudget, TakesWhatFitsAndAlwaysALoneTaker) {
  MemoryBudget b(100);
  auto big = b.Take(500);  // alone
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(b.Take(1).has_value());
  big.reset();
  auto a = b.Take(60);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(b.Take(40).has_value());  // exactly the ceiling; given back at once
  EXPECT_FALSE(b.Take(41).has_value());
  EXPECT_FALSE(b.Take(SIZE_MAX).has_value());  // no overflow past the ceiling
  util::MemoryBudget::Lease moved = std::move(*a);
  EXPECT_EQ(b.Held(), 60u);
  moved = {};
  EXPECT_EQ(b.Held(), 0u);
  MemoryBudget unlimited(0);
  auto x = unlimited.Take(SIZE_MAX / 2);
  EXPECT_TRUE(unlimited.Take(SIZE_MAX / 4).has_value());
}

TEST(ParseJson, RefusesNestingBeyondTheLimitWithoutBuildingIt) {
  // Exactly at the limit parses; one more level is refused, for lists, objects and a mix.
  ASSERT_TRUE(ParseJson(Nested(kJsonMaxDepth)).has_value());
  auto over = ParseJson(Nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "json: nesting depth exceeds 64");
  EXPECT_TRUE(Is(over.error(), ErrorKind::kInvalidInput));

  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "1" + std::string(65, '}');
  EXPECT_EQ(ParseJson(objects).error().Text(), "json: nesting depth exceeds 64");

  // 250,000 levels (the size that used to overflow the stack in a recursive copy) end in the same plain error.
  auto deep = ParseJson("{\"permission\":" + Nested(250000) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "json: nesting depth exceeds 64");

  // The limit is a parameter; 0 means the default.
  EXPECT_EQ(ParseJson(Nested(3), 2).error().Text(), "json: nesting depth exceeds 2");
  EXPECT_TRUE(ParseJson(Nested(64), 0).has_value());
  // Depth is counted as the document nests, not summed over siblings.
  EXPECT_TRUE(ParseJson("[" + Nested(63) + "," + Nested(63) + "]").has_value());
}

TEST(ParseJson, KeepsValuesAndReportsSyntaxErrors) {
  auto v = ParseJson(R"({"b":[1,-2,18446744073709551615,1.5,"x",true,null],"a":{}})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_EQ((*v)["b"][2].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v->begin().key(), "a");

  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\x\""}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << bad << ": " << r.error().Text();
    EXPECT_TRUE(Is(r.error(), ErrorKind::kInvalidInput)) << bad;
  }
  // A NUL byte inside the text is a syntax error, not the end of the text.
  EXPECT_FALSE(ParseJson(std::string("{\"a\":\"x\0\"}", 10)).has_value());
}

}  // namespace
}  // namespace core::util

namespace core::util {
namespace {

// Texts are written in runs of plain bytes between the escaped ones: every escape at the start, inside and at the
// end of a run, and the bytes that pass as they are.
TEST(AppendJsonString, EscapesWhatJsonAndHtmlNeedAndPassesTheRest) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"quoted\"", R"("\"quoted\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\r\tend", R"("line\nnext\r\tend")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"中文 and é", "\"中文 and é\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe4\xb8", R"("cut \ufffd\ufffd")"},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9", R"("sep \u2028 \u2029")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

// Plain bytes are passed over several at a time: a byte that needs a look is found wherever it stands in a long
// text, at the first, a middle and the last place of each group and in the short tail.
TEST(AppendJsonString, FindsEveryEscapeAtEveryPlaceOfALongText) {
  struct Special {
    std::string in;
    std::string want;
  } specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"é", "é"},
      {"中", "中"},
      {" ", " "},
      {"~\x7f", "~\x7f"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvw";  // three groups of eight less one
  for (const auto& sp : specials) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string out;
      AppendJsonString(out, plain.substr(0, at) + sp.in + plain.substr(at));
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + sp.want + plain.substr(at) + "\"") << sp.want << " at " << at;
    }
  }
}

}  // namespace
}  // namespace core::util
