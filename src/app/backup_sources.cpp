#include "app/backup_sources.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "access/oauth_app_service.h"
#include "auth/dept_service.h"
#include "auth/org_common.h"
#include "auth/role_service.h"
#include "dashboard/catalogs.h"
#include "dashboard/component_service.h"
#include "dashboard/dashboard_service.h"
#include "dashboard/module.h"
#include "dashboard/resource_type.h"
#include "dashboard/site_service.h"
#include "dashboard/style.h"
#include "dashboard/style_service.h"
#include "entity/access.h"
#include "entity/base.h"
#include "entity/cycle.h"
#include "entity/dashboard.h"
#include "entity/data_record.h"
#include "entity/dept.h"
#include "entity/flow.h"
#include "entity/message.h"
#include "entity/permission.h"
#include "entity/report.h"
#include "entity/role.h"
#include "entity/rule.h"
#include "entity/safe_zone.h"
#include "entity/setting.h"
#include "entity/site.h"
#include "entity/system_variable.h"
#include "entity/table.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "oplog/cycle_service.h"
#include "platform/calls/data_service.h"
#include "platform/calls/flow.h"
#include "platform/calls/report.h"
#include "platform/calls/warning.h"
#include "platform/client.h"
#include "record/catalog_service.h"
#include "record/data_record_service.h"
#include "record/record_query.h"
#include "record/table_record_service.h"
#include "schema/table_schema_service.h"
#include "settings/message_service.h"
#include "settings/setting_service.h"
#include "settings/system_variable_service.h"
#include "sql/client.h"
#include "tabledata/change_log_lane.h"
#include "tabledata/create_service.h"
#include "tabledata/table_data_service.h"
#include "user/user_service.h"

namespace core::app {
namespace {

using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;

// The request type of the restore's writes: the system's own.
constexpr const char* kService = "service";

using ListFn = std::function<Result<ModulePage>(const Ctx&, const ModuleQuery&)>;
using GetFn = std::function<Result<Json>(const Ctx&, const ModuleQuery&, const std::string&)>;

// The restore's half of a source: the existing ids and the writes, each optional but the first two.
struct WriteFns {
  std::function<Result<std::vector<std::string>>(const Ctx&, const ModuleWrite&)> ids;
  std::function<Status(const Ctx&, const ModuleWrite&, const Json&)> create;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::string&, const Json&)> replace;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::string&)> remove;
  std::function<std::vector<Status>(const Ctx&, const ModuleWrite&, const std::vector<std::pair<std::string, Json>>&)>
      replace_many;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::vector<Json>&)> create_many;
  std::function<std::vector<Status>(const Ctx&, const ModuleWrite&, const std::vector<Json>&)> create_each;
  std::function<Status(const Ctx&, const ModuleWrite&, const std::vector<std::string>&)> remove_all;
};

class FnSource final : public backup::ModuleSource {
 public:
  FnSource(ListFn list, GetFn get = {}, WriteFns write = {})
      : list_(std::move(list)), get_(std::move(get)), write_(std::move(write)) {}
  Result<ModulePage> List(const Ctx& ctx, const ModuleQuery& q) const override { return list_(ctx, q); }
  Result<Json> Get(const Ctx& ctx, const ModuleQuery& q, const std::string& id) const override {
    if (!get_) return ModuleSource::Get(ctx, q, id);
    return get_(ctx, q, id);
  }

  [[nodiscard]] bool Writable() const override { return write_.ids && write_.create; }
  [[nodiscard]] Result<std::vector<std::string>> Ids(const Ctx& ctx, const ModuleWrite& w) const override {
    if (!write_.ids) return ModuleSource::Ids(ctx, w);
    return write_.ids(ctx, w);
  }
  [[nodiscard]] Status Create(const Ctx& ctx, const ModuleWrite& w, const Json& item) const override {
    if (!write_.create) return ModuleSource::Create(ctx, w, item);
    return write_.create(ctx, w, item);
  }
  [[nodiscard]] Status Replace(const Ctx& ctx, const ModuleWrite& w, const std::string& id,
                               const Json& item) const override {
    if (!write_.replace) return ModuleSource::Replace(ctx, w, id, item);
    return write_.replace(ctx, w, id, item);
  }
  [[nodiscard]] Status Delete(const Ctx& ctx, const ModuleWrite& w, const std::string& id) const override {
    if (!write_.remove) return ModuleSource::Delete(ctx, w, id);
    return write_.remove(ctx, w, id);
  }
  [[nodiscard]] std::vector<Status> ReplaceMany(const Ctx& ctx, const ModuleWrite& w,
                                                const std::vector<std::pair<std::string, Json>>& items) const override {
    if (!write_.replace_many) return ModuleSource::ReplaceMany(ctx, w, items);
    return write_.replace_many(ctx, w, items);
  }
  [[nodiscard]] std::vector<Status> CreateEach(const Ctx& ctx, const ModuleWrite& w,
                                               const std::vector<Json>& items) const override {
    if (!write_.create_each) return ModuleSource::CreateEach(ctx, w, items);
    return write_.create_each(ctx, w, items);
  }
  [[nodiscard]] Status CreateMany(const Ctx& ctx, const ModuleWrite& w, const std::vector<Json>& items) const override {
    if (!write_.create_many) return ModuleSource::CreateMany(ctx, w, items);
    return write_.create_many(ctx, w, items);
  }
  [[nodiscard]] Status DeleteAll(const Ctx& ctx, const ModuleWrite& w,
                                 const std::vector<std::string>& ids) const override {
    if (!write_.remove_all) return ModuleSource::DeleteAll(ctx, w, ids);
    return write_.remove_all(ctx, w, ids);
  }

 private:
  ListFn list_;
  GetFn get_;
  WriteFns write_;
};

// A reading source with the restore's half added.
class WithWrites final : public backup::ModuleSource {
 public:
  WithWrites(std::shared_ptr<const backup::ModuleSource> reader, WriteFns write)
      : reader_(std::move(reader)), writer_(ListFn{}, GetFn{}, std::move(write)) {}
  Result<ModulePage> List(const Ctx& ctx, const ModuleQuery& q) const override { return reader_->List(ctx, q); }
  Result<Json> Get(const Ctx& ctx, const ModuleQuery& q, const std::string& id) const override {
    return reader_->Get(ctx, q, id);
  }
  [[nodiscard]] bool Writable() const override { return writer_.Writable(); }
  [[nodiscard]] Result<std::vector<std::string>> Ids(const Ctx& ctx, const ModuleWrite& w) const override {
    return writer_.Ids(ctx, w);
  }
  [[nodiscard]] Status Create(const Ctx& ctx, const ModuleWrite& w, const Json& item) const override {
    return writer_.Create(ctx, w, item);
  }
  [[nodiscard]] Status Replace(const Ctx& ctx, const ModuleWrite& w, const std::string& id,
                               const Json& item) const override {
    return writer_.Replace(ctx, w, id, item);
  }
  [[nodiscard]] Status Delete(const Ctx& ctx, const ModuleWrite& w, const std::string& id) const override {
    return writer_.Delete(ctx, w, id);
  }
  [[nodiscard]] std::vector<Status> ReplaceMany(const Ctx& ctx, const ModuleWrite& w,
                                                const std::vector<std::pair<std::string, Json>>& items) const override {
    return writer_.ReplaceMany(ctx, w, items);
  }
  [[nodiscard]] std::vector<Status> CreateEach(const Ctx& ctx, const ModuleWrite& w,
                                               const std::vector<Json>& items) const override {
    return writer_.CreateEach(ctx, w, items);
  }
  [[nodiscard]] Status CreateMany(const Ctx& ctx, const ModuleWrite& w, const std::vector<Json>& items) const override {
    return writer_.CreateMany(ctx, w, items);
  }
  [[nodiscard]] Status DeleteAll(const Ctx& ctx, const ModuleWrite& w,
                                 const std::vector<std::string>& ids) const override {
    return writer_.DeleteAll(ctx, w, ids);
  }

