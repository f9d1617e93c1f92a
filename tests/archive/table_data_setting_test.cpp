// The archive and clean-up settings over HTTP on real databases: the stored columns behind each answer, the name
// rule, the projection of lists, the writers' rights, the answers of a project without settings, and hostile input.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "entity/backup.h"
#include "entity/helpers/store_fixture.h"
#include "setting_fixture.h"

namespace core::archive {
namespace {

using system::testing::Escape;
using testing::Code;
using testing::kAdmin;
using testing::kPlain;
using testing::kRoot;
using testing::Reply;

// The fixture drives the settings routes through a SettingServer on the database that StoreTest
// opens for the current dialect, and lets a test judge each request twice: by the HTTP reply and
// by the row it leaves. Requests go through Call, which fills in the test's own project; Create
// writes as the administrator and List reads as the ordinary user, so both also exercise those
// rights. Raw, Archived and Rows bypass the routes and ask db_ directly, so an error in building
// the answer cannot hide one in storage. SetUp has to finish first, since it builds the server and
// stores the two users.
class TableDataSettingTest : public core::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function; without this check the
    // server would be built on a database that was not set up.
    if (HasFatalFailure()) return;
    // The deleter does nothing because db_ is only lent to the server; the default one would
    // delete a client that this pointer does not own.
    server_.Build(std::shared_ptr<sql::Client>(db_, [](sql::Client*) {}));
    ASSERT_NO_FATAL_FAILURE(testing::PutUsers(*db_, project_));
  }

