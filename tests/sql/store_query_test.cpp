// Reads and writes through the store with filters, projection, order, paging and grouping, on PostgreSQL, MariaDB
// and SQLite.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "frame/log/log.h"
#include "sql_fixture.h"
#include "test_models.h"
#include "util/time_util.h"

namespace core::sql::testing {
namespace {

using QueryTest = DialectTest;

// Runs the store's reads and writes against a real server of each dialect and compares what comes
// back with what was put. The tests on Seeded save rows to the "device" table with Put, query them
// with Read, and reduce the answers to ids with SortedIds, which takes row order out of the
// comparison. Some also ask QueryOptionFilter for the condition alone, to see how values are bound
// before a statement runs. Tests that need a fixed present call UseClock before their first write.
// Tests that read the log point the logger at a file and back to stderr before they check results.
Row Device(const std::string& id, const std::string& name, int status, const std::string& table = "t1") {
  return Row{{"id", id}, {"name", name}, {"status", status}, {"tableId", table}};
}

// Keeps the order of the rows, for tests that check it. A row without an "id" gives an empty text.
std::vector<std::string> Ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("id", ""));
  return out;
}

// Sorts as text, so "d10" comes before "d2"; the expected lists in the tests are written in that
// order.
std::vector<std::string> SortedIds(const std::vector<Row>& rows) {
  auto out = Ids(rows);
  std::sort(out.begin(), out.end());
  return out;
}

