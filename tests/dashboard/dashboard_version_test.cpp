// Dashboard versions through the running binary on PostgreSQL and Redis: the owner and id of a new version, the
// partial and whole changes, the list with its relation keys, which versions the record filters of a login context
// let a user see and change, hostile requests, and a version table that another connection holds locked.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "dashboard_core.h"
#include "entity/dashboard.h"

namespace core::dashboard::testing {
namespace {

// The request deadline of the binary under test: a stalled statement must be given up within it.
constexpr int kDeadlineSeconds = 8;

// Percent-encodes a query value byte by byte, leaving letters, digits and the four marks as they
// are. A brace, 0x7B, gives the high half 7 and the low half 11, hence %7B. Text in UTF-8 becomes
// one triple per byte.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values, and the two
  // shifts below need an index from 0 to 15.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// Collects the ids without regard to order. A reply that is no array gives an empty set, so the
// callers assert the status before they compare; repeated ids merge, which is why some tests check
// the count header as well.
std::set<std::string> Ids(const Json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) out.insert(v.value("id", ""));
  return out;
}

// Builds the shell command for a psql session from the environment, with local defaults. The
// values stand between single quotes for the shell, so none of them may contain one.
std::string PsqlCommand() {
  return fmt::format("PGPASSWORD='{}' psql -X -q -v ON_ERROR_STOP=1 -h '{}' -p '{}' -U '{}' -d '{}'",
                     EnvOr("CORE_TEST_PG_PASSWORD", ""), EnvOr("CORE_TEST_PG_HOST", "127.0.0.1"),
                     EnvOr("CORE_TEST_PG_PORT", "55432"), EnvOr("CORE_TEST_PG_USER", "postgres"),
                     EnvOr("CORE_TEST_PG_DB", "postgres"));
}

// The first line psql prints for one statement.
std::string PsqlValue(const std::string& statement) {
  // The statement stands between double quotes in the shell command, so it must use single quotes
  // for its literals and hold no double quote, dollar sign or backtick.
  std::string cmd = PsqlCommand() + " -tA -c \"" + statement + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {0};
  // Up to 255 characters of the first line are kept; no output, as after a failed statement, reads
  // as an empty string.
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Another database connection (a psql session of the test's own) that holds a table locked in a transaction until
// Release; if the test ends early the session's input closes and the server rolls the lock back.
class TableLock {
 public:
  // Only sends the statements. The constructor returns before the server has acted on them, so a
  // test must see Held() return true before it relies on the lock.
  TableLock(const std::string& schema, const std::string& table) : schema_(schema), table_(table) {
    session_ = popen((PsqlCommand() + " > /dev/null").c_str(), "w");
    if (session_ == nullptr) return;
    fmt::print(session_, "BEGIN;\nLOCK TABLE \"{}\".\"{}\" IN ACCESS EXCLUSIVE MODE;\n", schema, table);
    // Without the flush the statements could stay in the stdio buffer, and psql would not see them
    // until Release.
    fflush(session_);
  }
  ~TableLock() { Release(); }
  // Whether the server granted the lock to the session.
  bool Held() const {
    // Asks through a fresh psql session on each try, since the locking session's own output is
    // thrown away. Rows still waiting for the lock are left out by the granted condition, and the
    // result is false if the lock does not show up before WaitUntil gives up.
    return WaitUntil([&] {
      return PsqlValue(fmt::format("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation JOIN "
                                   "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '{}' AND c.relname = "
                                   "'{}' AND l.mode = 'AccessExclusiveLock' AND l.granted",
                                   schema_, table_)) == "1";
    });
  }
  void Release() {
    // Lets the destructor run after an explicit Release: the session pointer is already null then,
    // and the pipe is not closed twice.
    if (session_ == nullptr) return;
    fputs("COMMIT;\n", session_);
    fflush(session_);
    // Waits for the psql process to end, so the COMMIT has been worked off when Release returns
    // and the next request no longer meets the lock.
    pclose(session_);
    session_ = nullptr;
  }

 private:
  std::string schema_, table_;
  FILE* session_ = nullptr;
};

// One binary serves the whole suite, while each test works in a project of its own with a random
// name. Requests go through HTTP; Row and PutPage go to the database directly, so a test can
// compare what the service answers with what is stored.
class DashboardVersionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core = new DashboardCore();
    // A failed start is only noted here; SetUp then fails each test with the reason.
    if (!core->Start(0, &why)) start_error = why;
  }
  static void TearDownTestSuite() { delete core; }
  void SetUp() override {
    ASSERT_TRUE(start_error.empty()) << start_error;
    ASSERT_NE(SharedRedis(), nullptr);
    project_ = core::testing::RandomName("dashv_");
    // Registration yields the root user's token, which the tests use to make users and to see
    // versions without record filters.
    root_ = core->Register(project_);
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { DropProject(project_); }

  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    return core->Http(method, path, project_, token, body);
  }
  // The options travel as JSON inside the query string, where braces, quotes and colons must be
  // encoded.
  Answer List(const std::string& token, const Json& option) {
    return Call("GET", "/core/dashboardVersion?query=" + Escape(option.dump()), token);
  }
  // Returns the id the service reports, or an empty string when the reply is no object. The check
  // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string Create(const std::string& token, const Json& body) {
    auto r = Call("POST", "/core/dashboardVersion", token, body.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() ? r.body.value("InsertedID", "") : "";
  }
  // Reads the stored version past the service. Null stands for no row as well as for more than
  // one, so the checks for a missing version use is_null.
  Json Row(const std::string& id) {
    auto rows = Rows(project_, "dashboard_draft", Json{{"id", id}});
    return rows.size() == 1 ? rows[0] : Json();
  }
  // Stores a page directly, which lets a test choose its table and record binding without the
  // service's own creation steps.
  void PutPage(const std::string& id, const std::string& table, const std::string& record) {
    entity::Dashboard d;
    d.id = id;
    d.name = "Page " + id;
    d.table_id = table;
    d.table_data_id = record;
    // The item is handed the address of the model, so the model is static and outlives the call.
    static const sql::TableModel model = entity::Dashboard::Model();
    auto n = Pg()->Save(Ctx{}, project_, "dashboard", sql::Item(d.ToRow(), &model));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  // Logs the user in and replaces the record filters of his stored login context.
  std::string WithFilters(const std::string& name, const std::string& id, const Json& filters) {
    // The login comes first because it leaves the stored context that is read and changed next; a
    // login after the change could replace the filters again.
    const std::string token = core->Login(project_, name);
    Json context = LoginContext(project_, id);
    EXPECT_TRUE(context.is_object()) << "no login context for " << name;
    if (!context.is_object()) return token;
    context["nodeInUser"] = filters;
    // The whole context goes back under the user's id with nothing but the filters exchanged, so
    // the token already issued works with the new ones.
    auto n = SharedRedis()->HSet(Ctx{}, project_ + ":loginInfo", {{id, context.dump()}});
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return token;
  }

  static inline DashboardCore* core = nullptr;
  static inline std::string start_error;
  std::string project_;
  std::string root_;
};

TEST_F(DashboardVersionTest, NewVersionsBelongToTheirCaller) {
  const std::string u1 = core->User(project_, root_, "u1", {});
  const std::string t1 = core->Login(project_, "u1");
  PutPage("D", "", "");
  // The body claims another owner. The stored row must name u1, the caller, which shows that the
  // owner is taken from the token.
  const std::string id =
      Create(t1, Json{{"dashboard", {{"id", "D"}}}, {"user", {{"id", "other"}}}, {"versionName", "v1"}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  Json row = Row(id);
  EXPECT_EQ(row["user"], u1);
  EXPECT_EQ(row["dashboard"], "D");
  EXPECT_EQ(row["versionName"], "v1");

  // Posting an id that exists is refused instead of overwriting: the stored name stays v1.
  auto again = Call("POST", "/core/dashboardVersion", t1, Json{{"id", id}, {"versionName", "v2"}}.dump());
  EXPECT_EQ(again.status, 400) << again.text;
  EXPECT_EQ(again.body.value("code", 0), 100030001) << again.text;
  EXPECT_EQ(Row(id)["versionName"], "v1");

  // The version reads back with its owner and dashboard (for the root user: u1 has no record filters, so no
  // version is in his sight, his own included).
  EXPECT_EQ(Call("GET", "/core/dashboardVersion/" + id, t1).body, Json::object());
  auto got = Call("GET", "/core/dashboardVersion/" + id, root_);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["user"]["id"], u1) << got.text;
  EXPECT_EQ(got.body["dashboard"]["name"], "Page D") << got.text;
  EXPECT_FALSE(got.body["createTime"].get<std::string>().empty());

  // A version whose dashboard is gone still reads, with an empty dashboard in its place.
  const std::string orphan = Create(t1, Json{{"dashboard", {{"id", "gone"}}}});
  // The page named gone was not stored, so the relation has nothing to attach; the version itself
  // must still come back with its own id.
  auto lone = Call("GET", "/core/dashboardVersion/" + orphan, root_);
  ASSERT_EQ(lone.status, 200) << lone.text;
  EXPECT_EQ(lone.body.value("id", ""), orphan) << lone.text;
  EXPECT_TRUE(lone.body["dashboard"].is_object() && !lone.body["dashboard"].contains("id")) << lone.text;
}

TEST_F(DashboardVersionTest, ChangesKeepTheirRules) {
  // All four texts are filled so that the PUT further down can be seen to clear the ones it does
  // not send.
  const std::string id = Create(root_, Json{{"versionName", "v"}, {"remark", "r"}, {"draft", "d"}, {"canvas", "c"}});
  const Json created = Row(id)["createTime"];
  ASSERT_FALSE(created.is_null());

  // Without a token nothing is read, not even the body.
  for (const char* method : {"PATCH", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, "/core/dashboardVersion/" + id, "", "{not json");
    EXPECT_EQ(r.status, 401) << r.text;
    EXPECT_EQ(r.body.value("code", 0), 100010002) << r.text;
  }

  auto patch = [&](const std::string& target, const Json& body) {
    auto r = Call("PATCH", "/core/dashboardVersion/" + target, root_, body.dump());
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body, Json({{"status", "OK"}})) << r.text;
  };
  // A partial change of an unknown id answers 200 and OK, unlike PUT and DELETE below, which
  // answer 400 for the same id. Only the row check shows that nothing was written.
  patch("nope", Json{{"remark", "x"}});
  EXPECT_TRUE(Row("nope").is_null()) << "a partial change creates nothing";
  // Four rules in one body: a null leaves the stored remark alone, a plain key is changed, a
  // dotted key reaches the relation's id, and a key the version does not have is ignored.
  patch(id, Json{{"remark", nullptr}, {"versionName", "renamed"}, {"dashboard.id", "D9"}, {"unknown", 1}});
  Json row = Row(id);
  EXPECT_EQ(row["remark"], "r");
  EXPECT_EQ(row["versionName"], "renamed");
  EXPECT_EQ(row["dashboard"], "D9") << "a dotted key sets the nested value";

  // A PUT replaces the version whole: the draft is the only text sent, so the other three become
  // null, while the creation time stays that of the first write.
  auto put = Call("PUT", "/core/dashboardVersion/" + id, root_, Json{{"draft", "new"}}.dump());
  ASSERT_EQ(put.status, 200) << put.text;
  row = Row(id);
  EXPECT_EQ(row["draft"], "new");
  EXPECT_EQ(row["createTime"], created);
  for (const char* gone : {"versionName", "remark", "canvas"}) EXPECT_TRUE(row[gone].is_null()) << gone << ": " << row;

  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // The PUT carries a valid empty object, so the refusal comes from the unknown id and not from
    // the body.
    auto r = Call(method, "/core/dashboardVersion/nope", root_, method == std::string("PUT") ? "{}" : "");
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_EQ(r.body.value("code", 0), 100030002) << r.text;
  }
  EXPECT_TRUE(Row("nope").is_null());
  // Reading an unknown id is no error: the reply is 200 with an empty object.
  auto unknown = Call("GET", "/core/dashboardVersion/nope", root_);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, Json::object()) << unknown.text;