  Reply Call(const std::string& user, const std::string& method, const std::string& target, std::string body = "") {
    return server_.Call(project_, user, method, target, std::move(body));
  }
  // Returns the new setting's id for later requests. A function that returns a value cannot hold
  // an ASSERT, so a refused creation is recorded as a failure and the test goes on, with an empty
  // id if the reply has none.
  std::string Create(const std::string& group, const Json& form) {
    auto r = Call(kAdmin, "POST", "/core/" + group, form.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Doc().value("InsertedID", "");
  }
  // The query is JSON text inside a URL, so its braces and quotes have to be escaped before they
  // are appended.
  Reply List(const std::string& group, const Json& query) {
    return Call(kPlain, "GET", "/core/" + group + "?query=" + Escape(query.dump()));
  }
  // The stored row as the database holds it, every column.
  Json Raw(std::string_view table, const std::string& id) {
    // Read without a model, so a JSON column arrives as the text the database holds: an empty
    // query compares equal to the string "{}", not to an empty object.
    sql::Row row = sql::Row::object();
    auto st = db_->FindByID(ctx_, project_, table, id, sql::Dest(row));
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return row;
  }
  // Decodes the row through the entity's model. Its optional members keep a null column apart from
  // a stored 0, false or empty text, which the tests on changes and replacements depend on.
  entity::ArchiveTableDataSetting Archived(const std::string& id) {
    static const sql::TableModel model = entity::ArchiveTableDataSetting::Model();
    sql::Row raw = sql::Row::object();
    auto st = db_->FindByID(ctx_, project_, "archive_table_data_setting", id, sql::Dest(raw, &model));
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    entity::ArchiveTableDataSetting row;
    EXPECT_TRUE(row.FromRow(raw).has_value());
    return row;
  }
  // Counts without a filter. A failed count gives -1, which no real count equals, so the caller's
  // comparison fails as well.
  int64_t Rows(std::string_view table) {
    auto n = db_->Count(ctx_, project_, table, sql::QueryOption{}, nullptr);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(-1);
  }

  testing::SettingServer server_;
};

// regex_match has to cover the whole text: exactly 24 lower-case hexadecimal digits, so a longer
// id or one with capitals fails.
bool IsObjectId(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{24}")); }

// Comparing whole key sets catches a key too many as well as a missing one, whatever their order.
std::set<std::string> Keys(const Json& doc) {
  std::set<std::string> out;
  for (const auto& [k, _] : doc.items()) out.insert(k);
  return out;
}

// The list route treats a missing table as an empty list, whereas a read by id in the same state
// is an error, as the test of a project without the settings table shows.
TEST_P(TableDataSettingTest, AProjectWithoutSettingsListsNothingAndTheFirstCreationMakesTheTable) {
  auto empty = Call(kPlain, "GET", "/core/tabledataarchive");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Doc(), Json::array());
  EXPECT_EQ(empty.headers.Get("Count"), "0");

  std::string id = Create("tabledataarchive", {{"name", "a1"}, {"table", "t1"}, {"interval", 3},
                                               {"query", Json::object()}, {"settings", Json::object()}});
  EXPECT_TRUE(IsObjectId(id)) << id;
  Json raw = Raw("archive_table_data_setting", id);
  EXPECT_EQ(raw["name"], "a1");
  EXPECT_EQ(raw["table"], "t1");
  // An empty query is a condition all the same; empty front-end settings are not stored.
  EXPECT_EQ(raw["query"], "{}");
  // Indexing a non-const Json with an absent key yields null, so this holds for a null column and
  // for one that the row leaves out.
  EXPECT_TRUE(raw["settings"].is_null()) << raw.dump();
  EXPECT_TRUE(raw["i18nProp"].is_null()) << raw.dump();

  auto one = Call(kPlain, "GET", "/core/tabledataarchive/" + id);
  ASSERT_EQ(one.status, 200) << one.body;
  // An empty object is left out of the answer.
  EXPECT_EQ(one.Doc(), (Json{{"id", id}, {"name", "a1"}, {"table", "t1"}, {"interval", 3}}));
}

TEST_P(TableDataSettingTest, NamesAreUniqueWithinTheirKindAndMustNotBeBlank) {
  std::string id = Create("tabledataarchive", {{"name", "a1"}, {"table", "t1"}});
  struct Case {
    std::string method;
    std::string target;
    Json body;
    int64_t code;
  };
  // The one stored setting is "a1". A missing name is judged like one of spaces or tabs. The PUT
  // goes to the unused id "other", where it would create a row, so "a1" counts as taken there too.
  const std::vector<Case> refused = {
      {"POST", "/core/tabledataarchive", {{"name", "a1"}}, 120010003},
      {"POST", "/core/tabledataarchive", {{"name", "   "}}, 120010002},
      {"POST", "/core/tabledataarchive", Json::object(), 120010002},
      {"PATCH", "/core/tabledataarchive/" + id, {{"name", " \t "}}, 120010002},
      {"PUT", "/core/tabledataarchive/other", {{"name", "a1"}}, 120010003},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.body.dump());
    auto r = Call(kAdmin, c.method, c.target, c.body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Code(r), c.code) << r.body;
    // The error body names the field.
    EXPECT_TRUE(r.Doc().contains("name")) << r.body;
    // Just the taken name is quoted back in the detail; the blank ones are told apart by their
    // code alone.
    if (c.code == 120010003) {
      EXPECT_EQ(r.Doc().value("detail", ""), "名称[a1]已被占用") << r.body;
    }
  }
  // Still the single row: neither the refused creations nor the PUT to "other" left anything
  // behind.
  EXPECT_EQ(Rows("archive_table_data_setting"), 1);
  EXPECT_EQ(Archived(id).name, "a1");