// Adds the device model and an optional client of its own to the dialect fixture. The tests go
// through db_ in either case, so after UseClock the helpers here and those of the base class use
// the pinned client without further change.
class Seeded : public QueryTest {
 protected:
  // The first Put of a test also brings the device table into being from the model's columns. The
  // ASSERT leaves just this helper: after a failed save the test itself runs on, and its later
  // checks fail too.
  void Put(std::vector<Row> rows) {
    auto n = db_->Save(ctx_, project_, "device", Item(rows, &m_));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  // The `filter` argument replaces whatever filter `q` carried; order, paging and projection of
  // `q` are kept. A failed read is recorded and answers the rows gathered so far, so a test that
  // expects a refusal calls FindFilter itself.
  std::vector<Row> Read(const Json& filter, QueryOption q = {}) {
    q.filter = filter;
    std::vector<Row> rows;
    auto n = db_->FindFilter(ctx_, project_, "device", q, Dest(rows, &m_));
    EXPECT_TRUE(n.has_value()) << filter.dump() << ": " << (n ? "" : n.error().Text());
    return rows;
  }
  // Reads and writes go through a client of its own on `clock` for the rest of the test.
  void UseClock(std::shared_ptr<Clock> clock) {
    auto cfg = ConfigFor(GetParam());
    // ConfigFor names a fresh SQLite directory on each call, so the path is taken from the client
    // in use; without it the pinned client would open another, empty database. This has to happen
    // while db_ still points to the shared client.
    if (GetParam() == "sqlite3") cfg.Sqlite3.Path = store().core().sqlite->main_path();
    auto opened = NewDB(cfg, std::move(clock));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    pinned_ = std::move(*opened);
    // Remembers the shared client for TearDown. Call UseClock at most once per test: a second call
    // would note the first pinned client here, just after it was replaced.
    shared_ = db_;
    db_ = pinned_.client.get();
  }
  void TearDown() override {
    // The base class drops the projects through db_, so it runs first, while the pinned client is
    // still open. Then db_ goes back to the shared client before the pinned one is cleaned up and
    // released.
    QueryTest::TearDown();
    if (!pinned_.client) return;
    db_ = shared_;
    pinned_.cleanup();
    pinned_ = {};
  }
  TableModel m_ = DeviceModel();
  Opened pinned_;
  Client* shared_ = nullptr;
};

// Looks at the bound values first and at the rows second, because a repeated value in the list
// would not show in the rows.
TEST_P(Seeded, ListValuesBindWithoutRepeats) {
  Put({Device("a", "x", 1, "t1"), Device("b", "x", 1, "t2"), Device("c", "x", 1, "t3")});
  QueryOption q;
  q.filter = {{"tableId", {"t1", "t2", "t1"}}};
  SelectParts parts;
  ASSERT_TRUE(store().QueryOptionFilter(parts, q).has_value());
  auto args = parts.where.Joined().args();
  // Of "t1", "t2", "t1" two values are left. PostgreSQL gets them as one array text, {"t1","t2"},
  // so the statement has one parameter whatever the length; the other dialects get a placeholder
  // per value.
  if (GetParam() == "postgres") {
    ASSERT_EQ(args.size(), 1u) << "one array value";
    EXPECT_EQ(args[0].s, R"({"t1","t2"})");
  } else {
    EXPECT_EQ(args.size(), 2u);
  }
  EXPECT_EQ(SortedIds(Read({{"tableId", {"t1", "t2", "t1"}}})), (std::vector<std::string>{"a", "b"}));
  // An empty list matches no row, while excluding an empty list, as in the last check, matches all
  // three.
  EXPECT_TRUE(Read({{"tableId", Json::array()}}).empty());
  EXPECT_EQ(SortedIds(Read({{"tableId", {{"$in", {"t3"}}}}})), (std::vector<std::string>{"c"}));
  EXPECT_EQ(SortedIds(Read({{"tableId", {{"$nin", {"t3"}}}}})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Read({{"tableId", {{"$nin", Json::array()}}}}).size(), 3u) << "outside of nothing is every row";
}

// Long lists (a grant of many ids) against columns of the row type: on PostgreSQL a semi-join of the unnested
// array typed by the column, the same rows as the short forms on every server, also once the prepared statement
// runs on its generic plan (from the sixth run on).
TEST_P(Seeded, LongListsAgainstTypedColumnsMatchLikeShortOnes) {
  // Twenty rows: "d7", for instance, has status 7 and score 7.5, so the same row can be picked
  // through a text, an integer or a floating-point column.
  std::vector<Row> rows;
  for (int i = 0; i < 20; ++i) {
    Row r = Device("d" + std::to_string(i), "n" + std::to_string(i), i);
    r["score"] = i + 0.5;
    rows.push_back(std::move(r));
  }
  Put(rows);
  // Builds a list over the half-open range from `from` up to but without `to`.
  auto list = [](int from, int to, auto make) {
    Json l = Json::array();
    for (int i = from; i < to; ++i) l.push_back(make(i));
    return l;
  };
  Json ids = list(0, 12, [](int i) { return "d" + std::to_string(i * 2); });  // d0 .. d22: 10 of them exist
  ids.push_back("d0");                                                         // a repeat
  ids.push_back(nullptr);                                                      // matches nothing
  // Has to stay a value: it matches no id, and the table must still be there for the cases that
  // follow.
  ids.push_back("d1'); DROP TABLE device; --");
  const std::vector<std::string> even{"d0", "d10", "d12", "d14", "d16", "d18", "d2", "d4", "d6", "d8"};
  struct Case {
    const char* what;
    Json filter;
    std::vector<std::string> want;
  };
  // The integer case asks for 5 to 14 and finds ten rows. The one with texts asks for "15" to
  // "24", of which 15 to 19 exist. The numbers are 0.5, 2.5 up to 18.5, the scores of the even
  // rows. The exclusion takes away d0 to d17 and leaves two.
  const std::vector<Case> cases{
      {"varchar ids", {{"id", ids}}, even},
      {"$in of ids", {{"id", {{"$in", ids}}}}, even},
      {"varchar under $and", {{"$and", Json::array({Json{{"id", {{"$in", ids}}}}, Json{{"status", {{"$lt", 5}}}}})}},
       {"d0", "d2", "d4"}},
      {"integers", {{"status", list(5, 15, [](int i) { return i; })}},
       {"d10", "d11", "d12", "d13", "d14", "d5", "d6", "d7", "d8", "d9"}},
      {"integers as text", {{"status", {{"$in", list(15, 25, [](int i) { return std::to_string(i); })}}}},
       {"d15", "d16", "d17", "d18", "d19"}},
      {"numbers", {{"score", list(0, 10, [](int i) { return i * 2 + 0.5; })}},
       {"d0", "d10", "d12", "d14", "d16", "d18", "d2", "d4", "d6", "d8"}},
      {"exclusion keeps its form", {{"id", {{"$nin", list(0, 18, [](int i) { return "d" + std::to_string(i); })}}}},
       {"d18", "d19"}},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < 7; ++run) {
      QueryOption q;
      q.with_count = true;
      q.sort = SortMap{{"createTime", -1}};
      q.filter = c.filter;
      std::vector<Row> got;
      auto n = db_->FindFilter(ctx_, project_, "device", q, Dest(got, &m_));
      ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().Text();
      // The count guards against repeats in the list: "d0" is listed twice, and a plain join with
      // the list would count its row twice, 11 instead of 10.
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.what << ", run " << run;
      EXPECT_EQ(SortedIds(got), c.want) << c.what << ", run " << run;
    }
  }

  QueryOption q;
  q.filter = {{"id", ids}, {"status", {{"$in", {1, 2}}}}};
  SelectParts parts;
  ASSERT_TRUE(store().QueryOptionFilter(parts, q, &m_).has_value());
  if (GetParam() == "postgres") {
    // Pins both forms in one statement: the id list, with its fifteen entries, becomes an array
    // parameter behind unnest, while the two statuses stay a plain comparison with an array.
    EXPECT_EQ(parts.where.Joined().Render(Dialect::kPostgres),
              "\"id\" IN (SELECT unnest($1::text[])) AND \"status\" = ANY($2)")
        << "a short list keeps = ANY";
  }
}

// A list of texts carried by the option reads what the filter's {"$and": [..., {"id": {"$in": texts}}]} reads, on
// every server and for the short and the long forms of a list: repeats, texts that need escaping, an empty text,
// together with the filter's own conditions and the count. Its values are bound as the filter's would be.
TEST_P(Seeded, TextListOfTheOptionReadsLikeTheFilterList) {
  std::vector<Row> rows;
  // Texts that are special in some notation: a double quote and a backslash inside a PostgreSQL
  // array, a single quote inside an SQL literal. The empty text is a real id here and must not be
  // read as a missing one.
  const std::vector<std::string> odd{"q\"1", "b\\s", "it's", "", "d1'); DROP TABLE device; --"};
  for (int i = 0; i < 10; ++i) rows.push_back(Device("d" + std::to_string(i), "n", i));
  for (const auto& id : odd) rows.push_back(Device(id, "odd", 20));
  Put(rows);
  // Nine entries, seven of them distinct. "zz" has no row, so six ids are expected from this list
  // alone.
  std::vector<std::string> shortlist{"d1", "d3", "d1", "q\"1", "b\\s", "it's", "", "zz", "d3"};
  std::vector<std::string> longlist;
  for (int i = 0; i < 1200; ++i) longlist.push_back("x" + std::to_string(i));
  // The four entries at the end are the ones with rows, behind 1200 ids that match nothing; "d5"
  // appears twice, so three rows are expected.
  longlist.insert(longlist.end(), {"d5", "b\\s", "d5", "d7"});
  struct Case {
    const char* what;
    // Points at the lists above, which have to outlive the cases.
    const std::vector<std::string>* texts;
    Json filter;
    std::vector<std::string> want;
  };
  // In the case with alternatives the list narrows the $or as a whole: d3 comes in by its status,
  // four odd rows by their name, and the fifth odd row stays out because it is not listed. In the
  // last case d5 drops out, since its status 5 is not above 5, while "b\s" has 20.
  const std::vector<Case> cases{
      {"short", &shortlist, Json::object(), {"", "b\\s", "d1", "d3", "it's", "q\"1"}},
      {"short with a filter", &shortlist, {{"status", {{"$lt", 5}}}}, {"d1", "d3"}},
      {"short with alternatives", &shortlist, {{"$or", Json::array({Json{{"name", "odd"}}, Json{{"status", 3}}})}},
       {"", "b\\s", "d3", "it's", "q\"1"}},
      {"long", &longlist, Json::object(), {"b\\s", "d5", "d7"}},
      {"long with a filter", &longlist, {{"status", {{"$gt", 5}}}}, {"b\\s", "d7"}},
  };
  for (const auto& c : cases) {
    auto list = std::make_shared<const TextList>(*c.texts);
    QueryOption carried;
    carried.filter = c.filter;
    // The same list takes two ways from here: `carried` has it beside the filter, `written` inside
    // the filter's $and. The rest of the loop holds the two against each other.
    carried.id_in = list;
    QueryOption written;
    written.filter = c.filter;
    written.filter["$and"] = Json::array({Json{{"id", {{"$in", *c.texts}}}}});
    Json json_form = written.ToJson();
    // `written` still has the repeats of the test's list, whereas a TextList keeps each text once,
    // so its texts are put in before the two JSON forms are compared.
    json_form["filter"]["$and"][0]["id"]["$in"] = list->Texts();
    EXPECT_EQ(carried.ToJson(), json_form) << c.what << ": the JSON form writes the list, each text once";

    // The same values bound (the id condition comes last rather than first).
    auto bound = [&](QueryOption q) {
      SelectParts parts;
      EXPECT_TRUE(store().QueryOptionFilter(parts, q, &m_).has_value()) << c.what;
      std::vector<std::pair<int, std::string>> out;
      const SqlText joined = parts.where.Joined();
      for (const auto& v : joined.args()) out.emplace_back(static_cast<int>(v.kind), v.AsText());
      // Sorted because the two options place the id condition at different ends of the statement.
      // The kind is part of the pair, so a value bound under another type shows as a difference
      // even if its text is the same.
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(bound(carried), bound(written)) << c.what;

    for (int run = 0; run < 7; ++run) {  // prepared statements go generic from the sixth run on
      for (const QueryOption* q : {&carried, &written}) {
        QueryOption one = *q;
        one.with_count = true;
        std::vector<Row> got;
        auto n = db_->FindFilter(ctx_, project_, "device", one, Dest(got, &m_));
        ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().Text();
        EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.what << ", run " << run;
        EXPECT_EQ(SortedIds(got), c.want) << c.what << ", run " << run;
      }
    }
  }
  // The second "a" is dropped, and the quote and the backslash each get a backslash in front, as
  // PostgreSQL's array notation asks.
  EXPECT_EQ(TextList({"a", "b\"c", "d\\e", "a"}).PgArray(), R"({"a","b\"c","d\\e"})");
}

// The kept list may name another column than "id": the same rows as the "$in" item on that column, which is what
// the JSON form writes.
TEST_P(Seeded, AKeptListMatchesTheColumnItNames) {
  std::vector<Row> rows;
  // Names repeat after six rows: "n1" belongs to d1 and d7, "n4" to d4 and d10. The filter on
  // status below 10 then removes d10, which leaves the three ids expected at the end.
  for (int i = 0; i < 12; ++i) rows.push_back(Device("d" + std::to_string(i), "n" + std::to_string(i % 6), i));
  Put(rows);
  std::vector<std::string> names;
  // Ten names without a row make the list long enough for the form with constants, which the
  // PostgreSQL check below looks for; with n1 and n4 alone it would be too short.
  for (int i = 0; i < 10; ++i) names.push_back("m" + std::to_string(i));
  names.insert(names.end(), {"n1", "n4", "n1"});
  QueryOption q;
  q.filter = {{"status", {{"$lt", 10}}}};
  q.id_in = std::make_shared<const TextList>(names);
  q.id_in_column = "name";
  Json form = q.ToJson();
  // The JSON form appends the kept list as the last item of $and, under the column named by
  // id_in_column.
  EXPECT_EQ(form["filter"]["$and"].back()["name"]["$in"], Json(q.id_in->Texts())) << form.dump();
  SelectParts parts;
  ASSERT_TRUE(store().QueryOptionFilter(parts, q, &m_).has_value());
  if (GetParam() == "postgres") {
    const std::string sql = parts.where.Joined().Render(Dialect::kPostgres);
    EXPECT_NE(sql.find("\"name\" IN ('m0',"), std::string::npos) << sql;
  }
  for (int run = 0; run < 3; ++run) {
    std::vector<Row> got;
    auto n = db_->FindFilter(ctx_, project_, "device", q, Dest(got, &m_));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(SortedIds(got), (std::vector<std::string>{"d1", "d4", "d7"})) << "run " << run;
  }
}

// A granted list of plain ids goes into a PostgreSQL statement as constants (the statement is the same for every
// page of its user, and is prepared from its second run on); any text that would need escaping, and lists too
// short or too long for that, keep the array parameter. Every form reads the same rows on every server.
TEST_P(Seeded, PlainIdListsGoAsConstants) {
  std::vector<Row> rows;
  rows.reserve(10);
  for (int i = 0; i < 10; ++i) rows.push_back(Device("d" + std::to_string(i), "n", i));
  Put(rows);
  std::vector<std::string> plain;
  plain.reserve(44);
  // Forty ids without a row plus d2, d4 and d9, with d4 given twice. The filter on status below 9
  // takes out d9, so two rows remain.
  for (int i = 0; i < 40; ++i) plain.push_back("x" + std::to_string(i));
  plain.insert(plain.end(), {"d2", "d4", "d4", "d9"});
  QueryOption q;
  q.filter = {{"status", {{"$lt", 9}}}};
  q.id_in = std::make_shared<const TextList>(plain);
  SelectParts parts;
  ASSERT_TRUE(store().QueryOptionFilter(parts, q, &m_).has_value());
  const SqlText where = parts.where.Joined();
  if (GetParam() == "postgres") {
    const std::string sql = where.Render(Dialect::kPostgres);
    // The one argument left is the status bound; the ids stand in the statement's text.
    EXPECT_EQ(where.args().size(), 1u) << sql;
    EXPECT_NE(sql.find("\"id\" IN ('x0','x1',"), std::string::npos) << sql;
    // The ids keep the order in which they first appear, and the second d4 is gone.
    EXPECT_NE(sql.find(",'d2','d4','d9')"), std::string::npos) << "each id once: " << sql;
  }
  for (int run = 0; run < 7; ++run) {  // unnamed first, prepared from the second run on
    QueryOption one = q;
    one.with_count = true;
    std::vector<Row> got;
    auto n = db_->FindFilter(ctx_, project_, "device", one, Dest(got, &m_));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 2) << "run " << run;
    EXPECT_EQ(SortedIds(got), (std::vector<std::string>{"d2", "d4"})) << "run " << run;
  }

