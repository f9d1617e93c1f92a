// The batch update: one document written into every record a filter selects. The plain path writes each record in
// a transaction of its own (row, parent links, focus flag, configuration row) followed by its data-point message,
// then starts the flows; the "$inc" path reads the selected records locked in one transaction and writes there
// what it computes from them (time shifts, related-list changes, the sums of the numeric increments, configuration
// increments) with the rest of the document, then publishes the sums it wrote.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "entity/permission.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "schema/row_forms.h"
#include "schema/row_type.h"
#include "schema/table_schema_store.h"
#include "sql/client.h"
#include "tabledata/batch_steps.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/permission_service.h"
#include "tabledata/query_digest.h"
#include "tabledata/record_lock.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"
#include "tabledata/value_treatment.h"
#include "util/json_text.h"
#include "util/log_head.h"
#include "util/number_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

Error BatchUpdateNoDocument() { return New400Response(kCodeProxyEmpty, "记录数据为空"); }

std::vector<std::string> TextIds(const std::vector<Json>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) {
    auto id = r.find("id");
    if (id != r.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// The members a row value leaves out because they hold their type's zero value (null, false, 0, ""), limited to
// the table's columns: written on their own so that a batch can set a value back to zero.
Json ZeroValues(const Json& doc, const ColumnMap& cols) {
  Json out = Json::object();
  for (const auto& [k, v] : doc.items()) {
    auto c = cols.find(k);
    if (c == cols.end() || k == "id") continue;
    const std::string& type = c->second.data_type;
    const bool zero =
        v.is_null() || (v.is_boolean() && !v.get<bool>() && type == "boolean") ||
        (v.is_number() && v.get<double>() == 0 && type == "number") ||
        (v.is_string() && v.get_ref<const std::string&>().empty() && type == "string" && c->second.format.empty());
    if (zero) out[k] = v;
  }
  return out;
}

bool IsRelatedList(const ExcelColNameTypeExt& c) {
  return c.data_type == "array" && (!c.relate_field.empty() || !c.relate_to.empty() || c.field_type == "select");
}

// The ids a special change names: texts, and the "id" of objects.
std::vector<std::string> ChangeElements(const Json& v) {
  std::vector<std::string> out;
  auto id_of = [&](const Json& o) {
    auto id = o.find("id");
    if (id != o.end() && id->is_string()) out.push_back(id->get<std::string>());
  };
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
      if (e.is_object()) id_of(e);
    }
  } else if (v.is_object()) {
    id_of(v);
  }
  return out;
}

// A stored record's list and object columns held as JSON text, decoded in place (a text that does not decode
// stays).
void DecodeStructuredTexts(Json& rec, const ColumnMap& cols) {
  if (!rec.is_object()) return;
  for (auto& [k, v] : rec.items()) {
    if (k == "id" || !v.is_string() || v.get_ref<const std::string&>().empty()) continue;
    auto c = cols.find(k);
    if (c == cols.end() || (c->second.data_type != "array" && c->second.data_type != "object")) continue;
    auto parsed = util::ParseJson(v.get<std::string>());
    if (parsed && ((c->second.data_type == "array" && parsed->is_array()) ||
                   (c->second.data_type == "object" && parsed->is_object()))) {
      v = std::move(*parsed);
    }
  }
}

// Whether the change of `doc` (and of the increment entries `changed` name) writes a value of a unique property.
bool WritesUnique(const entity::TableSchema& def, const Json& doc, const std::set<std::string>& changed = {}) {
  const Json* props = schema::Properties(def);
  if (props == nullptr) return false;
  for (const auto& [key, prop] : props->items()) {
    if (!prop.is_object() || prop.value("unique", Json()) != Json(true)) continue;
    if (changed.contains(key)) return true;
    if (auto v = doc.find(key); v != doc.end() && !v->is_null()) return true;
  }
  return false;
}

