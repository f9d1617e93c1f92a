// The department grants a new record takes part in: an ordinary record joins the record lists of the departments
// its department fields name; a new department record links its users and joins the department field of every
// record its grants name. Each table's writes run in one transaction of their own, after the record's.
#include <set>

#include "entity/user.h"
#include "frame/log/log.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/create_service.h"
#include "tabledata/permission_service.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"
#include "user/user_store.h"

namespace core::tabledata {
namespace {

// Put on errors that come out of either transaction, list parsing included; failed reads before a
// transaction keep their own code.
constexpr int64_t kCodeTx = 120020016;

// The text ids of the list's objects.
std::vector<std::string> IdsOf(const Json& list) {
  // Anything but an array gives no ids, and items without a text id are passed over:
  // [{"id":"u1"},{"id":5},"u2"] gives just "u1".
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

// For columns that keep a JSON list as text. Exceptions from parsing become a failed Result, and
// valid JSON that is no array, such as null, fails too.
Result<Json> ParseList(const Json& text) {
  try {
    Json v = Json::parse(text.get<std::string>());
    if (!v.is_array()) return Fail(Errorf("json: cannot unmarshal into []interface {}"));
    return v;
  } catch (const std::exception& e) {
    return Fail(Errorf(e.what()));
  }
}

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
    // Keyed by id. An id without a row is simply absent from the map, so the callers look up with
    // find and skip such tables.
    out[def.id] = std::move(def);
  }
  return out;
}

}  // namespace

