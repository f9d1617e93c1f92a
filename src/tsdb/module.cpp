/*
 * Wires the time-series module together: it turns the shared stores into the callbacks the `Tsdb`
 * service asks, builds that service, and publishes it over HTTP and gRPC. `ServiceDeps` runs
 * inside the constructor, so the service is complete before `Routes` or `Providers` hand it to a
 * server. The HTTP handlers go through `api_`, the gRPC methods through `provider_`, and both work
 * on the same `tsdb_` and `auther_`.
 */
#include "tsdb/module.h"

#include "cache/caches.h"
#include "entity/permission.h"
#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "schema/table_schema_service.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/permission_source.h"
#include "tabledata/table_data_store.h"
#include "tabledata/tag_service.h"
#include "tsdb/data_provider.h"
#include "user/caller_admin.h"
#include "user/user_store.h"

namespace core::tsdb {

// A callback is set only when the store behind it is present; otherwise it stays empty and the
// service has to test it, as `writeManualModifyLog` does with `user_name`. The lambdas hold their
// own shared pointers, so they stay valid after `d` is gone.
TsdbDeps ServiceDeps(const ModuleDeps& d) {
  TsdbDeps s;
  s.driver = d.driver;
  s.db_type = d.db_type;
  s.root_user = d.root_user;
  s.influx.sharding = d.sharding;
  // Zero or a negative limit means the default, so a window count is always bounded: 0 gives
  // `kDefaultMaxWindows`, 500 stays 500.
  s.influx.max_windows = d.max_windows > 0 ? d.max_windows : kDefaultMaxWindows;
  s.influx.db_name = d.db_name;
  s.influx.flux = d.flux;
  if (auto callers = user::CallerViewOr(d.callers, d.db, d.caches, d.root_user)) {
    s.is_admin = [callers](const Ctx& ctx, std::string_view project, const std::string& user_id) -> Result<bool> {
      return user::RootOrAdminOf(callers, ctx, project, user_id);
    };
  }
  if (d.permissions) {
    s.filters = [p = d.permissions](const Ctx& ctx, std::string_view project, const std::string& user_id) {
      return p->GetFilterIDs(ctx, project, user_id);
    };
  }
  if (d.tables) {
    s.table = [t = d.tables](const Ctx& ctx, std::string_view project, const std::string& table) {
      return t->Get(ctx, project, table);
    };
  }
  if (d.records) {
    s.records = [r = d.records](const Ctx& ctx, std::string_view project, const std::string& table,
                                const entity::TableSchema& def) -> Result<std::vector<Json>> {
      std::vector<Json> out;
      // The rows arrive through `out`; the returned value is used only to tell success from
      // failure.
      auto n = r->Query(ctx, project, table, sql::QueryOption{}, {}, def, out);
      if (!n) return Fail(n.error());
      return out;
    };
  }
  if (d.tags) {
    s.points.record = [t = d.tags, root = d.root_user](const Ctx& ctx, std::string_view project,
                                                       const std::string& table, const std::string& record) {
      // The shaping reads definitions on behalf of the service itself: the caller was narrowed already.
      return t->FindTagByID(ctx, project, table, Json(record), sql::QueryOption{}, root);
    };
  }
  if (d.table_service) {
    s.points.table = [t = d.table_service](const Ctx& ctx, std::string_view project,
                                           const std::string& table) -> Result<Json> {
      auto doc = t->FindTagByID(ctx, project, table);
      if (!doc) return Fail(doc.error());
      // A table document without a "tags" array counts as a table without data points, not as an
      // error.
      auto it = doc->find("tags");
      return it != doc->end() && it->is_array() ? *it : Json::array();
    };
  }
  s.redis = d.redis;
  s.clock = d.clock;
  s.mq = d.mq;
  s.log = d.log;
  if (d.users) {
    // Reduces the user to the name shown in log entries. A failed lookup is passed on, and
    // `writeManualModifyLog` then writes no entry.
    s.user_name = [u = d.users](const Ctx& ctx, std::string_view project,
                                const std::string& id) -> Result<std::string> {
      auto user = u->Get(ctx, project, id);
      if (!user) return Fail(user.error());
      return user->name;
    };
  }
  return s;
}

// Members are initialised in the order the class declares them, so `auther_` and `tsdb_` must stay
// declared before `api_`, which is built from both.
Module::Module(ModuleDeps deps)
    : auther_(deps.auther), tsdb_(std::make_shared<const Tsdb>(ServiceDeps(deps))), api_(tsdb_, auther_) {}

// Defined here because the header only forward-declares `DataProvider`, and destroying the
// `unique_ptr` needs the full type.
Module::~Module() = default;

// The handlers capture `this`, so the module must outlive the route table's use of them.
void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  routes.Add({
      {"GET", "/core/data/query", [this](http::Context& c) { api_.FindQuery(c); }, "TsdbAPI.FindQuery",
       "history query, query in the URL", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/data/query", [this](http::Context& c) { api_.FindQueryPost(c); }, "TsdbAPI.FindQueryPost",
       "history query, query in the body", TokenRule::kRequired, Who::kAnyCaller},
      {"GET", "/core/data/latest", [this](http::Context& c) { api_.FindQueryTagsRealtimeData(c); },
       "TsdbAPI.FindQueryTagsRealtimeData", "latest values, query in the URL", TokenRule::kRequired, Who::kAnyCaller},
      {"POST", "/core/data/latest", [this](http::Context& c) { api_.FindQueryTagsRealtimeDataPost(c); },
       "TsdbAPI.FindQueryTagsRealtimeDataPost", "latest values, query in the body", TokenRule::kRequired,
       Who::kAnyCaller},
      {"POST", "/core/data/save", [this](http::Context& c) { api_.ManualSendData(c); }, "TsdbAPI.ManualSendData",
       "publish data-point values entered by hand", TokenRule::kRequired, Who::kAnyCaller},
      {"PATCH", "/core/data/modify", [this](http::Context& c) { api_.ManualModifyData(c); }, "TsdbAPI.ManualModifyData",
       "change stored history values", TokenRule::kRequired, Who::kAnyCaller},
  });
}

// The provider needs the interceptor chain of the registry, so it is built here and not in the
// constructor. The registry receives a raw pointer while `provider_` keeps ownership: the module
// must live as long as the server, and a second call would destroy the provider registered by the
// first.
Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  provider_ = std::make_unique<DataProvider>(providers.Chain(), tsdb_, auther_);
  return providers.Add<::core::DataQueryService>(
      provider_.get(),
      {{"PostLatest", Who::kAnyCaller}, {"GetQuery", Who::kAnyCaller}, {"PostQuery", Who::kAnyCaller}});
}

}  // namespace core::tsdb
