// A data client bound after it is handed out. The caches and the flow helpers are given their data client while the
// modules are built, but the local data access is made from the services of those very modules: the wiring hands out
// this forwarder first and binds it once every module exists.
#pragma once

#include <atomic>
#include <memory>

#include "cache/client.h"

namespace core::localdata {

class LateDataClient final : public cache::DataAquisitionClient {
 public:
  // Binds the target once; later calls go to it.
  void Bind(std::shared_ptr<cache::DataAquisitionClient> target) { target_.store(std::move(target)); }
  bool Bound() const { return target_.load() != nullptr; }

  Result<std::string> Get(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                          const std::string& id) override {
    auto t = target_.load();
    if (!t) return Fail(NotBound());
    return t->Get(ctx, resource, project_id, id);
  }
  Result<std::string> GetData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                              const Json& record_id) override {
    auto t = target_.load();
    if (!t) return Fail(NotBound());
    return t->GetData(ctx, project_id, table_id, record_id);
  }
  Result<cache::QueryResult> Query(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                   const sql::QueryOption& option) override {
    auto t = target_.load();
    if (!t) return Fail(NotBound());
    return t->Query(ctx, resource, project_id, option);
  }
  Result<Json> QueryData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                         const Json& query) override {
    auto t = target_.load();
    if (!t) return Fail(NotBound());
    return t->QueryData(ctx, project_id, table_id, query);
  }
  Status Update(const Ctx& ctx, const std::string& resource, const std::string& project_id, const std::string& id,
                const Json& data, Json* result) override {
    auto t = target_.load();
    if (!t) return Fail(NotBound());
    return t->Update(ctx, resource, project_id, id, data, result);
  }
  Status Post(const Ctx& ctx, const std::string& resource, const std::string& project_id, const Json& data,
              Json* result) override {
    auto t = target_.load();
    if (!t) return Fail(NotBound());
    return t->Post(ctx, resource, project_id, data, result);
  }
  Status Delete(const Ctx& ctx, const std::string& resource, const std::string& project_id, const std::string& id,
                Json* result) override {
    auto t = target_.load();
    if (!t) return Fail(NotBound());
    return t->Delete(ctx, resource, project_id, id, result);
  }

 private:
  static Error NotBound() { return KindError(ErrorKind::kUnavailable, "本地数据访问尚未就绪"); }

  std::atomic<std::shared_ptr<cache::DataAquisitionClient>> target_;
};

}  // namespace core::localdata
