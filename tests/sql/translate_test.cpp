// The SQL text the store writes for filters, projection, order, paging and grouping, per dialect (no server).
#include <gtest/gtest.h>

#include "sql/heal.h"
#include "sql/store.h"
#include "sql/value.h"
#include "test_models.h"

namespace core::sql::testing {
namespace {

// Checks the SQL text and the bound arguments made from query options, by exact comparison for
// each dialect. MakeStore sets up a Store with little more than a dialect and a clock; Where and
// Page pass a QueryOption through QueryOptionFilter, which fills a SelectParts, and render the
// result. Json objects keep their keys sorted, so conditions and arguments come out in key order,
// not in the order a test writes them. The remaining tests cover the JSON form of query options,
// project ids, nesting limits, error kinds and SQLite schema names.
Store MakeStore(Dialect d) {
  auto core = std::make_shared<Core>();
  core->dialect = d;
  core->clock = core::SystemClock();
  return Store(core, nullptr, 0);
}

// Types are lost in this form: the number 1 and the text "1" both read "1", and a null value reads
// the same as the text "NULL". Only the order and the wording of the arguments are compared.
std::vector<std::string> ArgTexts(const std::vector<Value>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.kind == Value::Kind::kNull ? "NULL" : a.AsText());
  return out;
}

struct Translated {
  std::string sql;
  std::vector<std::string> args;
};

// A failed translation is reported with EXPECT, which lets the function go on and return a value;
// ASSERT can't be used in a function that returns one.
Translated Where(Dialect d, const Json& filter) {
  Store s = MakeStore(d);
  QueryOption q;
  q.filter = filter;
  SelectParts p;
  auto st = s.QueryOptionFilter(p, q);
  EXPECT_TRUE(st.has_value()) << filter.dump() << ": " << (st ? "" : st.error().Text());
  // The conditions are joined with AND. Render writes the placeholders in the dialect's style, "?"
  // or "$1", and the arguments come from the same SqlText, so their order matches the
  // placeholders.
  SqlText t = p.where.Joined();
  return {t.Render(d), ArgTexts(t.args())};
}

using Args = std::vector<std::string>;

TEST(FilterTest, WorkedExamplesOnMySQL) {
  struct Case {
    Json filter;
    std::string sql;
    Args args;
  };
  // The expected texts further down are local times, so these cases hold only when the process
  // runs at +08:00.
  Json t = TimeValue(std::chrono::system_clock::from_time_t(1714521600));  // 2024-05-01 08:00:00 +08:00
  // Lists lose duplicates by JSON equality: 1 and 1.0 are one number while "1" is a text, so {1,
  // "1", 1.0} keeps two placeholders. An empty branch of "$or" adds nothing, and a single branch
  // left over loses its parentheses. For a JSON path the first segment is the column and the rest
  // is bound as a path, with a segment holding a space quoted: "parent.a b.c" binds $."a b".c.
  // Texts and booleans compare with the unquoted value, numbers with the extracted JSON itself.
  std::vector<Case> cases = {
      {{{"status", 1}, {"type", "a"}}, "`status` = ? AND `type` = ?", {"1", "a"}},
      {{{"status", nullptr}}, "`status` IS NULL", {}},
      {{{"status", {{"$eq", nullptr}}}}, "`status` = ?", {"NULL"}},
      {{{"status", {{"$ne", nullptr}}}}, "`status` is not NULL", {}},
      {{{"status", {{"$ne", 1}}}}, "`status` != ?", {"1"}},
      {{{"tableId", {"t1", "t2", "t1"}}}, "`tableId` in (?,?)", {"t1", "t2"}},
      {{{"tableId", Json::array()}}, "`tableId` in (NULL)", {}},
      {{{"tableId", {1, "1", 1.0}}}, "`tableId` in (?,?)", {"1", "1"}},
      {{{"status", {{"$gt", 1}, {"$lte", 3}}}}, "`status` > ? AND `status` <= ?", {"1", "3"}},
      {{{"status", {{"$in", "x"}}}}, "", {}},
      {{{"status", {{"$in", {2, 2, 3}}}}}, "`status` in (?,?)", {"2", "3"}},
      {{{"status", {{"$nin", {1}}}}}, "`status` not in (?)", {"1"}},
      {{{"status", {{"$exists", "yes"}}}}, "", {}},
      {{{"status", {{"$exists", true}}}}, "`status` is not null", {}},
      {{{"status", {{"$exists", false}}}}, "`status` is null", {}},
      {{{"name", {{"$regex", ""}}}}, "", {}},
      {{{"name", {{"$regex", "^dev"}}}}, "`name` like ?", {"dev%"}},
      {{{"name", {{"$regex", "dev$"}}}}, "`name` like ?", {"%dev"}},
      {{{"name", {{"$regex", "^dev$"}}}}, "`name` like ?", {"dev$%"}},
      {{{"name", {{"$regex", "dev"}}}}, "`name` like ?", {"%dev%"}},
      {{{"name", {{"$regex", "^"}}}}, "`name` like ?", {"^%"}},
      {{{"name", {{"$regex", "$"}}}}, "`name` like ?", {"%"}},
      {{{"name", {{"$regex", "a_b%"}}}}, "`name` like ?", {"%a_b%%"}},
      {{{"name", {{"$regex", 5}}}}, "`name` like ?", {"%5%"}},
      {{{"name", {{"$regex", 1000000}}}}, "`name` like ?", {"%1e+06%"}},
      {{{"name", {{"$not", {{"$regex", "dev"}}}}}}, "`name` not like ?", {"%dev%"}},
      {{{"status", {{"$not", {{"$in", {1, 2}}}}}}}, "`status` NOT IN (?,?)", {"1", "2"}},
      {{{"status", {{"$not", {{"$in", {1, 2}}, {"$gt", 3}}}}}}, "`status` NOT IN (?,?)", {"1", "2"}},
      {{{"status", {{"$not", 3}}}}, "`status` <> ?", {"3"}},
      {{{"status", {{"$not", nullptr}}}}, "`status` IS NOT NULL", {}},
      {{{"status", {{"x", 1}}}}, "`status` = ?", {"1"}},
      {{{"status", {{"$size", 2}}}}, "`status` = ?", {"2"}},
      {{{"status", Json::object()}}, "", {}},
      {{{"$or", {{{"status", 1}}, {{"type", "a"}, {"name", "b"}}}}},
       "(`status` = ? OR (`name` = ? AND `type` = ?))",
       {"1", "b", "a"}},
      {{{"$or", Json::array()}}, "", {}},
      {{{"$or", {Json::object()}}}, "", {}},
      {{{"$or", {Json::object(), {{"status", 1}}}}}, "`status` = ?", {"1"}},
      {{{"$or", {{"status", 1}, {"type", "a"}}}}, "(`status` = ? AND `type` = ?)", {"1", "a"}},
      {{{"$or", 5}}, "", {}},
      {{{"$and", {{{"status", 1}}, {{"$or", {{{"type", "a"}}, {{"type", "b"}}}}}}}},
       "(`status` = ? AND (`type` = ? OR `type` = ?))",
       {"1", "a", "b"}},
      {{{"status", {{"$or", {{{"type", "a"}}, {{"name", "b"}}}}}}}, "(`type` = ? OR `name` = ?)", {"a", "b"}},
      {{{"parent.id", "p1"}},
       "JSON_UNQUOTE(JSON_EXTRACT(CASE WHEN JSON_VALID(`parent`) THEN `parent` END,?)) = ?",
       {"$.id", "p1"}},
      {{{"parent.id", {{"$eq", "p1"}}}},
       "JSON_UNQUOTE(JSON_EXTRACT(CASE WHEN JSON_VALID(`parent`) THEN `parent` END,?)) = ?",
       {"$.id", "p1"}},
      {{{"parent.n", 5}}, "JSON_EXTRACT(CASE WHEN JSON_VALID(`parent`) THEN `parent` END,?) = ?", {"$.n", "5"}},
      {{{"parent.on", true}},
       "JSON_UNQUOTE(JSON_EXTRACT(CASE WHEN JSON_VALID(`parent`) THEN `parent` END,?)) = ?",
       {"$.on", "true"}},
      {{{"parent.a b.c", "x"}},
       "JSON_UNQUOTE(JSON_EXTRACT(CASE WHEN JSON_VALID(`parent`) THEN `parent` END,?)) = ?",
       {"$.\"a b\".c", "x"}},
      {{{"parent.id", {"p1", "p2"}}},
       "(JSON_UNQUOTE(JSON_EXTRACT(CASE WHEN JSON_VALID(`parent`) THEN `parent` END,?)) = ? OR "
       "JSON_UNQUOTE(JSON_EXTRACT(CASE WHEN JSON_VALID(`parent`) THEN `parent` END,?)) = ?)",
       {"$.id", "p1", "$.id", "p2"}},
      {{{"parent.id", Json::array()}}, "", {}},
      {{{"parent.id", {{"$ne", "p1"}}}}, "`parent.id` != ?", {"p1"}},
      {{{"parent.id", {{"$gt", 1}}}}, "`parent.id` > ?", {"1"}},
      {{{"createTime", {{"$gte", t}}}}, "DATE_FORMAT(`createTime`,'%Y-%m-%d %H:%i:%s') >= ?", {"2024-05-01 08:00:00"}},
      {{{"createTime", t}}, "`createTime` = ?", {"2024-05-01 08:00:00"}},
  };
  for (const auto& c : cases) {
    // Printing the filter with each failure is what tells the cases apart, since they share one
    // loop.
    auto got = Where(Dialect::kMySQL, c.filter);
    EXPECT_EQ(got.sql, c.sql) << c.filter.dump();
    EXPECT_EQ(got.args, c.args) << c.filter.dump();
  }
}

TEST(FilterTest, PostgresAndSqliteForms) {
  Json t = TimeValue(std::chrono::system_clock::from_time_t(1714521600));
  auto pg = Where(Dialect::kPostgres, {{"parent.id", "p1"}, {"status", 1}});
  // Numbering runs through the whole statement: the path segment takes $1, its value $2 and the
  // next condition $3.
  EXPECT_EQ(pg.sql,
            "json_extract_path_text(pg_temp.core_lenient_json(CAST(\"parent\" AS TEXT)),$1) = $2 AND \"status\" = $3");
  EXPECT_EQ(pg.args, (Args{"id", "p1", "1"}));
  // Each further path segment is an argument of its own here, unlike the single "$.a.b" text of
  // the other dialects.
  auto deep = Where(Dialect::kPostgres, {{"parent.a.b", 1000000}});
  EXPECT_EQ(deep.sql, "json_extract_path_text(pg_temp.core_lenient_json(CAST(\"parent\" AS TEXT)),$1,$2) = $3");
  EXPECT_EQ(deep.args, (Args{"a", "b", "1000000"})) << "an integer compares in the digits the JSON text holds";
  auto flt = Where(Dialect::kPostgres, {{"parent.x", 2.5}, {"parent.on", false}});
  // "parent.on" sorts before "parent.x", so its path and value come first.
  EXPECT_EQ(flt.args, (Args{"on", "false", "x", "2.5"}));
  auto time = Where(Dialect::kPostgres, {{"createTime", {{"$gte", t}}}});
  EXPECT_EQ(time.sql, "to_char(\"createTime\",'YYYY-MM-DD HH24:MI:SS') >= $1");
  // The boolean is written into the SQL as true instead of being bound, so the last path has no
  // value after it and four arguments serve three conditions.
  auto lite = Where(Dialect::kSqlite, {{"createTime", {{"$lt", t}}}, {"parent.id", "p1"}, {"parent.on", true}});
  EXPECT_EQ(lite.sql,
            "strftime('%Y-%m-%d %H:%M:%S',\"createTime\") < ? AND JSON_EXTRACT(CASE WHEN JSON_VALID(\"parent\") THEN "
            "\"parent\" END,?) = ? AND "
            "JSON_EXTRACT(CASE WHEN JSON_VALID(\"parent\") THEN \"parent\" END,?) = true");
  EXPECT_EQ(lite.args, (Args{"2024-05-01 08:00:00", "$.id", "p1", "$.on"}));
}

TEST(FilterTest, TimesAtTheEdgesOfTheClockBindAsTheirText) {
  // The zero time comes clamped to the clock's first nanosecond (a bound left open); floored to its second it lies
  // outside the clock's range, and binding it must still give that second's text.
  using Clock = std::chrono::system_clock;
  // Only the day is compared, and it is the local one: a 64-bit nanosecond clock ends on 11 April
  // 2262 at 23:47 UTC, which is already 12 April at +08:00.
  for (const auto& [t, day] : std::vector<std::pair<Clock::time_point, std::string>>{
           {Clock::time_point::min(), "1677-09-21 "}, {Clock::time_point::max(), "2262-04-12 "}}) {
    auto w = Where(Dialect::kSqlite, {{"createTime", {{"$gte", TimeValue(t)}}}});
    // Stops the test here, since the next line reads the first argument.
    ASSERT_EQ(w.args.size(), 1u) << day;
    EXPECT_TRUE(w.args[0].starts_with(day)) << w.args[0];
  }
}

// The positive form goes the other way: an empty list in the worked examples becomes "in (NULL)",
// which matches no row.
TEST(FilterTest, EmptyNegationsLeaveEveryRowIn) {
  // Outside of no values is every row; the list form would match none (or be rejected by the server).
  EXPECT_EQ(Where(Dialect::kPostgres, {{"status", {{"$nin", Json::array()}}}}).sql, "");
  EXPECT_EQ(Where(Dialect::kPostgres, {{"status", {{"$not", {{"$in", Json::array()}}}}}}).sql, "");
  // A list placed directly under "$not" is treated like one under "$in".
  EXPECT_EQ(Where(Dialect::kPostgres, {{"status", {{"$not", Json::array()}}}}).sql, "");
}

TEST(FilterTest, ListsAndDocumentsThatCannotBeBoundAreRefused) {
  Store s = MakeStore(Dialect::kPostgres);
  // The cases put a list inside a list, an object inside "$in", an object under a comparison, an
  // object where "$and" takes a list, a list compared with a JSON path, and an object under "$eq"
  // within an "$or" branch. The last one shows that an error in a nested branch reaches the
  // caller.
  for (Json f : {Json{{"tableId", {{1}, 2}}}, Json{{"tableId", {{"$in", {Json::object()}}}}},
                 Json{{"status", {{"$gt", {{"a", 1}}}}}}, Json{{"$and", {{"status", {{"$gt", 1}}}}}},
                 Json{{"parent.id", {{"$eq", {1}}}}}, Json{{"$or", {{{"status", {{"$eq", Json::object()}}}}}}}}) {
    QueryOption q;
    q.filter = f;
    SelectParts p;
    auto st = s.QueryOptionFilter(p, q);
    ASSERT_FALSE(st.has_value()) << f.dump();
    EXPECT_EQ(st.error().status, 400);
    EXPECT_EQ(st.error().code, 100030001);
  }
}

TEST(FilterTest, KeysAreQuotedIdentifiersWhateverTheyHold) {
  // Each quote character inside the key is doubled and the whole key is wrapped once, so the text
  // after the first quote stays part of the column name.
  auto pg = Where(Dialect::kPostgres, {{"a\" OR \"1\"=\"1", 1}});
  EXPECT_EQ(pg.sql, "\"a\"\" OR \"\"1\"\"=\"\"1\" = $1");
  auto my = Where(Dialect::kMySQL, {{"a` OR 1=1 -- ", 1}});
  EXPECT_EQ(my.sql, "`a`` OR 1=1 -- ` = ?");
  // A question mark or a dollar inside a name is no placeholder.
  auto q = Where(Dialect::kPostgres, {{"a?$1", "x"}, {"b", "y"}});
  // The first real placeholder is still $1, although the name before it contains the same
  // characters.
  EXPECT_EQ(q.sql, "\"a?$1\" = $1 AND \"b\" = $2");
}

TEST(FilterTest, GetFieldQuotesOnce) {
  Store my = MakeStore(Dialect::kMySQL);
  EXPECT_EQ(my.GetField("status"), "`status`");
  // A name that is already properly quoted comes back unchanged, so quoting twice does no harm.
  EXPECT_EQ(my.GetField("`status`"), "`status`");
  EXPECT_EQ(my.GetField("a`b"), "`a``b`");
  EXPECT_EQ(my.GetField("`a``b`"), "`a``b`");
  // Three backticks in the input are each doubled and two more go around the whole, which gives
  // eight.
  EXPECT_EQ(my.GetField("`a`b`"), "```a``b```") << "inner quotes not doubled: not a quoted name";
  EXPECT_EQ(my.GetField(""), "``");
  // A dot does not split the name into table and column; it stays inside one identifier.
  EXPECT_EQ(my.GetField("parent.id"), "`parent.id`");
  Store pg = MakeStore(Dialect::kPostgres);
  EXPECT_EQ(pg.GetField("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(pg.GetField("\"name\""), "\"name\"");
  // Only the dialect's own quote character counts as quoting, so backticks are ordinary characters
  // for PostgreSQL.
  EXPECT_EQ(pg.GetField("`x`"), "\"`x`\"");
  Store lite = MakeStore(Dialect::kSqlite);
  EXPECT_EQ(lite.GetField("x"), "\"x\"");
}

// The query option is taken by value because the preparation below changes it. A null model means
// that names are not checked against any columns.
std::string Page(Dialect d, QueryOption q, const TableModel* model) {
  Store s = MakeStore(d);
  // As the list read prepares it.
  if (!q.Groups()) {
    s.FilterProject(model, q.project);
    s.FilterSort(model, q.sort);
    for (auto& m : q.sorts) s.FilterSort(model, m);
  } else {
    // Keys can't be renamed in place, so the projection is rebuilt with each key quoted.
    Json quoted = Json::object();
    for (auto& [k, v] : q.project.items()) quoted[s.GetField(k)] = v;
    q.project = quoted;
  }
  SelectParts p;
  EXPECT_TRUE(s.QueryOptionFilter(p, q).has_value());
  // PageSelect needs both results: the parts filled by QueryOptionFilter and the option as it
  // stands after that call.
  return s.PageSelect("T", p, q, model).Render(d);
}

TEST(PageTest, ProjectionSortAndPaging) {
  TableModel m = DeviceModel();
  QueryOption q;
  // Unknown columns are dropped from projection and order when a model is given. The value 0 does
  // not exclude a column: name is still the one selected, and with only "bogus" to sort by there
  // is no ORDER BY.
  q.project = {{"name", 0}, {"bogus", 1}};
  q.sort = {{"bogus", 1}};
  EXPECT_EQ(Page(Dialect::kPostgres, q, &m), "SELECT \"name\" FROM T");

  QueryOption maps;
  maps.project = {{"name", 1}};
  maps.sort = {{"createTime", -1}};
  EXPECT_EQ(Page(Dialect::kPostgres, maps, nullptr), "SELECT \"name\" FROM T ORDER BY \"createTime\" desc");
  EXPECT_EQ(Page(Dialect::kMySQL, maps, nullptr), "SELECT `name` FROM T ORDER BY `createTime` desc");

  QueryOption order;
  order.sort = {{"a", 1}, {"z", 2}};
  // The single sort map comes first, then the list in its own order. Only 1 and -1 name a
  // direction, so "z" with 2 is left out.
  order.sorts = {{{"b", -1}}, {{"c", 1}}};
  EXPECT_EQ(Page(Dialect::kSqlite, order, nullptr), "SELECT * FROM T ORDER BY \"a\" asc,\"b\" desc,\"c\" asc");

  struct Paging {
    std::optional<int64_t> skip, limit;
    std::string tail;
  };
  // OFFSET is written only together with a limit, and a negative skip or limit drops the whole
  // tail. Zero is a real limit, not an unset one: a limit of 0 gives "LIMIT 0", while a skip of 0
  // adds no OFFSET.
  for (const auto& p : std::vector<Paging>{{std::nullopt, std::nullopt, ""},
                                          {std::nullopt, -1, ""},
                                          {std::nullopt, 5, " LIMIT 5"},
                                          {10, 10, " LIMIT 10 OFFSET 10"},
                                          {10, std::nullopt, ""},
                                          {10, -1, ""},
                                          {-1, 10, ""},
                                          {0, 0, " LIMIT 0"}}) {
    QueryOption q2;
    q2.skip = p.skip;
    q2.limit = p.limit;
    EXPECT_EQ(Page(Dialect::kPostgres, q2, nullptr), "SELECT * FROM T" + p.tail);
  }
}

TEST(GroupTest, AggregatesAndGroupKeys) {
  QueryOption q;
  // The key is the alias and the value names the column, marked by a dollar. The grouping uses the
  // column, not the alias.
  q.group_by = {{"d", "$department"}};
  q.group_fields = {{"n", {{"$count", "$id"}}}};
  // Once group fields are given they make up the select list and this projection is not used; the
  // last case of this test has none and keeps its projection.
  q.project = {{"ignored", 1}};
  EXPECT_EQ(Page(Dialect::kPostgres, q, nullptr),
            "SELECT \"department\" AS \"d\",count(\"id\") AS \"n\" FROM T GROUP BY \"department\"");

  QueryOption sum;
  // The columns come out sorted by their SQL text, so avg precedes max whatever the alias. A
  // number is written as a literal, and a name works with or without the dollar. "$last",
  // "$median" and a plain number add no column, and the nested document under "c" gives one column
  // for each of its operators.
  sum.group_fields = {{"total", {{"$sum", 1}}}, {"a", {{"$max", "$x"}, {"$last", "$x"}}},
                      {"b", {{"$max", "x"}, {"$min", "x"}}}, {"c", {{"any", {{"$sum", "price"}, {"$avg", 2.5}}}}},
                      {"skip", 1}, {"w", {{"$median", "$x"}}}};
  EXPECT_EQ(Page(Dialect::kPostgres, sum, nullptr),
            "SELECT avg(2.5) AS \"c\",max(\"x\") AS \"a\",max(\"x\") AS \"b\",min(\"x\") AS \"b\",sum(\"price\") AS "
            "\"c\",sum(1) AS \"total\" FROM T");

  QueryOption day;
  // A date bucket is an expression, so grouping and order go by its alias. The ascending order is
  // a default that an explicit sort replaces, as the next case shows.
  day.group_by = {{"day", {{"$dateToString", {{"format", "%Y-%m-%d"}, {"date", "$time"}}}}}};
  EXPECT_EQ(Page(Dialect::kMySQL, day, nullptr),
            "SELECT DATE_FORMAT(`time`,'%Y-%m-%d') AS `day` FROM T GROUP BY `day` ORDER BY `day` asc");
  day.sort = {{"n", -1}};
  EXPECT_EQ(Page(Dialect::kMySQL, day, nullptr),
            "SELECT DATE_FORMAT(`time`,'%Y-%m-%d') AS `day` FROM T GROUP BY `day` ORDER BY `n` desc");

  QueryOption hour;
  hour.group_by = {{"h", {{"$hour", "$time"}}}};
  EXPECT_EQ(Page(Dialect::kSqlite, hour, nullptr),
            "SELECT strftime('%H',\"time\") AS \"h\" FROM T GROUP BY \"h\" ORDER BY \"h\" asc");
  EXPECT_EQ(Page(Dialect::kPostgres, hour, nullptr),
            "SELECT to_char(\"time\",'HH24') AS \"h\" FROM T GROUP BY \"h\" ORDER BY \"h\" asc");

  QueryOption nothing;
  // None of these makes a usable bucket: a number where a column is needed, a format that is not
  // supported, an empty date and a bare number. Such entries are dropped without an error, and
  // with none left the query is not grouped at all.
  nothing.group_by = {{"m", {{"$month", 5}}},
                      {"x", {{"$dateToString", {{"format", "%Y-%m-%d %H"}, {"date", "$time"}}}}},
                      {"y", {{"$dateToString", {{"FORMAT", "%Y"}, {"Date", ""}}}}},
                      {"z", 7}};
  EXPECT_EQ(Page(Dialect::kPostgres, nothing, nullptr), "SELECT * FROM T");

  QueryOption two;
  two.group_by = {{"a", {{"$month", "$t"}}}, {"b", {{"$dateToString", {{"format", "%Y"}, {"date", "t"}}}}}};
  std::string sql = Page(Dialect::kPostgres, two, nullptr);
  EXPECT_NE(sql.find("ORDER BY \"a\" asc"), std::string::npos) << sql;
  // The absence of a second order term has to be checked separately, because the search above
  // would succeed with it too.
  EXPECT_EQ(sql.find("\"b\" asc"), std::string::npos) << "only the first bucket orders";

  QueryOption plain;
  // An empty value means that the key itself is the column, so no alias is written.
  plain.group_by = {{"dept", ""}};
  EXPECT_EQ(Page(Dialect::kPostgres, plain, nullptr), "SELECT \"dept\" FROM T GROUP BY \"dept\"");

  // The caller's keys in a grouped query are one quoted identifier each.
  QueryOption evil;
  evil.group_by = {{"dept", ""}};
  evil.project = {{"x\", (SELECT 1) AS \"y", 1}};
  EXPECT_EQ(Page(Dialect::kPostgres, evil, nullptr),
            "SELECT \"dept\",\"x\"\", (SELECT 1) AS \"\"y\" FROM T GROUP BY \"dept\"");
}

TEST(GroupTest, TableVariant) {
  Store my = MakeStore(Dialect::kMySQL);
  QueryOption q;
  q.group_by = {{"h", {{"$hour", "$time"}}}, {"w", {{"$dateToString", {{"format", "%Y-%V"}, {"date", "$time"}}}}}};
  SelectParts p;
  // This call writes to both of its outputs: the group keys go into the parts and the finished
  // select expressions become keys of the option's projection, so both are inspected afterwards.
  ASSERT_TRUE(my.QueryOptionFilterTable(p, Json::object(), q).has_value());
  // The "$hour" entry gives no bucket in this variant, although the page query above accepts it.
  EXPECT_EQ(p.group_by, (std::vector<std::string>{"`w`"}));
  // The week part %V of the requested format is written as %u for MySQL.
  EXPECT_EQ(q.project, (Json{{"DATE_FORMAT(`time`,'%Y-%u') AS `w`", 1}}));
  EXPECT_TRUE(q.sort.empty()) << "the table variant adds no order";

  Store pg = MakeStore(Dialect::kPostgres);
  QueryOption d;
  d.group_by = {{"d", {{"$dateToString", {{"format", "%Y-%m-%d"}, {"date", "$time"}}}}},
                {"m", {{"$dateToString", {{"format", "%Y-%m-%dT%H:%M:00"}, {"date", "$time"}}}}}};
  SelectParts p2;
  ASSERT_TRUE(pg.QueryOptionFilterTable(p2, Json::object(), d).has_value());
  EXPECT_TRUE(d.project.contains("to_char(\"time\"::DATE,'YYYY-MM-DD') AS \"d\""));
  // The cast follows the format: a cast to DATE would drop the hours and minutes, and every bucket
  // of a day would fall together. The "T" of the requested format becomes a space.
  EXPECT_TRUE(d.project.contains("to_char(\"time\"::timestamp,'YYYY-MM-DD HH24:MI:00') AS \"m\""))
      << "a bucket with a time of day keeps it";
}

TEST(GroupTest, GroupedCountCountsTheGroups) {
  Store pg = MakeStore(Dialect::kPostgres);
  QueryOption q;
  q.filter = {{"status", 1}};
  q.group_by = {{"day", {{"$dateToString", {{"format", "%Y-%m-%d"}, {"date", "$time"}}}}}, {"d", "dept"}};
  q.group_fields = {{"n", {{"$count", "$id"}}}};
  SelectParts p;
  ASSERT_TRUE(pg.QueryOptionFilter(p, q).has_value());
  // Counting directly over GROUP BY would return one row for each group, so the grouped select is
  // wrapped and its rows are counted. The aggregate "n" is left out because it can't change how
  // many groups there are.
  EXPECT_EQ(pg.CountSelect("T", p).Render(Dialect::kPostgres),
            "SELECT count(*) FROM (SELECT \"dept\" AS \"d\",to_char(\"time\",'YYYY-MM-DD') AS \"day\" FROM T WHERE "
            "\"status\" = $1 GROUP BY \"dept\",\"day\") \"count_groups\"");
  SelectParts plain;
  QueryOption none;
  ASSERT_TRUE(pg.QueryOptionFilter(plain, none).has_value());
  EXPECT_EQ(pg.CountSelect("T", plain).Render(Dialect::kPostgres), "SELECT count(*) FROM T");
}

TEST(QueryOptionTest, JsonForm) {
  auto q = QueryOption::Parse(
      R"({"limit":0,"skip":5,"sort":{"a":1},"filter":{"x":{"$gt":1.5}},"withCount":false,"project":{},)"
      R"("groupBy":{"d":"$dept"},"withTags":true,"distinct":{"a":1},"sorts":[{"b":-1}],"unknown":1})");
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  // Zero and false have to stay distinct from a field that was not given, which is why these
  // fields are optional values.
  EXPECT_EQ(q->limit, 0);
  EXPECT_EQ(q->skip, 5);
  EXPECT_EQ(q->with_count, false);
  EXPECT_FALSE(q->without_body.has_value());
  EXPECT_EQ(q->sorts.size(), 1u);
  // Writing back leaves out the unknown key and the empty projection but keeps "limit":0 and
  // "withCount":false.
  Json back = q->ToJson();
  EXPECT_EQ(back, Json::parse(R"({"limit":0,"skip":5,"sort":{"a":1},"filter":{"x":{"$gt":1.5}},"withCount":false,)"
                              R"("groupBy":{"d":"$dept"},"withTags":true,"distinct":{"a":1},"sorts":[{"b":-1}]})"));
  EXPECT_EQ(QueryOption().ToJson(), Json::object());
  // A limit must be a whole number in value, not in spelling: 1.5 is refused here, while 10.0 is
  // read as 10 at the end of the test.
  EXPECT_FALSE(QueryOption::Parse(R"({"limit":1.5})").has_value());
  EXPECT_FALSE(QueryOption::Parse(R"({"sort":{"a":"1"}})").has_value());
  EXPECT_FALSE(QueryOption::Parse(R"({"filter":[1]})").has_value());
  EXPECT_FALSE(QueryOption::Parse("{").has_value());
  EXPECT_EQ(QueryOption::Parse(R"({"limit":10.0,"filter":null})")->limit, 10);
}

TEST(ProjectIdTest, Rules) {
  EXPECT_TRUE(CheckProjectId("p 1.x-y_z", "postgres").has_value());
  EXPECT_TRUE(CheckProjectId(std::string(64, 'a'), "mysql").has_value());
  EXPECT_FALSE(CheckProjectId(std::string(64, 'a'), "postgres").has_value()) << "PostgreSQL cuts names at 63";
  // Reserved names are compared whole and "pg_" only as a prefix, so "public_data" and "mypg_x"
  // pass.
  EXPECT_TRUE(CheckProjectId("public_data", "postgres").has_value());
  EXPECT_TRUE(CheckProjectId("mypg_x", "postgres").has_value());
  for (std::string bad : std::vector<std::string>{"", " \t", "a'b", "a\"b", "a`b", "a\x7f", "a\tb", std::string(65, 'a'),
                                                  // names the servers keep for themselves, in any case
                                                  "public", "PUBLIC", "information_schema", "Information_Schema",
                                                  "pg_catalog", "pg_toast", "PG_x", "mysql", "MySQL", "sys", "SYS",
                                                  "performance_schema"}) {
    // The names are checked for "mysql" throughout, so the PostgreSQL names in the list show that
    // reserved names are refused whichever server is in use.
    auto st = CheckProjectId(bad, "mysql");
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().status, 400);
    EXPECT_EQ(st.error().code, 100030001);
  }
}

