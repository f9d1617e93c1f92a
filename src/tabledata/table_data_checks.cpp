// The checks the record services run before they read or write: the table exists, the id, the name and a unique
// value are free. Each is one count; the values are compared exactly as given.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "schema/row_forms.h"
#include "sql/client.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A value in its default printed form: scalars as text, documents and lists as JSON.
std::string Printed(const Json& v) {
  if (v.is_string() || v.is_number() || v.is_boolean()) return entity::ToString(v);
  if (v.is_null()) return "<nil>";
  return v.dump();
}

bool EmptyValue(const Json& v) {
  if (v.is_array() || v.is_object()) return v.empty();
  if (v.is_string()) return v.get<std::string>().empty() || v.get<std::string>() == "[]";
  return false;
}

bool IsUnique(const Json& prop) {
  if (!prop.is_object()) return false;
  auto u = prop.find("unique");
  return u != prop.end() && u->is_boolean() && u->get<bool>();
}

// The value of `key` a record stores, when uniqueness applies to it (null and empty values never clash).
const Json* UniqueValueOf(const TableDataStore::UniqueCandidate& r, const std::string& key) {
  if (r.doc == nullptr || !r.doc->is_object()) return nullptr;
  auto it = r.doc->find(key);
  if (it == r.doc->end() || it->is_null() || EmptyValue(*it)) return nullptr;
  return &*it;
}

// A value's identity when the records of one write are compared with each other: a number by its value (1 and 1.0
// are one value, as the stores compare them), anything else by its JSON text.
std::string Identity(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return "n" + v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return "n" + std::to_string(static_cast<int64_t>(d));
    return fmt::format("n{}", d);
  }
  return "j" + v.dump();
}

std::string IdKey(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

Error Taken(const std::optional<size_t>& index, const std::string& key, const Json& title, const Json& value) {
  if (!index) {
    return New400ErrResponse(kCodeUniqueTaken, Json{{"title", title}},
                             fmt::format("[{}]的值[{}]已被占用", Printed(title), Printed(value)));
  }
  return New400ErrResponse(kCodeUniqueTaken, Json{{"title", title}, {"index", *index}, {"key", key}, {"value", value}},
                           fmt::format("记录[{}]的[{}]的值[{}]已被占用", *index, Printed(title), Printed(value)));
}

// Whether the values of a property may be asked for as one list: plain texts and numbers, compared by the stores
// as they compare one value (a time or a relation is asked for one by one, as a single write asks).
bool Listable(const Json& prop, const Json& v) {
  const std::string type = prop.value("type", "");
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string() && prop.value("format", "").empty();
  return false;
}

constexpr size_t kUniqueList = 500;

}  // namespace

Status TableDataStore::CheckCollection(const Ctx& ctx, std::string_view project, const std::string& table_id) const {
  if (Trim(table_id).empty()) return Fail(New400Response(kCodeTableIdEmpty, "表id为空"));
  sql::QueryOption q;
  q.filter = Json{{"id", table_id}};
  auto n = db_->Count(ctx, project, entity::Table::TableName(), q, &detail::ModelOf<entity::Table>());
  if (!n) return Fail(n.error());
  if (*n == 0) {
    return Fail(New400ErrResponse(kCodeTableMissing, Json{{"id", table_id}}, fmt::format("表ID {} 不存在", table_id)));
  }
  return Ok();
}

Status TableDataStore::CheckID(const Ctx& ctx, std::string_view project, const std::string& table_id,
                               const std::string& id, const std::string& old_id) const {
  if (Trim(id).empty()) return Fail(New400Response(kCodeIdEmpty, ""));
  if (id == old_id) return Ok();
  sql::QueryOption q;
  q.filter = Json{{"id", id}};
  auto n = db_->Count(ctx, project, table_id, q, nullptr);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(New400Response(kCodeIdTaken, fmt::format("编号[{}]已被占用", id)));
  return Ok();
}

Status TableDataStore::CheckName(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                 const std::string& id, const std::string& name) const {
  if (Trim(name).empty()) return Fail(New400Response(kCodeNameEmpty, ""));
  sql::QueryOption q;
  q.filter = Json{{"id", {{"$ne", id}}}, {"name", name}};
  auto n = db_->Count(ctx, project, table_id, q, nullptr);
  if (!n) return Fail(n.error());
  if (*n > 0) return Fail(New400Response(kCodeNameTaken, fmt::format("名称[{}]已被占用", name)));
  return Ok();
}

