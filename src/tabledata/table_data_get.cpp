// The single-record read of the record store: the whole record, with its creator, modifier and every relation of
// the mapping expanded one read each; what cannot be found becomes an empty object, never an error. The read of
// several records by id expands each the same way after one read of their rows.
#include "entity/dept.h"
#include "entity/role.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "frame/log/log.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {

using detail::ByIds;
using detail::FormJson;
using detail::IdText;
using detail::ModelOf;
using detail::ReadRows;

namespace {

// One row by id; a failed read leaves the row empty.
template <class R>
R ReadOneOrEmpty(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id) {
  sql::Row row = sql::Row::object();
  R out;
  if (auto st = db.FindByID(ctx, project, R::TableName(), id, sql::Dest(row, &ModelOf<R>())); !st) return out;
  // A conversion that stops midway may have filled part of `out`, so a fresh R is returned
  // instead.
  if (auto st = out.FromRow(row); !st) return R{};
  return out;
}

// The API form of one row by id; a failed conversion is logged and gives an empty document.
template <class R, class Form>
Json OneForm(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id, const char* what) {
  // A missing row is not told apart here: the default-built R is converted like a real one, so the
  // caller gets the form of an empty entity. Only a failed conversion gives {}.
  R row = ReadOneOrEmpty<R>(ctx, db, project, id);
  auto j = FormJson<Form>(row);
  if (!j) {
    log::WithContext(ctx).Error("获取关联的{}转实体失败:{}", what, j.error().Text());
    return Json::object();
  }
  return *j;
}

// The last branch takes every target other than "dept" and "role" as a user, so callers test
// IsResource first.
Json ResourceForm(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& target,
                  const std::string& id) {
  if (target == "dept") return OneForm<entity::Dept, entity::DeptSchema>(ctx, db, project, id, "部门");
  if (target == "role") return OneForm<entity::Role, entity::RoleSchema>(ctx, db, project, id, "角色");
  return OneForm<entity::User, entity::UserSchema>(ctx, db, project, id, "用户");
}

// The API forms of the rows `ids` (a failed read gives none); a row that cannot be converted fails.
template <class R, class Form>
Result<Json> ListForms(const Ctx& ctx, sql::Client& db, std::string_view project, const Json& ids) {
  Json out = Json::array();
  // ReadRows also fails when a single row fails in FromRow, and then the whole list comes back
  // empty. Only the later step to the API form reports an error.
  auto rows = ReadRows<R>(ctx, db, project, ByIds(ids));
  if (!rows) return out;
  for (const auto& r : *rows) {
    auto j = FormJson<Form>(r);
    if (!j) return Fail(j.error());
    // The forms keep the order in which the rows were read, not that of `ids`, and an id without a
    // row leaves no gap.
    out.push_back(std::move(*j));
  }
  return out;
}

Result<Json> ResourceList(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& target,
                          const Json& ids) {
  if (target == "dept") return ListForms<entity::Dept, entity::DeptSchema>(ctx, db, project, ids);
  if (target == "role") return ListForms<entity::Role, entity::RoleSchema>(ctx, db, project, ids);
  return ListForms<entity::User, entity::UserSchema>(ctx, db, project, ids);
}

// These names must match the branches of ResourceForm and ResourceList: a name added only here
// would be read as a user. "warning" is left out because it is read through its own service.
bool IsResource(const std::string& target) { return target == "dept" || target == "role" || target == "user"; }

}  // namespace

// Callers pass one of the three resources or "warning"; any other name would be looked up as a
// warning.
Result<Json> TableDataStore::GetSystem(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                       const std::string& id) const {
  if (IsResource(table_name)) return ResourceForm(ctx, *db_, project, table_name, id);
  // "warning"
  if (!WarningDeployed()) return Json::object();
  auto w = warnings_->GetWarn(ctx, std::string(project), "false", id);
  if (!w) {
    log::WithContext(ctx).Error("获取关联的报警信息失败:{}", w.error().Text());
    return Json::object();
  }
  // A null answer becomes {}, so a relation that finds nothing looks the same as one whose read
  // failed.
  return w->is_null() ? Json::object() : *w;
}

