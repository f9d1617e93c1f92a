// Batch creation, update and deletion, drop, the add-permission probe, the record-id change and the raw writes,
// over HTTP, gRPC and in process on every dialect: rows, links, focus and configuration rows as a peer sees them.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "sql/value.h"
#include "support/process.h"
#include "support/test_broker.h"
#include "support/wait.h"
#include "tabledata/batch/batch_fixture.h"
#include "tabledata/batch_steps.h"

namespace core::tabledata::testing {
namespace {

using ::core::testing::WaitUntil;

// Two row helpers on top of the served fixture. Each test gets a fixture object of its own, so
// log_, mq_ and flows_ start empty and the absolute counts asserted below hold without a reset.
class TabledataBatch : public BatchTest {
 protected:
  // The creator column of a definition row, as the definition service writes it.
  void SetCreator(const std::string& table, const std::string& user) {
    // The row is changed in the store itself, so no route, rights check or flow takes part.
    // ASSERT_TRUE leaves this helper only; a test that cannot go on without the creator checks
    // HasFatalFailure() after the call.
    auto n = db_->Update(ctx_, project_, "table", Json(table), sql::Item(Json{{"creator", user}}));
    ASSERT_TRUE(n) << n.error().Text();
  }
  Json Only(const std::string& table, const std::string& id) {
    auto rows = Rows(table, Json{{"id", id}});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A missing row comes back as a null Json, so the caller goes on without indexing an empty
    // vector.
    EXPECT_EQ(rows.size(), 1u) << table << "/" << id;
    return rows.empty() ? Json() : rows[0];
  }
};

TEST_P(TabledataBatch, SaveManyStoresTheWholeBatchOrNothing) {
  Define("t1", Json{{"name", {{"type", "string"}}}, {"v", {{"type", "number"}, {"metricStore", true}}}});
  // The first record names its id, the second leaves it out, and only the first carries the
  // metricStore property v.
  auto r = Send("POST", kRoot, "/core/t/t1/d/many", R"([{"id":"a","name":"x","v":1},{"name":"y"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json ids = r.Doc()["InsertedIDs"];
  ASSERT_EQ(ids.size(), 2u) << r.body;
  EXPECT_EQ(ids[0], "a");
  // The answer lists ids in request order: the given "a" first, then a generated id of 24
  // lowercase hex digits.
  EXPECT_TRUE(std::regex_match(ids[1].get<std::string>(), std::regex("[0-9a-f]{24}"))) << ids[1];
  EXPECT_EQ(Rows("t1").size(), 2u);
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "t1"}}).size(), 2u);
  EXPECT_EQ(Only("t1", "a")["creator"], kRoot);
  EXPECT_EQ(log_->Size(), 2u);
  // Counts the messages whose topic ends in this record's id; the comparison adds 1 or 0. Exactly
  // one is expected for "a", so a message published twice fails as well.
  size_t data = 0;
  for (const auto& [topic, body] : mq_->Sent()) data += topic == "data/" + project_ + "/t1/a";
  EXPECT_EQ(data, 1u);
  // Two flow triggers for each of the two records. They run on the pool after the answer is sent,
  // so the count has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return flows_->Size() == 4; }));

  // A clash inside the batch, or with a stored record, rolls every row of the batch back.
  auto dup = Send("POST", kRoot, "/core/t/t1/d/many", R"([{"id":"b"},{"id":"a"}])");
  // "b" stands before the clashing "a" in the list, so its absence below shows a rollback and not
  // just a stop at the first bad row.
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.Doc()["code"], 120020016) << dup.body;
  EXPECT_TRUE(Rows("t1", Json{{"id", "b"}}).empty());
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "t1"}}).size(), 2u);

  // An empty list is a valid batch: status 200 and an empty id array, not an error.
  auto empty = Send("POST", kRoot, "/core/t/t1/d/many", "[]");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Doc(), (Json{{"InsertedIDs", Json::array()}}));

  // Numeric ids are cut to their integer part; keys lose blanks and "#".
  auto nums = Send("POST", kRoot, "/core/t/t1/d/many", R"([{"id":12.7,"na me#":"k"},{"id":-3.9}])");
  ASSERT_EQ(nums.status, 200) << nums.body;
  // The cut goes toward zero and the id becomes text: 12.7 gives "12", and -3.9 gives "-3", where
  // rounding down would give "-4".
  EXPECT_EQ(nums.Doc()["InsertedIDs"], (Json{"12", "-3"}));
  EXPECT_EQ(Only("t1", "12")["name"], "k");

  // A service request writes no change log.
  ASSERT_EQ(Send("POST", kRoot, "/core/t/t1/d/many", R"([{"id":"s1"}])", {{"Request-Type", "service"}}).status, 200);
  // Two entries from the first batch and two from the numeric ids. The clashing batch, the empty
  // one and the service request add none.
  EXPECT_EQ(log_->Size(), 4u);
}