  struct Case {
    const char* what;
    std::vector<std::string> texts;
  };
  auto with = [&](std::string odd) {
    // Twelve plain ids and one odd text make a list of thirteen, well within the allowed lengths,
    // so the odd text is the sole reason for the array parameter.
    std::vector<std::string> l(plain.begin(), plain.begin() + 12);
    l.push_back(std::move(odd));
    return l;
  };
  std::vector<std::string> too_long;
  too_long.reserve(2001);
  // One more than the 2000 that may go as constants.
  for (int i = 0; i < 2001; ++i) too_long.push_back("y" + std::to_string(i));
  const std::vector<Case> arrays{
      {"a quote", with("it's")},
      {"a backslash", with("b\\s")},
      {"a control character", with("a\tb")},
      {"a byte outside ASCII", with("caf\xc3\xa9")},
      {"eight ids", std::vector<std::string>(plain.begin(), plain.begin() + 8)},
      {"more than 2000 ids", too_long},
  };
  // An empty answer from PgLiterals is the sign that the list does not qualify for constants.
  for (const auto& c : arrays) EXPECT_TRUE(TextList(c.texts).PgLiterals().empty()) << c.what;
  // Nine is the shortest list that qualifies; the same ids cut to eight are among the refused
  // cases above.
  EXPECT_EQ(TextList(std::vector<std::string>(plain.begin(), plain.begin() + 9)).PgLiterals(),
            "('x0','x1','x2','x3','x4','x5','x6','x7','x8')");
}

// The names are chosen so that the two anchors pick different rows: "device" and "dev" begin with
// "dev", "mydev" and "dev" end with it. An unanchored match would return all three.
TEST_P(Seeded, RegexAndJsonPaths) {
  Row a = Device("a", "device", 1);
  // Holds a text, a number, a boolean and a nested object, so that the path filters below compare
  // with each kind of value.
  a["parent"] = {{"id", "p1"}, {"n", 5}, {"on", true}, {"deep", {{"k", "v"}}}};
  Row b = Device("b", "mydev", 1);
  b["parent"] = {{"id", "p2"}, {"n", 6}, {"on", false}};
  Row c = Device("c", "dev", 2);
  c["parent"] = "{\"id\":\"p3\"}";  // JSON text is written as it stands
  Put({a, b, c});
  EXPECT_EQ(SortedIds(Read({{"name", {{"$regex", "^dev"}}}})), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(SortedIds(Read({{"name", {{"$regex", "dev$"}}}})), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(SortedIds(Read({{"name", {{"$not", {{"$regex", "^dev"}}}}}})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(SortedIds(Read({{"parent.id", "p1"}})), (std::vector<std::string>{"a"}));
  // Row c was given its JSON as text, and the path still reaches into it: the column holds a
  // document, not a quoted string.
  EXPECT_EQ(SortedIds(Read({{"parent.id", "p3"}})), (std::vector<std::string>{"c"}));
  // A list works on a path as on a column, and combines with a condition on a real column. Row c
  // is outside of both.
  EXPECT_EQ(SortedIds(Read({{"parent.id", {"p1", "p2"}}, {"status", 1}})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SortedIds(Read({{"parent.n", 6}})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(SortedIds(Read({{"parent.on", true}})), (std::vector<std::string>{"a"}));
  EXPECT_EQ(SortedIds(Read({{"parent.deep.k", "v"}})), (std::vector<std::string>{"a"}));
  // The JSON column reads back as its JSON text.
  Row got;
  ASSERT_TRUE(db_->FindByID(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  // With the row type, the column comes back as a string, so a caller has to parse it before
  // reaching for a key.
  ASSERT_TRUE(got["parent"].is_string());
  EXPECT_EQ(Json::parse(got["parent"].get<std::string>())["id"], "p1");
}

TEST_P(Seeded, NullRules) {
  Row none = Device("n", "x", 0);
  // Without the key the column is stored as null, which is not the same as the 0 it had.
  none.erase("status");
  Put({Device("a", "x", 1), Device("b", "x", 2), none});
  // A bare null asks for rows where the column is null. Written with $eq, as in the next check,
  // null is an ordinary comparison, which holds for no row in SQL.
  EXPECT_EQ(SortedIds(Read({{"status", nullptr}})), (std::vector<std::string>{"n"}));
  EXPECT_TRUE(Read({{"status", {{"$eq", nullptr}}}}).empty());
  EXPECT_EQ(SortedIds(Read({{"status", {{"$ne", nullptr}}}})), (std::vector<std::string>{"a", "b"}));
  // Row n is missing here although its status is not 1: comparing a null with 1 is not true in
  // SQL. A caller who wants such rows has to ask for null as an alternative, as the $or below
  // does.
  EXPECT_EQ(SortedIds(Read({{"status", {{"$ne", 1}}}})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(SortedIds(Read({{"status", {{"$exists", false}}}})), (std::vector<std::string>{"n"}));
  EXPECT_EQ(SortedIds(Read({{"$or", {{{"status", 1}}, {{"status", nullptr}}}}})),
            (std::vector<std::string>{"a", "n"}));
  EXPECT_EQ(SortedIds(Read({{"$and", {{{"name", "x"}}, {{"$or", {{{"status", 2}}, {{"id", "a"}}}}}}}})),
            (std::vector<std::string>{"a", "b"}));
}

TEST_P(Seeded, CountPagingAndOrder) {
  std::vector<Row> rows;
  for (int i = 0; i < 35; ++i) {
    // Two digits in each id, so that the order of the texts is the order of the numbers and "r10"
    // is the eleventh row.
    Row r = Device(fmt::format("r{:02d}", i), "n", i % 3);
    r["score"] = static_cast<double>(i);
    rows.push_back(r);
  }
  Put(rows);
  QueryOption q;
  q.with_count = true;
  q.limit = 10;
  std::vector<Row> page;
  auto n = db_->FindFilter(ctx_, project_, "device", q, Dest(page, &m_));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The count is that of all matching rows; the limit of 10 cuts just the page.
  EXPECT_EQ(*n, 35);
  EXPECT_EQ(page.size(), 10u);

  QueryOption o;
  // `sort` comes first and `sorts` breaks its ties: status rises, and among equal statuses the
  // score falls. The loop below checks this for each pair of neighbours.
  o.sort = {{"status", 1}};
  o.sorts = {{{"score", -1}}};
  auto ordered = Read(Json::object(), o);
  ASSERT_EQ(ordered.size(), 35u);
  for (size_t i = 1; i < ordered.size(); ++i) {
    int64_t s0 = ordered[i - 1]["status"], s1 = ordered[i]["status"];
    double c0 = ordered[i - 1]["score"], c1 = ordered[i]["score"];
    EXPECT_TRUE(s0 < s1 || (s0 == s1 && c0 > c1)) << i;
  }

  QueryOption skip_only;
  skip_only.skip = 10;
  EXPECT_EQ(Read(Json::object(), skip_only).size(), 35u) << "a skip without a limit takes no effect";
  QueryOption window;
  window.skip = 10;
  window.limit = 10;
  window.sort = {{"id", 1}};
  auto w = Read(Json::object(), window);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w.front()["id"], "r10");
  QueryOption zero;
  // A limit of 0 is a real limit and gives no rows, whereas an option whose limit was left alone
  // reads all of them.
  zero.limit = 0;
  EXPECT_TRUE(Read(Json::object(), zero).empty());

  QueryOption body;
  // Asks for the count without the rows: the total is answered and the destination stays empty.
  body.without_body = true;
  body.with_count = true;
  std::vector<Row> untouched;
  auto cnt = db_->FindFilter(ctx_, project_, "device", body, Dest(untouched, &m_));
  ASSERT_TRUE(cnt.has_value());
  EXPECT_EQ(*cnt, 35);
  EXPECT_TRUE(untouched.empty());

  QueryOption plain;
  plain.limit = 3;
  std::vector<Row> some;
  EXPECT_EQ(*db_->FindFilter(ctx_, project_, "device", plain, Dest(some, &m_)), 0) << "no count without withCount";
  EXPECT_EQ(some.size(), 3u);

  QueryOption filtered;
  filtered.filter = {{"status", 1}};
  // Of 0 to 34, the numbers that leave 1 when divided by 3 are 1, 4 and so on up to 34, which
  // makes twelve.
  EXPECT_EQ(*db_->FindCount(ctx_, project_, "device", filtered), 12);
}

// Rows of one batch need not have the same keys. A column that one row sets and another lacks is
// null in the second, not a value carried over from its neighbour.
TEST_P(Seeded, ABatchWhoseRowsSetDifferentColumns) {
  Row a = Device("a", "x", 1);
  a["score"] = 2.5;
  Row b{{"id", "b"}};
  Put({a, b});
  Row got;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "b", Dest(got, &m_)).has_value());
  EXPECT_TRUE(got["score"].is_null());
  EXPECT_TRUE(got["createTime"].is_string()) << "each row gets its creation time";
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["score"], 2.5);
  // All or none: a batch with a failing row leaves nothing behind.
  Row c{{"id", "c"}};
  // Row c is new and valid, while this one repeats the stored key "a". The extra "flag" gives the
  // two rows different columns, so the rule of all or none is tried on a mixed batch.
  Row dup = Device("a", "again", 1);
  dup["flag"] = true;
  auto n = db_->Create(ctx_, project_, "device", Item(std::vector<Row>{c, dup}, &m_));
  EXPECT_FALSE(n.has_value());
  EXPECT_TRUE(Read({{"id", "c"}}).empty());
  // An empty list is an error for the caller, not a write of zero rows.
  auto empty = db_->Save(ctx_, project_, "device", Item(std::vector<Row>{}, &m_));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code, 100030001);
}

TEST_P(Seeded, ProjectionNarrowsToTheRowType) {
  Put({Device("a", "x", 1)});
  QueryOption q;
  // With a row type it is the keys that choose the columns: "name" is read although its value is
  // 0, and keys that are no column of the model, the empty one included, are dropped without an
  // error.
  q.project = {{"name", 0}, {"bogus", 1}, {"", 1}};
  std::vector<Row> rows;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "device", q, Dest(rows, &m_)).has_value());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{{"name", "x"}}));
  // Map rows: every key is a column name, quoted; the rows hold exactly the columns read.
  std::vector<Row> maps;
  QueryOption mq;
  // Without a row type there is nothing to narrow by, so an unknown key would go to the server and
  // fail there.
  mq.project = {{"name", 1}, {"status", 1}};
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "device", mq, Dest(maps)).has_value());
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0], (Row{{"name", "x"}, {"status", 1}}));
}

