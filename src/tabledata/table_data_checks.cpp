// The checks the record services run before they read or write: the table exists, the id, the name and a unique
// value are free. Each is one count; the values are compared exactly as given.
#include <fmt/format.h>

#include "entity/table.h"
#include "frame/base/codes.h"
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

Result<int64_t> TableDataStore::Count(const Ctx& ctx, std::string_view project, const std::string& table_name,
                                      const sql::QueryOption& query) const {
  return db_->Count(ctx, project, table_name, query, nullptr);
}

}  // namespace core::tabledata