  auto del = Call("DELETE", "/core/dashboardVersion/" + id, root_);
  EXPECT_EQ(del.status, 200) << del.text;
  EXPECT_TRUE(Row(id).is_null());
}

// Three versions are spread so that each filter has something to leave out: a is u1's on page D, b
// is u1's on page F, c is u2's on page E.
TEST_F(DashboardVersionTest, RootListsWithRelationKeys) {
  const std::string u1 = core->User(project_, root_, "u1", {});
  const std::string u2 = core->User(project_, root_, "u2", {});
  const std::string t1 = core->Login(project_, "u1");
  const std::string t2 = core->Login(project_, "u2");
  for (const char* page : {"D", "E", "F"}) PutPage(page, "", "");
  const std::string a = Create(t1, Json{{"dashboard", {{"id", "D"}}}, {"versionName", "a"}});
  const std::string b = Create(t1, Json{{"dashboard", {{"id", "F"}}}, {"versionName", "b"}});
  const std::string c = Create(t2, Json{{"dashboard", {{"id", "E"}}}, {"versionName", "c"}});

  auto bare = List(root_, Json::object());
  ASSERT_EQ(bare.status, 200) << bare.text;
  ASSERT_EQ(bare.body.size(), 3u) << bare.text;
  // Without a projection or a filter on a relation the rows carry their ids alone.
  for (const auto& v : bare.body) EXPECT_EQ(v, Json({{"id", v["id"]}})) << "only the id: " << v;

  // Filtering by the owner's id brings the owner into the rows without a projection, and without
  // the password. The count header follows from withCount.
  auto mine = List(root_, Json{{"filter", {{"userId", u1}}}, {"withCount", true}});
  ASSERT_EQ(mine.status, 200) << mine.text;
  EXPECT_EQ(Ids(mine.body), (std::set<std::string>{a, b}));
  EXPECT_EQ(mine.header_count, "2");
  for (const auto& v : mine.body) {
    EXPECT_EQ(v["user"]["id"], u1) << v;
    EXPECT_EQ(v["user"]["name"], "u1") << v;
    EXPECT_FALSE(v["user"].contains("password")) << v;
  }

  // The same holds for the page relation: D and E match a and c, b on page F drops out, and the
  // matched rows carry the page's name.
  auto pages = List(root_, Json{{"filter", {{"dashboardId", {{"$in", {"D", "E"}}}}}}});
  ASSERT_EQ(pages.status, 200) << pages.text;
  EXPECT_EQ(Ids(pages.body), (std::set<std::string>{a, c}));
  for (const auto& v : pages.body) {
    ASSERT_TRUE(v["dashboard"].is_object()) << v;
    EXPECT_EQ(v["dashboard"]["name"], "Page " + v["dashboard"]["id"].get<std::string>()) << v;
  }

  // Month 13 does not exist, so the filter is refused as bad input and does not turn into an empty
  // list.
  auto bad = List(root_, Json{{"filter", {{"createTime", {{"$gte", "2024-13-01"}}}}}});
  EXPECT_EQ(bad.status, 400) << bad.text;
  EXPECT_EQ(bad.body.value("code", 0), 120050006) << bad.text;
}