  // The other kind has names of its own; a setting keeps its own name through a change.
  Create("tabledataclean", {{"name", "a1"}, {"table", "t1"}});
  // The name check must not count the setting itself as a holder of the name. The new interval
  // proves that the request was carried out and not merely accepted.
  auto same = Call(kAdmin, "PATCH", "/core/tabledataarchive/" + id, R"({"name":"a1","interval":4})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Archived(id).interval, std::optional<int64_t>(4));
}

TEST_P(TableDataSettingTest, ListsAnswerIdsUnlessTheProjectionNamesMoreAndCountOnlyWhenAsked) {
  for (const char* name : {"a1", "a2", "a3"}) Create("tabledataarchive", {{"name", name}, {"table", "t1"}, {"interval", 1}});
  auto plain = Call(kPlain, "GET", "/core/tabledataarchive");
  ASSERT_EQ(plain.status, 200) << plain.body;
  ASSERT_EQ(plain.Doc().size(), 3u) << plain.body;
  for (const auto& item : plain.Doc()) EXPECT_EQ(Keys(item), std::set<std::string>{"id"}) << item.dump();
  // Three settings came back, yet the header says 0: without withCount it is no count of the
  // items, and a client must not read it as one.
  EXPECT_EQ(plain.headers.Get("Count"), "0");

  // The limit cuts the body to a3 and a2, while the count covers all three matches. "uid" is asked
  // for but does not appear in the answer, and "id" appears without being asked for.
  auto named = List("tabledataarchive", {{"project", {{"name", 1}, {"table", 1}, {"uid", 1}}}, {"withCount", true},
                                         {"limit", 2}, {"sort", {{"name", -1}}}});
  ASSERT_EQ(named.status, 200) << named.body;
  ASSERT_EQ(named.Doc().size(), 2u) << named.body;
  EXPECT_EQ(named.headers.Get("Count"), "3");
  EXPECT_EQ(named.Doc()[0]["name"], "a3");
  for (const auto& item : named.Doc()) {
    EXPECT_EQ(Keys(item), (std::set<std::string>{"id", "name", "table"})) << item.dump();
  }
  // The count follows the filter: one of the three settings matches.
  auto filtered = List("tabledataarchive", {{"filter", {{"name", "a2"}}}, {"withCount", true}});
  EXPECT_EQ(filtered.headers.Get("Count"), "1") << filtered.body;
}

// The steps build on each other and the row counts follow them: one setting at first, two after
// the PUT to "fresh-id", one again after the deletion.
TEST_P(TableDataSettingTest, AChangeWritesWhatTheBodyCarriesAndAReplacementWritesTheWholeRow) {
  // The optional columns are filled here so that the PATCH can be seen to keep them and the PUT to
  // clear them.
  std::string id = Create("tabledataarchive", {{"name", "a1"}, {"table", "t1"}, {"interval", 3},
                                               {"query", {{"level", 2}}}, {"settings", {{"k", "v"}}}});
  // The path names the setting: a body id changes nothing.
  auto patch = Call(kAdmin, "PATCH", "/core/tabledataarchive/" + id, R"({"id":"elsewhere","disable":false})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.Doc(), (Json{{"status", "OK"}}));
  auto kept = Archived(id);
  EXPECT_EQ(kept.name, "a1");
  EXPECT_EQ(kept.table, std::optional<std::string>("t1"));
  EXPECT_EQ(kept.interval, std::optional<int64_t>(3));
  EXPECT_EQ(kept.disable, std::optional<bool>(false));
  EXPECT_EQ(kept.settings, std::optional<std::string>(R"({"k":"v"})"));
  // The body's id "elsewhere" neither moved the setting nor created a second one.
  EXPECT_EQ(Rows("archive_table_data_setting"), 1);

  auto put = Call(kAdmin, "PUT", "/core/tabledataarchive/" + id, R"({"disable":false})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto cleared = Archived(id);
  // A replacement may leave the name out, which a creation may not; the stored name then becomes
  // empty.
  EXPECT_EQ(cleared.name, "");
  EXPECT_FALSE(cleared.table.has_value());
  EXPECT_FALSE(cleared.interval.has_value());
  EXPECT_FALSE(cleared.query.has_value());
  EXPECT_FALSE(cleared.settings.has_value());
  // A false that the body carries is written as a value, unlike the absent columns, which become
  // null.
  EXPECT_EQ(cleared.disable, std::optional<bool>(false));

  // A replacement of an id that no setting has creates it under that id.
  auto created = Call(kAdmin, "PUT", "/core/tabledataarchive/fresh-id", R"({"name":"a9","interval":-2})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Archived("fresh-id").name, "a9");
  EXPECT_EQ(Archived("fresh-id").interval, std::optional<int64_t>(-2));
  // A change of an id that no setting has changes nothing.
  auto nobody = Call(kAdmin, "PATCH", "/core/tabledataarchive/nobody", R"({"name":"a7"})");
  EXPECT_EQ(nobody.status, 200) << nobody.body;
  // The cleared setting and "fresh-id": a PATCH of an unknown id answers 200 but creates nothing,
  // where a PUT would.
  EXPECT_EQ(Rows("archive_table_data_setting"), 2);

  auto unknown = Call(kPlain, "GET", "/core/tabledataarchive/nobody");
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(unknown.Doc(), Json::object());
  // Deleting an unknown id gives the same answer as a real deletion, so only the row count below
  // tells whether a row went.
  auto gone = Call(kAdmin, "DELETE", "/core/tabledataarchive/nobody");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Doc(), (Json{{"status", "OK"}}));
  auto del = Call(kAdmin, "DELETE", "/core/tabledataarchive/" + id);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Rows("archive_table_data_setting"), 1);
}

TEST_P(TableDataSettingTest, ExplicitZerosAndFalseOfACleanUpSettingAreStoredAndAnswered) {
  std::string id = Create("tabledataclean", {{"name", "c1"}, {"table", "t1"}, {"interval", 0}, {"duration", 0},
                                             {"hasArchive", false}});
  auto one = Call(kPlain, "GET", "/core/tabledataclean/" + id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Doc(), (Json{{"id", id}, {"name", "c1"}, {"table", "t1"}, {"interval", 0}, {"duration", 0},
                             {"hasArchive", false}}));
  // A change back to 0 is a change too.
  ASSERT_EQ(Call(kAdmin, "PATCH", "/core/tabledataclean/" + id, R"({"duration":7,"hasArchive":true})").status, 200);
  // The body names only the duration, so hasArchive must still be true from the change before it.
  ASSERT_EQ(Call(kAdmin, "PATCH", "/core/tabledataclean/" + id, R"({"duration":0})").status, 200);
  auto back = Call(kPlain, "GET", "/core/tabledataclean/" + id);
  // The defaults here and in the next check are the wrong answers on purpose: a key dropped from
  // the reply fails instead of passing for the expected value.
  EXPECT_EQ(back.Doc().value("duration", int64_t{-1}), 0) << back.body;
  EXPECT_EQ(back.Doc().value("hasArchive", false), true) << back.body;
  auto listed = List("tabledataclean", {{"project", {{"duration", 1}, {"hasArchive", 1}}}});
  ASSERT_EQ(listed.Doc().size(), 1u) << listed.body;
  EXPECT_EQ(listed.Doc()[0], (Json{{"id", id}, {"duration", 0}, {"hasArchive", true}}));
}

TEST_P(TableDataSettingTest, OnlyTheRootUserAndAdministratorsWriteWhileAnyTokenReads) {
  std::string id = Create("tabledataarchive", {{"name", "a1"}, {"table", "t1"}, {"interval", 3}});
  std::string cid = Create("tabledataclean", {{"name", "c1"}, {"table", "t1"}});
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // The writes carry values that differ from the stored ones (t9, p2), so a write that slipped
  // through would show in the rows checked afterwards.
  const std::vector<Case> writes = {
      {"POST", "/core/tabledataarchive", R"({"name":"p1","table":"t2"})"},
      {"PATCH", "/core/tabledataarchive/" + id, R"({"table":"t9"})"},
      {"PUT", "/core/tabledataarchive/" + id, R"({"name":"p2"})"},
      {"DELETE", "/core/tabledataarchive/" + id, ""},
      {"POST", "/core/tabledataclean", R"({"name":"p1","table":"t2"})"},
      {"PATCH", "/core/tabledataclean/" + cid, R"({"table":"t9"})"},
      {"PUT", "/core/tabledataclean/" + cid, R"({"name":"p2"})"},
      {"DELETE", "/core/tabledataclean/" + cid, ""},
  };
  // Both refusals have status 401. The code tells them apart: 401 for a known user without the
  // right, 100010002 for a request without a token.
  for (const auto& c : writes) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Call(kPlain, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Code(r), 401) << r.body;
    auto anonymous = Call("", c.method, c.target, c.body);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    EXPECT_EQ(Code(anonymous), 100010002) << anonymous.body;
  }
  EXPECT_EQ(Rows("archive_table_data_setting"), 1);
  EXPECT_EQ(Rows("delete_table_data_setting"), 1);
  EXPECT_EQ(Archived(id).table, std::optional<std::string>("t1"));
  EXPECT_EQ(Archived(id).name, "a1");

  const std::vector<std::string> reads = {"/core/tabledataarchive", "/core/tabledataarchive/" + id,
                                          "/core/tabledataclean", "/core/tabledataclean/" + cid};
  for (const auto& target : reads) {
    EXPECT_EQ(Call(kPlain, "GET", target).status, 200) << target;
    EXPECT_EQ(Call("", "GET", target).status, 401) << target;
  }
  // The configured root user needs no user row.
  auto root = Call(kRoot, "PATCH", "/core/tabledataarchive/" + id, R"({"table":"t3"})");
  EXPECT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(Archived(id).table, std::optional<std::string>("t3"));
}

TEST_P(TableDataSettingTest, AProjectWithoutTheSettingsTableAnswersReadsAndWritesAsTheStoreDoes) {
  // The users' table exists, the settings tables do not.
  auto get = Call(kPlain, "GET", "/core/tabledataclean/x1");
  EXPECT_EQ(get.status, 400) << get.body;
  EXPECT_EQ(Code(get), 100030002) << get.body;
  auto del = Call(kAdmin, "DELETE", "/core/tabledataclean/x1");
  EXPECT_EQ(Code(del), 100030002) << del.body;
  // The name is neither blank nor taken, so the name rule cannot be the reason for the refusal.
  for (const char* method : {"PATCH", "PUT"}) {
    auto r = Call(kAdmin, method, "/core/tabledataclean/x1", R"({"name":"c1"})");
    EXPECT_EQ(r.status, 404) << method << " " << r.body;
    EXPECT_EQ(Code(r), 100030001) << method << " " << r.body;
  }
}

// Six requests compete while the settings table does not exist yet, so they race for the table as
// well as for the name.
TEST_P(TableDataSettingTest, TwoCreationsOfOneNameAtOnceLeaveOneSetting) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = Call(kAdmin, "POST", "/core/tabledataclean", R"({"name":"same","table":"t1"})");
      if (r.status == 200) {
        ++ok;
      } else {
        // Which of the two codes a loser gets depends on how far the others have come, so both are
        // accepted.
        EXPECT_TRUE(Code(r) == 120010003 || Code(r) == 100030001) << r.body;
      }
    });
  }
  // The counter and the rows are final only once every thread has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(Rows("delete_table_data_setting"), 1);
}

