// History queries without a server: the statements each kind of query becomes, the narrowing to the caller's
// records, the refusal of fragments that would leave their clause, and the shaping of the answers.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "query_fixture.h"
#include "tsdb/query_text.h"
#include "util/time_util.h"

namespace core::tsdb::testing {
namespace {

// The error's code, and the text the reply's detail carries.
int64_t Code(const Result<Json>& r) { return r ? 0 : r.error().code; }
std::string Detail(const Result<Json>& r) { return r ? "" : r.error().Text(); }

TEST(TsdbQueryText, RefusesFragmentsThatLeaveTheirClause) {
  struct Case {
    const char* text;
    FragmentKind kind;
  };
  const Case refused[] = {
      {"time > 0; DROP DATABASE db", FragmentKind::kCondition},
      {"1=1 ) or ( 1=1", FragmentKind::kCondition},
      {"(time > 0", FragmentKind::kCondition},
      {"time > 0 -- rest", FragmentKind::kCondition},
      {"time > 0 /* c */", FragmentKind::kCondition},
      {"id = 'r1", FragmentKind::kCondition},
      {"\"id = 1", FragmentKind::kCondition},
      {"host =~ /a", FragmentKind::kCondition},
      {"id = 1 or id in (select id from x)", FragmentKind::kCondition},
      {"temp INTO x", FragmentKind::kSelectItem},
      {"* FROM other", FragmentKind::kSelectItem},
      {"temp where true", FragmentKind::kSelectItem},
      {"a\x01", FragmentKind::kCondition},
      {"   ", FragmentKind::kCondition},
      {"show databases", FragmentKind::kCondition},
  };
  for (const auto& c : refused) {
    auto st = CheckFragment(c.text, c.kind);
    EXPECT_FALSE(st) << c.text;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrorKind::kInvalidInput)) << c.text;
    }
  }
  const Case kept[] = {
      {"time >= '2024-01-01 00:00:00'", FragmentKind::kCondition},
      {"host =~ /a;b--c/ and \"select\" = 'drop; x'", FragmentKind::kCondition},
      {"time > now() - 1h", FragmentKind::kCondition},
      {"value > -1.5e3", FragmentKind::kCondition},
      {"mean(\"temp\") AS avg", FragmentKind::kSelectItem},
      {"temp::field", FragmentKind::kSelectItem},
  };
  for (const auto& c : kept) EXPECT_TRUE(CheckFragment(c.text, c.kind)) << c.text;

  for (const char* g : {"time(1h)", "time(15m)", "id", "\"my tag\"", "*", "time(1mo)", " time(2q) "}) {
    EXPECT_TRUE(CheckGroupItem(g)) << g;
  }
  for (const char* g : {"time(0s)", "time(00h)", "time(1h),id", "time(1.5h)", "id; drop", "select", "time(1x)"}) {
    EXPECT_FALSE(CheckGroupItem(g)) << g;
  }
  for (const char* f : {"none", "null", "previous", "linear", "0", "-1.5"}) EXPECT_TRUE(CheckFill(f)) << f;
  for (const char* f : {"1)", "none) ;", "x"}) EXPECT_FALSE(CheckFill(f)) << f;
  for (const char* o : {"time", "time desc", "TIME ASC"}) EXPECT_TRUE(CheckOrder(o)) << o;
  for (const char* o : {"value", "time desc limit 1", "time; drop"}) EXPECT_FALSE(CheckOrder(o)) << o;

  EXPECT_EQ(StringLiteral(R"(a'b\c)"), R"('a\'b\\c')");
  EXPECT_EQ(RegexLiteral("a.b/c|d"), R"(a\.b\/c\|d)");
  EXPECT_EQ(QuotedName(R"(p_"t\)"), R"("p_\"t\\")");
}

class TsdbTranslate : public QueryTest {};