// A linear number part counts on from the records the table holds, batch after batch and past records written one
// at a time; parts that need no count (text, random digits) are filled all the same.
TEST_P(TabledataBatch, SaveManyNumbersSerialPropertiesFromTheTableCount) {
  // Starts at 1, steps by 1 and pads to four digits, so the first record gets "A-0001" and the
  // fifth "A-0005".
  const Json linear = Json::array(
      {Json{{"type", "text"}, {"text", "A-"}},
       Json{{"type", "num"}, {"num", {{"orderType", "linear"}, {"startNum", 1}, {"stepNum", 1}, {"bitNum", 4}}}}});
  const Json random = Json::array({Json{{"type", "text"}, {"text", "R-"}},
                                   Json{{"type", "num"}, {"num", {{"orderType", "random"}, {"bitNum", 3}}}}});
  // One table for each rule set, so that no count carries over from one case to the next.
  struct Case {
    std::string table;
    Json rules;
    std::string pattern;  // of every number, in the order written
    // Left empty where the digits are random; such a case is checked against the pattern alone.
    std::vector<std::string> expected;
  };
  // The random pattern wants a first digit from 1 to 9, so a three-digit number never starts with
  // zero. The text-only rule gives every record the same value.
  const std::vector<Case> cases = {
      {"sn_lin", linear, "A-[0-9]{4}", {"A-0001", "A-0002", "A-0003", "A-0004", "A-0005"}},
      {"sn_rnd", random, "R-[1-9][0-9]{2}", {}},
      {"sn_txt", Json::array({Json{{"type", "text"}, {"text", "T"}}}), "T", {"T", "T", "T", "T", "T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Define(c.table, Json{{"sn", {{"type", "string"}, {"config", "编号"}, {"serialRules", c.rules}}},
                         {"name", {{"type", "string"}}}});
    // The write order matters: this batch takes numbers 1 and 2, the single write takes 3, and the
    // next batch must go on with 4 and 5.
    ASSERT_EQ(Send("POST", kRoot, "/core/t/" + c.table + "/d/many", R"([{"id":"a"},{"id":"b"}])").status, 200);
    ASSERT_EQ(Send("POST", kRoot, "/core/t/" + c.table + "/d", R"({"id":"c"})").status, 200);
    // Record "e" brings its own "sn", yet "A-0005" is expected for it: the generated number
    // replaces the value sent.
    ASSERT_EQ(Send("POST", kRoot, "/core/t/" + c.table + "/d/many", R"([{"id":"d"},{"id":"e","sn":"mine"}])").status,
              200);
    std::vector<std::string> got;
    for (const std::string id : {"a", "b", "c", "d", "e"}) {
      const std::string sn = Only(c.table, id).value("sn", "");
      // regex_match compares the whole string, so extra digits or a missing prefix fail the case
      // too.
      EXPECT_TRUE(std::regex_match(sn, std::regex(c.pattern))) << id << ": " << sn;
      got.push_back(sn);
    }
    if (!c.expected.empty()) EXPECT_EQ(got, c.expected);
  }
}

TEST_P(TabledataBatch, SaveManyOnAFreshProjectMakesTheLinkTables) {
  // The definition alone: no record was ever written, so no link, focus or configuration table exists.
  Define("dev", Json{{"name", {{"type", "string"}}}}, {"device"});
  auto r = Send("POST", kRoot, "/core/t/dev/d/many", R"([{"id":"d1","focus":true},{"id":"d2"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  auto focus = Rows("table_data_focus", Json{{"tableId", "dev"}});
  // Both records get a focus row, although only d1 asks for focus; the flag is a value in the row,
  // not the reason the row exists.
  ASSERT_EQ(focus.size(), 2u);
  auto d1 = Rows("table_data_focus", Json{{"tableDataId", "d1"}});
  ASSERT_EQ(d1.size(), 1u);
  // Dialects differ in how a boolean column reads back, so both true and 1 are accepted.
  EXPECT_TRUE(d1[0]["focus"] == true || d1[0]["focus"] == 1) << d1[0].dump();
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "dev"}}).size(), 2u);
}

TEST_P(TabledataBatch, TheRightToAddAppliesToBatchesAndTheProbe) {
  Users({UserRow("u1"), UserRow("owner")});
  // Adding is limited to "self". With the creator set on the next line, "owner" may add and "u1"
  // may not.
  Define("t2", Json{{"name", {{"type", "string"}}}}, {}, Json{{"add", {{"permissionLimit", Json::array({"self"})}}}});
  SetCreator("t2", "owner");
  if (HasFatalFailure()) return;

  // The refusal has to come before the insert, which is why the table is checked to be empty and
  // not just the code.
  auto refused = Send("POST", "u1", "/core/t/t2/d/many", R"([{"id":"x1"}])");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Doc()["code"], 120210003) << refused.body;
  EXPECT_TRUE(Rows("t2").empty());
  ASSERT_EQ(Send("POST", "owner", "/core/t/t2/d/many", R"([{"id":"x2"}])").status, 200);

  // Root gets a yes even for a table that does not exist, while an ordinary user gets an error for
  // it. "Count" is "0" because the probe returns no records.
  auto root = Send("GET", kRoot, "/core/t/t2/d/checkAdd");
  ASSERT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(root.Doc(), (Json{{"addPermission", true}}));
  EXPECT_EQ(root.headers.Get("Count"), "0");
  EXPECT_EQ(Send("GET", kRoot, "/core/t/nowhere/d/checkAdd").Doc(), (Json{{"addPermission", true}}));
  auto probe = Send("GET", "u1", "/core/t/t2/d/checkAdd");
  EXPECT_EQ(probe.status, 400);
  EXPECT_EQ(probe.Doc()["code"], 120210003) << probe.body;
  EXPECT_EQ(Send("GET", "owner", "/core/t/t2/d/checkAdd").Doc(), (Json{{"addPermission", true}}));
  EXPECT_EQ(Send("GET", "u1", "/core/t/nowhere/d/checkAdd").Doc()["code"], 120210001);

  // The creator's user row is gone: nobody but root and administrators adds, and that is an answer.
  SetCreator("t2", "ghost");
  EXPECT_EQ(Send("GET", "u1", "/core/t/t2/d/checkAdd").Doc(), (Json{{"addPermission", false}}));
  auto gone = Send("POST", "u1", "/core/t/t2/d/many", R"([{"id":"x3"}])");
  // Status 200 does not mean here that rows were written. The body carries addPermission false in
  // place of InsertedIDs, and a caller has to look at it.
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.Doc(), (Json{{"addPermission", false}}));
  EXPECT_TRUE(Rows("t2", Json{{"id", "x3"}}).empty());
}