// A grid holds what a list of rows holds, row by row: the model's columns once each, values decoded by their types.
TEST_P(Seeded, AGridHoldsTheValuesAListHolds) {
  Row a = Device("a", "x", 1);
  a["flag"] = true;
  a["score"] = 1.5;
  a["createTime"] = "2024-01-02 03:04:05";
  Put({a, Device("b", "y", 2)});
  // First no projection, which reads the model's columns, then one whose keys are in another order
  // than the model's and include an unknown name. The grid has to drop that name just as the list
  // does.
  for (const Json& project : {Json::object(), Json{{"flag", 1}, {"score", 1}, {"name", 1}, {"bogus", 1}}}) {
    QueryOption q;
    q.project = project;
    q.sort = SortMap{{"id", 1}};
    std::vector<Row> rows;
    ASSERT_TRUE(db_->FindFilter(ctx_, project_, "device", q, Dest(rows, &m_)).has_value());
    RowGrid grid;
    ASSERT_TRUE(db_->FindFilter(ctx_, project_, "device", q, Dest(grid, &m_)).has_value());
    ASSERT_EQ(grid.values.size(), rows.size()) << project.dump();
    ASSERT_EQ(rows.size(), 2u);
    for (size_t r = 0; r < rows.size(); ++r) {
      // Puts the grid's row together again by column name, so that it can be compared whole with
      // the row of the list; the order of the columns then plays no part.
      Row from_grid = Row::object();
      ASSERT_EQ(grid.values[r].size(), grid.columns.size());
      for (size_t c = 0; c < grid.columns.size(); ++c) {
        EXPECT_FALSE(from_grid.contains(grid.columns[c])) << "each column once: " << grid.columns[c];
        from_grid[grid.columns[c]] = grid.values[r][c];
      }
      EXPECT_EQ(from_grid, rows[r]) << project.dump();
    }
  }
}

TEST_P(Seeded, DeleteAndUpdateWithoutAConditionAreRefused) {
  Put({Device("a", "x", 1), Device("b", "x", 2)});
  // Three ways to write a filter that ends up without a condition: an empty object, a column with
  // no operator, an $or with no alternatives. Taken literally, each would delete or change the
  // whole table.
  for (Json f : {Json::object(), Json{{"status", Json::object()}}, Json{{"$or", Json::array()}}}) {
    QueryOption q;
    q.filter = f;
    auto d = db_->DeleteFilter(ctx_, project_, "device", q);
    ASSERT_FALSE(d.has_value()) << f.dump();
    EXPECT_EQ(d.error().status, 400);
    EXPECT_EQ(d.error().code, 100030001);
    Row change{{"name", "y"}};
    auto u = db_->UpdateMany(ctx_, project_, "device", q, Item(change));
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().code, 100030001);
  }
  Row keyless{{"name", "y"}};
  auto one = db_->UpdateOne(ctx_, project_, "device", Item(keyless, &m_));
  ASSERT_FALSE(one.has_value()) << "a row without its key selects nothing";
  EXPECT_EQ(one.error().code, 100030001);
  // Both rows are still there and still carry the old name, so none of the refused calls had a
  // partial effect.
  EXPECT_EQ(Read(Json::object()).size(), 2u);
  EXPECT_EQ(Read({{"name", "x"}}).size(), 2u);

  QueryOption q;
  q.filter = {{"status", 2}};
  auto d = db_->DeleteFilter(ctx_, project_, "device", q);
  ASSERT_TRUE(d.has_value());
  // Status 2 belongs to row b alone. The delete by id then takes row a, and the table is empty.
  EXPECT_EQ(*d, 1);
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, "device", "a").has_value());
  EXPECT_TRUE(Read(Json::object()).empty());
}

