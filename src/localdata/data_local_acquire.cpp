#include "localdata/data_local_acquire.h"

#include <set>
#include <vector>

#include "auth/dept_service.h"
#include "auth/role_service.h"
#include "entity/base.h"
#include "entity/catalog.h"
#include "entity/dept.h"
#include "entity/role.h"
#include "entity/system_variable.h"
#include "entity/table.h"
#include "entity/user.h"
#include "localdata/collaborators.h"
#include "localdata/query_rewrite.h"
#include "localdata/table_clean.h"
#include "platform/calls/core_directory.h"
#include "platform/calls/flow.h"
#include "platform/calls/report.h"
#include "platform/calls/warning.h"
#include "platform/client.h"
#include "record/catalog_store.h"
#include "schema/row_type.h"
#include "schema/table_schema_store.h"
#include "settings/setting_service.h"
#include "settings/system_variable_service.h"
#include "sql/client.h"
#include "user/user_store.h"

namespace core::localdata {
namespace {

constexpr const char* kTableTable = "table";

Error Wrap(const Error& cause) { return Wrap400Err(cause, kDataClientCode); }

// The answer of a one-resource read: the form's JSON text.
Result<std::string> Encode(const Json& doc) { return entity::EncodeJson(doc); }

// The user's API form without any password: the stored hash and the history are dropped from the row first, so no
// reader of the caches (flow helpers, templates) ever sees them.
Result<Json> PublicUser(entity::User row) {
  row.password.clear();
  row.old_pwd_list.reset();
  entity::UserSchema form;
  if (auto st = form.FromEntity(row); !st) return Fail(st.error());
  Json doc = form.ToJson();
  doc.erase("password");
  doc.erase("oldPwdList");
  return doc;
}

template <class Key>
void AddOnce(std::vector<std::string>& out, std::set<std::string>& seen, const Key& v) {
  if (seen.insert(v).second) out.push_back(v);
}

}  // namespace

DataLocalAcquire::DataLocalAcquire(DataLocalDeps deps) : d_(std::move(deps)) {}

Result<std::string> DataLocalAcquire::Get(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                          const std::string& id) {
  if (resource == "role") {
    if (!d_.roles) return Fail(Missing("role"));
    auto role = d_.roles->Get(ctx, project_id, d_.root_user, id);
    if (!role) return Fail(Wrap(role.error()));
    return Encode(role->ToJson());
  }
  if (resource == "user") {
    if (!d_.users) return Fail(Missing("user"));
    auto row = d_.users->Get(ctx, project_id, id);
    if (!row) return Fail(row.error());
    auto doc = PublicUser(std::move(*row));
    if (!doc) return Fail(Wrap(doc.error()));
    return Encode(*doc);
  }
  if (resource == "dept") {
    if (!d_.depts) return Fail(Missing("dept"));
    auto dept = d_.depts->Get(ctx, project_id, d_.root_user, id);
    if (!dept) return Fail(Wrap(dept.error()));
    return Encode(dept->ToJson());
  }
  if (resource == "flow") {
    if (!d_.api) return Fail(Missing("flow"));
    auto bytes = platform::GetFlow(*d_.api, ctx, project_id, id);
    if (!bytes) return Fail(Wrap(bytes.error()));
    return bytes;
  }
  if (resource == "table") return GetTable(ctx, project_id, id);
  if (resource == "catalog") {
    if (!d_.catalogs) return Fail(Missing("catalog"));
    auto row = d_.catalogs->Get(ctx, project_id, id);
    if (!row) return Fail(Wrap(row.error()));
    entity::CatalogSchema form;
    if (auto st = form.FromEntity(*row); !st) return Fail(Wrap(st.error()));
    return Encode(form.ToJson());
  }
  if (resource == "systemVariable") {
    if (!d_.variables) return Fail(Missing("systemVariable"));
    auto var = d_.variables->Get(ctx, project_id, id);
    if (!var) return Fail(Wrap(var.error()));
    return Encode(var->ToJson());
  }
  return std::string();
}

Result<std::string> DataLocalAcquire::GetTable(const Ctx& ctx, const std::string& project,
                                               const std::string& id) const {
  if (!d_.tables) return Fail(Missing("table"));
  auto row = d_.tables->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  // The definition read again through its own row type, so that the columns of its functions are there.
  auto rec = d_.tables->GetTableEmptyStruct(project, def);
  if (!rec) return Fail(Wrap(rec.error()));
  if (auto st = d_.tables->DB().FindByID(ctx, project, kTableTable, Json(id), rec->Dest()); !st) {
    return Fail(Wrap(st.error()));
  }
  auto doc = rec->ToJson();
  if (!doc) return Fail(Wrap(doc.error()));
  if (auto st = CleanTableMap(*doc); !st) return Fail(st.error());
  return Encode(*doc);
}

Result<cache::QueryResult> DataLocalAcquire::QueryRaw(const Ctx& ctx, const std::string& resource,
                                                      const std::string& project_id, const Json& query_raw) {
  auto q = sql::QueryOption::FromJson(query_raw.is_null() ? Json::object() : query_raw);
  if (!q) return Fail(q.error());
  return Query(ctx, resource, project_id, *q);
}

Result<cache::QueryResult> DataLocalAcquire::Query(const Ctx& ctx, const std::string& resource,
                                                   const std::string& project_id, const sql::QueryOption& option) {
  // Every rewriting below works on this copy; the caller's option stays as it was.
  sql::QueryOption q = option;
  if (resource == "log" || resource == "flow" || resource == "rule" || resource == "warn" ||
      resource == "flowTask" || resource == "report" || resource == "reportCopy" || resource == "message") {
    return QueryPlatform(ctx, resource, project_id, q);
  }
  if (resource == "setting") {
    if (!d_.settings) return Fail(Missing("setting"));
    auto read = d_.settings->Query(ctx, project_id, d_.root_user, q);
    if (!read) return Fail(Wrap(read.error()));
    return cache::QueryResult{0, std::move(read->document)};
  }
  if (resource == "systemVariable") {
    if (!d_.variables) return Fail(Missing("systemVariable"));
    auto list = d_.variables->Query(ctx, project_id, q);
    if (!list) return Fail(Wrap(list.error()));
    Json out = Json::array();
    for (const auto& v : list->items) out.push_back(v.ToJson());
    return cache::QueryResult{0, std::move(out)};
  }
  if (resource == "user") return QueryUsers(ctx, project_id, std::move(q));
  if (resource == "table") return QueryTables(ctx, project_id, std::move(q));
  return cache::QueryResult{};
}

Result<cache::QueryResult> DataLocalAcquire::QueryPlatform(const Ctx& ctx, const std::string& resource,
                                                           const std::string& project,
                                                           const sql::QueryOption& q) const {
  if (!d_.api) return Fail(Missing(resource));
  const platform::Doc query(q.ToJson());
  Json out;
  platform::CountResult r;
  const char* failure = nullptr;
  if (resource == "log") {
    r = platform::QueryLog(*d_.api, ctx, project, query, &out);
    failure = "调用日志grpc错误,";
  } else if (resource == "flow") {
    r = platform::QueryFlow(*d_.api, ctx, project, query, &out);
    if (!r) return Fail(Wrap(r.error()));
    return cache::QueryResult{r.count, std::move(out)};
  } else if (resource == "rule") {
    r = platform::QueryRule(*d_.api, ctx, project, query, &out);
    failure = "调用报警规则grpc错误,";
  } else if (resource == "warn") {
    // The caches ask without a caller: no token and no archive flag.
    r = platform::QueryWarn(*d_.api, ctx, project, "", "", query, &out);
    if (!r) return Fail(WrapPlain(r.error(), "调用报警 grpc错误," + r.error().Text()));
    return cache::QueryResult{0, std::move(out)};
  } else if (resource == "flowTask") {
    r = platform::QueryFlowTask(*d_.api, ctx, project, query, &out);
    failure = "调用流程任务 grpc错误,";
  } else if (resource == "report") {
    r = platform::QueryReport(*d_.api, ctx, project, query, &out);
    failure = "调用报表grpc错误,";
  } else if (resource == "reportCopy") {
    r = platform::QueryReportCopy(*d_.api, ctx, project, query, &out);
    failure = "调用报表副本grpc错误,";
  } else {
    r = platform::QueryMessage(*d_.api, ctx, project, query, &out);
    failure = "调用站内信grpc错误,";
  }
  if (!r) return Fail(WrapPlain(r.error(), failure + r.error().Text()));
  return cache::QueryResult{r.count, std::move(out)};
}

Result<cache::QueryResult> DataLocalAcquire::QueryUsers(const Ctx& ctx, const std::string& project,
                                                        sql::QueryOption q) const {
  if (!d_.users || !d_.tables) return Fail(Missing("user"));
  if (!q.project.is_object()) q.project = Json::object();
  auto dept_tables = d_.tables->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  std::vector<std::string> table_ids;
  for (const auto& t : *dept_tables) table_ids.push_back(t.id);

  UserLinks links;
  links.dept_users = [&](const std::string& table_id,
                         const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
    auto rows = d_.users->QueryDeptUser(ctx, project, table_id, ids);
    if (!rows) return Fail(rows.error());
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& r : *rows) AddOnce(out, seen, r.user_id);
    return out;
  };
  links.role_users = [&](const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
    auto rows = d_.users->QueryRoleUser(ctx, project, ids);
    if (!rows) return Fail(rows.error());
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& r : *rows) AddOnce(out, seen, r.user_id);
    return out;
  };
  if (auto st = RewriteUserQuery(q, table_ids, links); !st) return Fail(st.error());

  auto page = d_.users->Query(ctx, project, q);
  if (!page) return Fail(Wrap(page.error()));
  Json out = Json::array();
  for (auto& row : page->rows) {
    auto doc = PublicUser(std::move(row));
    if (!doc) return Fail(doc.error());
    out.push_back(std::move(*doc));
  }
  return cache::QueryResult{0, std::move(out)};
}

