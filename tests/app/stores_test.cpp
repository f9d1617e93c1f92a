// The stores the app shares between modules, over each dialect: the operation log's read of an entry naming a
// table record gets the record's departments and the acting user through them, as it does in the running server.
#include <gtest/gtest.h>

#include <chrono>

#include "app/injector.h"
#include "app/stores.h"
#include "entity/dept.h"
#include "entity/log.h"
#include "entity/user.h"
#include "oplog/log_store.h"
#include "settings/setting_store.h"
#include "tabledata/fixture.h"
#include "user/user_store.h"

namespace core::app {
namespace {

using namespace std::chrono_literals;
using sql::testing::DialectName;

class SharedStoresTest : public tabledata::testing::TableDataTest {};

TEST_P(SharedStoresTest, LogReadAttachesTheRecordDepartmentsAndTheUser) {
  Injector inj;
  inj.clock = core::SystemClock();
  inj.db = Shared();
  settings::OperationOptions o;
  o.address = "http://127.0.0.1:1";  // nothing listens: no dependency list
  o.timeout = 1s;
  auto setting = settings::SettingStore::New(nullptr, inj.db, nullptr, o);
  ASSERT_TRUE(setting.has_value()) << setting.error().Text();
  inj.setting = *setting;
  const SharedStores stores = BuildStores(inj);

  auto def = tabledata::testing::Definition("Pump", Json{{"owner", {{"type", "array"}, {"relateTo", "Department"}}}});
  CreateDefinition(def);
  PutRows("Pump", {Json{{"id", "r1"}, {"owner", R"(["d1"])"}}});
  entity::Dept d;
  d.id = "d1";
  d.name = "一车间";
  Put(std::vector<entity::Dept>{d});
  entity::User u;
  u.id = "u1";
  u.name = "张三";
  Put(std::vector<entity::User>{u});

  entity::Log e;
  e.id = entity::NewObjectId();
  e.type = "表记录修改";
  e.user_id = "u1";
  e.table_id = "Pump";
  e.table_data_id = "r1";
  Put(std::vector<entity::Log>{e});

  oplog::LogStoreDeps deps;
  deps.db = inj.db;
  deps.settings = inj.setting;
  deps.dependencies = inj.setting;
  deps.users = stores.users;
  deps.departments = RecordDepartmentsOf(stores);
  oplog::LogStore log(deps, core::SystemClock());
  auto got = log.Get(ctx_, project_, e.id);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->department_ids, std::vector<std::string>{"d1"});
  ASSERT_EQ(got->department.size(), 1u);
  EXPECT_EQ(got->department[0]->name, "一车间");
  ASSERT_TRUE(got->user);
  EXPECT_EQ(got->user->name, "张三");

  auto v2 = log.GetV2(ctx_, project_, e.id);
  ASSERT_TRUE(v2.has_value()) << v2.error().Text();
  EXPECT_EQ((*v2)["user"].value("name", ""), "张三") << v2->dump();
}

CORE_SQL_DIALECTS(SharedStoresTest);

}  // namespace
}  // namespace core::app