// The value of one relation field whose target is another user table (or the SQL table of another built-in kind):
// the definition is looked up to build the related record type; a missing definition reads with the default type.
Result<Json> TableDataStore::ExpandOne(const Ctx& ctx, std::string_view project, const std::string& target,
                                       const Json& value, const std::string& record_id) const {
  // The shape of the value decides the shape of the result: a list of ids gives an array and a
  // single id an object, also when a read fails.
  const bool list = value.is_array();
  auto defs = ReadRows<entity::Table>(ctx, *db_, project, ByIds(target));
  if (!defs) {
    log::WithContext(ctx).Warn("关联的表记录的表已不存在:{},{}", target, record_id);
    return list ? Json::array() : Json::object();
  }
  entity::TableSchema related;
  if (!defs->empty()) {
    if (auto st = related.FromEntity(defs->front()); !st) return Fail(st.error());
  }
  if (list) {
    auto recs = GetTableEmptyStructList(project, related);
    if (!recs) return Fail(recs.error());
    // The ids go into one filter, so a field with five ids costs two reads: the definition and the
    // rows. A failed read is logged and gives an empty list, while a failed conversion is returned
    // as an error.
    if (auto n = db_->FindFilter(ctx, project, target, ByIds(value), recs->Dest()); !n) {
      log::WithContext(ctx).Warn("关联的表记录已不存在:{},{}", target, "");
      return Json::array();
    }
    auto docs = recs->TakeJson();
    if (!docs) return Fail(docs.error());
    return Json(std::move(*docs));
  }
  auto rec = GetTableEmptyStruct(project, related);
  if (!rec) return Fail(rec.error());
  // A value that is not an array must be a text here; Expand passes nothing else.
  const std::string id = value.get<std::string>();
  if (auto st = db_->FindByID(ctx, project, target, id, rec->Dest()); !st) {
    log::WithContext(ctx).Warn("关联的表记录已不存在:{},{}", target, id);
    return Json::object();
  }
  return rec->ToJson();
}

// Built-in kinds go to GetSystem and ignore `def` and `relate`. Other records are read into a type
// built from `def`, turned into JSON and expanded in place. A failed read of the record itself is
// returned as an error, unlike a failed read of one of its relations.
Result<Json> TableDataStore::Get(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                 const Json& id, const entity::TableSchema& def, const RelateMapping& relate) const {
  if (IsResource(table_name) || table_name == "warning") return GetSystem(ctx, project, table_name, IdText(id));

  auto rec = GetTableEmptyStruct(project, def);
  if (!rec) return Fail(rec.error());
  if (auto st = db_->FindByID(ctx, project, table_name, id, rec->Dest()); !st) return Fail(st.error());
  auto doc = rec->ToJson();
  if (!doc) return Fail(doc.error());
  if (auto st = Expand(ctx, project, id, relate, *doc, nullptr); !st) return Fail(st.error());
  return std::move(*doc);
}

// The result has one slot per id, in the order of `ids`. With ids "7" and "9" and a row only for
// "9", slot 0 keeps its default Json and slot 1 holds the document.
Result<std::vector<Json>> TableDataStore::GetMany(const Ctx& ctx, std::string_view project,
                                                  const std::string& table_name, const std::vector<std::string>& ids,
                                                  const entity::TableSchema& def, const RelateMapping& relate) const {
  std::vector<Json> out(ids.size());
  if (ids.empty()) return out;
  if (IsResource(table_name) || table_name == "warning") {
    for (size_t i = 0; i < ids.size(); ++i) {
      auto one = GetSystem(ctx, project, table_name, ids[i]);
      if (!one) return Fail(one.error());
      out[i] = std::move(*one);
    }
    return out;
  }
  auto recs = GetTableEmptyStructList(project, def);
  if (!recs) return Fail(recs.error());
  if (auto n = db_->FindFilter(ctx, project, table_name, ByIds(Json(ids)), recs->Dest()); !n) return Fail(n.error());
  auto docs = recs->TakeJson();
  if (!docs) return Fail(docs.error());
  // Rows may arrive in any order, so this map leads each back to its slot. emplace keeps the first
  // position of a repeated id: "a", "b", "a" gives a=0 and b=1.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
  // The creators and modifiers of one read are mostly the same few users: each is read once.
  std::map<std::string, Json> users;
  for (auto& doc : *docs) {
    auto it = doc.is_object() ? doc.find("id") : doc.end();
    // Slots are found by the id's text, so a document without a text id cannot be placed and is
    // passed over.
    if (it == doc.end() || !it->is_string()) continue;
    auto pos = at.find(it->get<std::string>());
    if (pos == at.end()) continue;
    if (auto st = Expand(ctx, project, Json(pos->first), relate, doc, &users); !st) return Fail(st.error());
    out[pos->second] = std::move(doc);
  }
  return out;
}