TEST_F(TsdbTranslate, PlainQueriesShareOneTextAndOneCall) {
  auto r = Find(R"j([{"tableId":"t1","id":"r1","fields":["value","last(speed)","mean(\"x\") AS m"],
                    "where":["time >= '2024-01-01 00:00:00'"],"limit":10.6},
                   {"tableId":"t1","id":"r2"}])j");
  ASSERT_TRUE(r) << Detail(r);
  ASSERT_EQ(driver_->texts.size(), 1u);
  EXPECT_EQ(driver_->texts[0],
            "select \"value\", last(\"speed\"), mean(\"x\") AS m from \"p_t1\" where id = 'r1' and "
            "(time >= '2024-01-01 00:00:00') limit 11;"
            "select * from \"p_t1\" where id = 'r2';");
  EXPECT_EQ(*r, Json::parse(R"({"results":[{"series":null},{"series":null}]})"));

  // An empty list asks nothing.
  driver_->texts.clear();
  auto empty = Find("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::parse(R"({"results":[]})"));
  EXPECT_TRUE(driver_->texts.empty());
}

TEST_F(TsdbTranslate, FiltersMatchEachIdWholeAndKeepValuesLiteral) {
  auto r = Find(R"j([{"tableId":"t1","id":"a'b","department":["d.1","d/2"],"andDeptId":["x"],"andDataId":["a",12]},
                   {"tableId":"t1","department":{"d":["1","2"]}},
                   {"tableId":"t1","andDeptId":["x"],"group":["time(1h)","id"],"fill":"none","order":"time desc",
                    "otherCondition":["a = 1","or b = 2"],"offset":2}])j");
  ASSERT_TRUE(r) << Detail(r);
  ASSERT_EQ(driver_->texts.size(), 1u);
  EXPECT_EQ(driver_->texts[0],
            "select * from \"p_t1\" where id = 'a\\'b' and department =~ /d\\.1|d\\/2/ and "
            "( department =~ /^x$/ ) and ( id =~ /^a$|^12$/ );"
            "select * from \"p_t1\" where department =~ /d_1|d_2/;"
            "select * from \"p_t1\" where ( department =~ /^x$/ or department = '' ) and ( a = 1 or b = 2 ) "
            "group by time(1h),id fill(none) order by time desc offset 2;");
}

TEST_F(TsdbTranslate, BucketOffsetFollowsTheStartOfTheRange) {
  auto r = Find(R"j([{"tableId":"t1","where":["time >= '2024-01-01 00:30:00'","time < now()"],"group":["time(1h)"]},
                   {"tableId":"t1","where":["time >= '2024-01-01 00:00:00'"],"group":["time(1h)"]}])j");
  ASSERT_TRUE(r) << Detail(r);
  ASSERT_EQ(driver_->texts.size(), 1u);
  EXPECT_NE(driver_->texts[0].find("group by time(1h,1800s);"), std::string::npos) << driver_->texts[0];
  EXPECT_NE(driver_->texts[0].find("group by time(1h);"), std::string::npos) << driver_->texts[0];
}

TEST_F(TsdbTranslate, RefusalsSurfaceAsTheTranslationCodeNamingTheRule) {
  struct Case {
    const char* list;
    const char* detail;  // a part of the reply's detail
  };
  const Case cases[] = {
      {R"([{"id":"r1"}])", "120170009"},
      {R"([{"tableId":"t1","fields":["a",1]}])", "120170007"},
      {R"([{"tableId":"t1","andDataId":[]}])", "120170010"},
      {R"([{"tableId":"t1","where":["time > 0; DROP DATABASE db"]}])", "第1个查询的where第1项"},
      {R"([{"tableId":"t1"},{"tableId":"t1","fields":["temp INTO x"]}])", "第2个查询的fields第1项"},
      {R"([{"tableId":"t1","otherCondition":["1=1 ) or ( 1=1"]}])", "otherCondition"},
      {R"j([{"tableId":"t1","group":["time(0s)"]}])j", "group"},
      {R"j([{"tableId":"t1","where":["time >= '2024-01-01 00:30:00'"],"group":["time(9999999999999999w)"]}])j",
       "group"},
      {R"([{"tableId":"t1","andDataId":[null]}])", "andDataId"},
      {R"([{"tableId":"t1","department":[["d"]]}])", "department"},
      {R"([{"tableId":"t1","type":"fortnight","startTime":{"hour":8}}])", "type"},
      {R"([{"tableId":"t1","type":"day","startTime":{"hour":8,"minute":0,"second":0},
            "where":["time >= '2024-01-01 00:00:00'"]}])",
       "开始和结束"},
      {R"j([{"tableId":"t1","group":["time(1mo)"],"where":["time < '2024-01-01 00:00:00'"]}])j", "开始和结束"},
      {R"j([{"tableId":"t1","group":["time(0mo)"],"where":["time >= '2024-01-01 00:00:00'"]}])j", "group"},
  };
  for (const auto& c : cases) {
    driver_->texts.clear();
    auto r = Find(c.list);
    ASSERT_FALSE(r) << c.list;
    EXPECT_EQ(r.error().status, 400) << c.list;
    EXPECT_EQ(Code(r), kCodeTranslation) << c.list;
    EXPECT_NE(Detail(r).find(c.detail), std::string::npos) << c.list << " -> " << Detail(r);
    EXPECT_TRUE(driver_->texts.empty()) << c.list << " reached the driver";
  }
  // A geo query without fields is refused before anything is sent.
  driver_->texts.clear();
  auto geo = Find(R"([{"tableId":"t1","geo":{"type":"box"}}])");
  ASSERT_FALSE(geo);
  EXPECT_EQ(geo.error().status, 400);
  EXPECT_EQ(Code(geo), kCodeTranslation);
  EXPECT_NE(Detail(geo).find("120170008"), std::string::npos) << Detail(geo);
  EXPECT_TRUE(driver_->texts.empty());
}

