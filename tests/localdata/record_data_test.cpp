// The record reads of the local data access on real PostgreSQL, MariaDB and SQLite: one record with its label,
// table, parents, JSON columns, warning people and configuration; lists by query with the time, relation and user
// rewriting, the grouped rows, the configuration read once per list; and hostile queries and ids.
#include <gtest/gtest.h>

#include "counting_client.h"
#include "entity/user.h"
#include "localdata/data_local_acquire.h"
#include "tabledata/fixture.h"
#include "tabledata/table_data_service.h"
#include "tabledata/table_record_store.h"

namespace core::localdata {
namespace {

using tabledata::testing::Definition;
using sql::testing::DialectName;

// Users by id, except "gone", which the caches cannot read; departments as bare records.
class FakePeople final : public tabledata::PeopleSource {
 public:
  // Only the id "gone" fails. Every other id yields "name-" plus the id, which differs from the
  // names in the stored user rows, so a test can tell which source a name came from.
  Result<Json> User(const Ctx&, std::string_view, const std::string& id) const override {
    if (id == "gone") return Fail(Errorf("redis: connection refused"));
    return Json{{"id", id}, {"name", "name-" + id}};
  }
  Result<Json> Departments(const Ctx&, std::string_view, const std::vector<std::string>& ids) const override {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(Json{{"id", id}, {"name", "dept-" + id}});
    return out;
  }
};

// A null list gives an empty map. Records without an id share the key "", and for a repeated id
// the last record wins.
std::map<std::string, Json> ById(const Json& list) {
  std::map<std::string, Json> out;
  for (const auto& r : list) out[r.value("id", "")] = r;
  return out;
}

// Sorted, so that comparisons don't depend on the order in which a database returns rows.
// Duplicates stay in, so a record listed twice fails the comparison.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.value("id", ""));
  std::sort(out.begin(), out.end());
  return out;
}

class LocalRecordData : public tabledata::testing::TableDataTest {
 protected:
  // The order matters: definitions come before the rows that use them, and data_ is built last
  // from the finished stores. The tests rely on exactly this seed data, so a changed row here
  // changes expected ids, groups and labels below.
  void SetUp() override {
    TableDataTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be checked here
    // before db_ and the stores are used.
    if (HasFatalFailure() || db_ == nullptr) return;
    // Warnings are deployed: the warning field reads its warning, whose people the decoration resolves.
    warnings_ = std::make_shared<tabledata::testing::RecordingWarnings>(std::vector<Json>{
        Json{{"id", "w1"}, {"desc", "温度过高"}, {"confirmUser", "gone"}, {"handleUser", "u1"},
             {"department", Json::array({"d1"})}}});
    store_ = std::make_unique<tabledata::TableDataStore>(
        Shared(), tables_, std::make_shared<tabledata::testing::FixedDependencies>(tabledata::testing::WarningDeployed()),
        warnings_);

    // Each T1 field drives one behaviour: name feeds the label, cfg holds JSON text, day is a date
    // column, parent points into table P, owner at a user and alarm at a warning.
    def_ = Definition("T1",
                      Json{{"name", {{"type", "string"}, {"listFields", true}}},
                           {"n", {{"type", "number"}}},
                           {"cfg", {{"type", "object"}}},
                           {"day", {{"type", "string"}, {"format", "date"}}},
                           {"parent", {{"type", "object"}, {"relate", {{"id", "P"}}}}},
                           {"owner", {{"type", "object"}, {"relateTo", "User"}}},
                           {"alarm", {{"type", "object"}, {"relateTo", "Warning"}}}},
                      std::vector<std::string>{"driver"});
    // "n" stands first but is not marked listFields, so the label has to skip it and take "name".
    def_.schema["form"] = Json::array({"n", "name"});
    CreateDefinition(def_);
    CreateDefinition(Definition("P", Json{{"name", {{"type", "string"}}}}));
    auto zero = Definition("T2", Json{{"due", {{"type", "string"}, {"listFields", true}}}});
    zero.schema["form"] = Json::array({"due"});
    CreateDefinition(zero);
    // Later tests write a "driver" value into table_record, so its structure is brought in line
    // with def_ first.
    ASSERT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record", def_));

    entity::User u1;
    u1.id = "u1";
    u1.name = "用户一";
    entity::User u2 = u1;
    u2.id = "u2";
    u2.name = "用户二";
    Put(std::vector{u1, u2});
    PutRows("P", {Json{{"id", "p1"}, {"name", "父"}}});
    // The rows differ on purpose: cfg is valid JSON, then plain text, then absent; r2 and r3 share
    // n = 6 and the creator u2; only r1 has a parent and a warning; r3 has neither owner nor day.
    PutRows("T1", {Json{{"id", "r1"}, {"name", "一"}, {"n", 5}, {"cfg", R"({"a":1})"}, {"parent", "p1"},
                        {"owner", "u1"}, {"alarm", "w1"}, {"creator", "u1"}, {"day", "2024-05-01"}},
                   Json{{"id", "r2"}, {"name", "二"}, {"n", 6}, {"cfg", "not json"}, {"owner", "u2"},
                        {"creator", "u2"}, {"day", "2024-06-01"}},
                   Json{{"id", "r3"}, {"name", "三"}, {"n", 6}, {"creator", "u2"}}});
    PutRows("T2", {Json{{"id", "z1"}, {"due", "0001-01-01 00:00:00"}}});

    // Only the table_record store gets this client, so the counts cover the configuration reads
    // made through data_ and not the seeding above.
    counting_ = std::make_shared<testing::CountingClient>(Shared());
    DataLocalDeps deps;
    deps.tables = tables_;
    // The empty deleter makes this a borrowed pointer: store_ remains the owner and must outlive
    // data_. Member destruction respects that, as data_ belongs to the derived class and goes
    // before the inherited store_.
    deps.records = std::shared_ptr<const tabledata::TableDataStore>(store_.get(), [](auto*) {});
    deps.table_records = std::make_shared<tabledata::TableRecordStore>(counting_, tables_);
    deps.people = std::make_shared<FakePeople>();
    deps.root_user = "root";
    data_ = std::make_unique<DataLocalAcquire>(std::move(deps));
  }

