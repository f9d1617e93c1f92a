// The record reads served in process: the table-data module's routes on the engine with the token rule, over the
// record store of one dialect, with a fixed permission source, an in-memory data interface and a gRPC server of
// the test's own for the provider.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "system/grpc_fixture.h"
#include "tabledata/fixture.h"
#include "cache/caches.h"
#include "tabledata/module.h"
#include "tabledata/served_fixture.h"

namespace core::tabledata::testing {

using system::testing::Reply;

// Contexts and record filters by user. The view filter knows the one limit kind the tests use, "self": the
// caller's own records, joined to the caller's filter.
class FixedPermissions final : public PermissionSource {
 public:
  Result<Json> GetCurrentUserInfo(const Ctx&, std::string_view, const std::string& user_id) const override {
    auto it = contexts.find(user_id);
    if (it == contexts.end()) return Json{{"id", user_id}, {"roles", Json::array()}};
    return it->second;
  }
  Result<Json> FilterPermissionDataSQLV2(const Ctx&, std::string_view, const std::string& query_text,
                                         const Json& user_info, const Json& permissions,
                                         std::string_view operation) const override {
    {
      std::lock_guard lock(mu_);
      operations.push_back(std::string(operation));
    }
    Json doc = query_text.empty() ? Json::object() : Json::parse(query_text);
    Json conditions = Json::array();
    for (const auto& p : permissions) {
      const Json entry = p.is_object() ? p.value(std::string(operation), Json()) : Json();
      if (!entry.is_object()) continue;
      for (const auto& kind : entry.value("permissionLimit", Json::array())) {
        if (kind == "self") conditions.push_back(Json{{"creator", user_info["id"]}});
      }
    }
    if (conditions.empty()) return doc;
    if (!doc.contains("filter") || !doc["filter"].is_object()) doc["filter"] = Json::object();
    doc["filter"]["$or"] = conditions;
    return doc;
  }
  Result<std::vector<FilterTableAndData>> GetFilterIDs(const Ctx&, std::string_view,
                                                       const std::string& user_id) const override {
    auto it = filters.find(user_id);
    if (it == filters.end()) return std::vector<FilterTableAndData>{};
    return it->second;
  }

  std::map<std::string, Json> contexts;
  std::map<std::string, std::vector<FilterTableAndData>> filters;
  mutable std::vector<std::string> operations;

 private:
  mutable std::mutex mu_;
};

// Interface key -> the body it answers (or a failure), with every call recorded.
class FakeInterfaces final : public DataInterfaceSource {
 public:
  struct Call {
    std::string project;
    std::string key;
    Json data;  // null: no document was given
  };
  Result<std::string> Proxy(const Ctx&, const std::string& project, const std::string& key,
                            const Json* data) const override {
    std::lock_guard lock(mu_);
    calls.push_back({project, key, data == nullptr ? Json() : *data});
    if (data == nullptr) return Fail(Errorf("请求数据为空"));
    auto it = bodies.find(key);
    if (it == bodies.end()) return Fail(Errorf("响应不成功, 接口失败, timeout"));
    return it->second;
  }
  std::map<std::string, std::string> bodies;
  mutable std::vector<Call> calls;

 private:
  mutable std::mutex mu_;
};

class ReadsTest : public TableDataTest {
 protected:
  void SetUp() override {
    TableDataTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    permissions_ = std::make_shared<FixedPermissions>();
    interfaces_ = std::make_shared<FakeInterfaces>();
    BuildModule(permissions_);
  }

  // The module over the fixture's stores; a null permission source is the one of an app without permissions.
  void BuildModule(std::shared_ptr<const PermissionSource> permissions) {
    // Stores of their own with empty row-type caches: the reads see the definitions as a freshly started process
    // does, not through the types the fixture's writes cached.
    auto deps_list = std::make_shared<FixedDependencies>(Json::object());
    reader_tables_ = std::make_shared<schema::TableSchemaStore>(
        Shared(), nullptr, deps_list, std::make_shared<schema::RowTypeCaches>(core::SystemClock()));
    reader_store_ = std::make_shared<TableDataStore>(Shared(), reader_tables_, deps_list, warnings_);
    ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.db = Shared();
    deps.tables = reader_tables_;
    deps.records = reader_store_;
    // The concrete service also serves the department scopes and the warning filter.
    deps.permission_service = std::dynamic_pointer_cast<const PermissionService>(permissions);
    deps.permissions = std::move(permissions);
    deps.data_interfaces = interfaces_;
    deps.root_user = "root";
    deps.caches = caches_;
    module_ = std::make_unique<Module>(auther_, std::move(deps));
    engine_ = ServeModule(*module_, auther_);
  }

  Reply Call(const std::string& user, const std::string& target) {
    return system::testing::Serve(*engine_, "GET", target, system::testing::ProjectHeaders(*auther_, project_, user));
  }
  // The list route with a query document.
  Reply List(const std::string& user, const std::string& table, const Json& query, const std::string& extra = "") {
    std::string target = "/core/t/" + table + "/d";
    if (!query.is_null()) target += "?query=" + system::testing::Escape(query.dump());
    if (!extra.empty()) target += (query.is_null() ? "?" : "&") + extra;
    return Call(user, target);
  }

  // The provider on a gRPC server of the test's own, with the token step of the app.
  struct Grpc : system::testing::ServedGrpc {
    std::unique_ptr<::core::TableDataService::Stub> stub;
  };
  // `rights`: the app's rights check, when given.
  void StartGrpc(decltype(system::testing::ServedGrpc::rights) rights = {}) {
    grpc_.rights = std::move(rights);
    ASSERT_NO_FATAL_FAILURE(grpc_.Start(*module_, auther_, "root"));
    grpc_.stub = ::core::TableDataService::NewStub(grpc_.channel);
  }
  void TearDown() override {
    grpc_.Stop();
    TableDataTest::TearDown();
  }
  std::unique_ptr<grpc::ClientContext> GrpcContext(const std::string& user) {
    return system::testing::GrpcContext(*auther_, project_, user);
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<FixedPermissions> permissions_;
  std::shared_ptr<FakeInterfaces> interfaces_;
  std::shared_ptr<cache::Caches> caches_;  // null: a module without entity caches
  std::shared_ptr<schema::TableSchemaStore> reader_tables_;
  std::shared_ptr<TableDataStore> reader_store_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  Grpc grpc_;
};

}  // namespace core::tabledata::testing