// Works in one of two directions, chosen by is_dept_table, from the grants as they stand in
// request_copy. Since each table commits by itself, an error returned midway leaves the tables
// handled before it updated.
Status TableDataWriter::DeptUpkeep(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def,
                                   const std::string& id, const Json& request_copy, bool is_dept_table) const {
  const std::string& project = in.project_id;
  if (!is_dept_table) {
    auto dept_tables = d_.tables->GetDeptTypeTable(ctx, project);
    if (!dept_tables) return Fail(dept_tables.error());
    DeptTableSet set;
    for (const auto& t : *dept_tables) set[t.id] = true;
    // Maps each department field of the record's table to the department table it refers to.
    const auto fields = TableDataStore::GetNewTableDeptFieldMap(def, set);
    if (fields.empty()) return Ok();
    std::vector<std::string> ids;
    for (const auto& [f, t] : fields) ids.push_back(t);
    auto defs = Definitions(ctx, *d_.tables, project, ids);
    if (!defs) return Fail(defs.error());
    for (const auto& [field, dept_table] : fields) {
      const std::vector<std::string> named = IdsOf(request_copy.value(field, Json()));
      auto dd = defs->find(dept_table);
      // A field that names no department, or whose table has no definition, costs no query.
      if (named.empty() || dd == defs->end()) continue;
      sql::QueryOption q;
      q.project = Json{{"id", 1}, {"tableSetting", 1}, {"tableDataSetting", 1}};
      std::vector<Json> depts;
      if (auto n = d_.records->Query(ctx, project, dept_table, q, RelateMapping(), dd->second, depts); !n) {
        return Fail(n.error());
      }
      const std::set<std::string> wanted(named.begin(), named.end());
      // One transaction covers all the departments named by this field: a list that can't be
      // parsed in one of them undoes the updates of the others.
      auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
        for (const auto& dept : depts) {
          auto did = dept.find("id");
          if (did == dept.end() || !did->is_string() || !wanted.count(did->get<std::string>())) continue;
          if (auto ts = dept.find("tableSetting");
              ts != dept.end() && ts->is_string() && !ts->get<std::string>().empty()) {
            auto list = ParseList(*ts);
            if (!list) return Fail(list.error());
            bool whole = false;
            for (const auto& t : *list) whole = whole || (t.is_object() && t.value("id", Json()) == def.id);
            if (whole) continue;  // the department already sees the whole table
          }
          Json entries = Json::array();
          auto tds = dept.find("tableDataSetting");
          if (tds != dept.end() && tds->is_string() && !tds->get<std::string>().empty()) {
            auto list = ParseList(*tds);
            if (!list) return Fail(list.error());
            entries = std::move(*list);
          }
          // With tableDataSetting [{"table":{"id":"T"},"selectRecord":[{"id":"r1"}]}], a new
          // record r2 of table T is appended to that selectRecord. Without an entry for T, a new
          // entry holding just r2 is added.
          const Json item{{"id", id}, {"name", request_copy.value("name", Json())}};
          bool found = false, changed = false;
          for (auto& e : entries) {
            if (!e.is_object() || !e.contains("table") || !e["table"].is_object() ||
                e["table"].value("id", Json()) != def.id) {
              continue;
            }
            // Set before selectRecord is examined, so an entry whose selection is not an array is
            // left as it is and gets no second entry beside it.
            found = true;
            Json& sel = e["selectRecord"];
            if (!sel.is_array()) break;
            bool listed = false;
            for (const auto& r : sel) listed = listed || (r.is_object() && r.value("id", Json()) == id);
            if (!listed) {
              sel.push_back(item);
              changed = true;
            }
            break;
          }
          if (!found) {
            entries.push_back(
                Json{{"table", {{"id", def.id}, {"title", def.title}}}, {"selectRecord", Json::array({item})}});
            changed = true;
          }
          // A department that already lists the record is not written again.
          if (!changed) continue;
          // The column holds text, so the whole list is serialized again, the other tables'
          // entries included.
          if (auto n = tx.Update(ctx, project, dept_table, *did, sql::Item(Json{{"tableDataSetting", entries.dump()}}));
              !n) {
            return Fail(n.error());
          }
        }
        return Ok();
      });
      if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTx, Json(), ""));
    }
    return Ok();
  }

  // A new department: its whole-table grants W, its record grants R, its users.
  std::vector<std::string> table_list;
  // The set answers whether a table is granted whole; table_list gathers each table once for the
  // definitions query below.
  std::set<std::string> whole;
  for (const auto& t : IdsOf(request_copy.value("tableSetting", Json()))) {
    if (whole.insert(t).second) table_list.push_back(t);
  }
  std::map<std::string, std::vector<std::string>> records;
  const Json tds = request_copy.value("tableDataSetting", Json());
  if (tds.is_array()) {
    for (const auto& e : tds) {
      if (!e.is_object() || !e.contains("table") || !e["table"].is_object()) continue;
      const Json tid = e["table"].value("id", Json());
      // A whole-table grant covers the record grants of the same table, so these are dropped and
      // no table is handled by both passes below.
      if (!tid.is_string() || whole.count(tid.get<std::string>())) continue;
      const std::string t = tid.get<std::string>();
      // Must be asked before records[t] creates the key. Two entries for T with [r1,r2] and
      // [r2,r3] then give T once in table_list and [r1,r2,r3] in records.
      if (!records.count(t)) table_list.push_back(t);
      auto& ids = records[t];
      for (const auto& r : IdsOf(e.value("selectRecord", Json()))) {
        if (std::find(ids.begin(), ids.end(), r) == ids.end()) ids.push_back(r);
      }
    }
  }
  const std::vector<std::string> users = IdsOf(request_copy.value("users", Json()));
  if (!users.empty()) {
    std::vector<sql::Row> rows;
    for (const auto& u : users) {
      entity::UserDept link;
      link.user_id = u;
      link.dept_id = id;
      link.table_id = def.id;
      rows.push_back(link.ToRow());
    }
    if (auto n = d_.db->Save(ctx, project, entity::UserDept::TableName(),
                             sql::Item(rows, &detail::ModelOf<entity::UserDept>()));
        !n) {
      // A failure to link the users is logged and the grants below still go ahead, unlike a failed
      // grant, which ends the call.
      log::WithContext(ctx).Error("添加记录时添加用户部门关系失败:{}", n.error().Text());
    }
  }
  if (!table_list.empty()) {
    auto defs = Definitions(ctx, *d_.tables, project, table_list);
    if (!defs) return Fail(defs.error());
    // Adds the new department to one table's records: to all the rows read when only is null,
    // otherwise to those whose ids it lists.
    auto pass = [&](const std::string& table, const std::vector<std::string>* only) -> Status {
      auto td = defs->find(table);
      if (td == defs->end()) return Ok();
      const std::string field = TableDataStore::GetNewTableDeptField(td->second, def.id);
      // A table without a field for this department table has nowhere to store the link and is
      // skipped.
      if (field.empty()) return Ok();
      sql::QueryOption q;
      q.project = Json{{"id", 1}, {field, 1}};
      if (only != nullptr) q.filter = Json{{"id", *only}};
      std::vector<Json> rows;
      if (auto n = d_.records->Query(ctx, project, table, q, RelateMapping(), td->second, rows); !n) {
        return Fail(n.error());
      }
      auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
        for (const auto& r : rows) {
          auto rid = r.find("id");
          if (rid == r.end()) continue;
          Json list = Json::array();
          auto v = r.find(field);
          // Stays true for an empty or absent field, which then starts a list with the new id
          // alone. A field holding ["d1"] becomes ["d1","d2"] for department d2, while one already
          // naming d2 is left unwritten.
          bool changed = true;
          if (v != r.end() && v->is_string() && !v->get<std::string>().empty()) {
            auto parsed = ParseList(*v);
            if (!parsed) return Fail(parsed.error());
            list = std::move(*parsed);
            changed = std::find(list.begin(), list.end(), Json(id)) == list.end();
          }
          if (!changed) continue;
          list.push_back(id);
          if (auto n = tx.Update(ctx, project, table, *rid, sql::Item(Json{{field, list.dump()}})); !n) {
            return Fail(n.error());
          }
        }
        return Ok();
      });
      if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTx, Json(), ""));
      return Ok();
    };
    // Whole tables and record grants share the same step; the first error stops the remaining
    // tables.
    for (const auto& t : whole) {
      if (auto st = pass(t, nullptr); !st) return st;
    }
    for (const auto& [t, ids] : records) {
      if (auto st = pass(t, &ids); !st) return st;
    }
  }
  // The caller's login context names his departments' grants: it is built again.
  if ((!users.empty() || !table_list.empty()) && d_.permissions && d_.users) {
    // Comes after the links and grants are written, so that the rebuilt context can take them in.
    // The user is the one who made the request, not those listed in the department.
    auto caller = d_.users->Get(ctx, project, in.user_id);
    if (!caller) return Fail(caller.error());
    // The call is made for its effect: the returned information is dropped and just a failure is
    // passed on.
    if (auto info = d_.permissions->GetUserInfoInit(ctx, project, *caller); !info) return Fail(info.error());
  }
  return Ok();
}

}  // namespace core::tabledata