Status TableDataStore::CheckUniqueField(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                        const Json& id, const std::string& field, const Json& value, const Json& title,
                                        sql::SimpleClient* tx) const {
  if (EmptyValue(value)) return Ok();
  sql::QueryOption q;
  q.filter = Json::object();
  q.filter["id"] = Json{{"$ne", id}};
  q.filter[field] = value;
  auto n =
      tx != nullptr ? tx->FindCount(ctx, project, table_name, q) : db_->Count(ctx, project, table_name, q, nullptr);
  if (!n) return Fail(n.error());
  if (*n > 0) {
    return Fail(New400ErrResponse(kCodeUniqueTaken, Json{{"title", title}},
                                  fmt::format("[{}]的值[{}]已被占用", Printed(title), Printed(value))));
  }
  return Ok();
}

Status TableDataStore::CheckUniqueWithin(const entity::TableSchema& def, const std::vector<UniqueCandidate>& records) {
  if (records.size() < 2) return Ok();
  const Json* props = schema::Properties(def);
  if (props == nullptr) return Ok();
  for (const auto& [key, prop] : props->items()) {
    if (!IsUnique(prop)) continue;
    std::set<std::string> seen;
    for (const auto& r : records) {
      const Json* v = UniqueValueOf(r, key);
      if (v != nullptr && !seen.insert(Identity(*v)).second)
        return Fail(Taken(r.index, key, prop.value("title", Json()), *v));
    }
  }
  return Ok();
}

Status TableDataStore::CheckUniqueValues(const Ctx& ctx, sql::SimpleClient& tx, std::string_view project,
                                         const entity::TableSchema& def,
                                         const std::vector<UniqueCandidate>& records) const {
  if (auto st = CheckUniqueWithin(def, records); !st) return st;
  const Json* props = schema::Properties(def);
  if (props == nullptr) return Ok();
  for (const auto& [key, prop] : props->items()) {
    if (!IsUnique(prop)) continue;
    const Json title = prop.value("title", Json());
    std::vector<size_t> writers;
    for (size_t i = 0; i < records.size(); ++i) {
      if (UniqueValueOf(records[i], key) != nullptr) writers.push_back(i);
    }
    if (writers.empty()) continue;
    if (writers.size() == 1) {
      const UniqueCandidate& r = records[writers[0]];
      const Json& v = (*r.doc)[key];
      auto st = CheckUniqueField(ctx, project, def.id, r.id, key, v, title, &tx);
      if (!st && st.error().code == kCodeUniqueTaken) return Fail(Taken(r.index, key, title, v));
      if (!st) return st;
      continue;
    }
    // The records that store a value of the property give up the ones they held: only the others count.
    std::set<std::string> own;
    for (size_t w : writers) own.insert(IdKey(records[w].id));
    const auto held_elsewhere = [&](const Json& filter, int64_t limit) -> Result<bool> {
      sql::QueryOption q;
      q.filter = filter;
      q.project = Json{{"id", 1}};
      if (limit > 0) q.limit = limit;
      std::vector<sql::Row> rows;
      if (auto n = tx.FindMany(ctx, project, def.id, q, sql::Dest(rows)); !n) return Fail(n.error());
      for (const auto& row : rows) {
        auto id = row.find("id");
        if (id == row.end() || !own.contains(IdKey(*id))) return true;
      }
      return false;
    };
    // The plain values a few lists at a time; a list that meets another record has its records asked one by one,
    // so that the first of them is the one named.
    std::vector<size_t> one_by_one;
    std::map<bool, std::vector<size_t>> lists;  // texts and numbers apart: a store compares each with its kind
    for (size_t w : writers) {
      const Json& v = (*records[w].doc)[key];
      if (Listable(prop, v)) {
        lists[v.is_string()].push_back(w);
      } else {
        one_by_one.push_back(w);
      }
    }
    bool met = false;
    for (const auto& [texts, members] : lists) {
      for (size_t from = 0; from < members.size() && !met; from += kUniqueList) {
        Json values = Json::array();
        for (size_t k = from; k < std::min(members.size(), from + kUniqueList); ++k) {
          values.push_back((*records[members[k]].doc)[key]);
        }
        auto found = held_elsewhere(Json{{key, {{"$in", values}}}}, 0);
        if (!found) return Fail(found.error());
        met = *found;
      }
    }
    for (size_t w : met ? writers : one_by_one) {
      const Json& v = (*records[w].doc)[key];
      auto found = held_elsewhere(Json{{key, v}}, static_cast<int64_t>(own.size()) + 1);
      if (!found) return Fail(found.error());
      if (*found) return Fail(Taken(records[w].index, key, title, v));
    }
  }
  return Ok();
}

Result<int64_t> TableDataStore::Count(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                      const sql::QueryOption& query) const {
  return db_->Count(ctx, project, table_name, query, nullptr);
}

}  // namespace core::tabledata