 private:
  std::shared_ptr<const backup::ModuleSource> reader_;
  FnSource writer_;
};

// The restore's query of the existing items: their ids only, every one of them.
sql::QueryOption IdsOption() {
  sql::QueryOption o;
  o.project = Json{{"id", 1}};
  return o;
}

// The ids of answered items (forms or maps); an item without a text id has none.
template <class Item>
std::vector<std::string> IdsOf(const std::vector<Item>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) {
    if constexpr (std::is_same_v<Item, Json>) {
      if (i.is_object())
        if (auto it = i.find("id"); it != i.end() && it->is_string()) out.push_back(it->template get<std::string>());
    } else {
      if (!i.id.empty()) out.push_back(i.id);
    }
  }
  return out;
}

// A backup item in the API form of its module.
template <class Form>
Result<Form> Decoded(const Json& item) {
  if (!item.is_object()) return Fail(Errorf("json: cannot unmarshal into object"));
  Form f;
  if (auto st = f.FromJson(item); !st) return Fail(st.error());
  return f;
}

Status StatusOf(const dashboard::WriteResult& r) { return r.status; }
Status StatusOf(const user::WriteResult& r) { return r.status; }
template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The times a service stamps on its rows itself, the creation time and the time of the last change (the columns the
// row type marks so), which it takes from no caller. The restore writes them back as the backup holds them, right
// after the service's own create or replace of the item, so that a restored item keeps the times it had; only the
// restore's write halves do so, no API path reaches it.
struct Stamps {
  std::shared_ptr<sql::Client> db;
  std::string table;
  std::vector<std::string> columns;
};

// `computed`: further time columns the service computes from the time of its write (a user's password deadline),
// which a restore must not move either.
template <class Row>
Stamps StampsOf(const std::shared_ptr<sql::Client>& db, std::vector<std::string> computed = {}) {
  const sql::TableModel m = Row::Model();
  Stamps out{db, std::string(Row::TableName()), std::move(computed)};
  for (const std::string* c : {&m.create_time_column, &m.update_time_column}) {
    if (!c->empty()) out.columns.push_back(*c);
  }
  return out;
}

// The item's stamps as the export wrote them (its API form: RFC 3339 with whole seconds and the offset of the zone,
// the zero time for none), set on the stored row of the id in the store's own time text. A stamp the item does not
// carry stays as the service wrote it.
Status WriteStamps(const Ctx& ctx, const Stamps& s, const std::string& project, const std::string& id,
                   const Json& item) {
  if (!s.db || id.empty() || !item.is_object()) return Ok();
  Json doc = Json::object();
  for (const auto& c : s.columns) {
    auto it = item.find(c);
    if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    auto t = entity::ParseRfc3339(it->get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    if (t->IsZero()) continue;
    doc[c] = entity::FormatLocal(*t);
  }
  if (doc.empty()) return Ok();
  // A plain map, not the row type: the row type's change time would be set to now again.
  auto n = s.db->Update(ctx, project, s.table, id, sql::Item(doc));
  if (!n) return Fail(n.error());
  return Ok();
}

// The write half with the item's stamps kept on every create and replace.
WriteFns KeepingStamps(WriteFns w, Stamps s) {
  if (!s.db || s.columns.empty()) return w;
  auto shared = std::make_shared<const Stamps>(std::move(s));
  if (w.create) {
    w.create = [create = std::move(w.create), shared](const Ctx& ctx, const ModuleWrite& m,
                                                      const Json& item) -> Status {
      if (auto st = create(ctx, m, item); !st) return st;
      // An item without a text id was created under an id of the service's own: none to find it by.
      auto id = item.find("id");
      if (id == item.end() || !id->is_string()) return Ok();
      return WriteStamps(ctx, *shared, m.project, id->get<std::string>(), item);
    };
  }
  if (w.replace) {
    w.replace = [replace = std::move(w.replace), shared](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                                         const Json& item) -> Status {
      if (auto st = replace(ctx, m, id, item); !st) return st;
      return WriteStamps(ctx, *shared, m.project, id, item);
    };
  }
  return w;
}

// A record creation's outcome: a refused right to add answers without an error, but nothing was written.
Status RecordCreated(const Result<Json>& r) {
  if (!r) return Fail(r.error());
  if (r->is_object() && r->value("addPermission", Json()) == Json(false)) {
    return Fail(Errorf("当前用户不能进行添加操作"));
  }
  return Ok();
}

// The page of the query under the projection of a row type's columns (and the extra columns asked for).
sql::QueryOption Option(const ModuleQuery& q, const std::vector<std::string>& columns) {
  sql::QueryOption o;
  o.limit = q.limit;
  if (q.skip > 0) o.skip = q.skip;
  o.with_count = q.with_count;
  o.project = Json::object();
  for (const auto& c : columns) o.project[c] = 1;
  for (const auto& c : q.columns) o.project[c] = 1;
  return o;
}

template <class Row>
const std::vector<std::string>& Columns() {
  static const std::vector<std::string> c = sql::GetColumns(Row::Model());
  return c;
}

template <class Form>
std::vector<Json> Forms(const std::vector<Form>& items) {
  std::vector<Json> out;
  out.reserve(items.size());
  for (const auto& f : items) out.push_back(f.ToJson());
  return out;
}

// The records' creation time: the first term of the order the record files are written in.
constexpr const char* kRecordTime = "createTime_default";

// Where the record page after `record` starts: its id and creation time (null when it has none), or null when
// its id is no text.
Json RecordMark(const Json& record) {
  if (!record.is_object()) return nullptr;
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return nullptr;
  Json time = record.value(kRecordTime, Json());
  if (!time.is_null() && !time.is_string()) return nullptr;
  return Json{{"id", *id}, {"time", std::move(time)}};
}

// The records without creation time from the marked one on.
Json FromUndatedRecord(const Json& mark) { return Json{{kRecordTime, nullptr}, {"id", {{"$gte", mark["id"]}}}}; }

// A catalog of the dashboard module: its list under the row type's columns, and its writes in its API form.
template <class Service>
std::shared_ptr<backup::ModuleSource> CatalogSource(const Service& service, std::vector<std::string> columns,
                                                    Stamps stamps) {
  using Form = typename Service::Form;
  WriteFns w;
  w.ids = [&service](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    auto got = service.Query(ctx, m.project, IdsOption());
    if (!got) return Fail(got.error());
    return IdsOf(got->items);
  };
  w.create = [&service](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    auto form = Decoded<Form>(item);
    if (!form) return Fail(form.error());
    return service.Create(ctx, m.project, *form);
  };
  w.replace = [&service](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    auto form = Decoded<Form>(item);
    if (!form) return Fail(form.error());
    return service.Replace(ctx, m.project, id, std::move(*form));
  };
  w.remove = [&service](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return service.Delete(ctx, m.project, id);
  };
  return std::make_shared<FnSource>(
      [&service, columns = std::move(columns)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
        auto got = service.Query(ctx, q.project, Option(q, columns));
        if (!got) return Fail(got.error());
        return ModulePage{got->total, Forms(got->items)};
      },
      GetFn{}, KeepingStamps(std::move(w), std::move(stamps)));
}

using PlatformQuery = platform::CountResult (*)(platform::Client&, const Ctx&, const std::string&,
                                                const platform::Doc&, platform::Target);
// The writes of a platform module, each as the module's calls take their arguments.
struct PlatformWrites {
  std::function<Status(platform::Client&, const Ctx&, const std::string&, const std::string&, const Json&)> replace;
  std::function<Status(platform::Client&, const Ctx&, const std::string&, const std::string&)> remove;
  std::function<Status(platform::Client&, const Ctx&, const std::string&, const Json&)> create_many;
};

// The platform's calls that answer a result into a target: the restore asks for none (an empty map).
template <class Call>
auto WithResult(Call call) {
  return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const std::string& id, const Json& doc) {
    Json result = Json::object();
    return call(c, ctx, p, id, platform::Doc(doc), &result);
  };
}
template <class Call>
auto DeleteWithResult(Call call) {
  return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const std::string& id) {
    Json result = Json::object();
    return call(c, ctx, p, id, &result);
  };
}
template <class Call>
auto BatchWithResult(Call call) {
  return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const Json& docs) -> Status {
    Json result = Json::object();
    auto r = call(c, ctx, p, platform::Doc(docs), &result);
    if constexpr (std::is_same_v<decltype(r), platform::CountResult>) {
      return r.status;
    } else {
      return r;
    }
  };
}

