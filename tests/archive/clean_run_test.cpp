// Clean-up runs over the real record reads and deletions of the table-data module on every dialect: which live and
// archived records go with their configuration rows, the control keys and their odd values, an ordinary user's
// reach, and hostile queries.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "run_fixture.h"

namespace core::archive {
namespace {

using testing::AllOf;
using testing::kRoot;
using testing::WaitUntil;

class CleanRunTest : public testing::RunTest {
 protected:
  // Moves the records into the twin and sets their creation time there `hours` back.
  void Archived(const std::string& table, const std::vector<std::string>& ids, int hours) {
    ArchiveNow(kRoot, Json{{"table", table}, {"id", ids}});
    for (const auto& id : ids) {
      ASSERT_TRUE(Ids(table + "_@archive").contains(id)) << id;
      ASSERT_NO_FATAL_FAILURE(Age(table + "_@archive", id, hours));
    }
  }
};

TEST_P(CleanRunTest, TheInstantRunDeletesOldLiveAndArchivedRecordsWithTheirConfigurationRows) {
  // Live: r0..r9 ten days old, r10, r11, r16, r17, r18 of today; archived: r12..r15, ten days old.
  ASSERT_NO_FATAL_FAILURE(Seed("t1", 7, 4, [](int) { return std::string(kRoot); }, 12));
  ASSERT_NO_FATAL_FAILURE(Archived("t1", {"r12", "r13", "r14", "r15"}, 10 * 24));
  ASSERT_EQ(Ids("t1").size(), 15u);
  ASSERT_EQ(ConfigIds("table_record_archive", "t1").size(), 4u);
  BuildArchive([](ModuleDeps& d) { d.instant_wait = std::chrono::seconds(3); });

  const Json q{{"filter", {{"table", "t1"}, {"actionType", "retained"}, {"duration", "7"}, {"hasArchive", true}}}};
  const auto start = std::chrono::steady_clock::now();
  auto r = Call(kRoot, "GET", "/core/tabledataclean/instantDelete?query=" + Q(q));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json("归档表记录清除数据指令下发成功"));
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  const std::set<std::string> young{"r10", "r11", "r16", "r17", "r18"};
  EXPECT_TRUE(WaitUntil([&] { return Ids("t1") == young && Ids("t1_@archive").empty(); }));
  EXPECT_EQ(Ids("t1"), young);
  EXPECT_TRUE(Ids("t1_@archive").empty());
  EXPECT_EQ(ConfigIds("table_record", "t1"), young);
  EXPECT_TRUE(ConfigIds("table_record_archive", "t1").empty());
}

// The control keys' odd values, each on a table of its own: r0 40 days old, r1 31, r2 29, r3 2 days, r4 12 hours,
// r5 new; r6 archived 40 days ago.
TEST_P(CleanRunTest, TheControlKeysSelectTheTableTheRetentionAndTheTwin) {
  struct Case {
    std::string name;
    Json filter;  // "table" is the case's own table unless the filter says otherwise
    std::set<std::string> live;
    std::set<std::string> archived;
    std::string logged;
  };
  const std::set<std::string> all{"r0", "r1", "r2", "r3", "r4", "r5"};
  const std::vector<Case> cases = {
      {"text hasArchive", {{"actionType", "retained"}, {"duration", 7}, {"hasArchive", "true"}},
       {"r3", "r4", "r5"}, {"r6"}, ""},
      {"hasArchive", {{"actionType", "retained"}, {"duration", 7}, {"hasArchive", true}}, {"r3", "r4", "r5"}, {}, ""},
      {"fraction", {{"actionType", "retained"}, {"duration", 30.9}}, {"r2", "r3", "r4", "r5"}, {"r6"}, ""},
      {"truth value", {{"actionType", "retained"}, {"duration", true}}, {"r4", "r5"}, {"r6"}, ""},
      {"text", {{"actionType", "retained"}, {"duration", "abc"}, {"hasArchive", true}}, all, {"r6"},
       "转换保留时长为数字失败"},
      {"no table", {{"table", nullptr}, {"actionType", "retained"}, {"duration", 0}}, all, {"r6"}, ""},
      {"number table", {{"table", 5}, {"actionType", "retained"}, {"duration", 0}}, all, {"r6"}, ""},
      {"unknown table", {{"table", "nowhere"}}, all, {"r6"}, "查询表记录信息失败"},
      // Without "retained" the duration is no cut-off: every record the other conditions select goes.
      {"not retained", {{"actionType", "kept"}, {"duration", 7}, {"name", "n1"}}, {"r0", "r2", "r3", "r4", "r5"},
       {"r6"}, ""},
  };
  testing::LogFile log;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "c" + std::to_string(n++);
    Define(table, Json{{"name", {{"type", "string"}}}});
    ASSERT_NO_FATAL_FAILURE(Seed(table, 7, 0));
    const int hours[] = {40 * 24, 31 * 24, 29 * 24, 2 * 24, 12};
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(Age(table, "r" + std::to_string(i), hours[i]));
    ASSERT_NO_FATAL_FAILURE(Archived(table, {"r6"}, 40 * 24));
    Json filter = c.filter;
    if (!filter.contains("table")) filter["table"] = table;
    if (filter["table"].is_null()) filter.erase("table");
    CleanNow(kRoot, filter);
    EXPECT_EQ(Ids(table), c.live);
    EXPECT_EQ(Ids(table + "_@archive"), c.archived);
    EXPECT_EQ(ConfigIds("table_record", table), c.live);
    if (!c.logged.empty()) EXPECT_TRUE(log.Has(c.logged)) << log.Text().substr(0, 2000);
  }
}