TEST_F(TsdbTranslate, ScheduledDayQueryCutsOneWindowPerDayInOneText) {
  auto r = Find(R"j([{"tableId":"t1","id":"r1","type":"day","startTime":{"hms":"08:00:00"},"fields":["last(temp)"],
                    "limit":1,"where":["time >= '2024-01-01 00:00:00'","time < '2024-01-04 00:00:00'"]}])j");
  ASSERT_TRUE(r) << Detail(r);
  ASSERT_EQ(driver_->texts.size(), 1u);
  // Local 08:00 at UTC+8 is 00:00 UTC; the last window ends at the end of the range.
  EXPECT_EQ(driver_->texts[0],
            "select last(\"temp\") from \"p_t1\" where id = 'r1' and time >= '2024-01-01 00:00:00' and "
            "time < '2024-01-02 00:00:00' limit 1;"
            "select last(\"temp\") from \"p_t1\" where id = 'r1' and time >= '2024-01-02 00:00:00' and "
            "time < '2024-01-03 00:00:00' limit 1;"
            "select last(\"temp\") from \"p_t1\" where id = 'r1' and time >= '2024-01-03 00:00:00' and "
            "time < '2024-01-03 16:00:00' limit 1;");
  EXPECT_EQ(*r, Json::parse(R"({"results":[{"series":[]}]})"));

  // Bounds given with an offset are written as instants (RFC 3339 in UTC), not as the offset's wall time.
  driver_->texts.clear();
  auto offset = Find(R"([{"tableId":"t1","type":"day","startTime":{"hour":8,"minute":0,"second":0},
                          "where":["time >= '2024-01-01T00:00:00+08:00'","time < '2024-01-02T00:00:00+08:00'"]}])");
  ASSERT_TRUE(offset) << Detail(offset);
  ASSERT_EQ(driver_->texts.size(), 1u);
  EXPECT_NE(driver_->texts[0].find("time >= '2024-01-01T00:00:00Z' and time < '2024-01-01T16:00:00Z'"),
            std::string::npos)
      << driver_->texts[0];

  // A null type is passed over; too many windows are refused before anything is sent.
  driver_->texts.clear();
  auto skipped = Find(R"([{"tableId":"t1","type":null,"startTime":{}}])");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, Json::parse(R"({"results":[]})"));
  max_windows_ = 2;
  auto many = Find(R"([{"tableId":"t1","type":"day","startTime":{"hms":"08:00:00"},
                        "where":["time >= '2024-01-01 00:00:00'","time < '2024-01-04 00:00:00'"]}])");
  ASSERT_FALSE(many);
  EXPECT_NE(Detail(many).find("MaxWindows"), std::string::npos) << Detail(many);
  EXPECT_TRUE(driver_->texts.empty());
}