TEST_F(DashboardVersionTest, RecordFiltersOfTheLoginContextDecideWhatIsSeen) {
  // The pages cover the cases a filter must tell apart: no table, table T without a record, T with
  // r1, T with r2, and another table with the same record id r1.
  PutPage("free", "", "");
  PutPage("onT", "T", "");
  PutPage("onR1", "T", "r1");
  PutPage("onR2", "T", "r2");
  PutPage("onT2", "T2", "r1");
  std::map<std::string, std::string> version;  // dashboard -> version id
  for (const char* page : {"free", "onT", "onR1", "onR2", "onT2"}) {
    version[page] = Create(root_, Json{{"dashboard", {{"id", page}}}, {"remark", "as made"}});
  }
  const std::string u2 = core->User(project_, root_, "u2", {});
  const std::string u3 = core->User(project_, root_, "u3", {});
  const std::string u4 = core->User(project_, root_, "u4", {});
  // The three users differ in their filters alone: none at all for u2, the whole of table T for
  // u3, and just record r1 of T for u4.
  const std::string t2 = WithFilters("u2", u2, Json::array());
  const std::string t3 = WithFilters("u3", u3, Json::array({Json{{"tableId", "T"}, {"data", nullptr}, {"all", true}}}));
  const std::string t4 =
      WithFilters("u4", u4, Json::array({Json{{"tableId", "T"}, {"data", {"r1"}}, {"all", false}}}));

  struct Case {
    std::string who, token;
    std::set<std::string> pages;
  };
  // For u4 the page onT stays hidden because it names no record, and onT2 because its r1 belongs
  // to another table. The unbound page is seen by u3 and u4, but u2 with an empty filter list sees
  // not even that.
  for (const auto& c : std::vector<Case>{
           {"u2", t2, {}},
           {"u3", t3, {"free", "onT", "onR1", "onR2"}},
           {"u4", t4, {"free", "onR1"}},
           {"root", root_, {"free", "onT", "onR1", "onR2", "onT2"}},
       }) {
    SCOPED_TRACE(c.who);
    std::set<std::string> want;
    for (const auto& p : c.pages) want.insert(version[p]);
    auto list = List(c.token, Json{{"withCount", true}, {"project", {{"remark", 1}}}});
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(Ids(list.body), want);
    // The count must cover the visible versions only; a total over all five would tell u2 that
    // hidden ones exist.
    EXPECT_EQ(list.header_count, std::to_string(want.size()));
    for (const auto& [page, id] : version) {
      auto one = Call("GET", "/core/dashboardVersion/" + id, c.token);
      ASSERT_EQ(one.status, 200) << one.text;
      // A hidden version reads like an unknown one, as 200 with an empty object, so the single
      // read agrees with the list.
      EXPECT_EQ(one.body.empty(), !want.contains(id)) << page << ": " << one.text;
    }
  }

  // Out of sight is out of reach: u3 can neither change nor delete the version of the page bound to T2.
  const std::string hidden = version["onT2"];
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", R"({"remark":"u3"})"}, {"PUT", R"({"remark":"u3"})"}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    auto r = Call(method, "/core/dashboardVersion/" + hidden, t3, body);
    EXPECT_EQ(r.status, 401) << r.text;
    EXPECT_EQ(r.body.value("message", ""), "无访问权限") << r.text;
  }
  EXPECT_EQ(Row(hidden)["remark"], "as made");
  // The counterpart of the refusals above: the same user and the same body succeed on a version
  // within the filter, so those refusals come from the filter.
  auto seen = Call("PATCH", "/core/dashboardVersion/" + version["onR2"], t3, R"({"remark":"u3"})");
  EXPECT_EQ(seen.status, 200) << seen.text;
  EXPECT_EQ(Row(version["onR2"])["remark"], "u3");
}