TEST_P(Seeded, UpdatesFromARowSkipZeroValuesFromAMapWriteEveryKey) {
  Row a = Device("a", "first", 5);
  a["score"] = 1.5;
  Put({a});
  Row before;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(before, &m_)).has_value());

  // With the model, an empty text and a 0 count as not set, so of the three keys just the status
  // is written. The name stays "first" and the score 1.5.
  Row change{{"name", ""}, {"status", 7}, {"score", 0}};
  auto n = db_->UpdateByID(ctx_, project_, "device", "a", Item(change, &m_));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  Row got;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["name"], "first");
  EXPECT_EQ(got["status"], 7);
  EXPECT_EQ(got["score"], 1.5);
  EXPECT_EQ(got["createTime"], before["createTime"]);

  // The same kind of values without the model: the row is taken as a plain map, and the empty name
  // and the 0 are written. This is the way to clear a column on purpose.
  Row map{{"name", ""}, {"status", 0}};
  ASSERT_TRUE(db_->Update(ctx_, project_, "device", "a", Item(map)).has_value());
  Row got2;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got2, &m_)).has_value());
  EXPECT_EQ(got2["name"], "");
  EXPECT_EQ(got2["status"], 0);

  // The row's own key selects the row.
  Row keyed{{"id", "a"}, {"name", "by key"}};
  ASSERT_EQ(*db_->UpdateModel(ctx_, project_, "device", Item(keyed, &m_)), 1);
  QueryOption q;
  // Finds the row through the status 0 that the map update left behind, so this step depends on
  // the one before it.
  q.filter = {{"status", 0}};
  Row bulk{{"flag", true}};
  ASSERT_EQ(*db_->UpdateFilter(ctx_, project_, "device", q, Item(bulk, &m_)), 1);
  Row got3;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got3, &m_)).has_value());
  EXPECT_EQ(got3["name"], "by key");
  EXPECT_EQ(got3["flag"], true);
}

TEST_P(Seeded, ReplaceOverwritesEveryColumnOrInserts) {
  Row a = Device("a", "first", 5);
  a["score"] = 1.5;
  a["flag"] = true;
  Put({a});
  Row before;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(before, &m_)).has_value());

  // Carries two columns. Unlike an update, a replace treats the ones it lacks as null; the
  // creation time is the exception and is kept from the stored row.
  Row replacement{{"id", "a"}, {"name", "second"}};
  auto n = db_->ReplaceByID(ctx_, project_, "device", "a", Item(replacement, &m_));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  Row got;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["name"], "second");
  EXPECT_TRUE(got["status"].is_null());
  EXPECT_TRUE(got["score"].is_null());
  EXPECT_TRUE(got["flag"].is_null());
  EXPECT_TRUE(got["tableId"].is_null());
  EXPECT_EQ(got["createTime"], before["createTime"]) << "the creation time it did not carry stays";

  // No row with the id: inserted.
  Row fresh{{"id", "z"}, {"name", "new"}};
  ASSERT_TRUE(db_->Replace(ctx_, project_, "device", "z", Item(fresh, &m_)).has_value());
  Row z;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "z", Dest(z, &m_)).has_value());
  EXPECT_EQ(z["name"], "new");
  // The inserted row carried no creation time either, and as there was none to keep it got a new
  // one.
  EXPECT_TRUE(z["createTime"].is_string());

  // A row without its key is inserted by ReplaceOne; an id that exists is overwritten.
  TableModel serial;
  serial.columns = {{"seq", ColType::kSerial, 0, true}, {"name", ColType::kString}};
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "serial", &serial).has_value());
  // Has no "seq", so the server numbers the rows itself. The same row given twice therefore ends
  // up as two rows, not as one row overwritten.
  Row nokey{{"name", "one"}};
  ASSERT_TRUE(db_->ReplaceOne(ctx_, project_, "serial", Item(nokey, &serial)).has_value());
  ASSERT_TRUE(db_->ReplaceOne(ctx_, project_, "serial", Item(nokey, &serial)).has_value());
  std::vector<Row> serials;
  ASSERT_TRUE(db_->FindMany(ctx_, project_, "serial", QueryOption{}, Dest(serials, &serial)).has_value());
  EXPECT_EQ(serials.size(), 2u);
  // Here the row carries its key and the key is stored, so ReplaceOne overwrites row z, which the
  // Replace above had inserted.
  Row over{{"id", "z"}, {"name", "again"}, {"status", 3}};
  ASSERT_TRUE(db_->ReplaceOne(ctx_, project_, "device", Item(over, &m_)).has_value());
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "z", Dest(z, &m_)).has_value());
  EXPECT_EQ(z["name"], "again");
  EXPECT_EQ(z["status"], 3);

  // A replace by filter that matches nothing inserts the row.
  QueryOption q;
  q.filter = {{"name", "nobody"}};
  Row other{{"id", "o"}, {"name", "other"}};
  ASSERT_TRUE(db_->ReplaceFilter(ctx_, project_, "device", q, Item(other, &m_)).has_value());
  EXPECT_EQ(Read({{"id", "o"}}).size(), 1u);
}

TEST_P(Seeded, ReplaceOnePassesTheDriversErrorOn) {
  TableModel strict;
  // The column "must" does not take null, and the row below leaves it out, so the refusal comes
  // from the server and not from a check of the store.
  strict.columns = {{"id", ColType::kString, 64, true}, {"must", ColType::kString, 0, false, true}};
  ASSERT_TRUE(db_->CreateDB(ctx_, project_).has_value());
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, "strict", &strict).has_value());
  Row missing{{"id", "a"}};
  auto r = db_->ReplaceOne(ctx_, project_, "strict", Item(missing, &strict));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 0) << "the refusal comes back as the driver gave it, without a code";
  EXPECT_FALSE(r.error().IsResponse());
  // The same refusal through Replace comes back with the store's own code. Callers of the two
  // methods therefore see different errors for one cause.
  auto c = db_->Replace(ctx_, project_, "strict", "a", Item(missing, &strict));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, 100030001);
}

TEST_P(Seeded, DocumentsAreNeverBound) {
  Put({Device("a", "x", 1)});
  // An object as the operand of $gt, a list inside a list, and an $and that is an object where an
  // array belongs. None of them has a meaning as a bound value, so the store answers with status
  // 400.
  for (Json f : {Json{{"status", {{"$gt", {{"a", 1}}}}}}, Json{{"tableId", {{"t1"}, "t2"}}},
                 Json{{"$and", {{"status", {{"$gt", 0}}}}}}}) {
    QueryOption q;
    q.filter = f;
    std::vector<Row> rows;
    auto r = db_->FindFilter(ctx_, project_, "device", q, Dest(rows, &m_));
    ASSERT_FALSE(r.has_value()) << f.dump();
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, 100030001);
  }
  // The rule holds for writes as well: this row comes without a model, so no column type could say
  // how to store the nested object.
  Row map{{"id", "b"}, {"name", {{"nested", 1}}}};
  auto w = db_->Create(ctx_, project_, "device", Item(map));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code, 100030001);
}

TEST_P(Seeded, QuotesInKeysStayInsideOneIdentifier) {
  // A column whose name holds the dialect's quote character, and keys built to break out of the quotes.
  std::string q = GetParam() == "mysql" ? "`" : "\"";
  TableModel odd;
  // The name contains the very character that ends an identifier in this dialect, so it works as a
  // column only if the quoting doubles that character.
  odd.columns = {{"id", ColType::kString, 64, true}, {"we" + q + "ird", ColType::kString}, {"name", ColType::kString}};
  std::vector<Row> rows{Row{{"id", "a"}, {"we" + q + "ird", "v1"}, {"name", "n1"}},
                        Row{{"id", "b"}, {"we" + q + "ird", "v2"}, {"name", "n2"}}};
  ASSERT_TRUE(db_->Save(ctx_, project_, "odd", Item(rows, &odd)).has_value());

  QueryOption f;
  f.filter = {{"we" + q + "ird", "v1"}};
  std::vector<Row> got;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "odd", f, Dest(got, &odd)).has_value());
  EXPECT_EQ(Ids(got), (std::vector<std::string>{"a"}));

  // Closes the identifier, adds OR 1=1 and opens another one. If the quotes were not doubled, the
  // condition would hold for both rows; properly quoted it is one long column name that the table
  // does not have.
  std::string evil = "name" + q + " = " + q + "name" + q + " OR 1=1 OR " + q + "name";
  QueryOption e;
  e.filter = {{evil, "nothing"}};
  std::vector<Row> none;
  auto r = db_->FindFilter(ctx_, project_, "odd", e, Dest(none, &odd));
  EXPECT_FALSE(r.has_value()) << "the key names one column that does not exist";
  EXPECT_TRUE(none.empty());

  QueryOption p;
  // The odd name also has to come back unchanged as the key of the result row.
  p.project = {{"we" + q + "ird", 1}};
  std::vector<Row> maps;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "odd", p, Dest(maps)).has_value());
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].size(), 1u);
  EXPECT_TRUE(maps[0].contains("we" + q + "ird"));
  QueryOption ep;
  ep.project = {{evil, 1}};
  std::vector<Row> maps2;
  EXPECT_FALSE(db_->FindFilter(ctx_, project_, "odd", ep, Dest(maps2)).has_value());
  QueryOption es;
  // A sort key goes through the same quoting; here it tries to smuggle in a subquery after the
  // column.
  es.sort = {{"name" + q + " desc, (SELECT 1) " + q, 1}};
  EXPECT_FALSE(db_->FindFilter(ctx_, project_, "odd", es, Dest(maps2)).has_value());
}