TEST_F(TsdbTranslate, CalendarMonthsFillTheWindowsWithoutRows) {
  // January and March have rows, February none.
  driver_->answers.push_back(Json::array(
      {Series("p_t1", Json::array({"time", "temp"}), Json::parse("[[1705276800000, 1.234]]")),
       Json{{"statement_id", 1}},
       Series("p_t1", Json::array({"time", "temp"}), Json::parse("[[1709251200000, 2.5]]"))}));
  auto r = Find(R"j([{"tableId":"t1","id":"r1","fields":["mean(temp)"],"group":["time(1mo)"],
                    "where":["time >= '2024-01-15 00:00:00'","time < '2024-03-10 00:00:00'"]}])j");
  ASSERT_TRUE(r) << Detail(r);
  ASSERT_EQ(driver_->texts.size(), 1u);
  EXPECT_EQ(driver_->texts[0],
            "select mean(\"temp\") from \"p_t1\" where id = 'r1' and time >= '2024-01-15T00:00:00+08:00' and "
            "time < '2024-01-31T16:00:00Z';"
            "select mean(\"temp\") from \"p_t1\" where id = 'r1' and time >= '2024-01-31T16:00:00Z' and "
            "time < '2024-02-29T16:00:00Z';"
            "select mean(\"temp\") from \"p_t1\" where id = 'r1' and time >= '2024-02-29T16:00:00Z' and "
            "time < '2024-03-10T00:00:00+08:00';");
  EXPECT_EQ((*r)["results"][0]["series"][0]["values"],
            Json::parse(R"([["2024-01-15T08:00:00.000+08:00", 1.23],
                            ["2024-02-01T00:00:00.000+08:00", null],
                            ["2024-03-01T08:00:00.000+08:00", 2.5]])"));
}

TEST_F(TsdbTranslate, CalendarQuartersAndYearsEndAtTheirBoundaries) {
  auto ends = [&](const std::string& group, const std::string& from, const std::string& to) {
    driver_->texts.clear();
    const Json list = Json::array({Json{{"tableId", "t1"},
                                        {"group", Json::array({group})},
                                        {"where", Json::array({"time >= '" + from + "'", "time < '" + to + "'"})}}});
    auto r = Find(list.dump());
    EXPECT_TRUE(r) << Detail(r);
    std::vector<std::string> out;
    if (driver_->texts.empty()) return out;
    const std::string& t = driver_->texts[0];
    for (size_t at = t.find("time < '"); at != std::string::npos; at = t.find("time < '", at + 1)) {
      out.push_back(t.substr(at + 8, t.find('\'', at + 8) - at - 8));
    }
    return out;
  };
  EXPECT_EQ(ends("time(1q)", "2024-02-15 00:00:00", "2024-08-15 00:00:00"),
            (std::vector<std::string>{"2024-03-31T16:00:00Z", "2024-06-30T16:00:00Z", "2024-08-15T00:00:00+08:00"}));
  EXPECT_EQ(ends("time(1y)", "2023-06-01 00:00:00", "2025-03-01 00:00:00"),
            (std::vector<std::string>{"2023-12-31T16:00:00Z", "2024-12-31T16:00:00Z", "2025-03-01T00:00:00+08:00"}));
}

TEST_F(TsdbTranslate, ShapingAppliesEachDataPointsDecimalsAndTheLocalTime) {
  driver_->answers.push_back(Json::array(
      {Series("p_t1", Json::array({"time", "temp", "speed", "run", "RUNX", "other"}),
              Json::parse(R"([[1704067200000, 12.3456, 12.3456, 5400, 1, 12.3456],
                              [1704067200001, null, "abc", 5400, 2, 1]])")),
       Json{{"statement_id", 1}, {"error", "bad"}},
       Series("p_t1", Json::array({"time", "avg"}), Json::parse("[[0, 0.125]]"))}));
  // The third statement aliases mean(temp) as avg; the failed second one drops out of the answer.
  auto r = Find(R"([{"tableId":"t1","id":"r1"},{"tableId":"t1","id":"r2"},
                   {"tableId":"t1","fields":["mean(temp) AS avg"]}])");
  ASSERT_TRUE(r) << Detail(r);
  const Json& results = (*r)["results"];
  ASSERT_EQ(results.size(), 2u) << r->dump();
  EXPECT_EQ(results[0]["series"][0]["values"],
            Json::parse(R"([["2024-01-01T08:00:00.000+08:00", 12.35, 12.346, 1.5, 1, 12.3456],
                            ["2024-01-01T08:00:00.001+08:00", null, "abc", 1.5, 2, 1]])"));
  EXPECT_EQ(results[1]["series"][0]["values"], Json::parse(R"([["1970-01-01T08:00:00.000+08:00", 0.12]])"));
  // One read of the record's points and one of the table's.
  EXPECT_EQ(point_reads_, 2);

  // A `fixed` that is no number fails the whole call.
  points_["t1"] = Json::parse(R"([{"id":"temp","fixed":"2"}])");
  driver_->answers.push_back(Json::array({Series("p_t1", Json::array({"time", "temp"}), Json::parse("[[0, 1.5]]"))}));
  auto bad = Find(R"([{"tableId":"t1","id":"r1"}])");
  ASSERT_FALSE(bad);
  EXPECT_NE(Detail(bad).find("转换小数字位为数字失败"), std::string::npos) << Detail(bad);
}

