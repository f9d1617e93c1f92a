/*
 * Keeps departments and the records they may see in step after a write on either side. Run sends a
 * record write to RecordSide, which edits the record grants in the departments'
 * "tableDataSetting", and a department write to DepartmentSide, which updates the user links and
 * the department field of the affected records. Both compare the request with the stored document,
 * so Change::stored has to hold the state from before the write. Work is split into one
 * transaction per table or field, not one for the whole run.
 */
#include "tabledata/dept_upkeep.h"

#include <algorithm>
#include <map>
#include <set>

#include "entity/user.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/permission_service.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"
#include "user/user_store.h"

namespace core::tabledata {
namespace {

using detail::IdText;

// The text ids of the list's objects, in order.
std::vector<std::string> IdsOf(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

// Both a parse exception and JSON that is no list become a failed Result, so callers inside
// transaction bodies need no try block of their own.
Result<Json> ParseList(const std::string& text) {
  try {
    Json v = Json::parse(text);
    if (!v.is_array()) return Fail(Errorf("json: cannot unmarshal into []interface {}"));
    return v;
  } catch (const std::exception& e) {
    return Fail(Errorf(e.what()));
  }
}

// A stored list value: JSON text of a list (parsed; a text that does not parse fails), or a list already read
// as one. Anything else, and empty text, is no list.
Result<std::optional<Json>> StoredList(const Json* doc, const char* key) {
  // There are three outcomes to keep apart: a failure for text that does not parse, an empty
  // optional for no list, and the list itself. Callers therefore test the Result first, then the
  // optional, and only then dereference twice.
  if (doc == nullptr || !doc->is_object()) return std::optional<Json>();
  auto it = doc->find(key);
  if (it == doc->end()) return std::optional<Json>();
  if (it->is_array()) return std::optional<Json>(*it);
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) return std::optional<Json>();
  auto list = ParseList(it->get<std::string>());
  if (!list) return Fail(list.error());
  return std::optional<Json>(std::move(*list));
}

// The department ids a stored department field holds: texts, or objects with a text "id" when the read
// expanded them.
std::vector<std::string> FieldIds(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else if (v.is_object() && v.contains("id") && v["id"].is_string()) {
      out.push_back(v["id"].get<std::string>());
    }
  }
  return out;
}

bool EntryOfTable(const Json& e, const std::string& table_id) {
  return e.is_object() && e.contains("table") && e["table"].is_object() && e["table"].contains("id") &&
         e["table"]["id"].is_string() && e["table"]["id"].get<std::string>() == table_id;
}

// Loads the definitions by id in one query. An id with no row is simply missing from the map and
// is not an error, so callers look it up with find and skip the table when it is absent.
Result<std::map<std::string, entity::TableSchema>> Definitions(const Ctx& ctx, const schema::TableSchemaStore& tables,
                                                               std::string_view project,
                                                               const std::vector<std::string>& ids) {
  std::map<std::string, entity::TableSchema> out;
  if (ids.empty()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", ids}};
  q.project = Json{{"schema", 1}, {"function", 1}, {"id", 1}, {"title", 1}};
  std::vector<entity::Table> rows;
  if (auto n = tables.Query(ctx, project, q, rows); !n) return Fail(n.error());
  for (const auto& r : rows) {
    entity::TableSchema def;
    if (auto st = def.FromEntity(r); !st) return Fail(st.error());
    out[def.id] = std::move(def);
  }
  return out;
}

// Adds the record to a department's record grant of `def`'s table. Answers whether the list changed; a
// department that sees the whole table is left alone.
Result<bool> GrantRecord(const Json& dept, const entity::TableSchema& def, const std::string& record_id,
                         const Json& name, Json& entries) {
  // A department holding the whole table needs no entry for a single record, so this test comes
  // before the record list is read. `entries` is meant to be written back only when the answer is
  // true.
  auto whole = StoredList(&dept, "tableSetting");
  if (!whole) return Fail(whole.error());
  if (*whole) {
    for (const auto& t : **whole) {
      if (t.is_object() && t.value("id", Json()) == Json(def.id)) return false;
    }
  }
  auto list = StoredList(&dept, "tableDataSetting");
  if (!list) return Fail(list.error());
  entries = *list ? std::move(**list) : Json::array();
  return AddRecordGrant(entries, def.id, def.title, record_id, name);
}

// Takes the record out of a department's record grant of `table_id`; an entry left without records goes.
Result<bool> WithdrawRecord(const Json& dept, const std::string& table_id, const std::string& record_id,
                            Json& entries) {
  auto list = StoredList(&dept, "tableDataSetting");
  if (!list) return Fail(list.error());
  if (!*list) return false;
  entries = std::move(**list);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!EntryOfTable(*it, table_id)) continue;
    auto sel = it->find("selectRecord");
    if (sel == it->end() || !sel->is_array()) return false;
    // Only objects with a text id other than `record_id` are kept. Taking r1 out of [r1, r2] keeps
    // one of two, so the entry stays with r2; taking r2 out next leaves nothing and the entry is
    // erased.
    Json kept = Json::array();
    for (const auto& r : *sel) {
      if (r.is_object() && r.contains("id") && r["id"].is_string() && r["id"].get<std::string>() != record_id) {
        kept.push_back(r);
      }
    }
    if (kept.size() >= sel->size()) return false;
    if (kept.empty()) {
      // Erasing invalidates the iterator, which is fine only because the function returns right
      // after; continuing the loop here would need the iterator that erase returns.
      entries.erase(it);
    } else {
      *sel = std::move(kept);
    }
    return true;
  }
  return false;
}