// The records a batch update writes, each with the document it stores: their places in the selection name them.
std::vector<TableDataStore::UniqueCandidate> SelectionCandidates(const std::vector<std::string>& ids,
                                                                 const std::vector<const Json*>& docs) {
  std::vector<TableDataStore::UniqueCandidate> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({i, Json(ids[i]), docs[i]});
  return out;
}

struct SpecialChange {
  std::string column;
  bool increase = true;
  Json value;
};

// The stored number plus the increment. Two integers add exactly, and a sum past int64 is refused before anything
// is published or written; an integer column whose sum comes out fractional or out of range is refused the same.
Result<Json> AddNumbers(const std::string& key, const Json& stored, const Json& inc) {
  auto a = util::GetFloatNumber(stored);
  if (!a) return Fail(a.error());
  auto b = util::GetFloatNumber(inc);
  if (!b) return Fail(b.error());
  const auto whole = [](const Json& j, int64_t& out) {
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      out = static_cast<int64_t>(j.get<uint64_t>());
      return true;
    }
    if (j.is_number_integer()) {
      out = j.get<int64_t>();
      return true;
    }
    return false;
  };
  int64_t x = 0;
  int64_t y = 0;
  if (whole(stored, x)) {
    if (whole(inc, y)) {
      int64_t sum = 0;
      if (__builtin_add_overflow(x, y, &sum)) return Fail(schema::NumberOutOfRange(key));
      return Json(sum);
    }
    // An integer stored value is an integer column: the sum must fit it.
    const double sum = *a + *b;
    if (!std::isfinite(sum) || (std::floor(sum) == sum && !schema::FitsInt64(sum))) {
      return Fail(schema::NumberOutOfRange(key));
    }
    return Json(sum);
  }
  return Json(*a + *b);
}

// One record of a batch update, in its transaction `tx`: its row (and its zero values), its parent links when they
// change, the operating user's focus mark (`focus`) and its configuration row (`config`).
Status UpdateOneRecord(sql::SimpleClient& tx, const Ctx& ctx, std::string_view project, const std::string& table,
                       const std::string& id, const entity::TableSchema& def, const schema::Record& row,
                       const Json& zero_values, const TableDataStore::ParentLinks& links,
                       const std::optional<bool>& focus, const std::string& operating_user,
                       const std::optional<schema::Record>& config) {
  if (auto n = tx.Update(ctx, project, table, Json(id), row.Item()); !n) return Fail(n.error());
  if (!zero_values.empty()) {
    if (auto n = tx.Update(ctx, project, table, Json(id), sql::Item(zero_values)); !n) return Fail(n.error());
  }
  if (links.has_change) {
    sql::QueryOption del;
    del.filter = Json{{"tableDataId", id}, {"tableId", def.id}};
    if (auto n = tx.DeleteFilter(ctx, project, batch::kLinkTable, del); !n) return Fail(n.error());
    if (!links.links.empty()) {
      std::vector<sql::Row> rows;
      rows.reserve(links.links.size());
      for (const auto& l : links.links) rows.push_back(l.ToRow());
      auto n = tx.Create(ctx, project, batch::kLinkTable, sql::Item(rows, &detail::ModelOf<entity::TableDataParent>()));
      if (!n) return Fail(n.error());
    }
  }
  if (focus) {
    sql::QueryOption which;
    which.filter = Json{{"userId", operating_user}, {"tableId", table}, {"tableDataId", id}};
    const Json set{{"focus", *focus}};
    if (auto n = tx.UpdateMany(ctx, project, batch::kFocusTable, which, sql::Item(set)); !n) {
      return Fail(n.error());
    }
  }
  if (config) {
    sql::QueryOption which;
    which.filter = Json{{"tableInfo", table}, {"tableData", id}};
    if (auto n = tx.UpdateMany(ctx, project, batch::kConfigTable, which, config->Item()); !n) {
      return Fail(n.error());
    }
  }
  return Ok();
}

}  // namespace

