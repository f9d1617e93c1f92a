// Table data: the record reads of user tables over HTTP (the record list and the record by id) and the read
// methods of TableDataService over gRPC. The record store and the definition store are shared with the other
// modules; the module owns the configuration-row store, the read service, the handler and the provider.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/source_list.h"
#include "cache/client.h"
#include "frame/auth/auther.h"
#include "frame/base/clock.h"
#include "frame/base/module.h"
#include "tabledata/batch_api.h"
#include "tabledata/create_api.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/permission_api.h"
#include "tabledata/point_count.h"
#include "tabledata/raw_writes.h"
#include "tabledata/table_data_api.h"
#include "tabledata/table_data_service.h"
#include "tabledata/tag_api.h"

namespace core::user {
class CallerView;
}
namespace core::tabledata {

class TableDataProvider;

struct ModuleDeps {
  std::shared_ptr<sql::Client> db;
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const TableDataStore> records;
  // Null until the permission services land: restricted callers are refused with a clear error.
  std::shared_ptr<const PermissionSource> permissions;
  // The department scopes and the warning filter (POST /core/t/dept, GET /core/t/warningfilter and their gRPC
  // methods); null leaves those routes out and refuses the two methods. The app passes the same service as
  // `permissions`.
  std::shared_ptr<const PermissionService> permission_service;
  std::shared_ptr<const DataInterfaceSource> data_interfaces;
  std::shared_ptr<const PeopleSource> people;
  std::string root_user;  // Root.UserName
  // The latest data-point values (grouped aggregates) and the name caches (command titles).
  std::shared_ptr<redis::Client> redis;
  // The local data access that lists the device tables for the data-point count; null refuses the count.
  std::shared_ptr<cache::DataAquisitionClient> data_client;
  // The record writes: the one log writer, the broker for "data", "logHandle" and "tabledata" messages, the pool
  // the record-event flows run on and the flows themselves (null: no flow runs).
  std::shared_ptr<const oplog::Log> log;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<task::Pool> pool;
  std::shared_ptr<const RecordFlowTrigger> flows;
  std::shared_ptr<const user::UserStore> users;
  // The record caches dropped by updates and deletions (with `redis`); null drops nothing.
  std::shared_ptr<cache::Caches> caches;
  // Where updates put device-setting documents; null refuses them with a clear error.
  std::shared_ptr<const RecordConfigQueue> config_queue;
  // FileServer joined with MediaLibraryPath: the media folders whose files a deletion may remove.
  std::string media_root;
  int64_t write_timeout_seconds = 0;  // Flow.WriteTimeout; 0 or less: 30
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
  // The present of the written stamps, the serial numbers and the time words of the reads. Required.
  std::shared_ptr<Clock> clock;
};

class Module final : public core::Module, public backup::SourceModule {
 public:
  Module(std::shared_ptr<const auth::Auther> auther, ModuleDeps deps);
  ~Module() override;

  std::string_view Name() const override { return "tabledata"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;
  void BackupSources(backup::SourceList& sources) override;

  std::shared_ptr<const TableDataService> Service() const { return service_; }
  std::shared_ptr<const TagService> Tags() const { return tags_; }
  std::shared_ptr<const PointCountService> PointCount() const { return point_count_; }
  std::shared_ptr<const TableDataWriter> Writer() const { return writer_; }
  std::shared_ptr<const TableDataRawWriter> RawWriter() const { return raw_writer_; }
  // The per-asset configuration rows (live or archived) as the configuration reads give them.
  std::shared_ptr<const TableRecordStore> TableRecords() const { return table_records_; }
  // The batch answers of the PATCH catch-all (DispatchBatchPatch) come from here.
  const TableDataBatchAPI& BatchAPI() const { return batch_api_; }

 private:
  // Members in dependency order: stores, services, handlers, providers.
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const TableRecordStore> table_records_;
  // The read service comes first: a deletion reads its record through it.
  std::shared_ptr<const TableDataService> service_;
  std::shared_ptr<const TableDataWriter> writer_;
  std::shared_ptr<const TableDataRawWriter> raw_writer_;
  TableDataAPI api_;
  TableDataWriteAPI write_api_;
  TableDataBatchAPI batch_api_;
  std::shared_ptr<const PermissionService> permission_service_;
  std::shared_ptr<const TagService> tags_;
  std::shared_ptr<const CommandService> commands_;
  std::shared_ptr<const PointCountService> point_count_;
  TagAPI tag_api_;
  std::optional<PermissionAPI> permission_api_;
  std::unique_ptr<TableDataProvider> provider_;  // built once the server's chain exists
};

}  // namespace core::tabledata