// A department's grants: whole tables W, single records R by table (tables of W left out), the tables in order.
struct Grants {
  std::vector<std::string> tables;
  std::set<std::string> whole;
  std::map<std::string, std::vector<std::string>> records;
};

// Whole tables are gathered first because record entries are then skipped for tables already in
// `whole`. Whole table A with record entries A:[r1] and B:[r2, r2] gives tables [A, B], whole {A}
// and records {B:[r2]}. Several entries of one table are merged into one id list.
Grants GrantsOf(const Json& table_setting, const Json& table_data_setting) {
  Grants g;
  for (const auto& t : IdsOf(table_setting)) {
    if (g.whole.insert(t).second) g.tables.push_back(t);
  }
  if (!table_data_setting.is_array()) return g;
  for (const auto& e : table_data_setting) {
    if (!e.is_object() || !e.contains("table") || !e["table"].is_object()) continue;
    const Json tid = e["table"].value("id", Json());
    if (!tid.is_string() || g.whole.count(tid.get<std::string>())) continue;
    const std::string t = tid.get<std::string>();
    if (!g.records.count(t)) g.tables.push_back(t);
    auto& ids = g.records[t];
    for (const auto& r : IdsOf(e.value("selectRecord", Json()))) {
      if (std::find(ids.begin(), ids.end(), r) == ids.end()) ids.push_back(r);
    }
  }
  return g;
}

void AddTable(std::vector<std::string>& list, const std::string& t) {
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
}

// What a department write changes in its grants: what it grants now (nothing once deleted), the tables it
// granted before and no longer does, and whether its user list changed.
struct GrantChange {
  Grants now;
  std::vector<std::string> users;
  std::vector<std::string> table_list;  // every table granted now or withdrawn, in order
  // Tables that were granted whole before and no longer are. Such a table may still have single
  // records in `now.records`.
  std::vector<std::string> withdrawn_whole;
  std::map<std::string, std::vector<std::string>> withdrawn_records;
  bool users_changed = false;
};