Result<bool> TableDataWriter::Privileged(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                         const std::string& request_type) const {
  if (request_type == kTriggerService) return true;
  if (!d_.root_user.empty() && user_id == d_.root_user) return true;
  Status err = Ok();
  const bool admin = IsAdmin(ctx, project, user_id, &err);
  if (!err) return Fail(err.error());
  return admin;
}

Result<int64_t> TableDataWriter::UpdateMany(const Ctx& ctx, InputParam in, std::string* field) const {
  std::string f;
  auto out = UpdateManySteps(ctx, in, f);
  if (field != nullptr) *field = f;
  return out;
}

Result<int64_t> TableDataWriter::UpdateManySteps(const Ctx& ctx, InputParam& in, std::string& field) const {
  if (!in.doc || !in.doc->is_object()) return Fail(BatchUpdateNoDocument());
  Json& doc = *in.doc;
  if (!in.query) in.query = std::make_shared<sql::QueryOption>();
  sql::QueryOption& q = *in.query;
  const std::string& project = in.project_id;
  const std::string& table = in.table_id;

  // 1-2. The table, its columns and the selection in the store's form.
  field = table;
  if (auto st = batch::CheckWriteNames(table, doc); !st) return Fail(st.error());
  if (auto st = d_.records->CheckCollection(ctx, project, table); !st) return Fail(st.error());
  auto cols = GetTableSchemaColsNameMap(ctx, *d_.tables, project, table);
  if (!cols) return Fail(cols.error());
  if (auto st = batch::PrepareBatchQuery(q, *cols); !st) return Fail(st.error());
  field.clear();

  // The definition.
  auto def_read = batch::ReadDefinition(
      ctx, *d_.tables, project, table,
      Json{{"schema", 1}, {"function", 1}, {"id", 1}, {"title", 1}, {"permission", 1}, {"creator", 1}});
  if (!def_read) return Fail(def_read.error());
  const entity::TableSchema def = *def_read ? std::move(**def_read) : entity::TableSchema();
  const bool device = batch::HasFunction(def, "device");

  // The selection, then the caller's right to edit every selected record.
  for (const auto& [k, c] : *cols) q.project[k] = 1;
  q.project["_settings"] = 1;
  std::vector<Json> selected;
  if (auto n = d_.records->Query(ctx, project, table, q, RelateMapping(), def, selected); !n) return Fail(n.error());
  const std::vector<std::string> ids = TextIds(selected);
  if (auto st = CheckWriteRights(ctx, project, in.user_id, in.request_type, def, table, ids); !st) {
    return Fail(st.error());
  }

  // The document's values. A unique value it sets on two records or more clashes within the batch, whatever is
  // stored: refused before anything is written. Against the stored records it is checked under the table's writer
  // lock, in the transaction that writes it.
  const Json request_copy = util::DeepCopy(doc);
  if (auto st = CheckTablePropertyDefaultWithoutUnique(def, doc); !st) return Fail(st.error());
  if (auto st =
          TableDataStore::CheckUniqueWithin(def, SelectionCandidates(ids, std::vector<const Json*>(ids.size(), &doc)));
      !st) {
    return Fail(st.error());
  }
  for (auto& rec : selected) DecodeStructuredTexts(rec, *cols);
  if (doc.contains("$inc")) return IncrementPath(ctx, in, def, *cols, ids);

  // 7-8. The plain path: one row value for every record.
  detail::CompleteStamp(doc, "modifyUser", "modifyTime", in.user_id, *d_.clock);
  if (auto t = doc.find("createTime"); t != doc.end() && t->is_string()) {
    const std::string text = t->get<std::string>();
    auto parsed = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
    if (!parsed) {
      field = table;
      return Fail(parsed.error());
    }
    *t = parsed->Rfc3339();
  }
  const Json zero_values = ZeroValues(doc, *cols);
  auto row = GetExtStruct(ctx, project, table, doc);
  if (!row) return Fail(detail::RowFailure(row.error(), kCodeWriteRow));
  auto mu = doc.find("modifyUser");
  const std::string operating_user = mu != doc.end() && mu->is_string() ? mu->get<std::string>() : d_.root_user;

  // The stored records the flows get.
  std::vector<Json> stored;
  if (!ids.empty()) {
    sql::QueryOption fq;
    fq.filter = Json{{"id", ids}};
    fq.project = Json::object();
    for (const auto& [k, c] : *cols) fq.project[k] = 1;
    fq.project["_settings"] = 1;
    if (auto n = d_.records->Query(ctx, project, table, fq, RelateMapping(), def, stored); !n) return Fail(n.error());
  }
  std::optional<schema::Record> config;
  if (auto s = doc.find("_settings"); s != doc.end() && s->is_object() && !s->empty()) {
    Json map = *s;
    auto rec = d_.tables->GetExtStruct(ctx, project, table, map);
    if (!rec) return Fail(detail::RowFailure(detail::RowFailure(rec.error(), kCodeWriteRow), kCodeTxFailed));
    config = std::move(*rec);
  }
  std::optional<bool> focus;
  if (auto fv = doc.find("focus"); device && fv != doc.end() && fv->is_boolean()) focus = fv->get<bool>();

  // Each record in a transaction of its own, then its data-point message. A unique value reaches one record
  // only (see 5): its transaction takes the table's writer lock and checks the value against the stored records.
  const bool unique_written = WritesUnique(def, doc);
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const auto links = TableDataStore::GetParentRecord(Json(id), doc, def);
    std::optional<Error> refused;
    auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
      refused.reset();
      if (unique_written) {
        if (auto locked = LockTableWriters(ctx, tx, project, def.id); !locked) return locked;
        if (auto free = d_.records->CheckUniqueValues(ctx, tx, project, def, {{i, Json(id), &doc}}); !free) {
          refused = free.error();
          return free;
        }
      }
      return UpdateOneRecord(tx, ctx, project, table, id, def, *row, zero_values, links, focus, operating_user, config);
    });
    if (!st && refused) return Fail(*refused);
    if (!st) return Fail(Wrap400ErrResponse(st.error(), kCodeTxFailed, Json(), ""));
    if (auto sent = SendTableFieldData(ctx, project, Json(id), def, doc); !sent) {
      return Fail(Wrap400ErrResponse(sent.error(), kCodeDataMessage, Json(), ""));
    }
  }

  // Flows of every stored record.
  StartUpdateFlows(ctx, in, def, request_copy, stored, operating_user);
  return static_cast<int64_t>(ids.size());
}

