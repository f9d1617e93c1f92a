// The configuration-record list served in process: the record module's routes and gRPC provider over one
// project on PostgreSQL, the permission service on Redis (contexts seeded as login leaves them), fixed global
// rules and a dependency list naming the warning service.
//
// The project: T1 (functions ["device"]) with assets a, b, c; T2 (functions ["driver"], no "name" property,
// showField "code") with asset d; one configuration row per asset (a and d created by u1, in a "creator" column of
// the configuration table), and one archived row of a with its archived asset. Users: u1 sees a, u2 nothing, u3 all of T1, boss is flagged isSuper.
#pragma once

#include <chrono>

#include "cache/caches.h"
#include "core/core.grpc.pb.h"
#include "record/module.h"
#include "system/grpc_fixture.h"
#include "tabledata/permission_fixture.h"
#include "tabledata/table_record_store.h"

namespace core::record::testing {

using system::testing::Reply;
using tabledata::testing::kRoot;

inline int64_t NowMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RecordQueryTest : public tabledata::testing::PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    Seed();
    Build(std::shared_ptr<redis::Client>(redis_.client.get(), [](redis::Client*) {}));
  }
  void TearDown() override {
    grpc_.Stop();
    module_.reset();
    if (redis_.client) (void)redis_.client->Del(ctx_, {project_ + ":T1:dataOnline"});
    PermissionTest::TearDown();
  }

  static Json Rules() {
    return Json::array(
        {Json{{"id", "g1"},
              {"type", "同数据报警"},
              {"settings", {{"sameValueWarn", {{"enable", true}}}}},
              {"range", {{"type", "tableData"},
                         {"tags", {{{"table", {{"id", "T1"}}}, {"tableData", {{"id", "a"}}}, {"id", "t1"}}}}}}},
         // Names only an asset outside every answer: never merged.
         Json{{"id", "g2"},
              {"type", "长时间不上数报警"},
              {"settings", {{"timeoutWarn", {{"enable", true}}}}},
              {"range", {{"type", "tableData"},
                         {"tags", {{{"table", {{"id", "T1"}}}, {"tableData", {{"id", "zz"}}}, {"id", "t1"}}}}}}}});
  }

  void Seed() {
    auto t1 = tabledata::testing::Definition("T1", Json{{"name", {{"type", "string"}}}},
                                             std::vector<std::string>{"device"});
    auto t2 = tabledata::testing::Definition("T2", Json{{"code", {{"type", "string"}}}},
                                             std::vector<std::string>{"driver"});
    t2.show_field = "code";
    ASSERT_NO_FATAL_FAILURE(CreateDefinition(t1));
    ASSERT_NO_FATAL_FAILURE(CreateDefinition(t2));
    for (const auto* def : {&t1, &t2}) {
      ASSERT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record", *def));
      ASSERT_TRUE(tables_->ChangeTableRecordStruct(ctx_, project_, "table_record_archive", *def));
    }
    ASSERT_TRUE(tables_->ChangeTableStruct(ctx_, project_, "T1_@archive", t1));
    PutRows("T1", {Json{{"id", "a"}, {"name", "A"}}, Json{{"id", "b"}, {"name", "B"}},
                   Json{{"id", "c"}, {"name", "C"}}});
    PutRows("T2", {Json{{"id", "d"}, {"code", "D"}}});
    PutRows("T1_@archive", {Json{{"id", "a"}, {"name", "A-old"}}});
    // No function may be called "creator" (the definitions' own column): the configuration table gets the column
    // the way an older project's table has it.
    Sql(project_, "ALTER TABLE " + Name("table_record") + " ADD COLUMN " + Quote("creator") + " text");
    const std::string device_a = R"({"tags":[{"id":"t1"},{"id":"t2"}]})";
    PutRows("table_record",
            {Json{{"id", "ra"}, {"tableInfo", "T1"}, {"tableData", "a"}, {"device", device_a}, {"creator", "u1"}},
             Json{{"id", "rb"}, {"tableInfo", "T1"}, {"tableData", "b"}, {"device", ""}, {"creator", "u2"}},
             Json{{"id", "rc"}, {"tableInfo", "T1"}, {"tableData", "c"}, {"device", "0001-01-01T00:00:00Z"}},
             Json{{"id", "rd"}, {"tableInfo", "T2"}, {"tableData", "d"}, {"creator", "u1"}}});
    PutRows("table_record_archive", {Json{{"id", "old"}, {"tableInfo", "T1"}, {"tableData", "a"}}});
    Users({UserRow("u1"), UserRow("u2"), UserRow("u3"), UserRow("u4"), UserRow("boss", {{"isSuper", true}})});
    SeedContext("u1", {{"nodeInUser", {{{"tableId", "T1"}, {"data", {"a"}}, {"all", false}}}}});
    SeedContext("u2", {{"nodeInUser", Json::array()}});
    SeedContext("u3", {{"nodeInUser", {{{"tableId", "T1"}, {"all", true}}}}});
    SeedContext("u4", {{"nodeInUser", {{{"tableId", "T1"}, {"all", true}}}}});
    Put<entity::TableDataStatusFocus>({entity::TableDataStatusFocus{1, "T1", "a", "u3", true},
                                       entity::TableDataStatusFocus{2, "T1", "b", "u3", false}});
  }

  // A table of the project, or a column, quoted for the server under test (verification statements only).
  std::string Quote(const std::string& name) { return sql::QuoteName(store().dialect(), name); }
  std::string Name(const std::string& table) { return Quote(Schema(project_)) + "." + Quote(table); }

  // The module over `redis` (the record filters' contexts stay on the shared one).
  void Build(std::shared_ptr<redis::Client> redis) {
    grpc_.Stop();
    module_.reset();
    TableRecordDeps r;
    r.clock = core::SystemClock();
    r.tables = tables_;
    r.rules = rules_;
    r.dependencies = std::make_shared<tabledata::testing::FixedDependencies>(tabledata::testing::WarningDeployed());
    r.caches = caches_;
    r.redis = std::move(redis);
    r.permissions = service_;
    r.relation_scopes = service_;
    r.relation_links =
        std::shared_ptr<const tabledata::TableDataStore>(store_.get(), [](const tabledata::TableDataStore*) {});
    module_ = std::make_unique<Module>(auther_, Shared(), kRoot, std::move(r));
    engine_ = system::testing::ServeRoutes(*module_, auther_, {"/core/t/record"});
  }

  Reply List(const std::string& user, const Json& query, const std::string& extra = "") {
    std::string target = "/core/t/record";
    if (!query.is_null()) target += "?query=" + system::testing::Escape(query.dump());
    if (!extra.empty()) target += (query.is_null() ? "?" : "&") + extra;
    return system::testing::Serve(*engine_, "GET", target,
                                  system::testing::ProjectHeaders(*auther_, project_, user));
  }
  // The answered records by their asset id ("tableData" as text or as the attached row's id).
  static std::map<std::string, Json> ByAsset(const Reply& r) {
    std::map<std::string, Json> out;
    Json doc = r.Doc();
    if (!doc.is_array()) return out;
    for (auto& rec : doc) {
      const Json& data = rec.value("tableData", Json());
      std::string id = data.is_object() ? data.value("id", "") : data.is_string() ? data.get<std::string>() : "";
      out[id.empty() ? rec.value("id", "") : id] = rec;
    }
    return out;
  }
  static std::vector<std::string> Assets(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : ByAsset(r)) out.push_back(k);
    return out;
  }

  void StartGrpc() {
    ASSERT_NO_FATAL_FAILURE(grpc_.Start(*module_, auther_, kRoot));
    stub_ = ::core::TableRecordService::NewStub(grpc_.channel);
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<schema::testing::CountingRules> rules_ = std::make_shared<schema::testing::CountingRules>(Rules());
  std::shared_ptr<cache::Caches> caches_ = std::make_shared<cache::Caches>(core::SystemClock());
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  system::testing::ServedGrpc grpc_;
  std::unique_ptr<::core::TableRecordService::Stub> stub_;
};

}  // namespace core::record::testing