Result<cache::QueryResult> DataLocalAcquire::QueryTables(const Ctx& ctx, const std::string& project,
                                                         sql::QueryOption q) const {
  if (!d_.tables) return Fail(Missing("table"));
  if (auto st = RewriteTableQuery(q); !st) return Fail(st.error());

  std::set<std::string> selected;
  for (auto it = q.project.begin(); it != q.project.end(); ++it) selected.insert(it.key());
  selected.insert("id");
  selected.insert("title");

  // First read: the function names of every matching definition.
  sql::QueryOption first = q;
  first.project["function"] = 1;
  std::vector<entity::Table> rows;
  if (auto n = d_.tables->Query(ctx, project, first, rows); !n) return Fail(n.error());
  std::vector<std::string> functions;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(row); !st) return Fail(st.error());
    if (def.function) {
      for (const auto& f : *def.function) AddOnce(functions, seen, f);
    }
  }

  // Second read: the definitions as maps through a row type that has a column for each of those functions.
  sql::QueryOption second = q;
  second.project = Json::object();
  for (const auto& k : selected) second.project[k] = 1;
  second.project["function"] = 1;
  entity::TableSchema all;
  all.function = functions;
  std::vector<Json> docs;
  if (auto n = d_.tables->QueryDynamic(ctx, project, all, second, docs); !n) return Fail(Wrap(n.error()));

  Json out = Json::array();
  for (auto& doc : docs) {
    if (auto st = CleanTableMap(doc, &selected); !st) return Fail(st.error());
    out.push_back(std::move(doc));
  }
  return cache::QueryResult{0, std::move(out)};
}

Result<cache::QueryResult> DataLocalAcquire::QueryWarn(const Ctx& ctx, const std::string& project_id,
                                                       const std::string& token, const std::string& archive,
                                                       const sql::QueryOption& option) {
  if (!d_.api) return Fail(Missing("warn"));
  Json out;
  auto r = platform::QueryWarn(*d_.api, ctx, project_id, token, archive, platform::Doc(option.ToJson()), &out);
  if (!r) return Fail(Wrap(r.error()));
  return cache::QueryResult{r.count, std::move(out)};
}

Status DataLocalAcquire::Update(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                const std::string& id, const Json& data, Json* result) {
  if (resource != "flow") return Ok();
  if (!d_.api) return Fail(Missing("flow"));
  if (auto st = platform::UpdateFlow(*d_.api, ctx, project_id, id, platform::Doc(data), platform::Target(result));
      !st) {
    return Fail(Wrap(st.error()));
  }
  return Ok();
}

}  // namespace core::localdata