// The times of a long series follow the zone's own offset at each instant, also across a daylight-saving change
// inside the series, in either order, and at the edges of four-digit years.
TEST_F(TsdbTranslate, ShapedTimesFollowTheZoneAtEachRow) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  util::SetLocalZone("Europe/Berlin");
  std::vector<int64_t> millis;
  for (int64_t t = 1711846800000 - 7'200'000; t < 1711846800000 + 7'200'000; t += 599'999) millis.push_back(t);
  for (int64_t t = 1729990800000 + 7'200'000; t > 1729990800000 - 7'200'000; t -= 600'001) millis.push_back(t);
  for (int64_t t : {-62135596800000LL, -62135596799999LL, 253402300799999LL, -1LL, 0LL}) millis.push_back(t);
  Json rows = Json::array();
  for (int64_t t : millis) rows.push_back(Json::array({t}));
  driver_->answers.push_back(Json::array({Series("p_t1", Json::array({"time"}), rows)}));
  auto r = Find(R"([{"tableId":"t1"}])");
  ASSERT_TRUE(r) << Detail(r);
  const Json& values = (*r)["results"][0]["series"][0]["values"];
  ASSERT_EQ(values.size(), millis.size());
  for (size_t i = 0; i < millis.size(); ++i) {
    int64_t sec = millis[i] / 1000, ms = millis[i] % 1000;
    if (ms < 0) ms += 1000, --sec;
    const std::string want =
        util::Time::Unix(sec, ms * 1'000'000, util::Zone::Local()).Format("YYYY-MM-DDThh:mm:ss.fff") + "+08:00";
    EXPECT_EQ(values[i][0], want) << millis[i];
  }
  util::SetLocalZone(old ? saved.c_str() : nullptr);
}

// An answer read from its text straight into the reply is the answer read as a document and shaped: the same
// text, or the same failure, for plain answers and for every form the reading of the text hands to the document
// (members named twice, rows before their columns, members after the rows, errors, texts that are no JSON).
TEST_F(TsdbTranslate, AnswerTextsAreShapedAsTheirDocuments) {
  const std::string two = R"([{"tableId":"t1","id":"r1"},{"tableId":"t1","fields":["mean(temp) AS avg"]}])";
  std::string deep = R"({"results":[{"series":[{"columns":["time","temp"],"values":[)";
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  deep += "]}]}]}";
  struct Case {
    std::string list;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {two, 200, R"({"results":[{"statement_id":0,"series":[{"name":"p_t1","columns":["time","temp","speed","run"],
        "values":[[1704067200000,12.3456,12.3456,5400],[1704067200001,null,"abc",5400]]}]},
        {"statement_id":1,"series":[{"name":"p_t1","columns":["time","avg"],"values":[[0,0.125]]}]}]})"},
      {two, 200, R"({"results":[{"statement_id":0,"series":[{"name":"p_t1","tags":{"id":"r1"},"columns":["time","temp"],
        "values":[[0,1.5]],"partial":true}]}]})"},
      {two, 200, R"({"results":[{"series":[{"name":"","tags":{},"columns":["time","temp"],"values":[],"partial":false},
        {"columns":[],"values":[[5,1]]},{"columns":["time"],"values":[],"tags":{"id":"r1"},"partial":true}]}]})"},
      {two, 200, R"({"results":[{"series":[{"values":[[0,1.5]],"columns":["time","temp"],"name":"x"},
        {"columns":["time","temp"],"values":[[1,2.25]],"tags":{"id":"r1"},"aa":1,"zz":[1,{"b":2,"a":1}]}]}]})"},
      {two, 200, R"({"results":[7,{"series":[null,[1,2],"s",{"name":"n"}]},{"series":null},{"series":{}},{"x":3}]})"},
      {two, 200, R"({"results":[{"series":[{"columns":["time","temp"],
        "values":[1,null,[2],[3,4.5,6],[[1],{"x":1}],["t",{"k":[1]}],[7,"8"]]}]}]})"},
      {two, 200, R"({"results":[{"series":[{"columns":["time","temp"],"values":[[0,1]],"values":[[1,2]]}]}]})"},
      {two, 200, R"({"results":[{"series":[{"columns":["time"],"values":[[0,1]],"columns":["time","temp"]}]}]})"},
      {two, 200, R"({"results":[{"series":[{"columns":["time"],"values":[[0]]}]},{"statement_id":1,"error":"bad"}]})"},
      {two, 200, R"({"results":[{"series":[]}],"results":[]})"},
      {two, 200, R"({"error":"database not found: x"})"},
      {two, 200, R"({"results":[],"error":""})"},
      {two, 400, R"({"error":"error parsing query"})"},
      {two, 500, R"({"results":[{"series":[{"columns":["time"],"values":[[0]]}]}]})"},
      {two, 502, "Bad Gateway"},
      {two, 200, R"({"results":[{"series":[{"columns":["time"],"values":[[0]]})"},
      {two, 200, "[1,2]"},
      {two, 200, ""},
      {two, 200, deep},
      {two, 200, R"({"results":{"a":1}})"},
      {two, 200, "{}"},
      {two, 200, R"({"results":[{"series":[{"columns":["time","temp","speed"],
        "values":[[18446744073709551615,1e300,-0.0],[-5,1.23456789e-7,12345678901234567890]]}]}]})"},
      {two, 200, R"({"results":[{"series":[{"name":"a\"b\u00e9<&>\u2028","columns":["time","id"],
        "values":[[0,"x\ny\u0000"]]}]}]})"},
      // The table's data points cannot be read: the shaping's failure, unless the answer is an error itself.
      {R"([{"tableId":"t9"}])", 200, R"({"results":[{"series":[{"columns":["time"],"values":[[0]]}]}]})"},
      {R"([{"tableId":"t9"}])", 200,
       R"({"results":[{"series":[{"columns":["time"],"values":[[0]]}]},{"error":"later"}]})"},
  };
  for (const auto& c : cases) {
    driver_->text_mode = false;
    driver_->raw_answers = {InfluxAnswer{c.status, c.body}};
    auto document = FindText(c.list);
    driver_->text_mode = true;
    driver_->raw_answers = {InfluxAnswer{c.status, c.body}};
    auto text = FindText(c.list);
    ASSERT_EQ(static_cast<bool>(document), static_cast<bool>(text))
        << c.body << "\n" << (document ? *document : document.error().Text()) << "\n"
        << (text ? *text : text.error().Text());
    if (document) {
      EXPECT_EQ(*document, *text) << c.body;
    } else {
      EXPECT_EQ(document.error().Text(), text.error().Text()) << c.body;
      EXPECT_EQ(document.error().code, text.error().code) << c.body;
    }
  }
  // The plain ones are read from the text; the others are handed to the document (the output left as it was).
  Shaper shaper(Deps().points);
  StatementLists lists;
  lists.Add("r1", "t1");
  lists.Add("", "t1");
  for (size_t i = 0; i < cases.size() - 2; ++i) {
    std::string out = "[";
    size_t items = 0;
    auto read = shaper.InfluxAnswerConvertText(Ctx{}, "p", cases[i].status, cases[i].body, lists, {}, out, items);
    ASSERT_TRUE(read) << cases[i].body;
    const bool plain = i <= 5 || i == 11 || (i >= 19 && i <= 22);
    EXPECT_EQ(*read, plain) << cases[i].body;
    if (!*read) EXPECT_EQ(out, "[") << cases[i].body;
  }
  // Two of them, as the reply carries them.
  driver_->text_mode = true;
  driver_->raw_answers = {InfluxAnswer{200, cases[0].body}};
  EXPECT_EQ(FindText(two).value_or(""),
            R"({"results":[{"series":[{"columns":["time","temp","speed","run"],"name":"p_t1","values":[)"
            R"(["2024-01-01T08:00:00.000+08:00",12.35,12.346,1.5],["2024-01-01T08:00:00.001+08:00",null,"abc",1.5]]}]},)"
            R"({"series":[{"columns":["time","avg"],"name":"p_t1","values":[["1970-01-01T08:00:00.000+08:00",0.12]]}]}]})");
  driver_->raw_answers = {InfluxAnswer{200, cases[1].body}};
  EXPECT_EQ(FindText(two).value_or(""),
            R"({"results":[{"series":[{"columns":["time","temp"],"name":"p_t1","partial":true,"tags":{"id":"r1"},)"
            R"("values":[["1970-01-01T08:00:00.000+08:00",1.5]]}]}]})");
}