// The record grants of the stored "tableDataSetting" that the department no longer holds.
void WithdrawnRecords(const Json& single, GrantChange& g) {
  // Needs `g.now` filled in beforehand, since the stored entries are compared with it. Stored
  // B:[r1, r2] against B:[r2, r3] now withdraws B:[r1]. A table now granted whole is skipped,
  // because its records all stay visible.
  for (const auto& e : single) {
    if (!e.is_object() || !e.contains("table") || !e["table"].is_object()) continue;
    const Json tid = e["table"].value("id", Json());
    const Json sel = e.value("selectRecord", Json());
    if (!tid.is_string() || g.now.whole.count(tid.get<std::string>()) || !sel.is_array()) continue;
    const std::string t = tid.get<std::string>();
    auto kept = g.now.records.find(t);
    std::vector<std::string> gone;
    for (const auto& r : IdsOf(sel)) {
      if (kept == g.now.records.end() || std::find(kept->second.begin(), kept->second.end(), r) == kept->second.end()) {
        gone.push_back(r);
      }
    }
    if (gone.empty()) continue;
    auto& list = g.withdrawn_records[t];
    for (auto& r : gone) {
      if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(std::move(r));
    }
    AddTable(g.table_list, t);
  }
}

Result<GrantChange> GrantChangeOf(const DeptUpkeep::Change& c) {
  using Op = DeptUpkeep::Op;
  GrantChange g;
  // The request is read as the full new state: a list it leaves out counts as empty, so what was
  // stored under that key is withdrawn. On delete `now` stays empty, which turns every stored
  // grant into a withdrawn one.
  if (c.op != Op::kDelete && c.request != nullptr && c.request->is_object()) {
    g.now = GrantsOf(c.request->value("tableSetting", Json()), c.request->value("tableDataSetting", Json()));
    g.users = IdsOf(c.request->value("users", Json()));
  }
  g.table_list = g.now.tables;
  // A new department has nothing to withdraw, so the stored document is not read. `table_list`
  // already holds the tables granted now.
  if (c.op == Op::kCreate) return g;
  auto whole = StoredList(c.stored, "tableSetting");
  if (!whole) return Fail(whole.error());
  if (*whole) {
    for (const auto& t : IdsOf(**whole)) {
      if (g.now.whole.count(t)) continue;
      AddTable(g.withdrawn_whole, t);
      AddTable(g.table_list, t);
    }
  }
  auto single = StoredList(c.stored, "tableDataSetting");
  if (!single) return Fail(single.error());
  if (*single) WithdrawnRecords(**single, g);
  if (c.op == Op::kChange && c.stored != nullptr && c.stored->is_object()) {
    const Json stored_users = c.stored->value("users", Json());
    if (stored_users.is_array()) {
      const std::vector<std::string> before = IdsOf(stored_users);
      // Compared as sets, so a new order or a repeated user does not count as a change and the
      // links are left as they are.
      g.users_changed =
          std::set<std::string>(before.begin(), before.end()) != std::set<std::string>(g.users.begin(), g.users.end());
    }
  }
  return g;
}

// The department's user links in "user_dept": added on create, replaced on a change of the user list, removed on
// delete. A failed add on create is logged and passed over.
Status LinkUsers(const Ctx& ctx, sql::Client& db, const DeptUpkeep::Change& c, const std::string& dept_id,
                 const GrantChange& g) {
  using Op = DeptUpkeep::Op;
  const std::string& project = c.project;
  const entity::TableSchema& def = *c.def;
  auto link_rows = [&] {
    std::vector<sql::Row> rows;
    for (const auto& u : g.users) {
      entity::UserDept link;
      link.user_id = u;
      link.dept_id = dept_id;
      link.table_id = def.id;
      rows.push_back(link.ToRow());
    }
    return rows;
  };
  if (c.op == Op::kCreate && !g.users.empty()) {
    if (auto n = db.Save(ctx, project, entity::UserDept::TableName(),
                         sql::Item(link_rows(), &detail::ModelOf<entity::UserDept>()));
        !n) {
      log::WithContext(ctx).Error("添加记录时添加用户部门关系失败:{}", n.error().Text());
    }
  } else if (c.op == Op::kDelete || g.users_changed) {
    // The old links are deleted and the new ones inserted in one transaction, so a failed insert
    // does not leave the department without its links. The filter names the table as well as the
    // department, which spares links of another department table that uses the same id.
    auto st = db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      sql::QueryOption del;
      del.filter = Json{{"departmentId", dept_id}, {"tableId", def.id}};
      if (auto n = tx.DeleteFilter(ctx, project, entity::UserDept::TableName(), del); !n) return Fail(n.error());
      // A deleted department or an emptied user list needs only the removal; there are no rows to
      // insert.
      if (c.op == Op::kDelete || g.users.empty()) return Ok();
      if (auto n = tx.Create(ctx, project, entity::UserDept::TableName(),
                             sql::Item(link_rows(), &detail::ModelOf<entity::UserDept>()));
          !n) {
        return Fail(n.error());
      }
      return Ok();
    });
    if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTxFailed, Json(), ""));
  }
  return Ok();
}

