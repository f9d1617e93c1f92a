// The table-data module served in process: the recording collaborators of its writes (change log, flows, broker),
// and one module on a database of the test's own, with one table T1 ("name") in project p1 and the routes served
// as the root user: the fixture of the tests that stop or restart that database.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entity/log.h"
#include "oplog/log_service.h"
#include "schema/fixture.h"
#include "sql/client.h"
#include "support/recording_mq.h"
#include "support/wait.h"
#include "system/endpoint_fixture.h"
#include "tabledata/module.h"

namespace core::tabledata::testing {

using core::testing::RecordingMQ;
using system::testing::Reply;

// Change-log entries kept in memory as the log writer would store them.
class MemoryLog final : public oplog::Log {
 public:
  Status Create(const Ctx&, std::string_view, const std::string&, const std::string&,
                entity::LogSchema& entry) const override {
    std::lock_guard lock(mu_);
    entries.push_back(entry);
    return Ok();
  }
  Status Update(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Replace(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Delete(const Ctx&, std::string_view, const std::string&) const override { return Ok(); }
  Result<entity::Log> Get(const Ctx&, std::string_view, const std::string& id) const override {
    std::lock_guard lock(mu_);
    for (const auto& e : entries)
      if (e.id == id) return e.ToEntity();
    return Fail(Errorf("record not found"));
  }
  // The entries' types, in the order written.
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.type);
    return out;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries.size();
  }
  mutable std::vector<entity::LogSchema> entries;

 private:
  mutable std::mutex mu_;
};

// The flow engine's side of the record triggers: every call recorded.
struct RecordingFlows final : RecordFlowTrigger {
  Status TriggerExtModifyFlow(const Ctx& ctx, const std::string& project, const std::string& table_id,
                              const std::string& trigger_type, const Json& data, const Json& before,
                              const std::string& operation, const std::string& user_id) const override {
    std::lock_guard lock(mu);
    calls.push_back(Json{{"project", project}, {"table", table_id}, {"trigger", trigger_type}, {"data", data},
                         {"before", before}, {"op", operation}, {"user", user_id}, {"module", ctx.module}});
    return Ok();
  }
  size_t Size() const {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // The calls once there are n of them (or what came within three seconds): the flows start in the background.
  std::vector<Json> WaitFor(size_t n) const {
    core::testing::WaitUntil([&] { return Size() >= n; }, std::chrono::seconds(3), std::chrono::milliseconds(10));
    std::lock_guard lock(mu);
    return calls;
  }
  mutable std::mutex mu;
  mutable std::vector<Json> calls;
};

// The module's routes on a new engine behind the token rule.
inline std::unique_ptr<http::Engine> ServeModule(Module& module, const std::shared_ptr<auth::JWTAuth>& auther) {
  return system::testing::ServeRoutes(module, auther, {"/core/t", "/core/t/:table/d"});
}

// A failure answered as the app answers one: an error status with its code and a message.
inline void ExpectClearError(const Reply& r, const std::string& what = "") {
  EXPECT_GE(r.status, 400) << what << " " << r.body;
  EXPECT_TRUE(r.Doc().contains("code")) << what << " " << r.body;
  EXPECT_FALSE(r.Doc().value("message", "").empty()) << what << " " << r.body;
}

// Kills a database server outright and waits (five seconds at most) until the process is gone.
inline void KillServer(int pid) {
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  core::testing::WaitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
}

struct ServedModule {
  std::shared_ptr<auth::JWTAuth> auther = system::testing::TestAuther();
  std::shared_ptr<schema::TableSchemaStore> tables;
  std::shared_ptr<TableDataStore> records;
  std::unique_ptr<Module> module;
  std::unique_ptr<http::Engine> engine;
  std::shared_ptr<sql::Client> db;
  Ctx ctx;

  // `more` adds to the module's collaborators, over the stores above.
  explicit ServedModule(std::shared_ptr<sql::Client> client,
                        const std::function<void(ServedModule&, ModuleDeps&)>& more = {})
      : db(std::move(client)) {
    auto deps = std::make_shared<schema::testing::FixedDependencies>(Json::object());
    tables = std::make_shared<schema::TableSchemaStore>(db, nullptr, deps,
                                                        std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
    records = std::make_shared<TableDataStore>(db, tables, deps, nullptr);
    ModuleDeps m;
    m.clock = core::SystemClock();
    m.db = db;
    m.tables = tables;
    m.records = records;
    m.root_user = "root";
    if (more) more(*this, m);
    module = std::make_unique<Module>(auther, std::move(m));
    engine = ServeModule(*module, auther);
  }
  // Project p1 with the table (T1 with a "name" where none is given).
  void Seed(const entity::TableSchema& def = schema::testing::Definition("T1", Json{{"name", {{"type", "string"}}}})) {
    ASSERT_TRUE(db->CreateDB(ctx, "p1"));
    ASSERT_TRUE(tables->ChangeTableStructStruct(ctx, "p1", def));
    Json map = def.ToJson();
    auto row = tables->GetTableStruct("p1", map, def);
    ASSERT_TRUE(row) << row.error().Text();
    auto item = row->Item();
    ASSERT_TRUE(tables->CreateWrap(ctx, "p1", &item, def, schema::DashboardIdsOf(map), {}));
    ASSERT_TRUE(tables->ChangeTableStruct(ctx, "p1", def.id, def));
  }
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    return system::testing::Serve(*engine, method, target, system::testing::JsonHeaders(*auther, "p1", "root"), body);
  }
  int64_t Count() {
    auto n = db->Count(ctx, "p1", "T1", sql::QueryOption(), nullptr);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }
};

}  // namespace core::tabledata::testing