TEST_F(DashboardVersionTest, HostileRequestsStoreNothing) {
  const std::string id = Create(root_, Json{{"versionName", "kept"}});
  // In the raw string the escape reaches the service as six characters and becomes a NUL when the
  // JSON is parsed. PostgreSQL text cannot hold that character, so the request has to be refused
  // before a row is made.
  auto nul = Call("POST", "/core/dashboardVersion", root_, R"({"id":"nul1","versionName":"a\u0000b"})");
  EXPECT_EQ(nul.status, 400) << nul.text;
  EXPECT_TRUE(Row("nul1").is_null());
  auto nul_patch = Call("PATCH", "/core/dashboardVersion/" + id, root_, R"({"versionName":"a\u0000b"})");
  EXPECT_EQ(nul_patch.status, 400) << nul_patch.text;
  EXPECT_EQ(Row(id)["versionName"], "kept");

  std::string nested = "{}";
  // Wraps the filter a hundred times; after the first round it is {"$and":[{}]}. The JSON stays
  // well formed, so it is the depth that must be refused.
  for (int i = 0; i < 100; ++i) nested = R"({"$and":[)" + nested + "]}";
  auto deep = List(root_, Json{{"filter", Json::parse(nested)}});
  EXPECT_EQ(deep.status, 400) << deep.text.substr(0, 300);
  // Five thousand opening and as many closing brackets make valid JSON whose nesting alone is the
  // problem.
  std::string deep_body(5000, '[');
  deep_body += std::string(5000, ']');
  for (const char* method : {"POST", "PATCH", "PUT"}) {
    SCOPED_TRACE(method);
    const std::string target = method == std::string("POST") ? "/core/dashboardVersion" : "/core/dashboardVersion/" + id;
    EXPECT_EQ(Call(method, target, root_, deep_body).status, 400);
    EXPECT_EQ(Call(method, target, root_, R"({"versionName":{"x":1}})").status, 400) << "a wrong type";
  }

  // Page designs are large: a body over the usual limit is taken, one over the large-document limit is not.
  const std::string big(9 << 20, 'x');
  auto large = Call("POST", "/core/dashboardVersion", root_, Json{{"id", "big"}, {"draft", big}}.dump());
  EXPECT_EQ(large.status, 200) << large.text.substr(0, 300);
  EXPECT_EQ(Row("big")["draft"].get<std::string>().size(), big.size());
  auto huge = Call("POST", "/core/dashboardVersion", root_,
                   Json{{"id", "huge"}, {"draft", std::string(65 << 20, 'x')}}.dump());
  // Any error status will do here, as what counts is that no row was stored.
  EXPECT_GE(huge.status, 400) << huge.text.substr(0, 300);
  EXPECT_TRUE(Row("huge").is_null());
  // Removed again because the list at the end expects a single version.
  ASSERT_EQ(Call("DELETE", "/core/dashboardVersion/big", root_).status, 200);

  // The encoded path decodes to an id with a line break in it. It is handled like any id that
  // matches no version, with the same code.
  auto crlf = Call("DELETE", "/core/dashboardVersion/a%0D%0Ab", root_);
  EXPECT_EQ(crlf.status, 400) << crlf.text;
  EXPECT_EQ(crlf.body.value("code", 0), 100030002) << crlf.text;
  // A path that climbs out of the group reaches no route at all.
  auto traversal = Call("DELETE", "/core/dashboardVersion/..%2F..%2Fetc", root_);
  EXPECT_EQ(traversal.status, 404) << traversal.text;
  EXPECT_EQ(traversal.body.value("code", 0), 100030003) << traversal.text;

  // Still serving, and the version is as it was.
  auto after = List(root_, Json{{"project", {{"versionName", 1}}}});
  ASSERT_EQ(after.status, 200) << after.text;
  ASSERT_EQ(after.body.size(), 1u) << after.text;
  EXPECT_EQ(after.body[0]["versionName"], "kept");
}

