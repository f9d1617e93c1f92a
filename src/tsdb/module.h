// Time-series data: the history queries over the configured driver, the latest values from Redis and the manual
// writes of data-point values, their routes under "/core/data" and DataQueryService over gRPC.
#pragma once

#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "tsdb/tsdb_api.h"
#include "tsdb/tsdb_service.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::cache {
class Caches;
}
namespace core::schema {
class TableSchemaStore;
class TableSchemaService;
}  // namespace core::schema
namespace core::tabledata {
class TableDataStore;
class PermissionSource;
class TagService;
}  // namespace core::tabledata

namespace core::redis {
class Client;
}
namespace core::mq {
class MQ;
}
namespace core::oplog {
class Log;
}
namespace core::user {
class UserStore;
}

namespace core::tsdb {

class DataProvider;

struct ModuleDeps {
  std::shared_ptr<const auth::Auther> auther;
  std::shared_ptr<TSDB> driver;
  std::shared_ptr<sql::Client> db;        // the administrator check
  std::shared_ptr<cache::Caches> caches;  // its kept answers (none: asked every time)
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableDataStore> records;
  std::shared_ptr<const tabledata::PermissionSource> permissions;
  std::shared_ptr<const tabledata::TagService> tags;                // data points of a record
  std::shared_ptr<const schema::TableSchemaService> table_service;  // data points of a table
  std::shared_ptr<redis::Client> redis;                             // the latest values
  std::shared_ptr<Clock> clock;                                     // required: their age, the queries' "now"
  std::shared_ptr<mq::MQ> mq;                                       // values entered by hand
  std::shared_ptr<const oplog::Log> log;                            // the log entries of changed history values
  std::shared_ptr<const user::UserStore> users;                     // the name in them
  std::string root_user;
  std::string db_type;
  bool sharding = false;
  int64_t max_windows = kDefaultMaxWindows;
  std::string db_name;  // TSDB.DBName
  FluxSettings flux;    // the `influx` section, for geo queries
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

class Module final : public core::Module {
 public:
  explicit Module(ModuleDeps deps);
  ~Module() override;

  std::string_view Name() const override { return "tsdb"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;

  std::shared_ptr<const Tsdb> Service() const { return tsdb_; }

 private:
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const Tsdb> tsdb_;
  TsdbAPI api_;
  std::unique_ptr<DataProvider> provider_;  // built once the server's chain exists
};

// The service's dependencies over the shared stores and services.
TsdbDeps ServiceDeps(const ModuleDeps& deps);

}  // namespace core::tsdb