// A module of one of the platform's services: the option goes as JSON, the items come back as maps and go back
// as maps.
std::shared_ptr<backup::ModuleSource> PlatformSource(std::shared_ptr<platform::Client> api, PlatformQuery call,
                                                     std::vector<std::string> columns, const PlatformWrites& writes) {
  WriteFns w;
  w.ids = [api, call](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
    Json items;
    auto r = call(*api, ctx, m.project, platform::Doc(IdsOption().ToJson()), &items);
    if (!r) return Fail(r.error());
    if (!items.is_array()) return std::vector<std::string>{};
    return IdsOf(items.get<std::vector<Json>>());
  };
  w.create = [api, many = writes.create_many](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    return many(*api, ctx, m.project, Json::array({item}));
  };
  w.create_many = [api, many = writes.create_many](const Ctx& ctx, const ModuleWrite& m,
                                                   const std::vector<Json>& items) -> Status {
    return many(*api, ctx, m.project, Json(items));
  };
  w.replace = [api, f = writes.replace](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                        const Json& item) -> Status { return f(*api, ctx, m.project, id, item); };
  w.remove = [api, f = writes.remove](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    return f(*api, ctx, m.project, id);
  };
  return std::make_shared<FnSource>(
      [api = std::move(api), call, columns = std::move(columns)](const Ctx& ctx,
                                                                 const ModuleQuery& q) -> Result<ModulePage> {
        sql::QueryOption o = Option(q, columns);
        if (columns.empty()) o.project = Json();
        Json items;
        auto r = call(*api, ctx, q.project, platform::Doc(o.ToJson()), &items);
        if (!r) return Fail(r.error());
        ModulePage page;
        page.total = r.count;
        if (items.is_array()) page.items = items.get<std::vector<Json>>();
        return page;
      },
      GetFn{}, std::move(w));
}

// ---- memberships: the link rows the items' own columns do not hold ----
// A user's roles and departments live in "user_role" and "user_dept", a message's recipients with their read and
// delete flags in "message_user". The export adds them to the items under keys of their own; the restore writes
// them back as the backup holds them. An item without those keys (an archive of an earlier version) leaves the
// links as the services' writes made them.
constexpr const char* kRoleLinks = "roleLinks";         // a user's role ids
constexpr const char* kDeptLinks = "deptLinks";         // a user's {"departmentId", "tableId"} rows
constexpr const char* kRecipients = "recipientStates";  // a message's {"userId", "isRead", "isDelete"} rows

// The model of a link table's row type.
template <class R>
const sql::TableModel& LinkModel() {
  static const sql::TableModel m = R::Model();
  return m;
}

// The rows of a link table whose `key` column holds one of `ids`, in the order they were made.
Result<std::vector<sql::Row>> LinkRows(const Ctx& ctx, sql::Client& db, const std::string& project,
                                       std::string_view table, const sql::TableModel& model, const char* key,
                                       const std::vector<std::string>& ids) {
  std::vector<sql::Row> rows;
  if (ids.empty()) return rows;
  sql::QueryOption q;
  q.filter = Json{{key, {{"$in", ids}}}};
  q.sort = sql::SortMap{{"id", 1}};
  if (auto n = db.FindFilter(ctx, project, table, q, sql::Dest(rows, &model)); !n) return Fail(n.error());
  return rows;
}

std::string TextOf(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The ids of exported items (maps with a text "id").
std::vector<std::string> ItemIds(const std::vector<Json>& items) { return IdsOf(items); }

// Adds to each user his role ids and department rows.
Status AddUserLinks(const Ctx& ctx, sql::Client& db, const std::string& project, std::vector<Json>& users) {
  const std::vector<std::string> ids = ItemIds(users);
  auto roles = LinkRows(ctx, db, project, entity::UserRole::TableName(), LinkModel<entity::UserRole>(), "userId", ids);
  if (!roles) return Fail(roles.error());
  auto depts = LinkRows(ctx, db, project, entity::UserDept::TableName(), LinkModel<entity::UserDept>(), "userId", ids);
  if (!depts) return Fail(depts.error());
  std::map<std::string, Json> role_links, dept_links;
  for (const auto& r : *roles) {
    Json& list = role_links[TextOf(r, "userId")];
    if (list.is_null()) list = Json::array();
    list.push_back(TextOf(r, "roleId"));
  }
  for (const auto& r : *depts) {
    Json& list = dept_links[TextOf(r, "userId")];
    if (list.is_null()) list = Json::array();
    list.push_back(Json{{"departmentId", TextOf(r, "departmentId")}, {"tableId", TextOf(r, "tableId")}});
  }
  for (auto& u : users) {
    if (!u.is_object()) continue;
    const std::string id = TextOf(u, "id");
    auto r = role_links.find(id);
    u[kRoleLinks] = r == role_links.end() ? Json::array() : r->second;
    auto d = dept_links.find(id);
    u[kDeptLinks] = d == dept_links.end() ? Json::array() : d->second;
  }
  return Ok();
}

// Adds to each role (`key` "roleId") or department (`key` "departmentId", the department module's own rows, whose
// table id is empty) its members as the services take them: "users": [{"id": ...}].
Status AddMembers(const Ctx& ctx, sql::Client& db, const std::string& project, std::vector<Json>& items,
                  std::string_view table, const sql::TableModel& model, const char* key, bool dept_module_only) {
  auto rows = LinkRows(ctx, db, project, table, model, key, ItemIds(items));
  if (!rows) return Fail(rows.error());
  std::map<std::string, Json> members;
  for (const auto& r : *rows) {
    if (dept_module_only && !TextOf(r, "tableId").empty()) continue;
    Json& list = members[TextOf(r, key)];
    if (list.is_null()) list = Json::array();
    list.push_back(Json{{"id", TextOf(r, "userId")}});
  }
  for (auto& item : items) {
    if (!item.is_object()) continue;
    auto it = members.find(TextOf(item, "id"));
    item["users"] = it == members.end() ? Json::array() : it->second;
  }
  return Ok();
}

// The rows of `table` whose `key` is `id` replaced by `rows`, in one transaction.
Status ReplaceLinkRows(sql::SimpleClient& tx, const Ctx& ctx, const std::string& project, std::string_view table,
                       const sql::TableModel& model, const char* key, const std::string& id,
                       const std::vector<sql::Row>& rows) {
  sql::QueryOption del;
  del.filter = Json{{key, id}};
  if (auto n = tx.DeleteFilter(ctx, project, table, del, &model); !n) return Fail(n.error());
  if (rows.empty()) return Ok();
  if (auto n = tx.Create(ctx, project, table, sql::Item(rows, &model)); !n) return Fail(n.error());
  return Ok();
}

// The user's memberships as the backup holds them, written over whatever the user's write made.
Status WriteUserLinks(const Ctx& ctx, sql::Client& db, const std::string& project, const std::string& id,
                      const Json& item) {
  if (!item.is_object()) return Ok();
  auto roles = item.find(kRoleLinks);
  auto depts = item.find(kDeptLinks);
  const bool has_roles = roles != item.end() && roles->is_array();
  const bool has_depts = depts != item.end() && depts->is_array();
  if (!has_roles && !has_depts) return Ok();
  std::vector<sql::Row> role_rows, dept_rows;
  if (has_roles) {
    for (const auto& r : *roles) {
      if (r.is_string() && !r.get_ref<const std::string&>().empty()) {
        role_rows.push_back(entity::UserRole{0, id, r.get<std::string>()}.ToRow());
      }
    }
  }
  if (has_depts) {
    for (const auto& d : *depts) {
      if (!d.is_object() || TextOf(d, "departmentId").empty()) continue;
      dept_rows.push_back(entity::UserDept{0, id, TextOf(d, "departmentId"), TextOf(d, "tableId")}.ToRow());
    }
  }
  return db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (has_roles) {
      if (auto st = ReplaceLinkRows(tx, ctx, project, entity::UserRole::TableName(), LinkModel<entity::UserRole>(),
                                    "userId", id, role_rows);
          !st)
        return st;
    }
    if (has_depts) {
      if (auto st = ReplaceLinkRows(tx, ctx, project, entity::UserDept::TableName(), LinkModel<entity::UserDept>(),
                                    "userId", id, dept_rows);
          !st)
        return st;
    }
    return Ok();
  });
}