Result<int64_t> TableDataWriter::IncrementPath(const Ctx& ctx, InputParam& in, const entity::TableSchema& def,
                                               const ColumnMap& cols, const std::vector<std::string>& ids) const {
  Json& doc = *in.doc;
  const std::string& project = in.project_id;
  const std::string& table = in.table_id;
  const auto count = static_cast<int64_t>(ids.size());
  const Json inc = doc["$inc"];
  if (!inc.is_object() || ids.empty()) return count;

  // Special changes, configuration increments and plain increments.
  std::vector<SpecialChange> specials;
  Json settings = Json::object();
  Json plain = Json::object();
  for (const auto& [k, v] : inc.items()) {
    if (detail::StartsWith(k, "_specialinc_")) {
      specials.push_back({k.substr(12), true, v});
    } else if (detail::StartsWith(k, "_specialdec_")) {
      specials.push_back({k.substr(12), false, v});
    } else if (detail::StartsWith(k, "_settings")) {
      settings[k] = v;
    } else {
      plain[k] = v;
    }
  }
  const bool sums_too = !plain.empty() || !settings.empty();
  std::set<std::string> changed_columns;
  for (const auto& sp : specials) changed_columns.insert(sp.column);
  for (const auto& [k, v] : plain.items()) changed_columns.insert(k);

  // The rest of the document, written with the sums to every selected record. Built before the transaction, which
  // then finds the table's row type made and needs no other connection while it holds its locks.
  doc.erase("$inc");
  detail::CompleteStamp(doc, "modifyUser", "modifyTime", in.user_id, *d_.clock);
  const auto tx_failure = [](const Error& e) { return Fail(detail::RowFailure(e, kCodeTxFailed)); };
  // (Special changes alone leave the rest unwritten, and a rest that makes no row value does not matter then.)
  auto rest = GetExtStruct(ctx, project, table, doc);
  if (!rest && sums_too) return tx_failure(detail::RowFailure(rest.error(), kCodeWriteRow));

  // Whether there are configuration rows to add to (a project may have no such table yet: a failed statement would
  // end the transaction on PostgreSQL, so this is asked before it).
  sql::QueryOption config_query;
  config_query.filter = Json{{"tableInfo", table}, {"tableData", ids}};
  bool has_configs = false;
  if (!settings.empty()) {
    sql::QueryOption probe = config_query;
    probe.project = Json{{"id", 1}};
    probe.limit = 1;
    std::vector<sql::Row> any;
    if (auto n = d_.db->FindFilter(ctx, project, batch::kConfigTable, probe, sql::Dest(any)); !n) {
      return Fail(n.error());
    }
    has_configs = !any.empty();
  }

  // Every change is computed from the values read, locked, inside the transaction that writes it: a concurrent
  // writer of the same records waits for it and then reads what it wrote, so no change is lost.
  struct Sum {
    std::string id;
    Json values;
  };
  std::vector<Sum> sums;
  std::optional<Error> as_raised;  // a failure answered unchanged rather than as the transaction's
  // A unique property the change writes: the table's writers are locked first (before the records, the order every
  // writer takes them in), and what each record comes to hold is checked before the transaction commits.
  const bool unique_written = WritesUnique(def, sums_too ? doc : Json::object(), changed_columns);
  std::map<std::string, size_t> place;
  for (size_t i = 0; i < ids.size(); ++i) place.emplace(ids[i], i);
  auto st = d_.db->Transaction(ctx, [&](sql::SimpleClient& tx) -> Status {
    sums.clear();
    as_raised.reset();
    std::vector<Json> stores(ids.size(), sums_too ? doc : Json::object());
    const auto raise = [&](Error e) {
      as_raised = e;
      return Status(Fail(std::move(e)));
    };
    const auto unique_held = [&]() -> Status {
      if (!unique_written) return Ok();
      std::vector<const Json*> docs;
      docs.reserve(stores.size());
      for (const auto& d : stores) docs.push_back(&d);
      if (auto free = d_.records->CheckUniqueValues(ctx, tx, project, def, SelectionCandidates(ids, docs)); !free) {
        return raise(free.error());
      }
      return Ok();
    };
    if (unique_written) {
      if (auto locked = LockTableWriters(ctx, tx, project, def.id); !locked) return locked;
    }
    sql::QueryOption which;
    which.filter = Json{{"id", ids}};
    which.sort = sql::SortMap{{"id", 1}};  // one locking order for every writer: overlapping batches do not deadlock
    which.project = Json::object();
    for (const auto& [k, c] : cols) which.project[k] = 1;
    for (const auto& [k, v] : plain.items()) which.project[k] = 1;
    auto locked = ReadInTransaction(ctx, tx, *d_.records, project, table, def, which, true);
    if (!locked) return Fail(locked.error());
    // What a locked record comes to hold beside the rest of the document.
    const auto holds = [&](const Json& rid, const Json& values) {
      if (!unique_written || !rid.is_string()) return;
      auto at = place.find(rid.get<std::string>());
      if (at == place.end()) return;
      for (const auto& [k, v] : values.items()) stores[at->second][k] = v;
    };

    // Special changes, record by record.
    for (auto& rec : *locked) {
      if (specials.empty()) break;
      auto rid = rec.find("id");
      if (rid == rec.end() || !rid->is_string()) continue;
      DecodeStructuredTexts(rec, cols);
      Json update = Json::object();
      for (const auto& sp : specials) {
        auto c = cols.find(sp.column);
        if (sp.column.empty() || c == cols.end()) continue;
        auto stored = rec.find(sp.column);
        if (!c->second.format.empty()) {
          auto amount = util::GetFloatNumber(sp.value);
          if (!amount) {
            return raise(Errorf(
                fmt::format("字段 {} 特殊修改值 {} 转数字失败:{}", sp.column, sp.value.dump(), amount.error().Text())));
          }
          if (stored == rec.end() || !stored->is_string()) continue;
          const std::string text = stored->get<std::string>();
          auto t = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local());
          if (!t) return raise(t.error());
          const double whole = std::trunc(*amount);
          if (!std::isfinite(whole) || std::fabs(whole) > 1e15) {
            return raise(Errorf(fmt::format("字段 {} 特殊修改值 {} 转数字失败:超出范围", sp.column, sp.value.dump())));
          }
          const auto secs = static_cast<int64_t>(whole);
          update[sp.column] = t->AddSeconds(sp.increase ? secs : -secs).TruncateSecond().Local().Rfc3339();
        } else if (IsRelatedList(c->second)) {
          const std::vector<std::string> change = ChangeElements(sp.value);
          if (!sp.value.is_array() && !sp.value.is_object()) continue;
          std::vector<std::string> list;
          if (stored != rec.end() && stored->is_array()) list = util::InterfaceListToStringList(*stored);
          if (sp.increase) {
            for (const auto& e : change) {
              if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
            }
          } else {
            std::erase_if(
                list, [&](const std::string& e) { return std::find(change.begin(), change.end(), e) != change.end(); });
          }
          update[sp.column] = Json(list).dump();
        }
      }
      if (update.empty()) continue;
      holds(*rid, update);
      auto row = GetExtStruct(ctx, project, table, update);
      if (!row) return raise(row.error());
      if (auto n = tx.Update(ctx, project, table, *rid, row->Item()); !n) return raise(n.error());
    }
    if (!sums_too) return unique_held();

    // The sums of the plain increments; a sum of 0 is written on its own, as a row value would leave it out.
    for (const auto& rec : *locked) {
      auto rid = rec.find("id");
      if (rid == rec.end() || !rid->is_string()) continue;
      Json values = Json::object();
      for (const auto& [k, v] : plain.items()) {
        auto stored = rec.find(k);
        if (stored == rec.end()) continue;
        auto sum = AddNumbers(k, *stored, v);
        if (!sum) return raise(sum.error());
        values[k] = std::move(*sum);
      }
      if (values.empty()) continue;
      Json zero = Json::object();
      for (const auto& [k, v] : values.items()) {
        if (v.get<double>() == 0) zero[k] = 0;
      }
      auto row = GetExtStruct(ctx, project, table, values);
      if (!row) return Fail(detail::RowFailure(row.error(), kCodeWriteRow));
      if (auto n = tx.Update(ctx, project, table, *rid, row->Item()); !n) return Fail(n.error());
      if (!zero.empty()) {
        if (auto n = tx.Update(ctx, project, table, *rid, sql::Item(zero)); !n) return Fail(n.error());
      }
      holds(*rid, values);
      sums.push_back({rid->get<std::string>(), std::move(values)});
    }

    // Configuration increments: a "_settings,<column>" entry adds its numbers to the members of that column's
    // stored document in each selected record's configuration row.
    if (has_configs) {
      sql::QueryOption cq = config_query;
      cq.lock_rows = true;
      std::vector<sql::Row> configs;
      if (auto n = tx.FindMany(ctx, project, batch::kConfigTable, cq, sql::Dest(configs)); !n) return Fail(n.error());
      for (const auto& cfg : configs) {
        auto cid = cfg.find("id");
        if (cid == cfg.end() || !cid->is_string()) continue;
        Json set = Json::object();
        for (const auto& [k, v] : settings.items()) {
          std::string column = k;
          for (size_t at = column.find("_settings,"); at != std::string::npos; at = column.find("_settings,")) {
            column.erase(at, 10);
          }
          auto cur = cfg.find(column);
          if (cur == cfg.end() || !v.is_object()) continue;
          Json value = Json::object();
          if (cur->is_string() && !cur->get_ref<const std::string&>().empty()) {
            auto parsed = util::ParseJson(cur->get<std::string>());
            if (parsed && parsed->is_object()) value = std::move(*parsed);
          } else if (cur->is_object()) {
            value = *cur;
          }
          for (const auto& [member, add] : v.items()) {
            auto a = util::GetFloatNumber(value.value(member, Json()));
            if (!a) return Fail(a.error());
            auto b = util::GetFloatNumber(add);
            if (!b) return Fail(b.error());
            value[member] = *a + *b;
          }
          set[column] = value.dump();
        }
        if (set.empty()) continue;
        if (auto n = tx.Update(ctx, project, batch::kConfigTable, *cid, sql::Item(set)); !n) return Fail(n.error());
      }
    }

    if (auto free = unique_held(); !free) return free;

    // The rest of the document for every selected record.
    sql::QueryOption all;
    all.filter = Json{{"id", ids}};
    if (auto n = tx.UpdateMany(ctx, project, table, all, rest->Item()); !n) return Fail(n.error());
    return Ok();
  });
  if (!st) {
    if (as_raised) return Fail(*as_raised);
    return tx_failure(st.error());
  }

  // The data-point values of the sums as they were written.
  for (const auto& s : sums) {
    if (auto sent = SendTableFieldData(ctx, project, Json(s.id), def, s.values); !sent) {
      return Fail(Wrap400ErrResponse(sent.error(), kCodeDataMessage, Json(), ""));
    }
  }
  return count;
}