TEST_P(TabledataBatch, UpdateManyWritesPlainValuesAndIncrements) {
  Define("t3", Json{{"name", {{"type", "string"}}},
                    {"status", {{"type", "number"}, {"dbType", "Int"}}},
                    {"count", {{"type", "number"}, {"dbType", "Double"}}}});
  ASSERT_EQ(Send("POST", kRoot, "/core/t/t3/d/many",
                 R"([{"id":"r1","status":1,"count":4},{"id":"r2","status":1,"count":7},{"id":"r3","status":3}])")
                .status,
            200);
  // Three creations start two flows each. All six must be in before the baseline is read, or late
  // ones would be counted as flows of the update.
  ASSERT_TRUE(WaitUntil([&] { return flows_->Size() == 6; }));
  const size_t flows_before = flows_->Size();
  // The filter picks r1 and r2, which hold status 1; r3 holds 3 and must stay as it is. The count
  // is given in the body and in the "Count" header.
  auto r = Send("PATCH", kRoot, "/core/t/t3/d/many?query=" + Q(Json{{"status", 1}}), R"({"status":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"count", 2}}));
  EXPECT_EQ(r.headers.Get("Count"), "2");
  EXPECT_EQ(Only("t3", "r1")["status"], 2);
  EXPECT_EQ(Only("t3", "r2")["status"], 2);
  EXPECT_EQ(Only("t3", "r3")["status"], 3);
  // Two flows for each of the two updated records, on top of the baseline.
  EXPECT_TRUE(WaitUntil([&] { return flows_->Size() == flows_before + 4; }));

  // Selects the same two rows by the status they were just given. The increment works on each
  // stored value: 4 becomes 5 and 7 becomes 8.
  auto inc = Send("PATCH", kRoot, "/core/t/t3/d/many?query=" + Q(Json{{"status", 2}}), R"({"$inc":{"count":1}})");
  ASSERT_EQ(inc.status, 200) << inc.body;
  EXPECT_EQ(inc.Doc(), (Json{{"count", 2}}));
  EXPECT_EQ(Only("t3", "r1")["count"].get<double>(), 5.0);
  EXPECT_EQ(Only("t3", "r2")["count"].get<double>(), 8.0);

  // A value set back to zero is written, not skipped as an empty field.
  ASSERT_EQ(Send("PATCH", kRoot, "/core/t/t3/d/many?query=" + Q(Json{{"id", "r3"}}), R"({"status":0})").status, 200);
  EXPECT_EQ(Only("t3", "r3")["status"], 0);
  // r1 holds 5 after the increment above, so adding -5 brings it to exactly zero, and that zero
  // has to be stored as well.
  auto back = Send("PATCH", kRoot, "/core/t/t3/d/many?query=" + Q(Json{{"id", "r1"}}), R"({"$inc":{"count":-5}})");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Only("t3", "r1")["count"].get<double>(), 0.0);

  // The filter is required over HTTP, also for an id that merely holds "many".
  for (const char* target : {"/core/t/t3/d/many", "/core/t/t3/d/germany", "/core/t/t3/d/many?query=%5B1%5D"}) {
    auto bad = Send("PATCH", kRoot, target, R"({"status":9})");
    EXPECT_EQ(bad.status, 400) << target;
    EXPECT_EQ(bad.Doc()["code"], 400) << target << " " << bad.body;
  }
  // r2 still holds 2, so none of the refused requests has written its 9.
  EXPECT_EQ(Only("t3", "r2")["status"], 2);
}