// A user item as the user service takes it: without the membership keys, which the restore writes itself.
Json WithoutLinks(const Json& item) {
  Json doc = item;
  if (doc.is_object()) {
    doc.erase(kRoleLinks);
    doc.erase(kDeptLinks);
  }
  return doc;
}

// A column of a link row as the backup carries it: a flag (a boolean, whatever form the store answers it in) or text.
struct LinkColumn {
  const char* name;
  bool flag = false;
};

// A stored flag as the backup carries it: booleans, or the numbers and texts some stores answer for them.
bool FlagOf(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return v.get_ref<const std::string&>() == "1" || v.get_ref<const std::string&>() == "true";
  return false;
}

// Adds to each item the rows of the link table that name it in `key`, each reduced to `columns`, under `out`.
Status AddLinkRows(const Ctx& ctx, sql::Client& db, const std::string& project, std::vector<Json>& items,
                   std::string_view table, const sql::TableModel& model, const char* key, const char* out,
                   const std::vector<LinkColumn>& columns) {
  auto rows = LinkRows(ctx, db, project, table, model, key, ItemIds(items));
  if (!rows) return Fail(rows.error());
  std::map<std::string, Json> of_item;
  for (const auto& r : *rows) {
    Json entry = Json::object();
    for (const auto& c : columns) {
      entry[c.name] = c.flag ? Json(FlagOf(r.value(c.name, Json(false)))) : Json(TextOf(r, c.name));
    }
    Json& list = of_item[TextOf(r, key)];
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(entry));
  }
  for (auto& item : items) {
    if (!item.is_object()) continue;
    auto it = of_item.find(TextOf(item, "id"));
    item[out] = it == of_item.end() ? Json::array() : it->second;
  }
  return Ok();
}

// The link rows of the item `id` as the item carries them under `out`, over the rows its write made. An item
// without the key leaves them as they are.
Status WriteLinkRows(const Ctx& ctx, sql::Client& db, const std::string& project, std::string_view table,
                     const sql::TableModel& model, const char* key, const std::string& id, const Json& item,
                     const char* out, const std::vector<LinkColumn>& columns) {
  if (!item.is_object()) return Ok();
  auto entries = item.find(out);
  if (entries == item.end() || !entries->is_array()) return Ok();
  std::vector<sql::Row> rows;
  for (const auto& e : *entries) {
    if (!e.is_object() || TextOf(e, columns.front().name).empty()) continue;
    sql::Row row = sql::Row::object();
    row[key] = id;
    for (const auto& c : columns) {
      row[c.name] = c.flag ? Json(FlagOf(e.value(c.name, Json(false)))) : Json(TextOf(e, c.name));
    }
    rows.push_back(std::move(row));
  }
  return db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    return ReplaceLinkRows(tx, ctx, project, table, model, key, id, rows);
  });
}

// A message's recipients with their own flags, and a dashboard's focus marks, user by user.
const std::vector<LinkColumn>& RecipientColumns() {
  static const std::vector<LinkColumn> c = {{"userId"}, {"isRead", true}, {"isDelete", true}};
  return c;
}
const std::vector<LinkColumn>& FocusColumns() {
  static const std::vector<LinkColumn> c = {{"userId"}, {"focus", true}};
  return c;
}
constexpr const char* kFocusMarks = "focusMarks";  // a dashboard's {"userId", "focus"} rows

// The restore's deletion of a message: the message with every recipient's state, not one reader's view of it.
Status DeleteMessageWhole(const Ctx& ctx, sql::Client& db, const std::string& project, const std::string& id) {
  return db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    if (auto st = ReplaceLinkRows(tx, ctx, project, entity::MessageStatus::TableName(),
                                  LinkModel<entity::MessageStatus>(), "messageId", id, {});
        !st)
      return st;
    return tx.DeleteByID(ctx, project, entity::Message::TableName(), Json(id));
  });
}

}  // namespace

