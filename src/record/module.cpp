/*
 * Builds the stores, services and APIs for saved queries, catalogs and configuration records, and
 * publishes them over gRPC and HTTP. The first two groups are always built; configuration records
 * are wired only with a database and table definitions, and table_record_service_ stays null
 * otherwise, which Providers() uses as its test. HTTP, gRPC and the message receiver share one
 * table record service, so a change to it reaches all three. Handlers and providers are registered
 * by reference or raw pointer, so the module has to outlive whatever serves them.
 */
#include "record/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq.h"
#include "record/catalog_provider.h"
#include "record/live_filter.h"
#include "record/relation_filters.h"
#include "record/table_record_provider.h"
#include "tabledata/table_record_store.h"

namespace core::record {

// Members are initialised in the order the class declares them, not the order written here. Since
// each service takes the store before it and each API its service, the declarations must keep that
// sequence. table_record_api_ starts with null services so that Routes() has an object to bind to
// even when the body returns early.
Module::Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db, std::string root_user,
               TableRecordDeps records, CatalogDeps catalogs)
    : data_record_store_(std::make_shared<DataRecordStore>(db, records.callers)),
      data_record_service_(std::make_shared<DataRecordService>(data_record_store_, root_user)),
      data_record_api_(data_record_service_, auther),
      catalog_store_(std::make_shared<const CatalogStore>(db)),
      catalog_service_(std::make_shared<const CatalogService>(catalog_store_, std::move(catalogs), root_user)),
      catalog_api_(catalog_service_, auther),
      table_record_api_(std::make_unique<TableRecordAPI>(nullptr, nullptr, auther)),
      auther_(auther) {
  // Both are needed for configuration records. Without either one the module still works for the
  // rest: no query, service or receiver is made for them.
  if (!db || !records.tables) return;
  // Placed after the early return, so a clock is asked for only when configuration records are
  // wired. The result goes back into `records` because the live filter and the query both use it.
  records.clock = RequireClock(std::move(records.clock), "record::Module");
  RecordQueryDeps query;
  query.tables = records.tables;
  // A store handed in takes precedence; otherwise one is made over the same database and table
  // definitions.
  query.store = records.query_store ? records.query_store
                                    : std::make_shared<const tabledata::TableRecordStore>(db, records.tables);
  query.db = db;
  // Moved because nothing below needs it again, unlike the dependencies that follow.
  query.permissions = std::move(records.permissions);
  // caches, redis, rules and dependencies are copied here because the write side takes them by
  // std::move further down. Moving them at this point would leave the store and service with
  // emptied values.
  query.caches = records.caches;
  query.callers = records.callers;
  query.redis = records.redis;
  query.rules = records.rules;
  query.dependencies = records.dependencies;
  // Only with Redis is there a live filter; otherwise query.live keeps its default. The clock is
  // copied here, so this has to come before the move into query.clock.
  if (records.redis) query.live = std::make_shared<const RedisLiveFilter>(records.redis, records.clock);
  // The relation filter needs both the scopes and the links. When just one is given it is not
  // used, and query.relations keeps its default.
  if (records.relation_scopes && records.relation_links) {
    query.relations = std::make_shared<const LookupRelationFilters>(std::move(records.relation_scopes),
                                                                    std::move(records.relation_links));
  }
  query.clock = std::move(records.clock);
  query.root_user = root_user;
  // Takes over the whole dependency set, so every field of `query` must be filled before this
  // point.
  record_query_ = std::make_shared<const RecordQuery>(std::move(query));
  // Last use of rules and dependencies, hence the moves. Reads and writes thereby work from the
  // same rules the query was given above.
  table_record_store_ = std::make_shared<const TableRecordStore>(
      TableRecordStoreDeps{db, records.tables, std::move(records.rules), std::move(records.dependencies)});
  // mq is copied, not moved, since it is used once more at the end of the constructor. redis,
  // caches and import have no later use.
  table_record_service_ = std::make_shared<const TableRecordService>(
      TableRecordServiceDeps{table_record_store_, records.mq, std::move(records.caches), std::move(records.redis),
                             std::move(records.import)});
  // Replaces the placeholder from the initialiser list and destroys it. This must happen before
  // Routes() runs, because the handlers keep a reference to the object behind this pointer.
  table_record_api_ = std::make_unique<TableRecordAPI>(table_record_service_, record_query_, auther_);
  // Without a channel no receiver is made, and configuration records change through HTTP and gRPC
  // only. The receiver works on the same service as those two.
  if (records.channel) {
    receiver_ = std::make_unique<TableRecordReceiver>(table_record_service_, std::move(records.channel), root_user);
  }
  // A connection observer of the broker that has nothing to restore.
  if (records.mq) records.mq->Callback(mq::MakeCallback(nullptr, nullptr));
}

// Defaulted here and not in the header: std::unique_ptr needs the complete type to delete what it
// holds, and this file includes the provider headers.
Module::~Module() = default;