TEST_P(TableDataSettingTest, HostileInputIsRefusedOrStoredAsGivenAndNeverReachesTheStatement) {
  std::string id = Create("tabledataarchive", {{"name", "a1"}, {"table", "t1"}});

  Json deep = 1;
  // Each turn wraps the filter in one object and one array, so 200 turns give 400 nested levels
  // around the number 1.
  for (int i = 0; i < 200; ++i) deep = Json{{"$and", Json::array({deep})}};
  auto nested = List("tabledataarchive", {{"filter", deep}});
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 300);

  // A column name cannot be bound as a statement parameter the way a value can, so a key is the
  // harder case: it may be refused or match nothing, but it must not run.
  auto injected = List("tabledataarchive",
                       {{"filter", {{"name\"; drop table archive_table_data_setting; --", "x"}}}});
  if (injected.status == 200) {
    EXPECT_EQ(injected.Doc(), Json::array()) << injected.body;
  } else {
    EXPECT_EQ(injected.status, 400) << injected.body;
  }
  // As a value the same text is an ordinary string to compare with, so the request succeeds and
  // finds nothing.
  auto by_value = List("tabledataarchive", {{"filter", {{"name", "a1'; drop table archive_table_data_setting; --"}}}});
  EXPECT_EQ(by_value.status, 200) << by_value.body;
  EXPECT_EQ(by_value.Doc(), Json::array());
  // The count would fail if the table had been dropped.
  EXPECT_EQ(Rows("archive_table_data_setting"), 1);

  // A name is data: line breaks and quotes come back byte for byte (the edge keeps apostrophes escaped in the
  // stored text and turns them back in the answer).
  const std::string odd = "line\r\nbreak \"quoted\" ; drop table x; --";
  std::string odd_id = Create("tabledataarchive", {{"name", odd}, {"table", "t1"}});
  EXPECT_EQ(Call(kPlain, "GET", "/core/tabledataarchive/" + odd_id).Doc().value("name", ""), odd);
  EXPECT_EQ(Archived(odd_id).name, odd);
  const std::string quoted = "it's 'x'\n";
  std::string quoted_id = Create("tabledataarchive", {{"name", quoted}});
  EXPECT_EQ(Call(kPlain, "GET", "/core/tabledataarchive/" + quoted_id).Doc().value("name", ""), quoted);

  // PostgreSQL cannot hold NUL in a text: the store refuses it; the other databases keep it as given.
  const std::string nul("a\0b", 3);
  // dump() writes the NUL as an escape sequence, so the request body is plain JSON text and the
  // byte itself appears only after parsing.
  auto with_nul = Call(kAdmin, "POST", "/core/tabledataarchive", Json{{"name", nul}}.dump());
  if (GetParam() == "postgres") {
    EXPECT_EQ(with_nul.status, 400) << with_nul.body;
    EXPECT_GT(Code(with_nul), 0) << with_nul.body;
  } else {
    ASSERT_EQ(with_nul.status, 200) << with_nul.body;
    EXPECT_EQ(Archived(with_nul.Doc().value("InsertedID", "")).name, nul);
  }
  // Taken here because the number depends on the dialect: three settings on PostgreSQL, four where
  // the name with NUL was stored.
  const int64_t stored = Rows("archive_table_data_setting");

  struct Case {
    std::string what;
    std::string method;
    std::string target;
    std::string body;
  };
  // The bodies fail by a wrong type, a list in place of an object or broken JSON; the two list
  // queries fail in the same ways. The administrator sends them, so missing rights cannot explain
  // a 400.
  const std::vector<Case> refused = {
      {"text interval", "POST", "/core/tabledataarchive", R"({"name":"n1","interval":"3"})"},
      {"list query", "POST", "/core/tabledataarchive", R"({"name":"n2","query":[1,2]})"},
      {"no document", "PATCH", "/core/tabledataarchive/" + id, R"([{"name":"n3"}])"},
      {"not JSON", "PUT", "/core/tabledataarchive/" + id, "{name:"},
      {"query text", "GET", "/core/tabledataarchive?query=%7Bnope", ""},
      {"query kinds", "GET", "/core/tabledataarchive?query=" + Escape(R"({"limit":"ten"})"), ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = Call(kAdmin, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_GT(Code(r), 0) << r.body;
  }
  EXPECT_EQ(Rows("archive_table_data_setting"), stored);
  EXPECT_EQ(Archived(id).name, "a1");
}

// The strings are what GetParam() returns, so the NUL branch above depends on the exact spelling
// "postgres".
INSTANTIATE_TEST_SUITE_P(Dialects, TableDataSettingTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         core::testing::DialectLabel);

}  // namespace
}  // namespace core::archive
