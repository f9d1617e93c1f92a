#include "oplog/module.h"

#include "frame/grpc/router.h"
#include "frame/http/route_table.h"
#include "oplog/log_provider.h"
#include "schema/row_type_cache.h"
#include "schema/table_schema_store.h"
#include "user/user_store.h"

namespace core::oplog {
namespace {

LogStoreDeps WithUsers(LogStoreDeps deps) {
  // The plain user reads need only the database and the definitions; the document form's department records are
  // not read here.
  if (!deps.tables) {
    deps.tables = std::make_shared<schema::TableSchemaStore>(deps.db, nullptr, deps.dependencies,
                                                             std::make_shared<schema::RowTypeCaches>());
  }
  if (!deps.users) deps.users = std::make_shared<user::UserStore>(deps.db, deps.tables, nullptr);
  return deps;
}

LogReadDeps WithRoot(LogReadDeps reads, const std::string& root_user) {
  if (reads.root_user.empty()) reads.root_user = root_user;
  return reads;
}

}  // namespace

Module::Module(std::shared_ptr<const auth::Auther> auther, LogStoreDeps deps, std::string root_user,
               LogReadDeps reads)
    : auther_(std::move(auther)),
      root_user_(std::move(root_user)),
      log_store_(std::make_shared<LogStore>(WithUsers(std::move(deps)))),
      log_service_(std::make_shared<LogService>(log_store_, WithRoot(std::move(reads), root_user_))),
      log_api_(log_service_, auther_, log_store_, root_user_) {}

Module::~Module() = default;

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // The literal "type" is matched before ":id" by the router.
  routes.Add({
      {"POST", "/core/log", bind(log_api_, &LogAPI::Create), "LogAPI.Create", "create an operation-log entry",
       TokenRule::kRequired},
      {"PATCH", "/core/log/:id", bind(log_api_, &LogAPI::Update), "LogAPI.Update", "update an operation-log entry",
       TokenRule::kRequired},
      {"PUT", "/core/log/:id", bind(log_api_, &LogAPI::Replace), "LogAPI.Replace", "replace an operation-log entry",
       TokenRule::kRequired},
      {"DELETE", "/core/log/:id", bind(log_api_, &LogAPI::Delete), "LogAPI.Delete", "delete an operation-log entry",
       TokenRule::kRequired},
      {"GET", "/core/log/type", bind(log_api_, &LogAPI::GetLogType), "LogAPI.GetLogType", "catalogue of log types",
       TokenRule::kRequired},
      {"GET", "/core/log", bind(log_api_, &LogAPI::Query), "LogAPI.Query", "list operation-log entries",
       TokenRule::kRequired},
      {"GET", "/core/log/:id", bind(log_api_, &LogAPI::Get), "LogAPI.Get", "read an operation-log entry",
       TokenRule::kRequired},
  });
}

Status Module::Providers(grpcserver::ProviderRegistry& providers) {
  log_provider_ = std::make_unique<LogProvider>(providers.Chain(), log_service_, root_user_, auther_);
  return providers.Add<::core::LogService>(log_provider_.get());
}

}  // namespace core::oplog