TEST_P(Seeded, TimeValuesCompareAsLocalTimeText) {
  Row a = Device("a", "x", 1);
  a["createTime"] = "2024-05-01 08:00:00";
  Row b = Device("b", "x", 1);
  b["createTime"] = "2024-05-03 08:00:00";
  Put({a, b});
  // Midnight in local time between the two rows. The stored values are local time texts, so the
  // instant has to be written in the same zone before it is compared.
  auto t = util::Time::Date(2024, 5, 2, 0, 0, 0, 0, util::Zone::Local()).SysTime();
  EXPECT_EQ(Ids(Read({{"createTime", {{"$gte", TimeValue(t)}}}})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Ids(Read({{"createTime", {{"$lt", "2024-05-02 00:00:00"}}}})), (std::vector<std::string>{"a"}));
  // Equality is the strict check: in any zone other than UTC, an instant written as UTC would miss
  // row a by the zone's offset.
  auto exact = util::Time::Date(2024, 5, 1, 8, 0, 0, 0, util::Zone::Local()).SysTime();
  EXPECT_EQ(Ids(Read({{"createTime", TimeValue(exact)}})), (std::vector<std::string>{"a"}));
  Row got;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["createTime"], "2024-05-01 08:00:00");
}

TEST_P(Seeded, StatementLogCarriesNoValues) {
  auto cfg = ConfigFor(GetParam());
  // The shared client has its settings already, so the test opens a second one with Debug on,
  // against the same database.
  cfg.Debug = true;
  if (GetParam() == "sqlite3") cfg.Sqlite3.Path = store().core().sqlite->main_path();
  auto opened = NewDB(cfg, core::SystemClock());
  ASSERT_TRUE(opened.has_value());
  std::string file = std::filesystem::temp_directory_path() / ("sqllog-" + RandomSuffix() + ".txt");
  log::Options o;
  o.level = 4;
  o.output = "file";
  o.output_file = file;
  ASSERT_TRUE(log::InitLogger(o).has_value());
  Row secret = Device("a", "secret-value-4711", 1);
  auto n = opened->client->Save(ctx_, project_, "device", Item(secret, &m_));
  // The logger goes back to stderr before the result of the save is checked. An ASSERT that failed
  // earlier would leave the test with the logger still writing to the file.
  log::Options back;
  back.output = "stderr";
  ASSERT_TRUE(log::InitLogger(back).has_value());
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Makes sure that the statement was logged at all; without this the next check would also pass
  // on an empty file.
  EXPECT_NE(text.find("INSERT INTO"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-value-4711"), std::string::npos) << text;
  opened->cleanup();
  std::filesystem::remove(file);
}

TEST_P(Seeded, GroupsAndAggregates) {
  Row a = Device("a", "x", 1);
  a["department"] = "dept1";
  a["score"] = 2.0;
  Row b = Device("b", "x", 1);
  b["department"] = "dept1";
  b["score"] = 4.0;
  Row c = Device("c", "x", 1);
  c["department"] = "dept2";
  c["score"] = 10.0;
  Put({a, b, c});
  QueryOption q;
  // The key "d" is the name in the result, "$department" the column grouped by.
  q.group_by = {{"d", "$department"}};
  // Three aggregates: the number of ids, the sum of a column, and a sum of the constant 1, which
  // counts rows. For dept1 they give 2, 2.0 + 4.0 = 6.0 and 2.
  q.group_fields = {{"n", {{"$count", "$id"}}}, {"total", {{"$sum", "$score"}}}, {"rows", {{"$sum", 1}}}};
  q.sort = {{"d", 1}};
  q.with_count = true;
  std::vector<Row> groups;
  auto n = db_->FindFilter(ctx_, project_, "device", q, Dest(groups));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // With grouping, the count is the number of groups, not that of the three rows.
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["d"], "dept1");
  EXPECT_EQ(groups[0]["n"], 2);
  EXPECT_EQ(groups[0]["rows"], 2);
  EXPECT_DOUBLE_EQ(groups[0]["total"].get<double>(), 6.0);
  EXPECT_EQ(groups[1]["d"], "dept2");
  EXPECT_EQ(groups[1]["n"], 1);

  // A plain key with an empty text names the column itself.
  QueryOption plain;
  plain.group_by = {{"department", ""}};
  plain.group_fields = {{"m", {{"$max", "$score"}}}};
  plain.sort = {{"department", -1}};
  std::vector<Row> g2;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "device", plain, Dest(g2)).has_value());
  ASSERT_EQ(g2.size(), 2u);
  // The order is descending, so dept2 comes first, with its single score of 10.
  EXPECT_EQ(g2[0]["department"], "dept2");
  EXPECT_DOUBLE_EQ(g2[0]["m"].get<double>(), 10.0);
}

TEST_P(Seeded, DateBucketsComeInOrderAndCountAsGroups) {
  std::vector<Row> rows;
  int i = 0;
  // The times are deliberately out of order and the query below sets no sort: the ascending order
  // of the days has to come from the store.
  for (const char* t : {"2024-05-03 10:00:00", "2024-05-01 08:00:00", "2024-05-01 09:30:00", "2024-05-02 23:59:59",
                        "2024-05-03 00:00:01"}) {
    Row r = Device("r" + std::to_string(i++), "x", 1);
    r["createTime"] = t;
    rows.push_back(r);
  }
  Put(rows);
  QueryOption q;
  q.group_by = {{"day", {{"$dateToString", {{"format", "%Y-%m-%d"}, {"date", "$createTime"}}}}}};
  q.group_fields = {{"n", {{"$count", "$id"}}}};
  q.with_count = true;
  std::vector<Row> days;
  auto n = db_->FindFilter(ctx_, project_, "device", q, Dest(days));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // Five rows fall on three days: two on the first, one on the second, two on the third.
  EXPECT_EQ(*n, 3) << "three buckets";
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0]["day"], "2024-05-01");
  EXPECT_EQ(days[0]["n"], 2);
  EXPECT_EQ(days[1]["day"], "2024-05-02");
  EXPECT_EQ(days[2]["day"], "2024-05-03");
  EXPECT_EQ(days[2]["n"], 2);

  QueryOption one;
  one.filter = {{"id", "r0"}};
  one.group_by = q.group_by;
  // FindCount respects the grouping too: the one matching row makes one bucket.
  EXPECT_EQ(*db_->FindCount(ctx_, project_, "device", one), 1);

  QueryOption hours;
  hours.group_by = {{"h", {{"$hour", "$createTime"}}}};
  hours.group_fields = {{"n", {{"$count", "$id"}}}};
  std::vector<Row> hs;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "device", hours, Dest(hs)).has_value());
  ASSERT_EQ(hs.size(), 5u);
  // Hours are texts of two digits, which sort like numbers. The five times lie in the hours 00,
  // 08, 09, 10 and 23, so each has a bucket of its own.
  EXPECT_EQ(hs[0]["h"], "00");
  EXPECT_EQ(hs[4]["h"], "23");

  // The user-table read: its buckets, no order of its own.
  QueryOption table;
  table.group_by = {{"m", {{"$dateToString", {{"format", "%Y-%m"}, {"date", "$createTime"}}}}}};
  table.group_fields = {{"n", {{"$count", "$id"}}}};
  std::vector<Row> ms;
  ASSERT_TRUE(db_->FindFilterTable(ctx_, project_, "device", table, Dest(ms), Json::object()).has_value());
  // The five rows are all in May 2024, so the monthly format puts them into one bucket.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0]["m"], "2024-05");
  EXPECT_EQ(ms[0]["n"], 5);
}