TEST_P(TabledataBatch, BatchWritesOfOrdinaryUsersNeedTheirRightOnEveryRecord) {
  Users({UserRow("u1")});
  // The context gives u1 no roles and an entry for t4 with "all" set. What then tells the two
  // records apart is the table's edit limit "self", matched against the creator.
  SeedContext("u1", Json{{"id", "u1"},
                         {"name", "u1"},
                         {"roles", Json::array()},
                         {"nodeInUser", Json::array({Json{{"tableId", "t4"}, {"data", nullptr}, {"all", true}}})}});
  Define("t4", Json{{"name", {{"type", "string"}}}}, {}, Json{{"edit", {{"permissionLimit", Json::array({"self"})}}}});
  // Root sends the creators in the body, so one record belongs to u1 and the other to somebody
  // else while both carry the same name.
  ASSERT_EQ(Send("POST", kRoot, "/core/t/t4/d/many",
                 R"([{"id":"mine","name":"x","creator":"u1"},{"id":"theirs","name":"x","creator":"u2"}])")
                .status,
            200);
  // The filter matches both records and u1 may edit just one. The whole request is refused, and
  // even u1's own record keeps its old name.
  auto both = Send("PATCH", "u1", "/core/t/t4/d/many?query=" + Q(Json{{"name", "x"}}), R"({"name":"y"})");
  EXPECT_EQ(both.status, 401);
  EXPECT_EQ(both.Doc()["code"], kCodeNotEditable) << both.body;
  EXPECT_EQ(Only("t4", "mine")["name"], "x");
  // The same change passes once the filter is narrowed to the record u1 created.
  auto own = Send("PATCH", "u1", "/core/t/t4/d/many?query=" + Q(Json{{"id", "mine"}}), R"({"name":"y"})");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Only("t4", "mine")["name"], "y");

  // A user's "service" claim does not lift the check; without a filter only the privileged empty a table.
  auto all = Send("DELETE", "u1", "/core/t/t4/d/many", "", {{"Request-Type", "service"}});
  EXPECT_EQ(all.status, 401);
  EXPECT_EQ(all.Doc()["code"], kCodeNotEditable) << all.body;
  // Both rows have a name that is not empty, so this filter also reaches the record of the other
  // creator and the deletion is refused as a whole.
  EXPECT_EQ(Send("DELETE", "u1", "/core/t/t4/d/many?query=" + Q(Json{{"name", {{"$ne", ""}}}})).Doc()["code"],
            kCodeNotEditable);
  EXPECT_EQ(Rows("t4").size(), 2u);
  auto mine = Send("DELETE", "u1", "/core/t/t4/d/many?query=" + Q(Json{{"id", "mine"}}));
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.Doc(), (Json{{"count", 1}}));
  // One record is left by now. Root may leave the filter out, and the deletion then takes whatever
  // the table holds.
  EXPECT_EQ(Send("DELETE", kRoot, "/core/t/t4/d/many").Doc(), (Json{{"count", 1}}));
  EXPECT_TRUE(Rows("t4").empty());
}

TEST_P(TabledataBatch, DeleteManyRemovesRowsAndLinksSilently) {
  Define("p", Json{{"name", {{"type", "string"}}}});
  // "parent" relates to table p, so each record that names a parent gets a link row. The "device"
  // mark gives every record a focus row as well.
  Define("c", Json{{"name", {{"type", "string"}}}, {"parent", {{"type", "object"}, {"relate", {{"id", "p"}}}}}},
         {"device"});
  ASSERT_EQ(Send("POST", kRoot, "/core/t/p/d/many", R"([{"id":"p1"}])").status, 200);
  ASSERT_EQ(
      Send("POST", kRoot, "/core/t/c/d/many", R"([{"id":"c1","parent":"p1"},{"id":"c2","parent":"p1"},{"id":"c3"}])")
          .status,
      200);
  // Two links, since c3 has no parent, but three focus rows. These are the rows the deletion has
  // to clean up.
  ASSERT_EQ(Rows("table_record_schema", Json{{"tableId", "c"}}).size(), 2u);
  ASSERT_EQ(Rows("table_data_focus", Json{{"tableId", "c"}}).size(), 3u);
  // The creations' flows run on the pool: two for each of the four records, all in before counting.
  core::testing::WaitUntil([&] { return flows_->Size() >= 8; }, std::chrono::seconds(2), std::chrono::milliseconds(10));
  // Baselines taken after the creations have settled; the deletion must leave all three unchanged.
  const size_t sent = mq_->Sent().size();
  const size_t logs = log_->Size();
  const size_t flows = flows_->Size();
  // The result of the wait above is not used. This check catches both a wait that ran out and a
  // flow too many.
  ASSERT_EQ(flows, 8u);

  auto r = Send("DELETE", kRoot, "/core/t/c/d/many?query=" + Q(Json{{"parent", "p1"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"count", 2}}));
  EXPECT_EQ(r.headers.Get("Count"), "2");
  auto left = Rows("c");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "c3");
  // Links, focus rows and record entries of c1 and c2 go with the rows; those of c3 stay.
  EXPECT_TRUE(Rows("table_record_schema", Json{{"tableId", "c"}}).empty());
  EXPECT_EQ(Rows("table_data_focus", Json{{"tableId", "c"}}).size(), 1u);
  EXPECT_EQ(Rows("table_record", Json{{"tableInfo", "c"}}).size(), 1u);
  // Something that must not happen cannot be waited for. The pause gives a flow started on the
  // pool time to show up before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mq_->Sent().size(), sent);
  EXPECT_EQ(log_->Size(), logs);
  EXPECT_EQ(flows_->Size(), flows);

  // Drop only checks the table.
  auto drop = Send("DELETE", kRoot, "/core/t/c/d/drop");
  ASSERT_EQ(drop.status, 200) << drop.body;
  EXPECT_EQ(drop.Doc(), (Json{{"status", "OK"}}));
  EXPECT_EQ(Rows("c").size(), 1u);
  EXPECT_EQ(Send("DELETE", kRoot, "/core/t/nope/d/drop").Doc()["code"], 120010007);

  // In process, as the table definition service calls it: an empty option takes every record.
  sql::QueryOption all;
  auto n = Writer().DeleteMany(ctx_, project_, "c", all);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(Rows("c").empty());
  EXPECT_TRUE(Rows("table_record", Json{{"tableInfo", "c"}}).empty());
  sql::QueryOption none;
  // A missing table is an error even though the option selects nothing in particular; it is not
  // answered with a count of zero.
  auto missing = Writer().DeleteMany(ctx_, project_, "nope", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 120010007);
  EXPECT_EQ(missing.error().message, "表ID nope 不存在");
  // This name is refused with a code of its own, different from the one for a missing table.
  auto archive = Writer().DeleteMany(ctx_, project_, "_@archive", none);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().code, 120010006);
}