// Needs the constructor's services, and stores the providers it makes in the module. The registry
// gets plain pointers to them, so calling this a second time would destroy the first set while it
// is still registered.
Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  catalog_provider_ = std::make_unique<CatalogProvider>(providers.Chain(), catalog_service_);
  // Rights are keyed by RPC method name, so a renamed method needs its key changed too. The
  // catalog offers only its two reads over gRPC; its writes go through HTTP.
  const grpcserver::ProviderRegistry::MethodRights catalog_rights = {{"Query", Who::kAnyCaller},
                                                                     {"Get", Who::kAnyCaller}};
  // A failed registration ends the setup here, before the configuration records are offered.
  if (auto st = providers.Add<::core::CatalogService>(catalog_provider_.get(), catalog_rights); !st) return st;
  // Null when the constructor returned early. That is a valid setup, so the catalog alone is
  // registered and the result is a success.
  if (!table_record_service_) return Ok();
  table_record_provider_ =
      std::make_unique<TableRecordProvider>(providers.Chain(), table_record_service_, record_query_, auther_);
  // Unlike the catalog, configuration records offer their writes here as well. The provider also
  // receives the auther, which the catalog's provider does not.
  return providers.Add<::core::TableRecordService>(table_record_provider_.get(), {{"Query", Who::kAnyCaller},
                                                                                  {"Get", Who::kAnyCaller},
                                                                                  {"Delete", Who::kAnyCaller},
                                                                                  {"Update", Who::kAnyCaller},
                                                                                  {"Replace", Who::kAnyCaller},
                                                                                  {"Create", Who::kAnyCaller}});
}

// Adds the same set of routes however the module was built. Call it after construction and keep
// the module alive as long as the table, since the handlers point into it.
void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  // Turns an API object and a member function into a handler: bind(catalog_api_, &CatalogAPI::Get)
  // calls catalog_api_.Get(c) for each request. The object is captured by reference and the member
  // pointer by value, because `op` is gone once bind returns while the API object lives on in the
  // module.
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // Saved queries belong to users: every route needs the caller's token.
  routes.Add({
      {"GET", "/core/dataRecord", bind(data_record_api_, &DataRecordAPI::Query), "DataRecordAPI.Query",
       "list saved queries", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Get), "DataRecordAPI.Get",
       "read a saved query", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/dataRecord", bind(data_record_api_, &DataRecordAPI::Create), "DataRecordAPI.Create",
       "create a saved query", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Update), "DataRecordAPI.Update",
       "update a saved query", TokenRule::kRequired, Who::kAnyCaller},
      {"PUT", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Replace), "DataRecordAPI.Replace",
       "replace a saved query", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Delete), "DataRecordAPI.Delete",
       "delete a saved query", TokenRule::kRequired, Who::kAnyCaller},
  });
  // Catalogs: the reads are open; the writes verify the caller's token themselves ("/core/catalog" is skipped by the
  // token step), so a change without one is refused before anything is written.
  routes.Add({
      {"GET", "/core/catalog", bind(catalog_api_, &CatalogAPI::Query), "CatalogAPI.Query", "list catalog entries",
       TokenRule::kNone, Who::kAnyCaller},
      {"GET", "/core/catalog/:id", bind(catalog_api_, &CatalogAPI::Get), "CatalogAPI.Get", "read a catalog entry",
       TokenRule::kNone, Who::kAnyCaller},
      {"POST", "/core/catalog", bind(catalog_api_, &CatalogAPI::Create), "CatalogAPI.Create", "create a catalog entry",
       TokenRule::kNone, Who::kAnyCaller},
      {"PATCH", "/core/catalog/:id", bind(catalog_api_, &CatalogAPI::Update), "CatalogAPI.Update",
       "update a catalog entry", TokenRule::kNone, Who::kAnyCaller},
      {"PUT", "/core/catalog/:id", bind(catalog_api_, &CatalogAPI::Replace), "CatalogAPI.Replace",
       "replace a catalog entry", TokenRule::kNone, Who::kAnyCaller},
      {"DELETE", "/core/catalog/:id", bind(catalog_api_, &CatalogAPI::Delete), "CatalogAPI.Delete",
       "delete a catalog entry", TokenRule::kNone, Who::kAnyCaller},
  });
  // Configuration records change assets' settings: every route needs the caller's token. The list decodes its
  // query before it looks at the token, so its row lets a request without one through to the handler.
  TableRecordAPI& records = *table_record_api_;
  // These handlers refer to the object table_record_api_ holds now, so resetting that pointer
  // later would leave them dangling. When configuration records are not wired, they are bound to
  // the placeholder with null services.
  routes.Add({
      {"GET", "/core/t/record/:id", bind(records, &TableRecordAPI::Get), "TableRecordAPI.Get",
       "read a configuration record", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/t/record", bind(records, &TableRecordAPI::Create), "TableRecordAPI.Create",
       "create a configuration record", TokenRule::kRequired, Who::kAnyCaller},
      {"PUT", "/core/t/record/:id", bind(records, &TableRecordAPI::Replace), "TableRecordAPI.Replace",
       "replace a configuration record", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/t/record/:id", bind(records, &TableRecordAPI::Update), "TableRecordAPI.Update",
       "update a configuration record", TokenRule::kRequired, Who::kAnyCaller},
      {"DELETE", "/core/t/record/:id", bind(records, &TableRecordAPI::Delete), "TableRecordAPI.Delete",
       "delete a configuration record", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/t/record", bind(records, &TableRecordAPI::Query), "TableRecordAPI.Query",
       "list configuration records", TokenRule::kOptional, Who::kAnyCaller},
      // The workbook is streamed into a temporary file of the server's naming as it arrives (the server's upload
      // limit applies) and read there, sheet by sheet.
      {"POST", "/core/t/record/update/excel/prop/:id", bind(records, &TableRecordAPI::UpdatePropExcel),
       "TableRecordAPI.UpdatePropExcel", "spreadsheet import of configuration properties", TokenRule::kRequired,
       Who::kAnyCaller, 0, http::BodyOptions{http::BodyMode::kMultipart, 0}},
  });
}

}  // namespace core::record