  // GetData returns serialized text, parsed here. ASSERT macros need a void function, so a failed
  // read is recorded with EXPECT and the caller goes on with a null value.
  Json Get(const std::string& table, const Json& id) {
    auto bytes = data_->GetData(ctx_, project_, table, id);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    if (!bytes) return Json();
    return Json::parse(*bytes);
  }
  // As with Get, a failure is recorded and null returned. Null has size 0, so tests that assert
  // the size of the list stop there.
  Json Query(const Json& query, const std::string& table = "T1") {
    auto list = data_->QueryData(ctx_, project_, table, query);
    EXPECT_TRUE(list) << query.dump() << ": " << list.error().Text();
    return list ? *list : Json();
  }

  entity::TableSchema def_;
  std::shared_ptr<testing::CountingClient> counting_;
  std::unique_ptr<DataLocalAcquire> data_;
};

TEST_P(LocalRecordData, BlankAndUnknownTablesAreRefusedBeforeAnyRead) {
  struct Case {
    std::string table;
    int64_t code;
  };
  // Two spaces count as blank and get the same code as the empty name, while a well-formed but
  // undefined name gets its own. Both entry points have to agree on the code.
  for (const auto& c : std::vector<Case>{{"", 120010006}, {"  ", 120010006}, {"nope", 120010007}}) {
    auto one = data_->GetData(ctx_, project_, c.table, Json("r1"));
    ASSERT_FALSE(one) << c.table;
    EXPECT_EQ(one.error().code, c.code) << c.table << ": " << one.error().Text();
    auto list = data_->QueryData(ctx_, project_, c.table, Json::object());
    ASSERT_FALSE(list) << c.table;
    EXPECT_EQ(list.error().code, c.code) << c.table << ": " << list.error().Text();
  }
  EXPECT_EQ(counting_->Reads("table_record"), 0);
}

TEST_P(LocalRecordData, OneRecordCarriesItsLabelTableParentsPeopleAndSettings) {
  Json r = Get("T1", Json("r1"));
  EXPECT_EQ(r["_table"], "T1");
  // The label is the first listed field of the form; a record read by id keeps it among its fields.
  EXPECT_EQ(r["_label"], Json({{"name", "一"}}));
  EXPECT_EQ(r["name"], "一");
  // A parent entry is the related table and the record id joined by a bar: relate id "P" and the
  // stored value "p1" give "P|p1".
  EXPECT_EQ(r["_parent"], Json::array({"P|p1"}));
  EXPECT_EQ(r["cfg"], Json({{"a", 1}}));
  // The confirming user cannot be read: null, and the read still succeeds; the handler and departments resolve.
  EXPECT_TRUE(r["alarm"]["confirmUser"].is_null()) << r["alarm"].dump();
  // "name-u1" rather than the stored "用户一" shows that the people source resolved the handler.
  EXPECT_EQ(r["alarm"]["handleUser"]["name"], "name-u1");
  EXPECT_EQ(r["alarm"]["department"], Json::array({Json{{"id", "d1"}, {"name", "dept-d1"}}}));
  EXPECT_EQ(r["alarm"]["desc"], "温度过高");
  // Without a configuration row the settings are there, empty.
  EXPECT_EQ(r["_settings"], Json::object());
  EXPECT_EQ(r["_department"], Json::object());
  EXPECT_EQ(r["_departmentInfo"], Json::array());
  EXPECT_EQ(r["_deptTableAndField"], Json::object());

  // A value that is not JSON stays text; a record without a parent has no parent list.
  Json r2 = Get("T1", Json("r2"));
  EXPECT_EQ(r2["cfg"], "not json");
  EXPECT_FALSE(r2.contains("_parent")) << r2.dump();

  // The row is tied to the record by tableInfo and tableData, and its driver text comes back
  // parsed. The same data_ answered empty settings above, so an earlier answer must not be kept.
  PutRows("table_record", {Json{{"id", "c1"}, {"tableInfo", "T1"}, {"tableData", "r1"},
                                {"driver", R"({"ip":"10.0.0.1"})"}}});
  EXPECT_EQ(Get("T1", Json("r1"))["_settings"], Json({{"driver", {{"ip", "10.0.0.1"}}}}));
}

TEST_P(LocalRecordData, AZeroTimeLeavesTheRecordButStaysInItsLabel) {
  Json z = Get("T2", Json("z1"));
  EXPECT_FALSE(z.contains("due")) << z.dump();
  EXPECT_EQ(z["_label"], Json({{"due", "0001-01-01 00:00:00"}}));
  EXPECT_EQ(z["_table"], "T2");
  // In a list the zero time is gone before the label is taken.
  Json list = Query(Json::object(), "T2");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_FALSE(list[0].contains("due"));
  EXPECT_EQ(list[0]["_label"], Json::object());
}

TEST_P(LocalRecordData, ListRecordsAreDecoratedAndKeepTheLabelOnlyWhenProjected) {
  Json plain = Query(Json::object());
  ASSERT_EQ(Ids(plain), (std::vector<std::string>{"r1", "r2", "r3"})) << plain.dump();
  auto by_id = ById(plain);
  // Unlike a read by id, a list without a projection moves the labelled field out of the record:
  // name is found under _label only.
  for (const auto& [id, r] : by_id) {
    EXPECT_EQ(r["_table"], "T1") << r.dump();
    EXPECT_EQ(r["editPermission"], true);
    EXPECT_EQ(r["deletePermission"], true);
    EXPECT_TRUE(r["_label"].contains("name")) << r.dump();
    EXPECT_FALSE(r.contains("name")) << r.dump();
    EXPECT_FALSE(r.contains("_settings")) << r.dump();
  }
  EXPECT_EQ(by_id["r1"]["_label"]["name"], "一");

  auto projected = ById(Query(Json{{"project", {{"name", 1}, {"parent", 1}, {"cfg", 1}}}}));
  EXPECT_EQ(projected["r1"]["name"], "一");
  EXPECT_EQ(projected["r1"]["_label"], Json({{"name", "一"}}));
  EXPECT_EQ(projected["r1"]["_parent"], Json::array({"P|p1"})) << projected["r1"].dump();
  EXPECT_EQ(projected["r1"]["cfg"], Json({{"a", 1}}));
  // Neither query asked for _settings, so the configuration table must stay untouched.
  EXPECT_EQ(counting_->Reads("table_record"), 0);
}

TEST_P(LocalRecordData, FiltersOnUsersRelationsAndTimesAreRewritten) {
  struct Case {
    Json filter;
    std::vector<std::string> want;
  };
  // The rows store creator and owner; the filters name them with an Id suffix, and this must also
  // work inside $in, $or and $and. In the $or case owner u1 gives r1 and n = 6 gives r2 and r3, so
  // all three match.
  const std::vector<Case> cases = {
      {Json{{"creatorId", "u1"}}, {"r1"}},
      {Json{{"creatorId", {{"$in", Json::array({"u2"})}}}}, {"r2", "r3"}},
      {Json{{"ownerId", "u2"}}, {"r2"}},
      {Json{{"$or", Json::array({Json{{"ownerId", "u1"}}, Json{{"n", 6}}})}}, {"r1", "r2", "r3"}},
      {Json{{"$and", Json::array({Json{{"creatorId", "u2"}}, Json{{"n", 6}}})}}, {"r2", "r3"}},
      // Hostile values are plain values: nothing matches, nothing breaks.
      {Json{{"creatorId", "u1' OR '1'='1"}}, {}},
      {Json{{"ownerId", "u1\r\nx"}}, {}},
  };
  for (const auto& c : cases) {
    Json list = Query(Json{{"filter", c.filter}});
    EXPECT_EQ(Ids(list), c.want) << c.filter.dump() << " " << list.dump();
  }
  // The creator comes expanded with its id and name, which the rewriting projected.
  Json mine = Query(Json{{"filter", {{"creatorId", "u1"}}}});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["creator"]["name"], "用户一") << mine[0].dump();