TEST_P(TabledataBatch, ChangeRenamesTheRecordAndTheLinksThatNameIt) {
  // The table relates to itself, which allows the chain r0, r1, k. The middle record r1 is then
  // both a child and a parent.
  Define("t", Json{{"name", {{"type", "string"}}}, {"parent", {{"type", "object"}, {"relate", {{"id", "t"}}}}}});
  ASSERT_EQ(
      Send("POST", kRoot, "/core/t/t/d/many", R"([{"id":"r0"},{"id":"r1","parent":"r0"},{"id":"k","parent":"r1"}])")
          .status,
      200);
  auto r = Send("PATCH", kRoot, "/core/t/t/d/change/r1", R"({"id":"r2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), (Json{{"status", "OK"}}));
  EXPECT_TRUE(Rows("t", Json{{"id", "r1"}}).empty());
  EXPECT_EQ(Rows("t", Json{{"id", "r2"}}).size(), 1u);
  // The link in which the renamed record is the child: its own id has changed and its parent r0
  // has not.
  auto child = Rows("table_record_schema", Json{{"tableDataId", "r2"}});
  ASSERT_EQ(child.size(), 1u);
  EXPECT_EQ(child[0]["tableDataParentId"], "r0");
  // The link in which it is the parent: k must now point to r2, or it would hang on an id that no
  // longer exists.
  auto parent = Rows("table_record_schema", Json{{"tableDataId", "k"}});
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_EQ(parent[0]["tableDataParentId"], "r2");

  struct Case {
    const char* body;
    int64_t code;
  };
  // An empty, absent or null id shares one code; an id of the wrong type, here a number, has
  // another.
  for (const Case& c : {Case{R"({"id":""})", 120210008}, Case{"{}", 120210008}, Case{R"({"id":null})", 120210008},
                        Case{R"({"id":5})", 120210007}}) {
    auto bad = Send("PATCH", kRoot, "/core/t/t/d/change/r2", c.body);
    EXPECT_EQ(bad.status, 400) << c.body;
    EXPECT_EQ(bad.Doc()["code"], c.code) << c.body << " " << bad.body;
  }
  // An id another record holds: nothing changes.
  auto taken = Send("PATCH", kRoot, "/core/t/t/d/change/r2", R"({"id":"r0"})");
  // r0 exists, so the rename has to fail before or together with the link changes; k is checked
  // below to still name r2.
  EXPECT_EQ(taken.status, 400) << taken.body;
  EXPECT_EQ(Rows("t", Json{{"id", "r2"}}).size(), 1u);
  EXPECT_EQ(Rows("table_record_schema", Json{{"tableDataId", "k"}})[0]["tableDataParentId"], "r2");
}

