// Relative time words, on a pinned clock in Asia/Shanghai.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/log/log.h"
#include "sql/time_words.h"
#include "sql/value.h"
#include "util/time_util.h"

namespace core::sql::testing {
namespace {

using util::Time;
using util::Zone;

// Checks how time words in a filter document are rewritten into half-open ranges, comparing the
// outcome as short text. At builds fixed local instants, ExpandOne sends a single word through
// FormatDynamicTimeRangeMap, and Range and B print what it left behind. S and T build the expected
// text in the same notation. The later tests call the map functions directly on larger documents,
// to pin which keys are reached and which are left alone. The functions rewrite their argument in
// place, so each check reads the document after the call.
Time At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t nanos = 0) {
  return Time::Date(y, mo, d, h, mi, s, nanos, Zone::Local());
}

// A bound as text, whichever form it takes: "T:" for a time value, "S:" for a time text.
std::string B(const Json& v) {
  if (auto t = GetTimeValue(v)) return "T:" + LocalTimeText(*t);
  if (v.is_string()) return "S:" + v.get<std::string>();
  // A null bound prints as null, so a range whose two bounds are both null reads "[null, null)".
  return v.dump();
}

std::string Range(const Json& v) {
  // A value without both bounds is printed as one value. That keeps two outcomes apart in the
  // table below: "null" means the whole value became null, while "[null, null)" means a range
  // object was made with nothing in its bounds.
  if (!v.is_object() || !v.contains("$gte") || !v.contains("$lt")) return v.is_null() ? "null" : B(v);
  return "[" + B(v["$gte"]) + ", " + B(v["$lt"]) + ")";
}

std::string ExpandOne(const std::string& word, const Time& now) {
  // createTime is one of the built-in time keys, so the word is expanded although the column map
  // passed below is empty.
  Json f = {{"createTime", word}};
  FormatDynamicTimeRangeMap(f, Json::object(), now);
  return Range(f["createTime"]);
}

// S and T differ only in the prefix, so each expected range also pins whether its bounds are texts
// or time values.
std::string S(const char* a, const char* b) { return std::string("[S:") + a + ", S:" + b + ")"; }
std::string T(const char* a, const char* b) { return std::string("[T:") + a + ", T:" + b + ")"; }

TEST(TimeWordsTest, WordsOnAWednesdayInMay) {
  // The 15th is a Wednesday in the week that starts on Monday the 13th. Hour, minute and second
  // are all non-zero, so cutting the time at a wrong unit shows up in the result.
  const Time now(At(2024, 5, 15, 10, 20, 30));
  struct Case {
    std::string word, want;
  };
  // Counted words start from the beginning of the current unit. "前7天" ends at 00:00 on the 15th
  // and starts seven days earlier, on the 8th; "后5分" starts at 10:20:00, so the current minute is
  // part of it. The suffix "当前" keeps the present moment instead: "前2天当前" runs from the 13th at
  // 10:20:30 to the 15th at 10:20:30. The same split holds between "nowzero - 2h", which starts at
  // 08:00:00, and "now - 2h", which starts at 08:20:30. Unit letters are case-sensitive: M is a
  // month, m a minute.
  std::vector<Case> cases = {
      {"今天", T("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"昨天", T("2024-05-14 00:00:00", "2024-05-15 00:00:00")},
      {"明天", T("2024-05-16 00:00:00", "2024-05-17 00:00:00")},
      {"本周", T("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"上周", T("2024-05-06 00:00:00", "2024-05-13 00:00:00")},
      // The year words keep twelve months from the 1st of the current month.
      {"今年", T("2024-05-01 00:00:00", "2025-05-01 00:00:00")},
      {"去年", T("2023-05-01 00:00:00", "2024-05-01 00:00:00")},
      {"明年", T("2025-05-01 00:00:00", "2026-05-01 00:00:00")},
      {"当前年", S("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {"当前季度", S("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {"当前月", S("2024-05-01 00:00:00", "2024-06-01 00:00:00")},
      {"当前周", S("2024-05-13 00:00:00", "2024-05-20 00:00:00")},
      {"当前天", S("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"当前时", S("2024-05-15 10:00:00", "2024-05-15 11:00:00")},
      {"当前分", S("2024-05-15 10:20:00", "2024-05-15 10:21:00")},
      {"当前秒", S("2024-05-15 10:20:30", "2024-05-15 10:20:31")},
      {"当前季", "[null, null)"},
      {"当前", "[null, null)"},
      {"前3月", S("2024-02-01 00:00:00", "2024-05-01 00:00:00")},
      {"前7天", S("2024-05-08 00:00:00", "2024-05-15 00:00:00")},
      {"前1季度", S("2024-01-01 00:00:00", "2024-04-01 00:00:00")},
      {"后1季度", S("2024-04-01 00:00:00", "2024-07-01 00:00:00")},
      {"前2周", S("2024-04-29 00:00:00", "2024-05-13 00:00:00")},
      {"前1年", S("2023-01-01 00:00:00", "2024-01-01 00:00:00")},
      {"后1年", S("2024-01-01 00:00:00", "2025-01-01 00:00:00")},
      {"后5分", S("2024-05-15 10:20:00", "2024-05-15 10:25:00")},
      {"后2时", S("2024-05-15 10:00:00", "2024-05-15 12:00:00")},
      {"前30秒", S("2024-05-15 10:20:00", "2024-05-15 10:20:30")},
      {"前0天", S("2024-05-15 00:00:00", "2024-05-15 00:00:00")},
      {"前-2天", S("2024-05-17 00:00:00", "2024-05-15 00:00:00")},
      {"前7日", "[null, null)"},
      {"前2天当前", S("2024-05-13 10:20:30", "2024-05-15 10:20:30")},
      {"后1周当前", S("2024-05-15 10:20:30", "2024-05-22 10:20:30")},
      {"now d", S("2024-05-15 00:00:00", "2024-05-16 00:00:00")},
      {"now M", S("2024-05-01 00:00:00", "2024-06-01 00:00:00")},
      {"now m", S("2024-05-15 10:20:00", "2024-05-15 10:21:00")},
      {"nowzero - 2h", S("2024-05-15 08:00:00", "2024-05-15 10:00:00")},
      {"now - 2h", S("2024-05-15 08:20:30", "2024-05-15 10:20:30")},
      {"now + 1M", S("2024-05-15 10:20:30", "2024-06-15 10:20:30")},
      {"now - 1Q", S("2024-02-15 10:20:30", "2024-05-15 10:20:30")},
      {"now - 2x", "[null, null)"},
      {"now dd", "[null, null)"},
      {"now ~ 2h", "null"},
      {"now - 1 d", "null"},
      {"", "null"},
      {"now(1) d", "S:now(1) d"},
      {"2024-05-01", "S:2024-05-01 00:00:00"},
      {"2024-05-01T08:00:00Z", "S:2024-05-01 08:00:00"},
      {"2024-13-01", "S:2024-13-01"},
      {"设备", "S:设备"},
  };
  for (const auto& c : cases) {
    std::string got = ExpandOne(c.word, now);
    EXPECT_EQ(got, c.want) << c.word;
  }
}

TEST(TimeWordsTest, CalendarEdges) {
  {
    // 31 February carries over to 3 March.
    const Time now(At(2023, 3, 31, 10, 20, 30));
    // February 2023 has 28 days, so day 31 runs three days past its end.
    EXPECT_EQ(ExpandOne("前1月当前", now), S("2023-03-03 10:20:30", "2023-03-31 10:20:30"));
    // Without the suffix both bounds fall on the first of a month, so no day can run over: 1 March
    // less three months is 1 December 2022.
    EXPECT_EQ(ExpandOne("前3月", now), S("2022-12-01 00:00:00", "2023-03-01 00:00:00"));
  }
  {
    const Time now(At(2024, 5, 12, 9));  // a Sunday
    // Weeks start on Monday, so a Sunday is the last day of its week: the 12th belongs to the week
    // from the 6th, and the range ends on the 13th.
    EXPECT_EQ(ExpandOne("本周", now), T("2024-05-06 00:00:00", "2024-05-13 00:00:00"));
    EXPECT_EQ(ExpandOne("当前周", now), S("2024-05-06 00:00:00", "2024-05-13 00:00:00"));
    EXPECT_EQ(ExpandOne("上周", now), T("2024-04-29 00:00:00", "2024-05-06 00:00:00"));
  }
  {
    const Time now(At(2024, 12, 20, 9));
    // The last quarter and the last month both have their open end in the following year.
    EXPECT_EQ(ExpandOne("当前季度", now), S("2024-10-01 00:00:00", "2025-01-01 00:00:00"));
    EXPECT_EQ(ExpandOne("后1月", now), S("2024-12-01 00:00:00", "2025-01-01 00:00:00"));
  }
  {
    const Time now(At(2024, 5, 15, 10, 17, 30));
    // The start is cut to the minute, not to a multiple of the count: 10:17:30 gives 10:17:00, not
    // 10:15:00.
    EXPECT_EQ(ExpandOne("后5分", now), S("2024-05-15 10:17:00", "2024-05-15 10:22:00"));
  }
}

TEST(TimeWordsTest, UnreadableCountsAreLoggedAndLeftAlone) {
  const Time now(At(2024, 5, 15, 10, 20, 30));
  // The process id in the directory name keeps test processes running side by side from sharing a
  // log file.
  std::string dir = std::filesystem::temp_directory_path() / ("tw-" + std::to_string(::getpid()));
  std::string file = dir + "/log.txt";
  log::Options o;
  o.level = 4;
  o.output = "file";
  o.output_file = file;
  // The logger has to point at the file before the words are expanded, because the messages are
  // read back from there.
  ASSERT_TRUE(log::InitLogger(o).has_value());
  // Counts that fit no integer, or whose window would overflow the time arithmetic, are refused alike.
  Json f = {{"createTime", "前1.5天"}, {"time", "前天"}, {"endTime", "now - 99999999999999999999d"},
            {"startTime", "前9223372036854775807秒"}, {"updateTime", "now + 9223372036854775807Y"},
            {"handleTime", "后10001年"}};
  FormatDynamicTimeRangeMap(f, Json::object(), now);
  // The logger goes back to stderr before the file is read and its directory removed, so later
  // tests do not log into it.
  log::Options back;
  back.output = "stderr";
  ASSERT_TRUE(log::InitLogger(back).has_value());
  EXPECT_EQ(f["createTime"], "前1.5天");
  EXPECT_EQ(f["time"], "前天");
  EXPECT_EQ(f["endTime"], "now - 99999999999999999999d");
  EXPECT_EQ(f["startTime"], "前9223372036854775807秒");
  EXPECT_EQ(f["updateTime"], "now + 9223372036854775807Y");
  EXPECT_EQ(f["handleTime"], "后10001年");
  // A little under 28 hours in seconds, which guards against a limit on counts that is set too
  // low.
  Json fits = {{"createTime", "前100000秒"}};
  FormatDynamicTimeRangeMap(fits, Json::object(), now);
  EXPECT_TRUE(fits["createTime"].is_object()) << "a large count that fits still makes a range";
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The text log writes the message quoted, with its quotes escaped.
  EXPECT_NE(text.find("时间周期转数字失败:strconv.Atoi: parsing \\\"1.5\\\": invalid syntax"), std::string::npos) << text;
  // "前天" has nothing between its first character and the unit, so the count that fails to parse is
  // the empty text.
  EXPECT_NE(text.find("时间周期转数字失败:strconv.Atoi: parsing \\\"\\\": invalid syntax"), std::string::npos) << text;
  // One match is enough here, so this shows that an oversized count was reported, not that each of
  // them was.
  EXPECT_NE(text.find("value out of range"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

TEST(TimeWordsTest, TheWalkFollowsTheTable) {
  const Time now(At(2024, 5, 15, 10, 20, 30));
  // Only time columns and the built-in time keys; keys compare with case.
  Json f = {{"createTime", "今天"}, {"name", "今天"}, {"CreateTime", "今天"}};
  FormatDynamicTimeRangeMap(f, Json::object(), now);
  EXPECT_EQ(Range(f["createTime"]), T("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  EXPECT_EQ(f["name"], "今天");
  EXPECT_EQ(f["CreateTime"], "今天");

  // A document under a built-in key goes through the loop form: no "now" forms, values for bounds.
  Json d = {{"createTime", {{"$gte", "今天"}, {"$lt", "now d"}, {"$ne", "2024-05-01"}}}};
  FormatDynamicTimeRangeMap(d, Json::object(), now);
  // The word under "$gte" is replaced by a whole range object, so the range sits one level deeper
  // than the operator.
  EXPECT_EQ(Range(d["createTime"]["$gte"]), T("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  EXPECT_EQ(d["createTime"]["$lt"], "now d");
  // In this form a plain date becomes a time value; directly under the key, as in the table above,
  // the same date becomes a text.
  EXPECT_EQ(B(d["createTime"]["$ne"]), "T:2024-05-01 00:00:00");

  // A column map decides first: an empty format is never expanded, a format makes a time column whose
  // document entries are expanded one by one (with the "now" forms).
  Json columns = {{"createTime", {{"format", ""}}}, {"due", {{"format", "YYYY-MM-DD"}}}};
  Json c = {{"createTime", "今天"}, {"due", {{"$gte", "now d"}, {"$in", {"今天"}}}}, {"updateTime", "昨天"}};
  // updateTime is not in the column map, so it still counts as a built-in time key. createTime is
  // in the map, and its empty format wins over the built-in rule.
  FormatDynamicTimeRangeMap(c, columns, now);
  EXPECT_EQ(c["createTime"], "今天");
  EXPECT_EQ(Range(c["due"]["$gte"]), S("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  EXPECT_EQ(c["due"]["$in"], Json({"今天"})) << "lists are not looked into";
  EXPECT_EQ(Range(c["updateTime"]), T("2024-05-14 00:00:00", "2024-05-15 00:00:00"));

  // "$or" elements are walked; an "$and" list inside one is walked with the two document treatments swapped;
  // a top-level "$and" and an "$or" inside an "$or" element are left alone.
  Json g = Json::parse(R"({
    "$or": [
      {"createTime": {"$gte": "now d"}, "$and": [{"createTime": {"$gte": "now d"}}]},
      {"$or": [{"createTime": "今天"}]},
      "skip"
    ],
    "$and": [{"createTime": "今天"}]
  })");
  FormatDynamicTimeRangeMap(g, Json::object(), now);
  EXPECT_EQ(g["$or"][0]["createTime"]["$gte"], "now d");
  // The same condition stands one level up and stays unexpanded there; inside the "$and" list it
  // takes the treatment that knows the "now" forms.
  EXPECT_EQ(Range(g["$or"][0]["$and"][0]["createTime"]["$gte"]), S("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  EXPECT_EQ(g["$or"][1]["$or"][0]["createTime"], "今天");
  EXPECT_EQ(g["$and"][0]["createTime"], "今天");
  Json h = Json::parse(R"({"$or": [{"due": {"$gte": "now d"}, "$and": [{"due": {"$gte": "now d"}}]}]})");
  // With due as a time column the results are the reverse of those for createTime: expanded in the
  // "$or" element, left alone in its "$and" list.
  FormatDynamicTimeRangeMap(h, columns, now);
  EXPECT_EQ(Range(h["$or"][0]["due"]["$gte"]), S("2024-05-15 00:00:00", "2024-05-16 00:00:00"));
  EXPECT_EQ(h["$or"][0]["$and"][0]["due"]["$gte"], "now d");
}

TEST(TimeWordsTest, LoopMapGivesTimeValuesAndKeepsTheFraction) {
  Time r = At(2024, 5, 15, 10, 20, 30, 250000000);
  const Time& now = r;
  // The keys play no part in the loop form: "x" is converted just like the operators. An empty
  // text becomes null and a number stays as it is.
  Json d = {{"$gte", "当前秒"}, {"$lt", "前2天当前"}, {"$eq", ""}, {"$ne", 5}, {"x", "2024-05-01 08:00:00"}};
  FormatDynamicTimeLoopMap(d, now);
  // The outer "$gte" is the operator in the document, the inner one the lower bound of the range
  // that replaced the word.
  auto start = GetTimeValue(d["$gte"]["$gte"]);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(start->time_since_epoch()).count(),
            r.UnixMilli())
      << "a bound that is the present keeps its fraction";
  EXPECT_EQ(B(d["$gte"]["$lt"]), "T:2024-05-15 10:20:31");
  EXPECT_EQ(Range(d["$lt"]), T("2024-05-13 10:20:30", "2024-05-15 10:20:30"));
  EXPECT_TRUE(d["$eq"].is_null());
  EXPECT_EQ(d["$ne"], 5);
  EXPECT_EQ(B(d["x"]), "T:2024-05-01 08:00:00");
}

}  // namespace
}  // namespace core::sql::testing