TEST_F(DashboardVersionTest, ALockedVersionTableIsGivenUpAtTheDeadline) {
  PutPage("D", "", "");
  // The version is made before the lock is taken, since an insert would wait behind the lock as
  // well.
  const std::string id = Create(root_, Json{{"dashboard", {{"id", "D"}}}, {"versionName", "locked"}});
  // A binary of its own whose requests have kDeadlineSeconds (the suite's keeps the usual 30 s: a project's
  // registration on a loaded machine may take longer than this deadline), started before the lock is taken.
  DashboardCore quick;
  std::string why;
  ASSERT_TRUE(quick.Start(0, &why, kDeadlineSeconds)) << why;
  // Declared after the second binary and so destroyed before it: if an assertion ends the test
  // early, the lock goes first and the binary is not stopped with statements still waiting on it.
  TableLock lock(project_, "dashboard_draft");
  // If the lock were not in place the requests below would simply succeed, and the test would say
  // nothing about the deadline.
  ASSERT_TRUE(lock.Held()) << "the lock was not granted";
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto start = std::chrono::steady_clock::now();
    // The root token came from the suite's binary and is used against this second one. The
    // exclusive lock holds up plain reads too, so both the GET and the DELETE stall.
    auto r = quick.Http(method, "/core/dashboardVersion/" + id, project_, root_, "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(r.status, 400) << r.text;
    EXPECT_TRUE(r.body.is_object() && r.body.contains("code")) << r.text;
    // The limit is 8 + 5 = 13 seconds: the deadline itself plus some room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(kDeadlineSeconds + 5));
  }
  // The process serves what the lock does not hold.
  auto pages = Call("GET", "/core/dashboard", root_);
  EXPECT_EQ(pages.status, 200) << pages.text;

  lock.Release();
  // The version must still be there: the DELETE that was given up must not take effect once the
  // lock is gone.
  auto got = Call("GET", "/core/dashboardVersion/" + id, root_);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body.value("versionName", ""), "locked") << got.text;
  // The same DELETE now goes through, so it was the lock that stopped it.
  auto del = Call("DELETE", "/core/dashboardVersion/" + id, root_);
  EXPECT_EQ(del.status, 200) << del.text;
  EXPECT_TRUE(Row(id).is_null());
}

}  // namespace
}  // namespace core::dashboard::testing