// A document `depth` levels deep: {"a": {"a": ... {"a": 1}}}, built and torn down without recursion.
Json Nested(size_t depth, const std::string& key = "a") {
  Json doc = 1;
  // Works from the inside out, moving the document built so far into the next level, so no step
  // copies it.
  for (size_t i = 0; i < depth; ++i) doc = Json{{key, std::move(doc)}};
  return doc;
}

TEST(DepthTest, DeepDocumentsAreRefusedBeforeAnythingWalksThem) {
  // A plain value has depth 0, and the limit itself is still allowed.
  EXPECT_TRUE(DepthWithin(Json(1), 0));
  EXPECT_TRUE(DepthWithin(Nested(64), 64));
  EXPECT_FALSE(DepthWithin(Nested(65), 64));
  // Only the deepest branch counts: the value 1 lies inside three lists, and the empty siblings
  // add nothing to that.
  EXPECT_TRUE(DepthWithin(Json::parse(R"([[], {}, [[1]]])"), 3));
  EXPECT_FALSE(DepthWithin(Json::parse(R"([[], {}, [[[1]]]])"), 3));

  auto expect_refused = [](const Error& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, 100030001);
    EXPECT_TRUE(Is(e, ErrorKind::kInvalidInput));
  };
  for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL, Dialect::kSqlite}) {
    Store s = MakeStore(d);
    // "$and" nesting (the translator's recursion), operator nesting, and plain documents.
    for (const Json& filter : {Nested(6000, "$and"), Nested(6000, "$or"), Nested(6000), Nested(65, "$not")}) {
      QueryOption q;
      q.filter = {{"status", filter}};
      SelectParts p;
      auto st = s.QueryOptionFilter(p, q);
      ASSERT_FALSE(st.has_value());
      expect_refused(st.error());
    }
    QueryOption ok;
    // The outer object is one level, the list another and the nested document 62 more, which makes
    // exactly 64.
    ok.filter = {{"$and", Json::array({Nested(62, "status")})}};
    SelectParts p;
    EXPECT_TRUE(s.QueryOptionFilter(p, ok).has_value()) << "64 levels are taken";
  }

  // The query option text: 6000 levels of filter, or of grouping, are refused; 64 are read.
  std::string deep(6000, '[');
  auto text = R"({"filter":{"a":{"$in":)" + deep + std::string(6000, ']') + "}}}";
  // Goes in as text, so the parser meets the nesting as well, not just the check on a finished
  // document.
  auto q = QueryOption::Parse(text);
  ASSERT_FALSE(q.has_value());
  expect_refused(q.error());
  auto grouped = QueryOption::FromJson(Json{{"groupBy", Nested(6000)}});
  ASSERT_FALSE(grouped.has_value());
  expect_refused(grouped.error());
  // The depth counts from the value of the field, not from the document around it, so 64 levels
  // under "filter" pass although the whole has 65.
  EXPECT_TRUE(QueryOption::FromJson(Json{{"filter", Nested(64)}}).has_value());
  EXPECT_FALSE(QueryOption::FromJson(Json{{"filter", Nested(65)}}).has_value());
  // A deep document handed to the store in code is refused by the store's own check.
  QueryOption direct;
  direct.group_fields = Nested(100);
  EXPECT_FALSE(direct.CheckDepth().has_value());
}

