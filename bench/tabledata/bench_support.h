// What the record benches share: the PostgreSQL settings from the environment, a fixed dependency list, a token
// store that revokes nothing, the module's routes on the HTTP server, and the bench project with its table T1.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/auth/http/caller.h"
#include "frame/config/config.h"
#include "frame/http/http_server.h"
#include "frame/http/route_table.h"
#include "schema/table_schema_store.h"
#include "settings/dependencies.h"
#include "sql/client.h"
#include "tabledata/module.h"

namespace core::bench {

inline std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

class NoDependencies final : public settings::DependencySource {
 public:
  std::shared_ptr<const Json> DependencyList() const override { return std::make_shared<const Json>(Json::object()); }
};

class MemoryStorer : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

class ModuleRouter : public http::IRouter {
 public:
  ModuleRouter(tabledata::Module& m, std::shared_ptr<const auth::Auther> a) : module_(m), auther_(std::move(a)) {}
  std::string Prefixes() const override { return "/core"; }
  Status Register(http::Engine& e) override {
    http::RouteTable table({"/core/t", "/core/t/:table/d"});
    module_.Routes(table);
    auto st = table.Register(e, auth::TokenRuleGuard(auther_));
    if (!st) return Fail(st.error());
    return Ok();
  }

 private:
  tabledata::Module& module_;
  std::shared_ptr<const auth::Auther> auther_;
};

inline config::GormConf PgConf() {
  config::GormConf c;
  c.DBType = "postgres";
  c.MaxOpenConns = 32;
  c.MaxIdleConns = 32;
  c.LogLevel = 1;
  c.Postgres.Host = EnvOr("CORE_TEST_PG_HOST", "127.0.0.1");
  c.Postgres.Port = std::stoi(EnvOr("CORE_TEST_PG_PORT", "55432"));
  c.Postgres.User = EnvOr("CORE_TEST_PG_USER", "core");
  c.Postgres.Password = EnvOr("CORE_TEST_PG_PASSWORD", "core");
  c.Postgres.DBName = EnvOr("CORE_TEST_PG_DB", "core");
  c.Postgres.SSLMode = "disable";
  return c;
}

inline int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  return 1;
}

// The project's table T1 (a text "name" and a number "n"), written as the definition service writes it.
inline Status CreateTable(const Ctx& ctx, sql::Client& db, const schema::TableSchemaStore& tables,
                          const std::string& project) {
  entity::TableSchema def;
  def.id = "T1";
  def.title = "T1";
  def.schema = Json{{"properties", {{"name", {{"type", "string"}}}, {"n", {{"type", "number"}}}}}};
  if (auto st = db.CreateDB(ctx, project); !st) return st;
  if (auto st = tables.ChangeTableStructStruct(ctx, project, def); !st) return st;
  Json map = def.ToJson();
  auto row = tables.GetTableStruct(project, map, def);
  if (!row) return core::Fail(row.error());
  auto item = row->Item();
  if (auto st = tables.CreateWrap(ctx, project, &item, def, schema::DashboardIdsOf(map), {}); !st) return st;
  return tables.ChangeTableStruct(ctx, project, "T1", def);
}

}  // namespace core::bench