TEST_F(TsdbTranslate, DriverFailuresAreAnsweredWithTheirCause) {
  driver_->answers.push_back(Fail(KindError(ErrorKind::kDeadline, "influxdb 请求超时")));
  auto r = Find(R"([{"tableId":"t1"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r), kCodeTranslation);
  EXPECT_NE(Detail(r).find("120170011"), std::string::npos) << Detail(r);
  EXPECT_NE(Detail(r).find("请求超时"), std::string::npos) << Detail(r);
}

class TsdbNarrow : public QueryTest {};

TEST_F(TsdbNarrow, RestrictedCallersSeeOnlyTheirRecords) {
  filters_["u1"] = {{"t1", Json::array({"r1", 7}), false}};
  // Root and administrators are never narrowed.
  for (const char* user : {"root", "admin"}) {
    driver_->texts.clear();
    ASSERT_TRUE(Find(R"([{"tableId":"t1"}])", user));
    EXPECT_EQ(driver_->texts.at(0), "select * from \"p_t1\";") << user;
  }
  struct Case {
    const char* list;
    const char* clause;
  };
  const Case cases[] = {
      {R"([{"tableId":"t1"}])", "( id =~ /^r1$|^7$/ )"},
      {R"([{"tableId":"t1","andDataId":["r1","r2",7]}])", "( id =~ /^r1$|^7$/ )"},
      {R"([{"tablename":"t1","andDataId":["r2","r1"],"where":["id = 'r2' or true"]}])",
       "( id =~ /^r1$/ ) and (id = 'r2' or true)"},
  };
  for (const auto& c : cases) {
    driver_->texts.clear();
    auto r = Find(c.list, "u1");
    ASSERT_TRUE(r) << c.list << ": " << Detail(r);
    ASSERT_EQ(driver_->texts.size(), 1u);
    EXPECT_NE(driver_->texts[0].find(c.clause), std::string::npos) << driver_->texts[0];
  }
  // Nothing asked is permitted, a text in place of the list, or a table his filter does not name: refused before
  // the database is asked.
  for (const char* list : {R"([{"tableId":"t1","andDataId":["r2"]}])", R"([{"tableId":"t1","andDataId":"r2"}])",
                           R"([{"tableId":"t2"}])"}) {
    driver_->texts.clear();
    auto r = Find(list, "u1");
    ASSERT_FALSE(r) << list;
    EXPECT_NE(Detail(r).find("120170010"), std::string::npos) << Detail(r);
    EXPECT_TRUE(driver_->texts.empty()) << list;
  }
  // No filter at all: {} and nothing asked.
  driver_->texts.clear();
  auto none = Find(R"([{"tableId":"t1"}])", "u2");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::object());
  EXPECT_TRUE(driver_->texts.empty());
}

TEST_F(TsdbNarrow, AWholeTableGrantReadsItsRecords) {
  filters_["u1"] = {{"t1", Json(), true}, {"gone", Json(), true}};
  all_records_["t1"] = {Json{{"id", "a"}}, Json{{"id", nullptr}}, Json{{"id", "b"}}};
  ASSERT_TRUE(Find(R"([{"tableId":"t1"}])", "u1"));
  EXPECT_NE(driver_->texts.at(0).find("( id =~ /^a$|^b$/ )"), std::string::npos) << driver_->texts[0];
  auto missing = Find(R"([{"tableId":"gone"}])", "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing), kCodeTableLoad);
  EXPECT_EQ(missing.error().data, Json({{"id", "gone"}}));
}

}  // namespace
}  // namespace core::tsdb::testing