// An ordinary user whose edit entry ("self") reaches three old records of a table everyone views deletes those
// three, in the table and in its twin, and nothing else; root's records stay.
TEST_P(CleanRunTest, AnOrdinaryUserDeletesOnlyTheRecordsHeMayDelete) {
  Users({UserRow("u2")});
  Define("tp", Json{{"name", {{"type", "string"}}}}, {},
         Json{{"view", {{"permissionLimit", Json::array({"public"})}}},
              {"edit", {{"permissionLimit", Json::array({"self"})}}}});
  auto mine = [](int i) { return i < 2 || i == 6 || i == 11 ? std::string("u2") : std::string(kRoot); };
  ASSERT_NO_FATAL_FAILURE(Seed("tp", 12, 10, mine));
  // r6 (u2's) and r7 (root's) archived, both old.
  ASSERT_NO_FATAL_FAILURE(Archived("tp", {"r6", "r7"}, 10 * 24));
  SeedContext("u2", Json{{"id", "u2"}, {"name", "u2"}, {"roles", Json::array()},
                         {"nodeInUser", Json::array({AllOf("tp")})}});
  CleanNow("u2", Json{{"table", "tp"}, {"actionType", "retained"}, {"duration", 1}, {"hasArchive", true}});
  std::set<std::string> left = Range(2, 12);
  left.erase("r6");
  left.erase("r7");
  EXPECT_EQ(Ids("tp"), left);
  EXPECT_EQ(Ids("tp_@archive"), (std::set<std::string>{"r7"})) << Json(Rows("tp_@archive")).dump();
  // Root takes the rest of the old ones.
  CleanNow(kRoot, Json{{"table", "tp"}, {"actionType", "retained"}, {"duration", 1}, {"hasArchive", true}});
  EXPECT_EQ(Ids("tp"), (std::set<std::string>{"r10", "r11"}));
  EXPECT_TRUE(Ids("tp_@archive").empty());
}

TEST_P(CleanRunTest, HostileQueriesStartNoRunAndDeleteNothing) {
  Json deep = 1;
  for (int i = 0; i < 200; ++i) deep = Json{{"$and", Json::array({deep})}};
  auto nested = Call(kRoot, "GET",
                     "/core/tabledataclean/instantDelete?query=" + Q(Json{{"filter", {{"table", "t1"}, {"x", deep}}}}));
  EXPECT_EQ(nested.status, 400) << nested.body.substr(0, 200);
  for (const Json& filter :
       {Json{{"table", "t1\"; drop table t1 --"}}, Json{{"table", "t1"}, {"name\"; drop table t1; --", "x"}},
        Json{{"table", "../t1"}}, Json{{"table", std::string("t1\0x", 4)}}}) {
    CleanNow(kRoot, filter);
  }
  auto bad = Call(kRoot, "GET", "/core/tabledataclean/instantDelete?query=%7Bnot%20json");
  EXPECT_EQ(bad.status, 400) << bad.body;
  auto anonymous = Call("", "GET", "/core/tabledataclean/instantDelete?query=" + Q(Json{{"filter", Old()}}));
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Ids("t1").size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CleanRunTest, ::testing::Values("postgres", "mysql", "sqlite3"),
                         sql::testing::DialectName);

}  // namespace
}  // namespace core::archive
