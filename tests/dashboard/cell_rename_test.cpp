// The cell renaming of a dashboard copy with a random source the test controls: the longest key wins at every
// place, a drawn key that the page already holds (or that was drawn before) is drawn again, and texts without
// cells stay as they are.
#include <gtest/gtest.h>

#include <deque>

#include "dashboard/dashboard_service.h"

namespace core::dashboard {
namespace {

// Answers the given values in order, then counts up from 0x1000.
DrawFn Scripted(std::deque<uint16_t> values) {
  auto state = std::make_shared<std::deque<uint16_t>>(std::move(values));
  auto next = std::make_shared<uint16_t>(0x1000);
  return [state, next]() -> Result<uint16_t> {
    if (!state->empty()) {
      uint16_t v = state->front();
      state->pop_front();
      return v;
    }
    return (*next)++;
  };
}

// The page's keys in the order nlohmann keeps them (sorted): line_9, rect_1, rect_12, root.
constexpr const char* kPage =
    R"({"cells":{"root":{"id":"root"},"rect_1":{"id":"rect_1"},"rect_12":{"id":"rect_12","to":"rect_1"},)"
    R"("line_9":{"id":"line_9","from":"rect_12","to":"rect_1"}},"order":"rect_12,rect_1;line_9"})";

TEST(CellRenameTest, LongestKeyWinsAndRepeatedDrawsAreDrawnAgain) {
  // line_9 takes 0x0001; rect_1 takes 0x0001 too (another prefix); rect_12 draws 0x0001, which rect_1 was given,
  // and then 0x0012. In the text, rect_12 is never read as rect_1 followed by "2".
  auto out = RenameCells(kPage, Scripted({0x0001, 0x0001, 0x0001, 0x0012}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(
      *out,
      R"({"cells":{"root":{"id":"root"},"rect_0001":{"id":"rect_0001"},"rect_0012":{"id":"rect_0012","to":"rect_0001"},)"
      R"("line_0001":{"id":"line_0001","from":"rect_0012","to":"rect_0001"}},"order":"rect_0012,rect_0001;line_0001"})");
}

TEST(CellRenameTest, ANewKeyNeverEqualsAKeyOfThePage) {
  // a_00ff comes first and draws 0x00ff, which gives its own old key: it is drawn again (0x0abc); a_1 takes 0x0def.
  const std::string page = R"({"cells":{"a_1":{},"a_00ff":{}},"x":"a_1 a_00ff"})";
  auto out = RenameCells(page, Scripted({0x00ff, 0x0abc, 0x0def}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, R"({"cells":{"a_0def":{},"a_0abc":{}},"x":"a_0def a_0abc"})");
}

TEST(CellRenameTest, TextsWithoutCellsStayAndOthersFail) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"cells":[1,2],"a_1":"a_1"})", true},
      {R"({"cells":{"root":{},"plain":{}},"x":"root plain"})", true},
      {R"({"other":1})", true},
      {"not json", false},
      {"[1,2]", false},
  };
  for (const auto& c : cases) {
    auto out = RenameCells(c.text, Scripted({}));
    EXPECT_EQ(out.has_value(), c.ok) << c.text;
    if (out && c.ok) {
      EXPECT_EQ(*out, c.text);
    }
  }
  // A failing random source fails the renaming.
  auto broken = RenameCells(R"({"cells":{"a_1":{}}})", []() -> Result<uint16_t> { return Fail(Errorf("no entropy")); });
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "no entropy");
}

TEST(CellRenameTest, KeysThatJsonEscapesAreRenamedWhereTheTextHoldsThem) {
  // The key a"_1 is written a\"_1 inside the text; its new key keeps the escaped prefix.
  const std::string page = R"({"cells":{"a\"_1":{"ref":"a\"_1"}}})";
  auto out = RenameCells(page, Scripted({0x0042}));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, R"({"cells":{"a\"_0042":{"ref":"a\"_0042"}}})");
  EXPECT_TRUE(Json::parse(*out).is_object());
}

TEST(CellRenameTest, AFullPrefixFindsItsLastFreeKeyAndThenFails) {
  // 65,535 keys of one prefix hold every four-digit key but p_ffff, and p_x makes 65,536 keys to rename: the first
  // finds p_ffff although every draw hits a taken key, the second finds nothing and the renaming ends.
  std::string page = R"({"cells":{)";
  for (uint32_t v = 0; v < 0xFFFF; ++v) {
    char key[16];
    std::snprintf(key, sizeof key, "p_%04x", v);
    page += std::string("\"") + key + "\":0,";
  }
  page += R"("p_x":0}})";
  auto out = RenameCells(page, []() -> Result<uint16_t> { return static_cast<uint16_t>(0); });
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().Text().find("p_"), std::string::npos) << out.error().Text();
}

}  // namespace
}  // namespace core::dashboard