// A record's department field with the department joined (`adding`) or left; answers whether it changed. A
// field holding no text is left alone on leaving.
Result<bool> MoveDepartment(const Json& record, const std::string& field, const std::string& dept_id, bool adding,
                            Json& list) {
  auto v = record.find(field);
  const bool has_text = v != record.end() && v->is_string() && !v->get<std::string>().empty();
  list = Json::array();
  // Without text the list starts empty, so joining d1 writes ["d1"].
  if (has_text) {
    auto parsed = ParseList(v->get<std::string>());
    if (!parsed) return Fail(parsed.error());
    list = std::move(*parsed);
  }
  if (adding) {
    // An id already present is reported as no change, which spares the caller an update and keeps
    // a repeated run from adding duplicates.
    if (std::find(list.begin(), list.end(), Json(dept_id)) != list.end()) return false;
    list.push_back(dept_id);
    return true;
  }
  if (!has_text) return false;
  const size_t before = list.size();
  Json kept = Json::array();
  // Every occurrence goes, not just the first: leaving d1 turns ["d1","d2","d1"] into ["d2"], and
  // 1 < 3 reports the change.
  for (auto& x : list) {
    if (x != Json(dept_id)) kept.push_back(std::move(x));
  }
  list = std::move(kept);
  return list.size() < before;
}

// One granted table's records (all, or `only` those): the department joins (or leaves) their department field
// towards the department's table, in one transaction.
Status PassTable(const Ctx& ctx, sql::Client& db, const TableDataStore& records, const DeptUpkeep::Change& c,
                 const std::map<std::string, entity::TableSchema>& defs, const std::string& dept_id,
                 const std::string& table, const std::vector<std::string>* only, bool adding) {
  const std::string& project = c.project;
  auto td = defs.find(table);
  // A table without a loaded definition, or without a department field towards the written
  // department's table, has nothing to keep in step and counts as success.
  if (td == defs.end()) return Ok();
  const std::string field = TableDataStore::GetNewTableDeptField(td->second, c.def->id);
  if (field.empty()) return Ok();
  sql::QueryOption q;
  q.project = Json{{"id", 1}, {field, 1}};
  // With `only` null there is no filter, so all the table's records are read, as a whole-table
  // grant requires.
  if (only != nullptr) q.filter = Json{{"id", *only}};
  std::vector<Json> rows;
  if (auto n = records.Query(ctx, project, table, q, RelateMapping(), td->second, rows); !n) {
    return Fail(n.error());
  }
  auto st = db.Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    for (const auto& r : rows) {
      auto rid = r.find("id");
      if (rid == r.end()) continue;
      Json list;
      auto changed = MoveDepartment(r, field, dept_id, adding, list);
      if (!changed) return Fail(changed.error());
      if (!*changed) continue;
      // The list is written back as JSON text, the form that MoveDepartment and StoredList read.
      // Only this one field is in the update.
      if (auto n = tx.Update(ctx, project, table, *rid, sql::Item(Json{{field, list.dump()}})); !n) {
        return Fail(n.error());
      }
    }
    return Ok();
  });
  if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTxFailed, Json(), ""));
  return Ok();
}

}  // namespace