// Rewrites `record` in place, users first and relations after, so an error can leave it partly
// expanded. `id` serves only the log lines of ExpandOne. `users` may be null; if given, it must
// outlive the call and is shared between the records of one read.
Status TableDataStore::Expand(const Ctx& ctx, std::string_view project, const Json& id, const RelateMapping& relate,
                              Json& record, std::map<std::string, Json>* users) const {
  Json* doc = &record;
  for (const char* key : {"creator", "modifyUser"}) {
    auto it = doc->find(key);
    // Only a text is taken as a user id; an absent field or another kind of value stays as it is.
    if (it == doc->end() || !it->is_string()) continue;
    const std::string user_id = it->get<std::string>();
    if (users != nullptr) {
      if (auto known = users->find(user_id); known != users->end()) {
        *it = known->second;
        continue;
      }
    }
    entity::User user = ReadOneOrEmpty<entity::User>(ctx, *db_, project, user_id);
    auto form = FormJson<entity::UserSchema>(user);
    if (!form) return Fail(form.error());
    // The form of a user who could not be read is kept too, so the same id is not read again for
    // the next record.
    if (users != nullptr) users->emplace(user_id, *form);
    *it = std::move(*form);
  }

  // If the mapping also names "creator" or "modifyUser", the loop meets the form stored above, no
  // longer the id.
  for (const auto& [field, target] : relate) {
    auto it = doc->find(field);
    if (it == doc->end() || it->is_null()) continue;
    Json& value = *it;
    // A list of ids may be stored as JSON text: the text ["3","8"] becomes an array of two ids and
    // takes the list branch. Looking for a bracket first spares plain ids the parse, and a text
    // that does not parse to an array remains a single id.
    if (value.is_string() && value.get<std::string>().find('[') != std::string::npos) {
      if (auto parsed = entity::ParseJsonText(value.get<std::string>()); parsed && parsed->is_array()) {
        value = std::move(*parsed);
      }
    }
    // Numbers, booleans and objects match neither this branch nor the array branch and stay
    // unchanged.
    if (value.is_string()) {
      const std::string one = value.get<std::string>();
      if (IsResource(target) || target == "warning") {
        auto v = GetSystem(ctx, project, target, one);
        if (!v) return Fail(v.error());
        value = std::move(*v);
      } else {
        auto v = ExpandOne(ctx, project, target, value, IdText(id));
        if (!v) return Fail(v.error());
        value = std::move(*v);
      }
    } else if (value.is_array()) {
      if (IsResource(target)) {
        auto v = ResourceList(ctx, *db_, project, target, value);
        if (!v) return Fail(v.error());
        value = std::move(*v);
      } else if (target == "warning") {
        // Starts empty and replaces the ids in every case, so the field is a list even when
        // warnings are not deployed or their query fails.
        Json found = Json::array();
        if (WarningDeployed()) {
          auto page = warnings_->QueryWarn(ctx, std::string(project), "", "false", ByIds(value).ToJson());
          if (!page) {
            log::WithContext(ctx).Error("获取关联的报警信息失败:{}", page.error().Text());
          } else {
            for (auto& w : page->warnings) found.push_back(std::move(w));
          }
        }
        value = std::move(found);
      } else {
        auto v = ExpandOne(ctx, project, target, value, IdText(id));
        if (!v) return Fail(v.error());
        value = std::move(*v);
      }
    }
  }
  return Ok();
}

}  // namespace core::tabledata
