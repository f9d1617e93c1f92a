#include "backup/source_kit.h"

#include <map>

#include "entity/base.h"

namespace core::backup {

Result<Json> FnSource::Get(const Ctx& ctx, const ModuleQuery& q, const std::string& id) const {
  if (!get_) return ModuleSource::Get(ctx, q, id);
  return get_(ctx, q, id);
}
Result<std::vector<std::string>> FnSource::Ids(const Ctx& ctx, const ModuleWrite& w) const {
  if (!write_.ids) return ModuleSource::Ids(ctx, w);
  return write_.ids(ctx, w);
}
Status FnSource::Create(const Ctx& ctx, const ModuleWrite& w, const Json& item) const {
  if (!write_.create) return ModuleSource::Create(ctx, w, item);
  return write_.create(ctx, w, item);
}
Status FnSource::Replace(const Ctx& ctx, const ModuleWrite& w, const std::string& id, const Json& item) const {
  if (!write_.replace) return ModuleSource::Replace(ctx, w, id, item);
  return write_.replace(ctx, w, id, item);
}
Status FnSource::Delete(const Ctx& ctx, const ModuleWrite& w, const std::string& id) const {
  if (!write_.remove) return ModuleSource::Delete(ctx, w, id);
  return write_.remove(ctx, w, id);
}
std::vector<Status> FnSource::ReplaceMany(const Ctx& ctx, const ModuleWrite& w,
                                          const std::vector<std::pair<std::string, Json>>& items) const {
  if (!write_.replace_many) return ModuleSource::ReplaceMany(ctx, w, items);
  return write_.replace_many(ctx, w, items);
}
std::vector<Status> FnSource::CreateEach(const Ctx& ctx, const ModuleWrite& w, const std::vector<Json>& items) const {
  if (!write_.create_each) return ModuleSource::CreateEach(ctx, w, items);
  return write_.create_each(ctx, w, items);
}
Status FnSource::CreateMany(const Ctx& ctx, const ModuleWrite& w, const std::vector<Json>& items) const {
  if (!write_.create_many) return ModuleSource::CreateMany(ctx, w, items);
  return write_.create_many(ctx, w, items);
}
Status FnSource::DeleteAll(const Ctx& ctx, const ModuleWrite& w, const std::vector<std::string>& ids) const {
  if (!write_.remove_all) return ModuleSource::DeleteAll(ctx, w, ids);
  return write_.remove_all(ctx, w, ids);
}

sql::QueryOption IdsOption() {
  sql::QueryOption o;
  o.project = Json{{"id", 1}};
  return o;
}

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

std::string TextOf(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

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

// A stored flag as the backup carries it: booleans, or the numbers and texts some stores answer for them. A flag
// never set (NULL, or left out of the item) stays null: it reads apart from false (a focus filter on false finds
// no row that was never marked), so a restore must not make it false.
Json FlagOf(const Json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return v.get_ref<const std::string&>() == "1" || v.get_ref<const std::string&>() == "true";
  return false;
}

}  // namespace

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

Status AddLinkRows(const Ctx& ctx, sql::Client& db, const std::string& project, std::vector<Json>& items,
                   std::string_view table, const sql::TableModel& model, const char* key, const char* out,
                   const std::vector<LinkColumn>& columns) {
  auto rows = LinkRows(ctx, db, project, table, model, key, IdsOf(items));
  if (!rows) return Fail(rows.error());
  std::map<std::string, Json> of_item;
  for (const auto& r : *rows) {
    Json entry = Json::object();
    for (const auto& c : columns) {
      entry[c.name] = c.flag ? FlagOf(r.value(c.name, Json())) : Json(TextOf(r, c.name));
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
      row[c.name] = c.flag ? FlagOf(e.value(c.name, Json())) : Json(TextOf(e, c.name));
    }
    rows.push_back(std::move(row));
  }
  return db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    return ReplaceLinkRows(tx, ctx, project, table, model, key, id, rows);
  });
}

}  // namespace core::backup