TEST(FilterTest, ListsOfAnyLengthBindAsOneValueWhenLong) {
  auto pg = Where(Dialect::kPostgres, {{"name", {"a", "b\"c", "d\\e"}}, {"status", {{"$nin", {1, 2}}}}});
  // PostgreSQL gets one array argument even for a short list, so the SQL text does not change with
  // the number of values.
  EXPECT_EQ(pg.sql, "\"name\" = ANY($1) AND \"status\" <> ALL($2)");
  // The array is passed as a text literal in which each element is quoted, numbers included, and
  // inner quotes and backslashes are escaped.
  EXPECT_EQ(pg.args, (Args{R"({"a","b\"c","d\\e"})", R"({"1","2"})"}));
  auto neg = Where(Dialect::kPostgres, {{"status", {{"$not", {{"$in", Json::array({1, nullptr})}}}}}});
  EXPECT_EQ(neg.sql, "\"status\" <> ALL($1)");
  // A null element is written without quotes; in quotes it would be the text "NULL".
  EXPECT_EQ(neg.args, (Args{"{\"1\",NULL}"}));

  Json many = Json::array();
  // 1001 values is one more than the dialects with a placeholder for each value still write out
  // singly.
  for (int i = 0; i < 1001; ++i) many.push_back(i);
  auto my = Where(Dialect::kMySQL, {{"status", {{"$in", many}}}});
  EXPECT_EQ(my.sql, "`status` in (SELECT v FROM JSON_TABLE(?, '$[*]' COLUMNS (v BIGINT PATH '$')) AS core_list)");
  ASSERT_EQ(my.args.size(), 1u);
  // The whole list travels as one JSON text, so it is parsed back and compared as values.
  EXPECT_EQ(Json::parse(my.args[0]), many);
  auto lite = Where(Dialect::kSqlite, {{"status", many}});
  EXPECT_EQ(lite.sql, "\"status\" in (SELECT value FROM json_each(?))");
  many.push_back("x");
  // One text among the integers is enough to change the column type, since BIGINT could not hold
  // it.
  EXPECT_NE(Where(Dialect::kMySQL, {{"status", many}}).sql.find("v LONGTEXT"), std::string::npos);
  // Up to a thousand values keep a placeholder each.
  EXPECT_EQ(Where(Dialect::kMySQL, {{"status", {1, 2}}}).sql, "`status` in (?,?)");
}

TEST(ErrorKindTest, RepairFollowsTheKindNotTheWords) {
  // What the drivers make from the servers' codes decides the repair; rewording a message changes nothing.
  for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL, Dialect::kSqlite}) {
    Store s = MakeStore(d);
    struct Case {
      ErrorKind kind;
      RepairKind want;
    };
    for (const Case& c : {Case{ErrorKind::kMissingColumn, RepairKind::kColumnMissing},
                          Case{ErrorKind::kMissingTable, RepairKind::kTableMissing},
                          Case{ErrorKind::kMissingDatabase, RepairKind::kDBMissing},
                          Case{ErrorKind::kAlreadyExists, RepairKind::kOther}}) {
      // The message speaks of a missing column for every kind, so a decision based on its words
      // would give the same repair for all four. The kind also has to survive the wrapping.
      Error reworded = WrapStoreError(KindError(c.kind, "列 nocol 缺失"));
      EXPECT_EQ(ClassifyForRepair(s, "p1", reworded), c.want);
    }
    // Words alone repair nothing: a message that says "does not exist" without a kind is some other failure.
    EXPECT_EQ(ClassifyForRepair(s, "p1", WrapStoreError(Errorf("ERROR: function f() does not exist"))),
              RepairKind::kOther);
    // Here the text says nothing about columns, and the kind alone still leads to the unknown
    // column error.
    EXPECT_TRUE(IsErr(s.CheckErr("p1", KindError(ErrorKind::kMissingColumn, "anything")), ErrUnknownColumn()));
  }
}

