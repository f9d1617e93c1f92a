// The batch and raw record writes served in process: the table-data module over the record store of one dialect
// and the real permission service, with a recording broker, an in-memory change log, the flows recorded, the
// module's routes plus the PATCH catch-all's batch answers on the engine, and a gRPC server of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <atomic>
#include <mutex>

#include "entity/log.h"
#include "frame/auth/http/caller.h"
#include "frame/auth/token_middleware.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/http/reply.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "oplog/log_service.h"
#include "system/endpoint_fixture.h"
#include "tabledata/batch_api.h"
#include "tabledata/module.h"
#include "tabledata/permission_fixture.h"

namespace core::tabledata::testing {

using system::testing::Reply;

class RecordingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Ctx&, const mq::Parts&, int, mq::Handler) override { return Ok(); }
  Status Publish(const Ctx&, const mq::Parts& topic, std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (fail) return Fail(KindError(ErrorKind::kConnection, "broker not connected"));
    sent.emplace_back(mq::Join(topic, "/"), std::string(payload));
    return Ok();
  }
  Status UnSubscription(const Ctx&, const mq::Parts&) override { return Ok(); }
  std::vector<std::pair<std::string, std::string>> Sent() const {
    std::lock_guard lock(mu_);
    return sent;
  }
  std::vector<std::pair<std::string, std::string>> sent;
  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mu_;
};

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
  Result<entity::Log> Get(const Ctx&, std::string_view, const std::string&) const override {
    return Fail(Errorf("record not found"));
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries.size();
  }
  mutable std::vector<entity::LogSchema> entries;

 private:
  mutable std::mutex mu_;
};

struct RecordingFlows final : RecordFlowTrigger {
  Status TriggerExtModifyFlow(const Ctx&, const std::string&, const std::string& table_id, const std::string& trigger,
                              const Json& data, const Json& before, const std::string& operation,
                              const std::string& user_id) const override {
    std::lock_guard lock(mu);
    calls.push_back(Json{{"table", table_id},
                         {"trigger", trigger},
                         {"data", data},
                         {"before", before},
                         {"op", operation},
                         {"user", user_id}});
    return Ok();
  }
  size_t Size() const {
    std::lock_guard lock(mu);
    return calls.size();
  }
  mutable std::mutex mu;
  mutable std::vector<Json> calls;
};

class BatchTest : public PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    BuildModule();
  }

  void BuildModule() {
    ModuleDeps deps;
    deps.db = Shared();
    deps.tables = tables_;
    deps.records = std::shared_ptr<const TableDataStore>(store_.get(), [](const TableDataStore*) {});
    deps.permission_service = service_;
    deps.permissions = service_;
    deps.root_user = kRoot;
    deps.log = log_;
    deps.pool = pool_;
    deps.flows = flows_;
    deps.users = users_;
    deps.mq = broker_ ? broker_ : std::shared_ptr<mq::MQ>(mq_);
    module_ = std::make_unique<Module>(auther_, std::move(deps));
    http::RouteTable table({"/core/t", "/core/t/:table/d"});
    module_->Routes(table);
    engine_ = std::make_unique<http::Engine>("test");
    ASSERT_TRUE(table.Register(*engine_, auth::TokenRuleGuard(auther_)).has_value());
  }

  const TableDataWriter& Writer() { return *module_->Writer(); }

  entity::TableSchema Define(const std::string& id, Json properties, std::vector<std::string> functions = {},
                             Json permission = Json()) {
    entity::TableSchema def = Definition(id, std::move(properties), std::move(functions));
    def.permission = std::move(permission);
    CreateDefinition(def);
    return def;
  }

  Reply Send(const std::string& method, const std::string& user, const std::string& target,
             const std::string& body = "", std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h{{"x-request-project", project_},
                                                       {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Authorization", "Bearer " + system::testing::TokenFor(*auther_, project_, user));
    for (auto& e : extra) h.push_back(std::move(e));
    return system::testing::Serve(*engine_, method, target, h, body);
  }
  std::string Q(const Json& filter) { return system::testing::Escape(filter.dump()); }

  // The provider on a gRPC server of the test's own, behind the app's token step.
  void StartGrpc() {
    auto middleware = auth::TokenMiddleware::New(auther_, kRoot);
    ASSERT_TRUE(middleware.has_value());
    grpcserver::ServerOptions o;
    o.host = "127.0.0.1";
    o.locale_dir = std::string(CORE_SOURCE_DIR) + "/configs/locales";
    o.token_check = [m = *middleware](Ctx& c, std::string_view method) { return m->CheckGrpc(c, method); };
    auto server = grpcserver::GrpcServer::Create(o);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    registry_ = std::make_unique<grpcserver::ProviderRegistry>(server_->Chain());
    ASSERT_TRUE(module_->Providers(*registry_).has_value());
    router_ = std::make_unique<grpcserver::GrpcRouter>(*registry_);
    ASSERT_TRUE(server_->Start(*router_).has_value());
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
    stub_ = ::core::TableDataService::NewStub(channel);
  }
  std::unique_ptr<grpc::ClientContext> GrpcContext(const std::string& user) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    c->AddMetadata("x-request-project", project_);
    if (!user.empty()) c->AddMetadata("authorization", system::testing::TokenFor(*auther_, project_, user));
    return c;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    module_.reset();
    PermissionTest::TearDown();
  }

  std::shared_ptr<auth::JWTAuth> auther_ = system::testing::TestAuther();
  std::shared_ptr<RecordingFlows> flows_ = std::make_shared<RecordingFlows>();
  std::shared_ptr<task::Pool> pool_ = std::make_shared<task::Pool>();
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  std::shared_ptr<mq::MQ> broker_;  // a real broker in place of the recording one
  std::shared_ptr<RecordingMQ> mq_ = std::make_shared<RecordingMQ>();
  std::unique_ptr<Module> module_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<grpcserver::GrpcServer> server_;
  std::unique_ptr<grpcserver::ProviderRegistry> registry_;
  std::unique_ptr<grpcserver::GrpcRouter> router_;
  std::unique_ptr<::core::TableDataService::Stub> stub_;
};

}  // namespace core::tabledata::testing