  // A month 13 cannot be a creation time; a date column that does not parse goes to the store as it is.
  auto bad = data_->QueryData(ctx_, project_, "T1", Json{{"filter", {{"createTime", {{"$gte", "2024-13-01"}}}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 120050006) << bad.error().Text();
  EXPECT_EQ(bad.error().status, 400);
  // r1 has 2024-05-01, before the bound, r2 has 2024-06-01, and r3 has no day at all, so only r2
  // is left.
  Json days = Query(Json{{"filter", {{"day", {{"$gte", "2024-05-15"}}}}}});
  EXPECT_EQ(Ids(days), std::vector<std::string>{"r2"}) << days.dump();
}

TEST_P(LocalRecordData, GroupedRowsComeUndecorated) {
  // The three rows fall into two groups, n = 5 with r1 and n = 6 with r2 and r3. The ascending
  // sort puts 6 at index 1.
  Json groups = Query(Json{{"groupBy", {{"n", ""}}}, {"groupFields", {{"c", {{"$sum", 1}}}}}, {"sort", {{"n", 1}}}});
  ASSERT_EQ(groups.size(), 2u) << groups.dump();
  EXPECT_EQ(groups[1]["n"], 6);
  for (const auto& g : groups) {
    for (const char* key : {"_label", "_table", "editPermission", "_settings", "_department"}) {
      EXPECT_FALSE(g.contains(key)) << key << " " << g.dump();
    }
  }
}

TEST_P(LocalRecordData, SettingsOfAListAreReadOnceAndOnlyWhenAskedFor) {
  PutRows("table_record", {Json{{"id", "c1"}, {"tableInfo", "T1"}, {"tableData", "r1"},
                                {"driver", R"({"ip":"10.0.0.1"})"}}});
  counting_->Reset();
  // Three records are listed but one read is expected, so the configuration must be fetched for
  // the list as a whole and not per record.
  auto by_id = ById(Query(Json{{"project", {{"_settings", 1}}}}));
  EXPECT_EQ(counting_->Reads("table_record"), 1);
  EXPECT_EQ(by_id["r1"]["_settings"], Json({{"driver", {{"ip", "10.0.0.1"}}}}));
  // A record without a configuration row lacks the key in a list, whereas a read by id gives it an
  // empty object.
  EXPECT_FALSE(by_id["r2"].contains("_settings")) << by_id["r2"].dump();

  counting_->Reset();
  // Naming a single setting with a dotted path must trigger the read just as the whole _settings
  // does.
  auto named = ById(Query(Json{{"project", {{"_settings.driver", 1}}}}));
  EXPECT_EQ(counting_->Reads("table_record"), 1);
  EXPECT_TRUE(named["r1"]["_settings"].contains("driver"));

  counting_->Reset();
  auto without = ById(Query(Json{{"project", {{"name", 1}}}}));
  EXPECT_EQ(counting_->Reads("table_record"), 0);
  EXPECT_FALSE(without["r1"].contains("_settings"));
}

TEST_P(LocalRecordData, HostileQueriesAndIdsAnswerErrors) {
  Json deep = Json{{"n", 1}};
  // Each turn adds an object and an array around the filter, so the innermost condition ends up
  // 10000 containers deep. The query has to answer with an error instead of exhausting the stack.
  for (int i = 0; i < 5000; ++i) deep = Json{{"$and", Json::array({deep})}};
  const std::vector<Json> bad_queries = {
      Json{{"filter", deep}},
      Json("not a query"),
      Json{{"limit", "ten"}},
      Json{{"project", Json::array({1, 2})}},
  };
  for (const auto& q : bad_queries) {
    auto r = data_->QueryData(ctx_, project_, "T1", q);
    EXPECT_FALSE(r) << q.dump().substr(0, 80) << ": " << (r ? r->dump() : "");
  }
  // Ids that name nothing fail as not found (never a record without an id); nothing crashes.
  for (const Json& id : {Json(std::string("r1\0x", 4)), Json("r1\r\nx"), Json("missing"), Json(nullptr)}) {
    // The explicit length 4 keeps the NUL and the x in the first id. Without it the string would
    // end at "r1", an existing record, and the read would succeed.
    auto one = data_->GetData(ctx_, project_, "T1", id);
    EXPECT_FALSE(one) << id.dump() << ": " << (one ? *one : "");
  }
  auto missing = data_->GetData(ctx_, project_, "T1", Json("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound)) << missing.error().Text();
  // Both names begin with the existing table T1, so cutting at the NUL or trimming the line break
  // would wrongly reach it.
  for (const std::string table : {std::string("T1\0x", 4), std::string("T1\r\n")}) {
    EXPECT_FALSE(data_->GetData(ctx_, project_, table, Json("r1")));
    EXPECT_FALSE(data_->QueryData(ctx_, project_, table, Json::object()));
  }
}

// TEST_P bodies run only for the parameters an instantiation supplies, so without this line none
// of the tests above would execute.
TABLEDATA_DIALECTS(LocalRecordData);

}  // namespace
}  // namespace core::localdata
