// Table records, catalogs and the users' saved queries. The module owns the stores, services and handlers of its
// resources as members and adds their route rows, each with its token rule.
#pragma once

#include <memory>
#include <string>

#include "backup/source_list.h"
#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "record/catalog_api.h"
#include "record/catalog_service.h"
#include "record/catalog_store.h"
#include "record/data_record_api.h"
#include "record/data_record_service.h"
#include "record/data_record_store.h"
#include "record/record_query.h"
#include "record/table_record_api.h"
#include "record/table_record_service.h"
#include "record/table_record_store.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::tabledata {
class PermissionService;
class TableDataStore;
}  // namespace core::tabledata

namespace core::record {

class CatalogProvider;
class TableRecordProvider;

// What the configuration records need besides the SQL store. Without `tables` the module serves no configuration
// record; without `channel` nothing consumes the record-configuration queue.
struct TableRecordDeps {
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<schema::RuleSource> rules;
  std::shared_ptr<const settings::DependencySource> dependencies;
  std::shared_ptr<mq::MQ> mq;
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<task::ImportTableRecordChannel> channel;
  // The record query: the callers' record filters (null: plain users are refused), the list read of the
  // configuration rows (null: one of the module's own), "now" of the online states.
  std::shared_ptr<const tabledata::PermissionSource> permissions;
  std::shared_ptr<const tabledata::TableRecordStore> query_store;
  std::shared_ptr<Clock> clock;
  // The relation keys of the query (users, departments, parents): the users' and departments' record settings
  // and the records' parent links. Without both the keys reach the store as they are.
  std::shared_ptr<const tabledata::PermissionService> relation_scopes;
  std::shared_ptr<const tabledata::TableDataStore> relation_links;
  // The spreadsheet import of configuration properties: the table check, the reads as the requesting user, the
  // warning kinds and the import entries. Without the first three the import route answers a clear refusal.
  TableRecordImportDeps import;
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

class Module final : public core::Module, public backup::SourceModule {
 public:
  // `root_user`: the configured root user id (Root.UserName). The queue's consumer starts here and stops with the
  // module, after the item in hand. `catalogs`: the table deletion of the catalog subtree deletion.
  Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db, std::string root_user,
         TableRecordDeps records = {}, CatalogDeps catalogs = {});
  ~Module() override;

  std::shared_ptr<const TableRecordService> TableRecord() const { return table_record_service_; }
  // The list query of the configuration records, for in-process readers (as the root user); null without the
  // definitions.
  std::shared_ptr<const RecordQuery> Query() const { return record_query_; }
  // The saved queries (the backup reads them).
  std::shared_ptr<const DataRecordService> DataRecords() const { return data_record_service_; }

  // The catalog reads, for the in-process data client; the catalog service, for the project backup.
  std::shared_ptr<const CatalogStore> Catalogs() const { return catalog_store_; }
  std::shared_ptr<const CatalogService> Catalog() const { return catalog_service_; }

  std::string_view Name() const override { return "record"; }
  void Routes(http::RouteTable& routes) override;
  Status Providers(grpcserver::ProviderRegistry& providers) override;
  void BackupSources(backup::SourceList& sources) override;

 private:
  // Members in dependency order: stores, services, handlers.
  std::shared_ptr<DataRecordStore> data_record_store_;
  std::shared_ptr<DataRecordService> data_record_service_;
  DataRecordAPI data_record_api_;
  std::shared_ptr<const CatalogStore> catalog_store_;
  std::shared_ptr<const CatalogService> catalog_service_;
  CatalogAPI catalog_api_;
  std::unique_ptr<CatalogProvider> catalog_provider_;
  std::shared_ptr<const TableRecordStore> table_record_store_;
  std::shared_ptr<const TableRecordService> table_record_service_;
  std::shared_ptr<const RecordQuery> record_query_;
  std::unique_ptr<TableRecordAPI> table_record_api_;
  std::unique_ptr<TableRecordProvider> table_record_provider_;
  std::shared_ptr<const auth::Auther> auther_;
  // Last: destroyed first, while the service it calls still exists.
  std::unique_ptr<TableRecordReceiver> receiver_;
};

}  // namespace core::record