backup::ModuleSources BackupSources(const BackupSourceDeps& d) {
  backup::ModuleSources out;
  if (d.oauth_apps) {
    out["oauth_app.json"] = std::make_shared<FnSource>([s = d.oauth_apps](const Ctx& ctx, const ModuleQuery& q)
                                                           -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::OauthApp>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.table_records) {
    out["table_record.json"] = std::make_shared<FnSource>([s = d.table_records](const Ctx& ctx,
                                                                                const ModuleQuery& q)
                                                              -> Result<ModulePage> {
      sql::QueryOption o = Option(q, {"id", "tableInfo", "tableData"});
      o.filter = Json{{"tableInfo", q.table_id}};
      auto got = s->Query(ctx, q.project, "", q.user_id, o);
      if (!got) return Fail(got.error());
      return ModulePage{got->count, std::move(got->records)};
    });
  }
  if (d.data_records) {
    out["data_record.json"] = std::make_shared<FnSource>([s = d.data_records](const Ctx& ctx, const ModuleQuery& q)
                                                             -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::DataRecord>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.record_catalogs) {
    out["catalog.json"] = std::make_shared<FnSource>([s = d.record_catalogs](const Ctx& ctx, const ModuleQuery& q)
                                                         -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, Option(q, Columns<entity::Catalog>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.catalogs != nullptr && d.catalogs->Dashboard()) {
    // The dashboards the user may view, read with the export's request token.
    out["dashboard.json"] = std::make_shared<FnSource>(
        [s = d.catalogs->Dashboard(), db = d.db](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          auto got = s->Query(ctx, q.project, q.user_id, q.token, Option(q, Columns<entity::Dashboard>()));
          if (!got) return Fail(got.error());
          ModulePage page{got->total, Forms(got->items)};
          // And every user's focus mark on each.
          if (db) {
            if (auto st =
                    AddLinkRows(ctx, *db, q.project, page.items, entity::DashboardStatusFocus::TableName(),
                                LinkModel<entity::DashboardStatusFocus>(), "dashboardId", kFocusMarks, FocusColumns());
                !st)
              return Fail(st.error());
          }
          return page;
        });
  }
  if (d.catalogs != nullptr && d.catalogs->Component()) {
    // The user's own components, each with its owner's id and name (never the password digest).
    out["component.json"] = std::make_shared<FnSource>([s = d.catalogs->Component()](const Ctx& ctx,
                                                                                     const ModuleQuery& q)
                                                           -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Component>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->total, Forms(got->items)};
    });
  }
  if (d.log_plans) {
    out["cron.json"] = std::make_shared<FnSource>([s = d.log_plans](const Ctx& ctx, const ModuleQuery& q)
                                                      -> Result<ModulePage> {
      const sql::QueryOption o = Option(q, Columns<entity::CycleConfig>());
      auto got = s->Query(ctx, q.project, &o);
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->plans)};
    });
  }
  if (d.catalogs != nullptr) {
    out["resource_type.json"] = CatalogSource(d.catalogs->ResourceType(), Columns<dashboard::ResourceType>(),
                                              StampsOf<dashboard::ResourceType>(d.db));
    out["script_setting.json"] = CatalogSource(d.catalogs->ScriptSetting(), Columns<entity::ScriptSetting>(),
                                               StampsOf<entity::ScriptSetting>(d.db));
    out["theme.json"] = CatalogSource(d.catalogs->Theme(), Columns<entity::Theme>(), StampsOf<entity::Theme>(d.db));
    out["site.json"] = CatalogSource(d.catalogs->Site(), Columns<entity::Site>(), StampsOf<entity::Site>(d.db));
    out["style.json"] =
        CatalogSource(d.catalogs->Style(), Columns<dashboard::Style>(), StampsOf<dashboard::Style>(d.db));
  }
  if (d.api) {
    // The groups and interfaces are replaced and deleted without a result; the other modules answer one.
    auto plain_replace = [](auto call) {
      return [call](platform::Client& c, const Ctx& ctx, const std::string& p, const std::string& id, const Json& doc) {
        return call(c, ctx, p, id, platform::Doc(doc));
      };
    };
    out["data_group.json"] = PlatformSource(d.api, &platform::QueryDataGroup, {},
                                            {plain_replace(&platform::ReplaceDataGroup), &platform::DeleteDataGroup,
                                             BatchWithResult(&platform::CreateDataGroups)});
    out["data_interface.json"] =
        PlatformSource(d.api, &platform::QueryDataInterface, {},
                       {plain_replace(&platform::ReplaceDataInterface), &platform::DeleteDataInterface,
                        BatchWithResult(&platform::CreateDataInterfaces)});
    out["rule.json"] = PlatformSource(d.api, &platform::QueryRule, Columns<entity::RuleTable>(),
                                      {WithResult(&platform::ReplaceRule), DeleteWithResult(&platform::DeleteRule),
                                       BatchWithResult(&platform::BatchCreateRule)});
    out["report.json"] =
        PlatformSource(d.api, &platform::QueryReport, Columns<entity::Report>(),
                       {WithResult(&platform::ReplaceReport), DeleteWithResult(&platform::DeleteReport),
                        BatchWithResult(&platform::BatchCreateReport)});
    out["report_copy.json"] =
        PlatformSource(d.api, &platform::QueryReportCopy, Columns<entity::ReportCopy>(),
                       {WithResult(&platform::ReplaceReportCopy), DeleteWithResult(&platform::DeleteReportCopy),
                        BatchWithResult(&platform::BatchCreateReportCopy)});
    out["flow.json"] = PlatformSource(d.api, &platform::QueryFlow, Columns<entity::Flow>(),
                                      {WithResult(&platform::ReplaceFlow), DeleteWithResult(&platform::DeleteFlow),
                                       BatchWithResult(&platform::BatchCreateFlow)});
    out["flow_task.json"] =
        PlatformSource(d.api, &platform::QueryFlowTask, Columns<entity::FlowTask>(),
                       {WithResult(&platform::ReplaceFlowTask), DeleteWithResult(&platform::DeleteFlowTask),
                        BatchWithResult(&platform::BatchCreateFlowTask)});
  }
  if (d.depts) {
    // Each department with its members.
    out["dept.json"] = std::make_shared<FnSource>(
        [s = d.depts, db = d.db](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Dept>()));
          if (!got) return Fail(got.error());
          ModulePage page{got->count, Forms(got->items)};
          if (db) {
            if (auto st = AddMembers(ctx, *db, q.project, page.items, entity::UserDept::TableName(),
                                     LinkModel<entity::UserDept>(), "departmentId", true);
                !st)
              return Fail(st.error());
          }
          return page;
        });
  }
  if (d.roles) {
    // Each role with its members.
    out["role.json"] = std::make_shared<FnSource>(
        [s = d.roles, root = d.root_user, db = d.db](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          auto got = s->Query(ctx, q.project, root, Option(q, Columns<entity::Role>()));
          if (!got) return Fail(got.error());
          ModulePage page{got->count, Forms(got->items)};
          if (db) {
            if (auto st = AddMembers(ctx, *db, q.project, page.items, entity::UserRole::TableName(),
                                     LinkModel<entity::UserRole>(), "roleId", false);
                !st)
              return Fail(st.error());
          }
          return page;
        });
  }
  if (d.settings) {
    out["setting.json"] = std::make_shared<FnSource>([s = d.settings](const Ctx& ctx, const ModuleQuery& q)
                                                         -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Setting>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, {got->document}};
    });
  }
  if (d.messages) {
    // The messages the user sees, each with its recipients: the restore's creation gives every recipient his state
    // row again.
    out["message.json"] = std::make_shared<FnSource>(
        [s = d.messages, db = d.db](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Message>()));
          if (!got) return Fail(got.error());
          std::vector<std::string> ids;
          ids.reserve(got->items.size());
          for (const auto& m : got->items) ids.push_back(m.id);
          auto recipients = s->Store().RecipientsOf(ctx, q.project, ids);
          if (!recipients) return Fail(recipients.error());
          ModulePage page{got->count, {}};
          page.items.reserve(got->items.size());
          for (auto& m : got->items) {
            // The caller's own flags are his view of the message, not part of it.
            m.is_read.reset();
            m.is_delete.reset();
            if (auto it = recipients->find(m.id); it != recipients->end()) m.user_ids = it->second;
            page.items.push_back(m.ToJson());
          }
          // And each recipient's own flags, which the restore gives him back.
          if (db) {
            if (auto st = AddLinkRows(ctx, *db, q.project, page.items, entity::MessageStatus::TableName(),
                                      LinkModel<entity::MessageStatus>(), "messageId", kRecipients, RecipientColumns());
                !st)
              return Fail(st.error());
          }
          return page;
        });
  }
  if (d.variables) {
    out["system_variable.json"] = std::make_shared<FnSource>([s = d.variables](const Ctx& ctx, const ModuleQuery& q)
                                                                 -> Result<ModulePage> {
      auto got = s->Query(ctx, q.project, Option(q, Columns<entity::SystemVariable>()));
      if (!got) return Fail(got.error());
      return ModulePage{got->count, Forms(got->items)};
    });
  }
  if (d.users) {
    // Each user with his roles and departments.
    out["user.json"] = std::make_shared<FnSource>(
        [s = d.users, db = d.db](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          sql::QueryOption o = Option(q, Columns<entity::User>());
          auto got = s->Query(ctx, q.project, q.user_id, o);
          if (!got) return Fail(got.error());
          ModulePage page{got->total, Forms(got->users)};
          if (db) {
            if (auto st = AddUserLinks(ctx, *db, q.project, page.items); !st) return Fail(st.error());
          }
          return page;
        });
  }
  if (d.tables) {
    out["table.json"] = std::make_shared<FnSource>(
        [s = d.tables](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          auto got = s->Query(ctx, q.project, q.user_id, Option(q, Columns<entity::Table>()));
          if (!got) return Fail(got.error());
          return ModulePage{got->count, std::move(got->items)};
        },
        [s = d.tables](const Ctx& ctx, const ModuleQuery& q, const std::string& id) {
          return s->Get(ctx, q.project, id, q.user_id);
        });
  }
  if (d.records) {
    out[backup::kRecordFiles] =
        std::make_shared<FnSource>([s = d.records](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
          // The records as they are stored, every column with its zero values (what the user may see of the
          // table): the restore writes back exactly what the file holds.
          const sql::SortMap order{{kRecordTime, -1}, {"id", 1}};
          // One read of the records: by position when `bound` is null, else the first `limit` under it.
          auto read = [&](const Json* bound, int64_t limit, const sql::SortMap& sort) {
            sql::QueryOption o = Option(q, {kRecordTime});
            // The id breaks ties: records sharing a creation time (every record of one import) keep one order.
            o.sort = sort;
            if (bound != nullptr) {
              o.filter = Json{{"$and", Json::array({*bound})}};
              o.skip.reset();
              o.limit = limit;
            }
            return s->RawQuery(ctx, q.project, q.table_id, false, std::move(o), q.user_id);
          };
          std::optional<tabledata::TableDataService::Page> got;
          if (q.after.is_object()) {
            // From the last record read on, which comes first again as the check.
            std::optional<tabledata::TableDataService::Page> page;
            const Json& time = q.after["time"];
            if (time.is_string()) {
              // Two short ranges of the order's index: the rest of the mark's creation time from its id on, then
              // the older records. (One condition with both as alternatives walks the index from its start.)
              const Json same_time = Json{{kRecordTime, time}, {"id", {{"$gte", q.after["id"]}}}};
              auto same = read(&same_time, q.limit + 1, sql::SortMap{{"id", 1}});
              if (!same) return Fail(same.error());
              page = std::move(*same);
              const auto need = q.limit + 1 - static_cast<int64_t>(page->records.size());
              if (need > 0) {
                const Json older_bound = Json{{kRecordTime, {{"$lt", time}}}};
                auto older = read(&older_bound, need, order);
                if (!older) return Fail(older.error());
                for (auto& r : older->records) page->records.push_back(std::move(r));
                // Short of a page: the dated records end here, and what follows them in the store's order (records
                // without a creation time) is read by position.
                if (static_cast<int64_t>(page->records.size()) < q.limit + 1) page.reset();
              }
            } else {
              // A mark without creation time: the rest of those records from its id on, a short range too. Where
              // the dated records come after them depends on the store (before them on MySQL and SQLite, after them
              // on PostgreSQL), so a page that reaches past them is read by position.
              const Json undated = FromUndatedRecord(q.after);
              auto p = read(&undated, q.limit + 1, sql::SortMap{{"id", 1}});
              if (!p) return Fail(p.error());
              page = std::move(*p);
              if (static_cast<int64_t>(page->records.size()) < q.limit + 1) page.reset();
            }
            if (page && !page->records.empty() && page->records.front().is_object() &&
                page->records.front().value("id", Json()) == q.after["id"]) {
              page->records.erase(page->records.begin());
              got = std::move(*page);
            } else {
              // The bound did not select what the order does (records added or removed meanwhile, a creation time
              // stored finer than a second, an order of the store's own for empty times, the last page): by
              // position.
              log::WithContext(ctx).Debug("备份表[{}]记录续读的首条不是上页末条，改为按位置分页", q.table_id);
            }
          }
          if (!got) {
            auto page = read(nullptr, 0, order);
            if (!page) return Fail(page.error());
            got = std::move(*page);
          }
          ModulePage out{got->count, std::move(got->records)};
          if (!out.items.empty()) out.last = RecordMark(out.items.back());
          return out;
        });
  }
  // ---- the restore's halves ----
  auto add = [&out](const char* file, WriteFns w, Stamps stamps = {}) {
    auto it = out.find(file);
    if (it == out.end() || !it->second) return;
    it->second = std::make_shared<WithWrites>(it->second, KeepingStamps(std::move(w), std::move(stamps)));
  };
  if (d.oauth_apps) {
    WriteFns w;
    w.ids = [s = d.oauth_apps](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    w.create = [s = d.oauth_apps](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::OauthAppSchema>(item);
      if (!form) return Fail(form.error());
      return s->Create(ctx, m.project, *form);
    };
    // An existing application keeps the backup's client id and secret: the outside applications that hold them
    // still sign in after the restore.
    w.replace = [s = d.oauth_apps](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                   const Json& item) -> Status {
      auto form = Decoded<entity::OauthAppSchema>(item);
      if (!form) return Fail(form.error());
      return s->Update(ctx, m.project, id, *form);
    };
    w.remove = [s = d.oauth_apps](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return s->Delete(ctx, m.project, id);
    };
    add("oauth_app.json", std::move(w), StampsOf<entity::OauthApp>(d.db));
  }
  if (d.table_records && d.table_record_writer) {
    WriteFns w;
    w.ids = [s = d.table_records](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      sql::QueryOption o = IdsOption();
      auto got = s->Query(ctx, m.project, "", m.user_id, o);
      if (!got) return Fail(got.error());
      return IdsOf(got->records);
    };
    w.create = [s = d.table_record_writer](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      Json doc = item;
      return StatusOf(s->Create(ctx, m.project, m.user_id, doc));
    };
    w.replace = [s = d.table_record_writer](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                            const Json& item) -> Status {
      Json doc = item;
      return s->Replace(ctx, m.project, id, m.user_id, doc);
    };
    w.remove = [s = d.table_record_writer](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return s->Delete(ctx, m.project, id, m.user_id);
    };
    add("table_record.json", std::move(w));
  }
  if (d.data_records) {
    WriteFns w;
    w.ids = [s = d.data_records](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, m.user_id, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    w.create = [s = d.data_records](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::DataRecordSchema>(item);
      if (!form) return Fail(form.error());
      return s->Create(ctx, m.project, m.user_id, *form);
    };
    w.replace = [s = d.data_records](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                     const Json& item) -> Status {
      auto form = Decoded<entity::DataRecordSchema>(item);
      if (!form) return Fail(form.error());
      return s->Replace(ctx, m.project, m.user_id, id, *form);
    };
    w.remove = [s = d.data_records](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return s->Delete(ctx, m.project, m.user_id, id);
    };
    add("data_record.json", std::move(w), StampsOf<entity::DataRecord>(d.db));
  }
  if (d.record_catalogs) {
    WriteFns w;
    w.ids = [s = d.record_catalogs](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    w.create = [s = d.record_catalogs](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::CatalogSchema>(item);
      if (!form) return Fail(form.error());
      return s->Create(ctx, m.project, m.user_id, *form);
    };
    w.replace = [s = d.record_catalogs](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                        const Json& item) -> Status {
      auto form = Decoded<entity::CatalogSchema>(item);
      if (!form) return Fail(form.error());
      return s->Replace(ctx, m.project, id, *form);
    };
    // With the sub-catalogs and the tables filed under them.
    w.remove = [s = d.record_catalogs](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return StatusOf(s->Delete(ctx, m.project, id, "true", m.user_id));
    };
    add("catalog.json", std::move(w), StampsOf<entity::Catalog>(d.db));
  }
  if (d.catalogs != nullptr && d.catalogs->Dashboard()) {
    auto caller = [](const ModuleWrite& m) { return dashboard::Caller{m.remote_addr, kService, m.user_id}; };
    WriteFns w;
    // Every dashboard of the project, whatever the caller's view rights.
    w.ids = [s = d.catalogs->Dashboard()](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, m.user_id, dashboard::kRequestTokenNone, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    // Every user's focus mark as the backup holds it.
    auto marks = [db = d.db](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item,
                             Status written) -> Status {
      if (!written || !db || id.empty()) return written;
      return WriteLinkRows(ctx, *db, m.project, entity::DashboardStatusFocus::TableName(),
                           LinkModel<entity::DashboardStatusFocus>(), "dashboardId", id, item, kFocusMarks,
                           FocusColumns());
    };
    w.create = [s = d.catalogs->Dashboard(), caller, marks](const Ctx& ctx, const ModuleWrite& m,
                                                            const Json& item) -> Status {
      auto form = Decoded<entity::DashboardSchema>(item);
      if (!form) return Fail(form.error());
      Status st = StatusOf(s->Create(ctx, m.project, caller(m), *form));
      return marks(ctx, m, form->id, item, std::move(st));
    };
    // The replacement takes a map: the item as the form reads it, encoded again.
    w.replace = [s = d.catalogs->Dashboard(), caller, marks](const Ctx& ctx, const ModuleWrite& m,
                                                             const std::string& id, const Json& item) -> Status {
      Json doc = item;
      if (auto form = Decoded<entity::DashboardSchema>(item); form) {
        doc = form->ToJson();
      } else {
        log::WithContext(ctx).Error("项目[{}]反序列化{}数据失败:{}", m.project, "画面", form.error().Text());
      }
      return marks(ctx, m, id, item, StatusOf(s->Replace(ctx, m.project, caller(m), id, doc)));
    };
    w.remove = [s = d.catalogs->Dashboard(), caller](const Ctx& ctx, const ModuleWrite& m,
                                                     const std::string& id) -> Status {
      return s->Delete(ctx, m.project, caller(m), id);
    };
    add("dashboard.json", std::move(w), StampsOf<entity::Dashboard>(d.db));
  }
  if (d.catalogs != nullptr && d.catalogs->Component()) {
    WriteFns w;
    // The caller's own components: those of other owners are neither matched nor deleted.
    w.ids = [s = d.catalogs->Component()](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, m.user_id, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    // A created component is the caller's, whoever the backup names.
    w.create = [s = d.catalogs->Component()](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::ComponentSchema>(item);
      if (!form) return Fail(form.error());
      return s->Create(ctx, m.project, m.user_id, *form);
    };
    // The replacement writes the owner the backup names; a component the backup names none for stays the caller's
    // (an owner left empty would take it out of every list).
    w.replace = [s = d.catalogs->Component()](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                              const Json& item) -> Status {
      auto form = Decoded<entity::ComponentSchema>(item);
      if (!form) return Fail(form.error());
      if (!form->user || form->user->id.empty()) {
        form->user = std::make_shared<entity::UserSchema>();
        form->user->id = m.user_id;
      }
      return s->Replace(ctx, m.project, id, std::move(*form));
    };
    w.remove = [s = d.catalogs->Component()](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return s->Delete(ctx, m.project, id);
    };
    add("component.json", std::move(w), StampsOf<entity::Component>(d.db));
  }
  if (d.log_plans && d.log_plan_writer) {
    WriteFns w;
    w.ids = [s = d.log_plans](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      const sql::QueryOption o = IdsOption();
      auto got = s->Query(ctx, m.project, &o);
      if (!got) return Fail(got.error());
      return IdsOf(got->plans);
    };
    w.create = [s = d.log_plan_writer](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::CycleConfigSchema>(item);
      if (!form) return Fail(form.error());
      return s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, *form);
    };
    w.replace = [s = d.log_plan_writer](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                        const Json& item) -> Status {
      auto form = Decoded<entity::CycleConfigSchema>(item);
      if (!form) return Fail(form.error());
      form->id = id;
      return StatusOf(s->UpdateCron(ctx, m.project, m.remote_addr, kService, m.user_id, std::move(*form)));
    };
    // The plans named by their ids, in one call.
    w.remove_all = [s = d.log_plan_writer](const Ctx& ctx, const ModuleWrite& m,
                                           const std::vector<std::string>& ids) -> Status {
      sql::QueryOption o;
      o.filter = Json{{"id", {{"$in", ids}}}};
      return s->DeleteMany(ctx, m.project, m.remote_addr, kService, m.user_id, o);
    };
    add("cron.json", std::move(w), StampsOf<entity::CycleConfig>(d.db));
  }
  if (d.depts) {
    auto doc_of = [](const Json& item) -> Result<auth::DeptDoc> {
      auto form = Decoded<entity::DeptSchemaNoStruct>(item);
      if (!form) return Fail(form.error());
      auto users = item.find("users");
      return auth::DeptDoc{std::move(*form), users != item.end() && !users->is_null()};
    };
    WriteFns w;
    w.ids = [s = d.depts](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, m.user_id, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    w.create = [s = d.depts, doc_of](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto doc = doc_of(item);
      if (!doc) return Fail(doc.error());
      return s->Create(ctx, m.project, *doc);
    };
    w.replace = [s = d.depts, doc_of](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                      const Json& item) -> Status {
      auto doc = doc_of(item);
      if (!doc) return Fail(doc.error());
      return s->Replace(ctx, m.project, m.user_id, id, *doc);
    };
    // No department takes the members over: its children move to the top.
    w.remove = [s = d.depts](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return s->Delete(ctx, m.project, id, "");
    };
    add("dept.json", std::move(w), StampsOf<entity::Dept>(d.db));
  }
  if (d.roles) {
    auto doc_of = [](const Json& item) -> Result<auth::RoleDoc> {
      auto form = Decoded<entity::RoleSchema>(item);
      if (!form) return Fail(form.error());
      auto users = item.find("users");
      return auth::RoleDoc{std::move(*form), users != item.end() && !users->is_null()};
    };
    // The roles are written as the root user from no address.
    WriteFns w;
    w.ids = [s = d.roles, root = d.root_user](const Ctx& ctx,
                                              const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, root, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    // The super-administrator role is never deleted, changed or made again: the rule leaves it as it is.
    auto kept = [](const Status& st, bool admin_role) -> Status {
      if (st) return st;
      const int64_t code = st.error().code;
      if (admin_role || code == kCodeSuperAdminChange || code == kCodeSuperAdminDelete) {
        return Fail(backup::SkippedItem(std::string(entity::kSuperAdminRoleName)));
      }
      return st;
    };
    w.create = [s = d.roles, root = d.root_user, doc_of, kept](const Ctx& ctx, const ModuleWrite& m,
                                                               const Json& item) -> Status {
      auto doc = doc_of(item);
      if (!doc) return Fail(doc.error());
      const bool admin_role = doc->form.name == entity::kSuperAdminRoleName;
      return kept(s->Create(ctx, m.project, "", kService, root, *doc), admin_role);
    };
    w.replace = [s = d.roles, root = d.root_user, doc_of, kept](const Ctx& ctx, const ModuleWrite& m,
                                                                const std::string& id, const Json& item) -> Status {
      auto doc = doc_of(item);
      if (!doc) return Fail(doc.error());
      return kept(s->Replace(ctx, m.project, "", kService, id, root, *doc), false);
    };
    w.remove = [s = d.roles, root = d.root_user, kept](const Ctx& ctx, const ModuleWrite& m,
                                                       const std::string& id) -> Status {
      return kept(s->Delete(ctx, m.project, "", kService, id, root), false);
    };
    add("role.json", std::move(w), StampsOf<entity::Role>(d.db));
  }
  if (d.settings) {
    WriteFns w;
    w.ids = [s = d.settings](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, m.user_id, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(std::vector<Json>{got->document});
    };
    // The one document of the project, stored whether or not it has one.
    w.create = [s = d.settings](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::SettingSchemaNoStruct>(item);
      if (!form) return Fail(form.error());
      return s->Create(ctx, m.project, *form);
    };
    add("setting.json", std::move(w), StampsOf<entity::Setting>(d.db));
  }
  if (d.messages) {
    WriteFns w;
    w.ids = [s = d.messages](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, m.user_id, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    // Every recipient gets his state row back as the backup holds it (an archive without the states: as the
    // creation makes them).
    w.create = [s = d.messages, db = d.db](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::MessageSchema>(item);
      if (!form) return Fail(form.error());
      if (auto st = s->Create(ctx, m.project, *form); !st) return st;
      if (!db) return Ok();
      return WriteLinkRows(ctx, *db, m.project, entity::MessageStatus::TableName(), LinkModel<entity::MessageStatus>(),
                           "messageId", form->id, item, kRecipients, RecipientColumns());
    };
    w.replace = [s = d.messages, db = d.db](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                            const Json& item) -> Status {
      auto form = Decoded<entity::MessageSchema>(item);
      if (!form) return Fail(form.error());
      if (auto st = s->Replace(ctx, m.project, m.user_id, id, *form); !st) return st;
      if (!db) return Ok();
      return WriteLinkRows(ctx, *db, m.project, entity::MessageStatus::TableName(), LinkModel<entity::MessageStatus>(),
                           "messageId", id, item, kRecipients, RecipientColumns());
    };
    // The message itself with every recipient's state: a caller's own delete only hides it from him, and the
    // creation from the backup would then meet the message still there.
    w.remove = [s = d.messages, db = d.db](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      if (!db) return s->Delete(ctx, m.project, m.user_id, id);
      return DeleteMessageWhole(ctx, *db, m.project, id);
    };
    add("message.json", std::move(w), StampsOf<entity::Message>(d.db));
  }
  if (d.variables) {
    WriteFns w;
    w.ids = [s = d.variables](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    w.create = [s = d.variables](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      auto form = Decoded<entity::SystemVariableSchema>(item);
      if (!form) return Fail(form.error());
      return s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, *form);
    };
    w.replace = [s = d.variables](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                  const Json& item) -> Status {
      auto form = Decoded<entity::SystemVariableSchema>(item);
      if (!form) return Fail(form.error());
      return s->Replace(ctx, m.project, m.remote_addr, kService, id, m.user_id, *form);
    };
    w.remove = [s = d.variables](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return s->Delete(ctx, m.project, m.remote_addr, kService, id, m.user_id);
    };
    add("system_variable.json", std::move(w), StampsOf<entity::SystemVariable>(d.db));
  }
  if (d.users) {
    WriteFns w;
    w.ids = [s = d.users](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      sql::QueryOption o = IdsOption();
      auto got = s->Query(ctx, m.project, m.user_id, o);
      if (!got) return Fail(got.error());
      return IdsOf(got->users);
    };
    // The password of a backup is in stored form (a hash, or a legacy value): written as it stands, so that
    // every restored user signs in with the password he had.
    // The super administrator is never deleted, and his creation from the backup meets him still there: the rule
    // leaves him as he is, his memberships as the backup holds them.
    auto links_after = [db = d.db, root = d.root_user](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                                       const Json& item, Status written) -> Status {
      if (!written && !(id == root && !root.empty())) return written;
      if (db && !id.empty()) {
        if (auto st = WriteUserLinks(ctx, *db, m.project, id, item); !st) return st;
      }
      if (!written) return Fail(backup::SkippedItem(fmt::format("超级管理员[{}]", id)));
      return written;
    };
    w.create = [s = d.users, links_after](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      Json doc = WithoutLinks(item);
      Status st = StatusOf(s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, doc, true));
      return links_after(ctx, m, TextOf(doc, "id"), item, std::move(st));
    };
    w.replace = [s = d.users, links_after](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                           const Json& item) -> Status {
      Status st =
          StatusOf(s->Replace(ctx, m.project, m.remote_addr, kService, id, m.user_id, WithoutLinks(item), true));
      return links_after(ctx, m, id, item, std::move(st));
    };
    w.remove = [s = d.users, root = d.root_user](const Ctx& ctx, const ModuleWrite& m,
                                                 const std::string& id) -> Status {
      if (!root.empty() && id == root) return Fail(backup::SkippedItem(fmt::format("超级管理员[{}]", id)));
      return s->Delete(ctx, m.project, m.remote_addr, kService, id, m.user_id);
    };
    // A user whose password expires keeps the deadline he had: the creation would count the period afresh from the
    // restore, giving an old password a new lease.
    add("user.json", std::move(w), StampsOf<entity::User>(d.db, {"pwdTimeouttime"}));
  }
  if (d.tables) {
    WriteFns w;
    w.ids = [s = d.tables](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      auto got = s->Query(ctx, m.project, m.user_id, IdsOption());
      if (!got) return Fail(got.error());
      return IdsOf(got->items);
    };
    w.create = [s = d.tables](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      return StatusOf(s->Create(ctx, m.project, m.remote_addr, kService, m.user_id, item));
    };
    w.replace = [s = d.tables](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                               const Json& item) -> Status {
      return s->Replace(ctx, m.project, m.remote_addr, kService, id, m.user_id, item);
    };
    w.remove = [s = d.tables](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      return s->Delete(ctx, m.project, m.remote_addr, kService, id, m.user_id);
    };
    add("table.json", std::move(w), StampsOf<entity::Table>(d.db));
  }
  if (d.records && d.record_writer) {
    // The records are written as the user's own writes (no request type): their change log, announcements and
    // flows follow as after any edit.
    auto input = [](const ModuleWrite& m) {
      tabledata::InputParam in;
      in.project_id = m.project;
      in.remote_addr = m.remote_addr;
      in.user_id = m.user_id;
      in.table_id = m.table_id;
      // A restored record keeps the number it had.
      in.keep_serials = true;
      return in;
    };
    WriteFns w;
    // The ids in pages along the key (each page a range of the primary key), so that a table of many records is
    // never read as one answer.
    w.ids = [s = d.records, input](const Ctx& ctx, const ModuleWrite& m) -> Result<std::vector<std::string>> {
      constexpr int64_t kIdPage = 10000;
      std::vector<std::string> out;
      for (;;) {
        tabledata::InputParam in = input(m);
        in.query = std::make_shared<sql::QueryOption>(IdsOption());
        in.query->limit = kIdPage;
        in.query->sort = sql::SortMap{{"id", 1}};
        if (!out.empty()) in.query->filter = Json{{"id", {{"$gt", out.back()}}}};
        auto got = s->Query(ctx, in);
        if (!got) return Fail(got.error());
        std::vector<std::string> page = IdsOf(got->records);
        // Until a page brings nothing new (a service that answers fewer than asked is followed all the same; one
        // that ignores the bound answers the same page again and ends the walk).
        if (page.empty() || (!out.empty() && page.back() == out.back())) break;
        for (auto& id : page) out.push_back(std::move(id));
      }
      return out;
    };
    w.create = [s = d.record_writer, input](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
      tabledata::InputParam in = input(m);
      in.doc = std::make_shared<Json>(item);
      return RecordCreated(s->Create(ctx, std::move(in)));
    };
    // Several records created together, their change-log entries written behind them as the replaces' are.
    w.create_each = [s = d.record_writer, pool = d.pool, input](const Ctx& ctx, const ModuleWrite& m,
                                                                const std::vector<Json>& items) -> std::vector<Status> {
      tabledata::InputParam in = input(m);
      in.docs = std::make_shared<std::vector<Json>>(items);
      tabledata::ChangeLogLane lane(s, pool, m.project, m.remote_addr, m.user_id, m.table_id, "表记录增加",
                                    items.size());
      std::vector<Status> out;
      out.reserve(items.size());
      for (const auto& r : s->CreateMany(ctx, in, &lane)) out.push_back(RecordCreated(r));
      lane.Drain();
      return out;
    };
    w.replace = [s = d.record_writer, input](const Ctx& ctx, const ModuleWrite& m, const std::string& id,
                                             const Json& item) -> Status {
      tabledata::InputParam in = input(m);
      in.id = id;
      in.doc = std::make_shared<Json>(item);
      return s->Replace(ctx, std::move(in));
    };
    w.remove = [s = d.record_writer, input](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
      tabledata::InputParam in = input(m);
      in.id = id;
      return s->Delete(ctx, std::move(in));
    };
    // Several records replaced together, their change-log entries written behind them (the entries of a call may
    // all wait while the next records are written).
    w.replace_many = [s = d.record_writer, pool = d.pool, input](
                         const Ctx& ctx, const ModuleWrite& m,
                         const std::vector<std::pair<std::string, Json>>& items) -> std::vector<Status> {
      tabledata::InputParam in = input(m);
      in.docs = std::make_shared<std::vector<Json>>();
      in.docs->reserve(items.size());
      for (const auto& [id, item] : items) {
        Json doc = item;
        if (doc.is_object()) doc["id"] = id;
        in.docs->push_back(std::move(doc));
      }
      tabledata::ChangeLogLane lane(s, pool, m.project, m.remote_addr, m.user_id, m.table_id, "表记录修改",
                                    items.size());
      std::vector<Status> out = s->ReplaceMany(ctx, in, &lane);
      lane.Drain();
      return out;
    };
    // Every record of the table in one deletion.
    w.remove_all = [s = d.record_writer](const Ctx& ctx, const ModuleWrite& m,
                                         const std::vector<std::string>&) -> Status {
      sql::QueryOption all;
      return StatusOf(s->DeleteMany(ctx, m.project, m.table_id, all));
    };
    add(backup::kRecordFiles, std::move(w));
  }
  return out;
}

}  // namespace core::app