TEST_P(TabledataBatch, RawWritesStoreRowsAsGivenAndAnnounceNothing) {
  Define("t5", Json{{"name", {{"type", "string"}}}});
  StartGrpc();
  // StartGrpc returns early when the server does not start, and stub_ then stays null. Its fatal
  // failure does not end this test, so the pointer is checked before use.
  ASSERT_NE(stub_, nullptr);
  api::Response reply;
  // Sends one raw create and leaves the answer in the shared reply, which each call overwrites.
  // The gRPC status covers the transport alone; a refused write arrives as an ok call with
  // reply.status() false.
  auto call_create = [&](const std::string& method, const std::string& table, const std::string& data) {
    ::core::CreateDataRequest req;
    req.set_table(table);
    req.set_data(data);
    // A ClientContext serves a single call, so each request needs a new one.
    auto c = GrpcContext(kRoot);
    auto st = method == "one" ? stub_->CreateByDB(c.get(), req, &reply) : stub_->CreateManyByDB(c.get(), req, &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
  };
  // Raw writes cut a numeric id as the batch route does: 7.9 is stored as "7".
  call_create("one", "t5", R"({"id":7.9,"name":"a"})");
  ASSERT_TRUE(reply.status()) << reply.info() << " " << reply.detail();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"InsertedID", "7"}}));
  EXPECT_EQ(Only("t5", "7")["name"], "a");
  // A table that does not exist yet is made from the document.
  call_create("one", "fresh", R"({"name":"b"})");
  ASSERT_TRUE(reply.status()) << reply.info() << " " << reply.detail();
  EXPECT_EQ(Rows("fresh").size(), 1u);

  // The second insert clashes: neither row stays.
  call_create("many", "t5", R"([{"id":"m1","name":"m"},{"id":"7"}])");
  EXPECT_FALSE(reply.status());
  EXPECT_TRUE(Rows("t5", Json{{"id", "m1"}}).empty());
  call_create("many", "t5", R"([{"id":"m2"},{"name":"n"}])");
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result())["InsertedIDs"].size(), 2u);

  ::core::MultiUpdateDataRequest many;
  many.set_table("t5");
  // Only "7" exists, yet the count is 3: it tells how many entries were handled, not how many rows
  // changed. The ids without a row are not inserted, as the row count further down shows.
  many.set_data(R"([{"id":"7","name":"z"},{"id":5,"name":"q"},{"id":"nope","name":"w"}])");
  auto c1 = GrpcContext(kRoot);
  ASSERT_TRUE(stub_->UpdateManyByDB(c1.get(), many, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"count", 3}}));
  EXPECT_EQ(Only("t5", "7")["name"], "z");

  ::core::UpdateDataRequest upd;
  upd.set_table("t5");
  upd.set_id("nope");
  upd.set_data(R"({"name":"x"})");
  auto c2 = GrpcContext(kRoot);
  // An id without a row is not an error here; the answer is "ok" although nothing changed.
  ASSERT_TRUE(stub_->UpdateByDB(c2.get(), upd, &reply).ok());
  EXPECT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"status", "ok"}}));

  ::core::QueryDataRequest del;
  del.set_table("t5");
  auto c3 = GrpcContext(kRoot);
  ASSERT_TRUE(stub_->DeleteManyByDB(c3.get(), del, &reply).ok());
  EXPECT_FALSE(reply.status()) << "an empty filter deletes nothing";
  // The rows are "7", "m2" and the one with a generated id. All three survive the refused
  // deletion.
  EXPECT_EQ(Rows("t5").size(), 3u);
  del.set_query(R"({"id":"7"})");
  auto c4 = GrpcContext(kRoot);
  ASSERT_TRUE(stub_->DeleteManyByDB(c4.get(), del, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"count", 1}}));

  // Names with quote or control characters never reach SQL.
  for (const auto& [table, data] :
       std::vector<std::pair<std::string, std::string>>{{"t5\"x", R"({"name":"a"})"},
                                                        {"t5`x", R"({"name":"a"})"},
                                                        {"t5", R"({"na\"me":"a"})"},
                                                        {"t5", R"({"na'me":"a"})"},
                                                        {std::string("t5\0x", 4), R"({"name":"a"})"},
                                                        {std::string(80, 'x'), "{}"}}) {
    call_create("one", table, data);
    EXPECT_FALSE(reply.status()) << table << " " << data;
    EXPECT_EQ(reply.code(), 100030001) << table << " " << data;
  }
  // Covers the whole test: after all the raw creates, updates and deletions, not one message, log
  // entry or flow has been recorded.
  EXPECT_TRUE(mq_->Sent().empty());
  EXPECT_EQ(log_->Size(), 0u);
  EXPECT_EQ(flows_->Size(), 0u);
}

TEST_P(TabledataBatch, GrpcBatchMethodsAnswerTheirCounts) {
  Define("t6", Json{{"name", {{"type", "string"}}}});
  StartGrpc();
  ASSERT_NE(stub_, nullptr);
  api::Response reply;
  ::core::CreateDataRequest create;
  create.set_table("t6");
  create.set_data(R"([{"id":"g1"},{"id":"g2"}])");
  auto c1 = GrpcContext(kRoot);
  ASSERT_TRUE(stub_->CreateMany(c1.get(), create, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"InsertedIDs", {"g1", "g2"}}}));
  EXPECT_EQ(log_->Size(), 0u);  // a service request

  ::core::MultiUpdateDataRequest update;
  update.set_table("t6");
  update.set_data(R"({"name":"n"})");
  auto c2 = GrpcContext(kRoot);
  // No query is set, and both records are updated. Over HTTP the same omission is refused with
  // 400, so the two entrances differ here.
  ASSERT_TRUE(stub_->UpdateMany(c2.get(), update, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"count", 2}}));
  EXPECT_EQ(Only("t6", "g2")["name"], "n");

  ::core::QueryDataRequest del;
  del.set_table("t6");
  // Valid JSON, but an array where the filter must be an object.
  del.set_query("[1]");
  auto c3 = GrpcContext(kRoot);
  ASSERT_TRUE(stub_->DeleteMany(c3.get(), del, &reply).ok());
  EXPECT_FALSE(reply.status());
  // rfind with position 0 tests for a prefix. The rest of the text is left open, as it comes from
  // the parser's own message.
  EXPECT_EQ(reply.detail().rfind("unmarshal query err,", 0), 0u) << reply.detail();
  del.set_query(R"({"id":"g1"})");
  auto c4 = GrpcContext(kRoot);
  ASSERT_TRUE(stub_->DeleteMany(c4.get(), del, &reply).ok());
  ASSERT_TRUE(reply.status()) << reply.info();
  EXPECT_EQ(Json::parse(reply.result()), (Json{{"count", 1}}));

  // A list with a null element is refused before any id is completed.
  create.set_data("[null]");
  auto c5 = GrpcContext(kRoot);
  ASSERT_TRUE(stub_->CreateMany(c5.get(), create, &reply).ok());
  EXPECT_FALSE(reply.status());
}