void TableDataWriter::StartUpdateFlows(const Ctx& ctx, const InputParam& in, const entity::TableSchema& def,
                                       const Json& request_copy, const std::vector<Json>& stored,
                                       const std::string& user) const {
  auto lg = log::WithContext(ctx);
  if (!d_.flows || !d_.pool) {
    if (!stored.empty()) lg.Debug("未配置流程触发,表 {} 的批量修改不触发流程", in.table_id);
    return;
  }
  struct Event {
    const char* type;
    const char* module;
    const char* failure;
  };
  for (const auto& rec : stored) {
    if (log::Logger::Enabled(log::Level::kDebug))
      lg.Debug("触发数据表记录的批量修改流程节点 {}", rec.value("id", Json()).dump());
    for (const Event& e : {Event{"工作表记录修改", "流程触发更新记录", "表记录修改"},
                           Event{"新增或更新记录时", "流程触发新增或更新记录", "新增或更新记录时"}}) {
      Json data = request_copy.is_object() ? request_copy : Json::object();
      if (rec.is_object()) {
        for (const auto& [k, v] : rec.items()) {
          if (!data.contains(k)) data[k] = v;
        }
      }
      data["id"] = rec.value("id", Json());
      data["extFlowType"] = e.type;
      data["_title"] = def.title;
      data["_table"] = def.id;
      Ctx from = NewTaskCtx(ctx);
      from.project_id = in.project_id;
      from.module = e.module;
      auto st = d_.pool->Submit(
          from, [flows = d_.flows, project = in.project_id, table = in.table_id, trigger = in.request_type, user,
                 data = std::move(data), before = rec, failure = std::string(e.failure)](const Ctx& task_ctx) {
            if (auto r = flows->TriggerExtModifyFlow(task_ctx, project, table, trigger, data, before, "", user); !r) {
              log::WithContext(task_ctx).Error("{} {} 流程触发失败,{}", failure, util::LogHead(data),
                                               util::LogHead(r.error().Text(), util::kLogQuoteBytes / 2));
            }
          });
      if (!st) lg.Error("表 {} 的批量修改流程触发未能提交,{}", in.table_id, st.error().Text());
    }
  }
}

}  // namespace core::tabledata
