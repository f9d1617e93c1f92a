// The batch and raw record writes served in process: the table-data module over the record store of one dialect
// and the real permission service, with a recording broker, an in-memory change log, the flows recorded, the
// module's routes plus the PATCH catch-all's batch answers on the engine, and a gRPC server of the test's own.
#pragma once

#include <gtest/gtest.h>

#include "cache/caches.h"
#include "frame/http/reply.h"
#include "frame/task/pool.h"
#include "system/grpc_fixture.h"
#include "tabledata/batch_api.h"
#include "tabledata/module.h"
#include "tabledata/permission_fixture.h"
#include "tabledata/served_fixture.h"

namespace core::tabledata::testing {

class BatchTest : public PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    BuildModule();
  }

  // `flows`: the flow triggers the writers call (the fixture's own when empty).
  void BuildModule(decltype(ModuleDeps::flows) flows = nullptr) {
    ModuleDeps deps;
    deps.clock = core::SystemClock();
    deps.db = Shared();
    deps.tables = tables_;
    deps.records = std::shared_ptr<const TableDataStore>(store_.get(), [](const TableDataStore*) {});
    deps.permission_service = service_;
    deps.permissions = service_;
    deps.root_user = kRoot;
    deps.log = log_;
    deps.pool = pool_;
    deps.flows = flows ? std::move(flows) : flows_;
    deps.users = users_;
    deps.mq = broker_ ? broker_ : std::shared_ptr<mq::MQ>(mq_);
    if (caches_) {
      deps.caches = caches_;
      deps.redis = redis_.client;
    }
    module_ = std::make_unique<Module>(auther_, std::move(deps));
    engine_ = ServeModule(*module_, auther_);
  }

  const TableDataWriter& Writer() { return *module_->Writer(); }

  Reply Send(const std::string& method, const std::string& user, const std::string& target,
             const std::string& body = "", system::testing::HeaderList extra = {}) {
    return system::testing::Serve(*engine_, method, target,
                                  system::testing::JsonHeaders(*auther_, project_, user, std::move(extra)), body);
  }
  std::string Q(const Json& filter) { return system::testing::Escape(filter.dump()); }

  // The provider on a gRPC server of the test's own, behind the app's token step (and `rights`, the app's rights
  // check, when given).
  void StartGrpc(decltype(system::testing::ServedGrpc::rights) rights = {}) {
    grpc_.rights = std::move(rights);
    ASSERT_NO_FATAL_FAILURE(grpc_.Start(*module_, auther_, kRoot));
    stub_ = ::core::TableDataService::NewStub(grpc_.channel);
  }
  std::unique_ptr<grpc::ClientContext> GrpcContext(const std::string& user) {
    return system::testing::GrpcContext(*auther_, project_, user);
  }
  void TearDown() override {
    grpc_.Stop();
    module_.reset();
    PermissionTest::TearDown();
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<RecordingFlows> flows_ = std::make_shared<RecordingFlows>();
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>();
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  std::shared_ptr<mq::MQ> broker_;  // a real broker in place of the recording one
  std::shared_ptr<cache::Caches> caches_;  // the entity caches the writers drop (with the fixture's Redis); null: none
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  system::testing::ServedGrpc grpc_;
  std::unique_ptr<::core::TableDataService::Stub> stub_;
};

}  // namespace core::tabledata::testing