// Answers false whenever `entries` is left unchanged: it is no list, the table's entry has no
// usable "selectRecord", or the record is already there. From an empty list, adding r1 of T1
// creates an entry with table id T1 and one selected record; adding r1 again answers false, even
// with another name. Only the first entry of the table is considered.
bool AddRecordGrant(Json& entries, const std::string& table_id, const std::string& table_title,
                    const std::string& record_id, const Json& name) {
  if (!entries.is_array()) return false;
  const Json item{{"id", record_id}, {"name", name}};
  for (auto& e : entries) {
    if (!EntryOfTable(e, table_id)) continue;
    auto sel = e.find("selectRecord");
    if (sel == e.end() || !sel->is_array()) return false;
    for (const auto& r : *sel) {
      if (r.is_object() && r.value("id", Json()) == Json(record_id)) return false;
    }
    sel->push_back(item);
    return true;
  }
  entries.push_back(Json{{"table", {{"id", table_id}, {"title", table_title}}}, {"selectRecord", Json::array({item})}});
  return true;
}

// `permissions` and `users` may be null, in which case the login context is not rebuilt. The other
// three are dereferenced without a test and must be set.
DeptUpkeep::DeptUpkeep(std::shared_ptr<sql::Client> db, std::shared_ptr<const schema::TableSchemaStore> tables,
                       std::shared_ptr<const TableDataStore> records,
                       std::shared_ptr<const PermissionService> permissions,
                       std::shared_ptr<const user::UserStore> users)
    : db_(std::move(db)),
      tables_(std::move(tables)),
      records_(std::move(records)),
      permissions_(std::move(permissions)),
      users_(std::move(users)) {}

// Without a definition there is nothing to compare, so the call succeeds without doing anything.
Status DeptUpkeep::Run(const Ctx& ctx, const Change& c, bool is_dept_table) const {
  if (c.def == nullptr) return Ok();
  return is_dept_table ? DepartmentSide(ctx, c) : RecordSide(ctx, c);
}

Status DeptUpkeep::RecordSide(const Ctx& ctx, const Change& c) const {
  const std::string& project = c.project;
  const entity::TableSchema& def = *c.def;
  auto dept_tables = tables_->GetDeptTypeTable(ctx, project);
  if (!dept_tables) return Fail(dept_tables.error());
  DeptTableSet set;
  for (const auto& t : *dept_tables) set[t.id] = true;
  // Maps each department field of the written table to the department table it points at. A table
  // without such fields ends here, before any definition is loaded.
  const auto fields = TableDataStore::GetNewTableDeptFieldMap(def, set);
  if (fields.empty()) return Ok();
  std::vector<std::string> ids;
  for (const auto& [f, t] : fields) AddTable(ids, t);
  auto defs = Definitions(ctx, *tables_, project, ids);
  if (!defs) return Fail(defs.error());

  for (const auto& [field, dept_table] : fields) {
    std::set<std::string> added;
    std::set<std::string> removed;
    if (c.op != Op::kDelete) {
      const Json value = c.request != nullptr && c.request->is_object() ? c.request->value(field, Json()) : Json();
      for (const auto& d : IdsOf(value)) added.insert(d);
    }
    if (c.op == Op::kChange) {
      auto stored = StoredList(c.stored, field.c_str());
      if (!stored) return Fail(stored.error());
      if (*stored) {
        for (const auto& d : FieldIds(**stored)) {
          // `added` starts as every requested department and loses those already stored; a stored
          // one that was not requested goes to `removed`. Request {d1, d2} against stored [d2, d3]
          // leaves added {d1} and removed {d3}, while d2 is in neither set and is not touched.
          if (added.erase(d) == 0) removed.insert(d);
        }
      }
    }
    // A delete goes on with both sets empty, because it withdraws the record from whichever
    // departments list it. The id check comes after this skip, so a write that moves no department
    // does not fail over a non-text id.
    if (c.op != Op::kDelete && added.empty() && removed.empty()) continue;
    if (!c.record_id.is_string()) {
      return Fail(New400Response(kCodeRecordIdNotText, "表记录的id不存在或非字符串"));
    }
    const std::string record_id = c.record_id.get<std::string>();
    auto dd = defs->find(dept_table);
    if (dd == defs->end()) continue;
    // No filter is set: all departments of the table are read and sorted out in the loop below.
    // This is how a delete finds the grants without consulting the record's own stored field.
    sql::QueryOption q;
    q.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}};
    std::vector<Json> depts;
    if (auto n = records_->Query(ctx, project, dept_table, q, RelateMapping(), dd->second, depts); !n) {
      return Fail(n.error());
    }
    auto st = db_->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      for (const auto& dept : depts) {
        auto did = dept.find("id");
        if (did == dept.end() || !did->is_string()) continue;
        const std::string id = did->get<std::string>();
        Json entries;
        // Starts as "unchanged", so a department that is neither added nor removed falls through
        // to the skip below without a write.
        Result<bool> changed = false;
        if (added.count(id)) {
          changed = GrantRecord(dept, def, record_id, c.name, entries);
        } else if (c.op == Op::kDelete || removed.count(id)) {
          changed = WithdrawRecord(dept, def.id, record_id, entries);
        }
        if (!changed) return Fail(changed.error());
        if (!*changed) continue;
        if (auto n = tx.Update(ctx, project, dept_table, *did, sql::Item(Json{{"tableDataSetting", entries.dump()}}));
            !n) {
          return Fail(n.error());
        }
      }
      return Ok();
    });
    if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTxFailed, Json(), ""));
  }
  return Ok();
}