TEST_P(Seeded, TimeWordsEndToEnd) {
  // Set before the rows are written, so that the stamps of the writes and the time words of the
  // filters share the same present, 2024-05-15 10:20:30.
  UseClock(std::make_shared<FakeClock>(util::Time::Date(2024, 5, 15, 10, 20, 30, 0, util::Zone::Local()).SysTime()));
  std::vector<Row> rows;
  struct At {
    const char* id;
    const char* time;
  };
  // The rows sit on the edges: "week" is the first second that 前7天 covers, "old" the second before
  // it, and "tomorrow" the first second after today.
  for (auto [id, t] : {At{"today", "2024-05-15 09:00:00"}, At{"yesterday", "2024-05-14 23:00:00"},
                       At{"week", "2024-05-08 00:00:00"}, At{"old", "2024-05-07 23:59:59"},
                       At{"tomorrow", "2024-05-16 00:00:00"}}) {
    Row r = Device(id, "x", 1);
    r["createTime"] = t;
    rows.push_back(r);
  }
  Put(rows);
  EXPECT_EQ(SortedIds(Read({{"createTime", "今天"}})), (std::vector<std::string>{"today"}));
  // The seven days end before today, so the row "today" is not among them: the range runs from the
  // 8th to the end of the 14th.
  EXPECT_EQ(SortedIds(Read({{"createTime", "前7天"}})), (std::vector<std::string>{"week", "yesterday"}));
  EXPECT_EQ(SortedIds(Read({{"createTime", "明天"}})), (std::vector<std::string>{"tomorrow"}));
  EXPECT_EQ(SortedIds(Read({{"$or", {{{"createTime", "今天"}}, {{"id", "old"}}}}})),
            (std::vector<std::string>{"old", "today"}));
  // A user table's own time column, named by its descriptor.
  QueryOption q;
  // The five rows were stamped with the pinned clock's present when they were written, so the
  // condition on updateTime holds for all of them, and the one on createTime does the selecting.
  q.filter = {{"updateTime", "今天"}, {"createTime", "昨天"}};
  std::vector<Row> got;
  Json columns = {{"createTime", {{"format", "YYYY-MM-DD hh:mm:ss"}}}};
  ASSERT_TRUE(db_->FindFilterTable(ctx_, project_, "device", q, Dest(got, &m_), columns).has_value());
  EXPECT_EQ(SortedIds(got), (std::vector<std::string>{"yesterday"}));

  // A count the word cannot read is logged, and the text reaches the database unchanged.
  std::string file = std::filesystem::temp_directory_path() / ("tw-" + RandomSuffix() + ".txt");
  log::Options o;
  o.level = 4;
  o.output = "file";
  o.output_file = file;
  ASSERT_TRUE(log::InitLogger(o).has_value());
  QueryOption bad;
  // The number between 前 and 天 has a fraction. The word is not replaced by a range of times, so it
  // goes to the server as the plain text it is.
  bad.filter = {{"createTime", "前1.5天"}};
  std::vector<Row> none;
  auto r = db_->FindFilter(ctx_, project_, "device", bad, Dest(none, &m_));
  log::Options back;
  back.output = "stderr";
  ASSERT_TRUE(log::InitLogger(back).has_value());
  // The servers differ here: PostgreSQL refuses to compare a timestamp with such a text and names
  // it in the error, while the other two run the read and find nothing.
  if (GetParam() == "postgres") {
    ASSERT_FALSE(r.has_value()) << "PostgreSQL refuses the text as a timestamp";
    EXPECT_NE(r.error().Text().find("前1.5天"), std::string::npos) << r.error().Text();
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  EXPECT_TRUE(none.empty());
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("时间周期转数字失败:"), std::string::npos) << ss.str();
  std::filesystem::remove(file);
}

TEST_P(Seeded, TextHoldingNulIsRefusedOnPostgresAndKeptWholeElsewhere) {
  Put({Device("a", "a", 1)});
  // The length is given because a string built from the literal alone would end at the NUL: three
  // letters, the NUL and six letters make 10.
  const std::string secret("abc\0secret", 10);
  Row row = Device("s", secret, 1);
  auto w = db_->Save(ctx_, project_, "device", Item(row, &m_));
  QueryOption q;
  // Cut at its NUL this would be "a", the name of the stored row, so a cut value would show as a
  // wrong match.
  q.filter = {{"name", std::string("a\0zzz", 5)}};
  std::vector<Row> rows;
  auto r = db_->FindFilter(ctx_, project_, "device", q, Dest(rows, &m_));
  Row update{{"name", secret}};
  auto u = db_->UpdateByID(ctx_, project_, "device", "a", Item(update, &m_));
  if (GetParam() == "postgres") {
    // PostgreSQL's text ends at a NUL: the value would be cut there, so it is refused before any statement.
    for (const Error* e : {w ? nullptr : &w.error(), r ? nullptr : &r.error(), u ? nullptr : &u.error()}) {
      // The pointer is null where an operation succeeded, so this reports a save, read or update
      // that got through.
      ASSERT_NE(e, nullptr) << "a value holding NUL went to PostgreSQL";
      EXPECT_EQ(e->status, 400);
      EXPECT_EQ(e->code, 100030001);
      EXPECT_TRUE(Is(*e, ErrorKind::kInvalidInput)) << e->Text();
    }
    EXPECT_TRUE(Read({{"id", "s"}}).empty()) << "nothing stored";
    EXPECT_EQ(Read({{"id", "a"}}).at(0)["name"], "a") << "nothing changed";
  } else {
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(rows.empty()) << "\"a\\0zzz\" is not \"a\"";
    EXPECT_EQ(Read({{"id", "s"}}).at(0)["name"], secret) << "stored whole";
  }
}

TEST_P(Seeded, NonFiniteNumbersAreRefusedAndReadAsNull) {
  // Covers numbers and texts, with different case, a sign and blanks around, since a text given
  // for a numeric column is read as a number before it is stored.
  for (Json bad : {Json("NaN"), Json("Infinity"), Json("-inf"), Json(" nan "), Json(std::nan("")), Json(INFINITY)}) {
    Row row = Device("n", "x", 1);
    row["score"] = bad;
    auto w = db_->Save(ctx_, project_, "device", Item(row, &m_));
    ASSERT_FALSE(w.has_value()) << bad.dump();
    EXPECT_EQ(w.error().code, 100030001);
    EXPECT_TRUE(Is(w.error(), ErrorKind::kInvalidInput));
  }
  EXPECT_TRUE(Read({{"id", "n"}}).empty());
  Row ok = Device("f", "x", 1);
  // The counterpart: an ordinary number given as text is accepted and reads back as the number
  // 2.5.
  ok["score"] = "2.5";
  Put({ok});
  EXPECT_EQ(Read({{"id", "f"}}).at(0)["score"], 2.5);
  // A value that reached the column some other way has no JSON form: it is answered as null.
  if (GetParam() == "mysql") return;  // MariaDB cannot hold one
  // In SQLite the literal 9e999 is too large for a double and becomes infinity; PostgreSQL takes
  // NaN as a quoted text.
  std::string nan = GetParam() == "postgres" ? "'NaN'" : "9e999";
  // Written with a raw statement, as the store itself would refuse the value.
  Sql(project_, "UPDATE " + store().GetTableName(project_, "device") + " SET \"score\" = " + nan);
  auto got = Read({{"id", "f"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["score"].is_null()) << got[0].dump();
  std::vector<Row> plain;
  ASSERT_TRUE(db_->FindFilter(ctx_, project_, "device", QueryOption{}, Dest(plain)).has_value());
  EXPECT_TRUE(plain.at(0)["score"].is_null()) << "without a row type too";
}

TEST_P(Seeded, AReplaceThatOverwritesAStoredRowWritesEveryColumn) {
  Row a = Device("a", "first", 5);
  a["score"] = 1.5;
  a["flag"] = true;
  Put({a});
  Row before;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(before, &m_)).has_value());
  // The filter matches nothing: the row goes in by its key and meets the stored one.
  QueryOption q;
  // Selecting by a filter, not by the key, is what leads here to the insert path: no row is called
  // "nobody", although the key "a" is taken.
  q.filter = {{"name", "nobody"}};
  Row over{{"id", "a"}, {"name", "second"}};
  ASSERT_TRUE(db_->ReplaceFilter(ctx_, project_, "device", q, Item(over, &m_)).has_value());
  Row got;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["name"], "second");
  // The four columns that the new row does not carry had values before; a plain upsert of just the
  // carried columns would leave them standing.
  for (const char* c : {"status", "score", "flag", "tableId"}) EXPECT_TRUE(got[c].is_null()) << c << ": " << got.dump();
  EXPECT_EQ(got["createTime"], before["createTime"]) << "the creation time it did not carry stays";
  // A list of rows overwrites the same way.
  std::vector<Row> list{Row{{"id", "a"}, {"status", 7}}};
  ASSERT_TRUE(db_->ReplaceOne(ctx_, project_, "device", Item(list, &m_)).has_value());
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["status"], 7);
  // The list's row has no name, so "second", written a moment ago, is gone as well.
  EXPECT_TRUE(got["name"].is_null()) << got.dump();
}

