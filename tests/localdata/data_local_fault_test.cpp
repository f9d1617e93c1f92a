// The local data access over a database of the test's own that is killed under it: every read answers an error
// (never an empty success), and nothing crashes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "entity/helpers/store_fixture.h"
#include "localdata/data_local_acquire.h"
#include "schema/row_type_cache.h"
#include "schema/table_schema_store.h"
#include "schema/fixture.h"
#include "sql/client.h"
#include "sql/private_server.h"
#include "tabledata/table_data_store.h"
#include "tabledata/table_record_store.h"
#include "user/user_store.h"

namespace core::localdata {
namespace {

class NoRecords final : public user::RecordReader {
 public:
  Result<std::vector<Json>> Query(const Ctx&, std::string_view, const std::string&, const Json&,
                                  const entity::TableSchema&, const sql::QueryOption&) const override {
    return std::vector<Json>{};
  }
};

TEST(LocalDataFault, AKilledDatabaseAnswersErrors) {
  sql::testing::PrivateMariaDB my;
  ASSERT_TRUE(my.Start());
  auto opened = sql::NewDB(my.Conf());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto db = opened->client;
  auto tables = std::make_shared<schema::TableSchemaStore>(
      db, std::make_shared<schema::testing::CountingRules>(Json::array()),
      std::make_shared<schema::testing::FixedDependencies>(Json::object()), std::make_shared<schema::RowTypeCaches>());
  auto users = std::make_shared<user::UserStore>(db, tables, std::make_shared<NoRecords>());
  auto deps_list = std::make_shared<schema::testing::FixedDependencies>(Json::object());
  DataLocalDeps deps;
  deps.tables = tables;
  deps.users = users;
  deps.catalogs = SqlCatalogReader(db);
  deps.records = std::make_shared<tabledata::TableDataStore>(db, tables, deps_list, nullptr);
  deps.table_records = std::make_shared<tabledata::TableRecordStore>(db, tables);
  DataLocalAcquire data(std::move(deps));

  const Ctx ctx;
  const std::string p = core::testing::RandomName("t_");
  entity::User u;
  u.id = "u1";
  u.name = "n1";
  u.password = "hash";
  ASSERT_TRUE(users->CreateWrap(ctx, p, &u, {}, {}));
  auto before = data.Get(ctx, "user", p, "u1");
  ASSERT_TRUE(before) << before.error().Text();
  // A user table with one record, read by id and by query while the server runs.
  auto def = schema::testing::Definition("T1", Json{{"name", {{"type", "string"}}}}, std::vector<std::string>{"driver"});
  ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, p, def));
  Json map = def.ToJson();
  auto row = tables->GetTableStruct(p, map, def);
  ASSERT_TRUE(row) << row.error().Text();
  auto item = row->Item();
  ASSERT_TRUE(tables->CreateWrap(ctx, p, &item, def, schema::DashboardIdsOf(map), schema::TableSchemaStore::GetTableRelations(def)));
  ASSERT_TRUE(tables->ChangeTableStruct(ctx, p, "T1", def));
  ASSERT_TRUE(tables->ChangeTableRecordStruct(ctx, p, "table_record", def));
  ASSERT_TRUE(db->Save(ctx, p, "T1", sql::Item(std::vector<Json>{Json{{"id", "r1"}, {"name", "n"}}})));
  auto one = data.GetData(ctx, p, "T1", Json("r1"));
  ASSERT_TRUE(one) << one.error().Text();
  auto list = data.QueryData(ctx, p, "T1", Json{{"project", {{"_settings", 1}}}});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);

  kill(my.Pid(), SIGKILL);
  for (const char* name : {"user", "table", "catalog"}) {
    auto r = data.Get(ctx, name, p, "u1");
    EXPECT_FALSE(r) << name << ": " << (r ? *r : "");
  }
  sql::QueryOption q;
  q.filter = {{"departmentId", "d1"}};
  for (const char* name : {"user", "table"}) {
    auto r = data.Query(ctx, name, p, q);
    EXPECT_FALSE(r) << name << ": " << (r ? r->data.dump() : "");
  }
  auto gone = data.GetData(ctx, p, "T1", Json("r1"));
  EXPECT_FALSE(gone) << (gone ? *gone : "");
  auto gone_list = data.QueryData(ctx, p, "T1", Json{{"filter", {{"creatorId", "u1"}}}});
  EXPECT_FALSE(gone_list) << (gone_list ? gone_list->dump() : "");
  opened->cleanup();
}

}  // namespace
}  // namespace core::localdata