Status DeptUpkeep::DepartmentSide(const Ctx& ctx, const Change& c) const {
  const std::string& project = c.project;
  const std::string dept_id = IdText(c.record_id);

  // What the department grants now (nothing once deleted) and what it granted before.
  auto g = GrantChangeOf(c);
  if (!g) return Fail(g.error());

  // The user links.
  if (auto st = LinkUsers(ctx, *db_, c, dept_id, *g); !st) return st;

  if (!g->table_list.empty()) {
    auto defs = Definitions(ctx, *tables_, project, g->table_list);
    if (!defs) return Fail(defs.error());
    // Checked only when a table is affected: a department that grants nothing and withdraws
    // nothing gets past this point with any kind of id. The user links above have already been
    // written by then.
    if (!c.record_id.is_string()) {
      return Fail(New400Response(kCodeRecordIdNotText, "表记录的id不存在或非字符串"));
    }
    auto pass = [&](const std::string& table, const std::vector<std::string>* only, bool adding) {
      return PassTable(ctx, *db_, *records_, c, *defs, dept_id, table, only, adding);
    };
    for (const auto& t : g->now.whole) {
      if (auto st = pass(t, nullptr, true); !st) return st;
    }
    // Withdrawing whole tables has to come before granting single records. If table A goes from
    // whole to just r1, this pass takes the department off all of A's records and the next one
    // puts it back on r1; the other way round, r1 would lose it.
    for (const auto& t : g->withdrawn_whole) {
      if (auto st = pass(t, nullptr, false); !st) return st;
    }
    for (const auto& [t, ids] : g->now.records) {
      if (auto st = pass(t, &ids, true); !st) return st;
    }
    // These ids are disjoint from the ones just granted for the same table, so this pass does not
    // undo the previous one.
    for (const auto& [t, ids] : g->withdrawn_records) {
      if (auto st = pass(t, &ids, false); !st) return st;
    }
  }

  // The caller's login context names his departments' grants: it is built again.
  const bool rebuild = c.op == Op::kCreate ? (!g->users.empty() || !g->table_list.empty())
                                           : c.op == Op::kChange && (g->users_changed || !g->table_list.empty());
  // On a change, `table_list` also holds tables granted before and after alike, so editing a
  // department that grants any table rebuilds the context even if its grants are the same. A
  // delete does not rebuild it. GetUserInfoInit is called for its effect; of its result only a
  // failure is used.
  if (rebuild && permissions_ && users_) {
    auto caller = users_->Get(ctx, project, c.user_id);
    if (!caller) return Fail(caller.error());
    if (auto info = permissions_->GetUserInfoInit(ctx, project, *caller); !info) return Fail(info.error());
  }
  return Ok();
}

}  // namespace core::tabledata