TEST_P(Seeded, ListsLongerThanTheServersPlaceholderLimit) {
  Put({Device("a", "x", 1, "t1"), Device("b", "x", 2, "t2"), Device("c", "x", 3, "t3")});
  Json ids = Json::array();
  // With 70000 values, one placeholder per value is out of reach: PostgreSQL and MariaDB count the
  // parameters of a statement in 16 bits, which ends at 65535.
  for (int i = 0; i < 70000; ++i) ids.push_back("none-" + std::to_string(i));
  ids.push_back("a");
  ids.push_back("c");
  Json statuses = Json::array();
  // The numbers 3 to 70002, so of the statuses 1, 2 and 3 just that of row c is in the list.
  for (int i = 0; i < 70000; ++i) statuses.push_back(i + 3);
  EXPECT_EQ(SortedIds(Read({{"id", {{"$in", ids}}}})), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(SortedIds(Read({{"id", ids}})), (std::vector<std::string>{"a", "c"}));
  // The exclusion has to look at the whole list at once: if it were split into parts joined by OR,
  // a row listed in one part would pass through another.
  EXPECT_EQ(SortedIds(Read({{"id", {{"$nin", ids}}}})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(SortedIds(Read({{"status", {{"$in", statuses}}}})), (std::vector<std::string>{"c"}));
  EXPECT_EQ(SortedIds(Read({{"id", {{"$not", {{"$in", ids}}}}}})), (std::vector<std::string>{"b"}));
  QueryOption del;
  del.filter = {{"id", ids}};
  // A delete takes the same long list and removes a and c in one call.
  auto n = db_->DeleteFilter(ctx_, project_, "device", del);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 2);
}

// A failed statement is logged with its head only: a batch of a thousand rows would otherwise write a line of
// hundreds of kilobytes for each failure.
TEST_P(QueryTest, AFailedLongStatementIsLoggedShortened) {
  TableModel m = DeviceModel();
  std::vector<Row> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(Device("device-" + std::to_string(i), "n", i));
  ASSERT_TRUE(db_->Save(ctx_, project_, "device", Item(rows, &m)).has_value());
  const auto path = std::filesystem::temp_directory_path() / ("sqllog-" + project_ + ".txt");
  log::Options o;
  o.level = 5;
  o.output = "file";
  o.output_file = path.string();
  ASSERT_TRUE(log::InitLogger(o).has_value());
  // The same ids again: the batch insert fails on its keys.
  auto n = db_->Create(ctx_, project_, "device", Item(rows, &m));
  log::Options back;
  back.output = "stderr";
  (void)log::InitLogger(back);
  EXPECT_FALSE(n.has_value());
  std::ifstream in(path);
  std::string line, logged;
  while (std::getline(in, line)) {
    // Keeps the last matching line, should more than one have been written.
    if (line.find("sql error") != std::string::npos) logged = line;
  }
  // Removed before the first ASSERT, so that a failing test leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(logged.empty());
  EXPECT_LT(logged.size(), 4096u) << logged.substr(0, 300);
  // The shortened statement ends in a note of its size, and the next check sees that its beginning
  // is still readable.
  EXPECT_NE(logged.find(" bytes)"), std::string::npos) << logged.substr(0, 300);
  EXPECT_NE(logged.find("INSERT INTO"), std::string::npos) << logged.substr(0, 300);
}

// Read-modify-writes of 20 clients at once, each reading the row locked inside its transaction: none is lost, and
// none fails (on SQLite a read that went stale before the write would fail it as "database is locked").
TEST_P(QueryTest, LockedReadsSerialiseReadModifyWrites) {
  ASSERT_TRUE(db_->CreateDB(ctx_, project_));
  const std::string table = store().GetTableName(project_, "counter");
  // Created by a raw statement with two columns, so the test works without a model from here on.
  Sql(project_, "CREATE TABLE " + table + " (" + store().GetField("id") + " VARCHAR(64) PRIMARY KEY, " +
                    store().GetField("n") + " BIGINT)");
  ASSERT_TRUE(db_->Create(ctx_, project_, "counter", Item(Row{{"id", "c"}, {"n", 5}})));
  constexpr int kClients = 20;
  constexpr int kEach = 10;
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> clients;
  // Twenty threads add 1 ten times each. The shared client allows 8 open connections, so the
  // threads compete for connections as well as for the row.
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto st = db_->Transaction(ctx_, [&](SimpleClient& tx) -> Status {
          QueryOption q;
          q.filter = Json{{"id", "c"}};
          // Without the lock two transactions could both read 5 and both write 6, and one
          // increment would be lost. The read has to go through `tx`, because the lock belongs to
          // the transaction and lasts until it ends.
          q.lock_rows = true;
          std::vector<Row> rows;
          if (auto n = tx.FindMany(ctx_, project_, "counter", q, Dest(rows)); !n) return Fail(n.error());
          if (rows.size() != 1) return Fail(Errorf("no row"));
          // Read without a row type, the number may arrive as a number or as text, so both are
          // handled, here and at the end.
          const int64_t n =
              rows[0]["n"].is_string() ? std::stoll(rows[0]["n"].get<std::string>()) : rows[0]["n"].get<int64_t>();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for a lost update, were there one
          // The new value is computed in the client from the row read above, not by the server,
          // which is what makes the test sensitive to a stale read.
          if (auto u = tx.Update(ctx_, project_, "counter", Json("c"), Item(Row{{"n", n + 1}})); !u) {
            return Fail(u.error());
          }
          return Ok();
        });
        if (!st) {
          ++failed;
          // The counter is atomic and needs no lock; the text does, because several threads may
          // fail at the same moment.
          std::lock_guard lock(mu);
          if (first_failure.empty()) first_failure = st.error().Text();
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they are joined before anything is
  // checked.
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0) << first_failure;
  const Rows rows = Sql(project_, "SELECT " + store().GetField("n") + " FROM " + table);
  ASSERT_EQ(rows.values.size(), 1u);
  const Json& n = rows.values[0][0];
  // Starting at 5, 200 increments have to end at exactly 205.
  EXPECT_EQ(n.is_string() ? std::stoll(n.get<std::string>()) : n.get<int64_t>(), 5 + kClients * kEach);
}

// Seeded derives from this fixture but is a suite of its own and needs its own instantiation, at
// the end.
CORE_SQL_DIALECTS(QueryTest);
// The stamps a write leaves are the store's clock's present: the creation time once, the update time each write.
TEST_P(Seeded, WriteStampsComeFromTheStoresClock) {
  // Kept in a variable as well as handed to the store, so that the test can move the time while
  // the client is open.
  auto clock = std::make_shared<FakeClock>(util::Time::Date(2024, 5, 15, 10, 20, 30, 0, util::Zone::Local()).SysTime());
  UseClock(clock);
  Put({Device("a", "x", 1)});
  Row got;
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["createTime"], "2024-05-15 10:20:30");
  EXPECT_EQ(got["updateTime"], "2024-05-15 10:20:30");
  // 25 hours change both the day and the hour: 10:20:30 on the 15th becomes 11:20:30 on the 16th.
  clock->Advance(std::chrono::hours(25));
  // The row carries just a name; the new update time is added by the store, and the creation time
  // is left as it was.
  ASSERT_TRUE(db_->Update(ctx_, project_, "device", "a", Item(Row{{"name", "y"}}, &m_)).has_value());
  ASSERT_TRUE(db_->Find(ctx_, project_, "device", "a", Dest(got, &m_)).has_value());
  EXPECT_EQ(got["createTime"], "2024-05-15 10:20:30");
  EXPECT_EQ(got["updateTime"], "2024-05-16 11:20:30");
}

CORE_SQL_DIALECTS(Seeded);

}  // namespace
}  // namespace core::sql::testing