TEST_P(TabledataBatch, HostileRequestsAreRefusedClearly) {
  Define("t7", Json{{"name", {{"type", "string"}}}});
  // Balanced brackets nested 5000 deep. A parser that recurses without a limit could exhaust its
  // stack on this; an ordinary error answer is expected both as a body and as a query.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int64_t code;
  };
  // The codes tell the stages apart: 100020001 for a body of the wrong form, 100030001 for a bad
  // name, plain 400 for a broken escape such as %zz or an unusable filter. The PATCH case with
  // body "[]" has a valid filter, so the body is what fails.
  const std::vector<Case> cases{
      {"POST", "/core/t/t7/d/many", deep, 100020001},
      {"POST", "/core/t/t7/d/many", "null", 100020001},
      {"POST", "/core/t/t7/d/many", "[null]", 100020001},
      {"POST", "/core/t/t7/d/many", "[1]", 100020001},
      {"POST", "/core/t/t7/d/many", "{}", 100020001},
      {"POST", "/core/t/t7/d/many", R"([{"a\"b":1}])", 100030001},
      {"POST", "/core/t/t7%0D%0Ab/d/many", "[{}]", 100030001},
      {"POST", "/core/t/t7%zz/d/many", "[]", 400},
      {"PATCH", "/core/t/t7/d/many?query=" + system::testing::Escape(deep), "{}", 400},
      {"PATCH", "/core/t/t7/d/many?query=%7B%22name%22%3A1%7D", "[]", 100020001},
      {"PATCH", "/core/t/t7/d/change/r1", "null", 100020001},
      {"PATCH", "/core/t/t7%zz/d/change/r1", R"({"id":"x"})", 400},
      {"DELETE", "/core/t/t7/d/many?query=nojson", "", 400},
      {"DELETE", "/core/t/t7/d/many?query=" + system::testing::Escape(deep), "", 400},
      {"DELETE", "/core/t/t7%22x/d/many", "", 120010007},
      {"GET", "/core/t/t7%zz/d/checkAdd", "", 400},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, kRoot, c.target, c.body);
    // Target and body are cut in the messages, since the nested cases run to thousands of
    // characters.
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target.substr(0, 80) << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.Doc()["code"], c.code) << c.method << " " << c.target.substr(0, 80) << " " << r.body.substr(0, 200);
  }
  // The length is passed explicitly so that the raw NUL inside the value does not end the text.
  // Any 4xx answer will do; the exact code is left open.
  auto nul = Send("POST", kRoot, "/core/t/t7/d/many", std::string("[{\"name\":\"a\0b\"}]", 17));
  EXPECT_EQ(nul.status / 100, 4) << nul.body;
  EXPECT_EQ(Send("POST", "", "/core/t/t7/d/many", "[]").status, 401);
  // One check for all the requests above: none of them may have left a row behind.
  EXPECT_TRUE(Rows("t7").empty());
}

TEST_P(TabledataBatch, AStoppedBrokerNeverFailsTheBatch) {
  Define("t8", Json{{"v", {{"type", "number"}, {"metricStore", true}}}});
  // The module holds the same recording broker, so the flag takes effect without building the
  // module again. Property v is a metricStore one, which gives the batch something to publish.
  mq_->fail = true;
  auto r = Send("POST", kRoot, "/core/t/t8/d/many", R"([{"id":"a","v":1},{"id":"b","v":2}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows("t8").size(), 2u);
  EXPECT_EQ(log_->Size(), 2u);
}

TEST_P(TabledataBatch, DataMessagesFollowTheCommittedRows) {
  const config::MQConf conf = core::testing::TestMqttConf("tabledata-batch-test");
  ASSERT_FALSE(conf.MQTT.Host.empty() || conf.MQTT.Port == 0) << "source <(scripts/services.sh env)";
  auto broker = mq::NewMQ(conf, "core-test", pool_);
  ASSERT_TRUE(broker.has_value()) << broker.error().Text();
  // BuildModule prefers broker_ over the recording one, so it has to be set first and the module
  // built again; the one from SetUp still publishes to mq_.
  broker_ = broker->mq;
  BuildModule();
  Define("t9", Json{{"v", {{"type", "number"}, {"metricStore", true}}}});
  // The handler may run on a thread of the broker client, so each access to the map takes this
  // lock.
  std::mutex mu;
  std::map<std::string, bool> visible;  // record id -> its row was there when the message came
  auto keep = [&](const std::string& topic, const std::vector<std::string>&, const std::string&) {
    // The record id is the last part of the topic: "data/<project>/t9/a" gives "a".
    const std::string id = topic.substr(topic.rfind('/') + 1);
    sql::QueryOption q;
    q.filter = Json{{"id", id}};
    // Asks the database at the moment the message arrives. A message sent before the commit would
    // find no row here, and the record would be noted as false.
    auto n = db_->Count(ctx_, project_, "t9", q, nullptr);
    std::lock_guard lock(mu);
    visible[id] = n && *n == 1;
  };
  // In MQTT "#" matches all remaining topic levels, so messages of every table in this project
  // reach the handler.
  ASSERT_TRUE(broker->mq->Consume(ctx_, {"data", project_, "#"}, 0, keep).has_value());
  // Leaves the subscription time to take hold; a message published before that could be missed and
  // the wait below would run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = Send("POST", kRoot, "/core/t/t9/d/many", R"([{"id":"a","v":1},{"id":"b","v":2},{"id":"c","v":3}])");
  ASSERT_EQ(r.status, 200) << r.body;
  // Waits only for a message from each of the three records. Whether the row was there is checked
  // afterwards, so a failure names the record.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return visible.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    for (const auto& [id, seen] : visible) EXPECT_TRUE(seen) << id;
  }
  // The module and the fixture's pointer let go of the broker before it is cleaned up. mu and
  // visible, which the handler refers to, live until the end of the test body.
  module_.reset();
  broker_.reset();
  broker->cleanup();
}

