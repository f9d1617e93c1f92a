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
  DataLocalDeps deps;
  deps.tables = tables;
  deps.users = users;
  deps.catalogs = SqlCatalogReader(db);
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
  opened->cleanup();
}

}  // namespace
}  // namespace core::localdata