TEST(SqliteNamesTest, SchemaNamesNeverMeet) {
  EXPECT_EQ(SqliteCatalog::SchemaName("p1"), "p1");
  // "main" is the name SQLite gives its own primary database, so a project of that name gets a
  // prefix.
  EXPECT_EQ(SqliteCatalog::SchemaName("main"), "%main");
  // SQLite ignores case in schema names, so upper-case letters are written as hex codes: after the
  // leading percent sign comes %50 for "P", then the "1" unchanged.
  EXPECT_EQ(SqliteCatalog::SchemaName("P1"), "%%501");
  EXPECT_EQ(SqliteCatalog::SchemaName("../x"), "%%2E%2E%2Fx");
  std::set<std::string> folded;
  // The names are chosen to collide under a careless scheme: "a" and "A" differ only in case,
  // "%41" is the escaped spelling of "A", and "a%20b" that of "a b".
  for (std::string p : {"a", "A", "%41", "temp", "Temp", "a b", "a%20b", "a.b"}) {
    std::string s = SqliteCatalog::SchemaName(p);
    // Folding mirrors how SQLite compares the names. The cast is needed because tolower is
    // undefined for negative values, which a plain char may hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // insert reports false for a name that is already in the set, which is how two projects
    // sharing a schema would show up.
    EXPECT_TRUE(folded.insert(s).second) << p;
  }
}

}  // namespace
}  // namespace core::sql::testing