TABLEDATA_DIALECTS(TabledataBatch);

// The selection of a batch in the store's form.
TEST(TabledataBatchQuery, RewritesLooseKeysAndRefusesBadTimes) {
  ColumnMap cols;
  // The only declared column. Its format is what makes the values under "due" candidates for a
  // time.
  cols["due"].format = "datetime";
  struct Case {
    Json filter;
    Json want_filter;
    // Names that must be in the projection. Further ones are not reported, so an empty list checks
    // the filter alone.
    std::vector<std::string> projected;
  };
  // Not every key ending in "Id" is rewritten: creatorId becomes creator and adds its id and name
  // to the projection, but deptId stays. Text that is no time passes unchanged for the declared
  // column "due".
  const std::vector<Case> cases{
      {Json(), Json::object(), {}},
      {Json{{"creatorId", "u1"}}, Json{{"creator", "u1"}}, {"creator.id", "creator.name"}},
      {Json{{"tableId", {{"$in", {"a"}}}}}, Json{{"table", {{"$in", {"a"}}}}}, {}},
      {Json{{"_id", "x"}}, Json{{"id", "x"}}, {}},
      {Json{{"deptId", 5}}, Json{{"deptId", 5}}, {}},
      {Json{{"creator.name", "x"}}, Json{{"creator.name", "x"}}, {"creator.name"}},
      {Json{{"$and", {{{"modifyUserId", "u"}}}}},
       Json{{"$and", {{{"modifyUser", "u"}}}}},
       {"modifyUser.id", "modifyUser.name"}},
      {Json{{"due", "not a time"}}, Json{{"due", "not a time"}}, {}},
  };
  for (const auto& c : cases) {
    sql::QueryOption q;
    q.filter = c.filter;
    ASSERT_TRUE(batch::PrepareBatchQuery(q, cols)) << c.filter.dump();
    EXPECT_EQ(q.filter, c.want_filter) << c.filter.dump();
    for (const auto& p : c.projected) EXPECT_TRUE(q.project.contains(p)) << c.filter.dump() << " " << p;
  }
  sql::QueryOption timed;
  // "due" is converted because of its column format; createTime is converted without being in
  // cols, and below an operator too.
  timed.filter = Json{{"due", "2024-05-01 08:00:00"}, {"createTime", {{"$gte", "2023-01-01"}}}};
  ASSERT_TRUE(batch::PrepareBatchQuery(timed, cols));
  EXPECT_TRUE(sql::IsTimeValue(timed.filter["due"])) << timed.filter.dump();
  EXPECT_TRUE(sql::IsTimeValue(timed.filter["createTime"]["$gte"])) << timed.filter.dump();
  sql::QueryOption bad;
  // Unlike "due", createTime does not accept text that cannot be read as a time: the query is
  // refused instead of being compared as a string.
  bad.filter = Json{{"createTime", {{"$gte", "yesterday-ish"}}}};
  auto st = batch::PrepareBatchQuery(bad, cols);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 120050006);
}

TEST(TabledataBatchQuery, NamesReachingSqlAreChecked) {
  // The upper bound lies between 63, accepted here, and 64, refused below. Blanks and characters
  // beyond ASCII are allowed.
  for (const std::string& ok : {std::string("t1"), std::string("表一"), std::string(63, 'x'), std::string("a b")}) {
    EXPECT_TRUE(batch::CheckWriteName(ok)) << ok;
  }
  // An empty name, the three quote characters and control characters are refused. The NUL case
  // gives its length, or the string would end after "a" and be a valid name.
  for (const std::string& bad : {std::string(""), std::string("a\"b"), std::string("a'b"), std::string("a`b"),
                                 std::string("a\0b", 3), std::string("a\nb"), std::string(64, 'x')}) {
    auto st = batch::CheckWriteName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().code, 100030001);
  }
}

}  // namespace
}  // namespace core::tabledata::testing
