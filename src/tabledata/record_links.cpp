// The parent links of records: which properties of a definition point at parent records, the link rows of one
// record, and the reads of "table_record_schema" by parent or by child.
#include "frame/base/codes.h"
#include "tabledata/store_util.h"
#include "tabledata/table_data_store.h"

namespace core::tabledata {

namespace {

std::string LinkText(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::map<std::string, std::string> TableDataStore::GetParentRecordFieldMap(const entity::TableSchema& def) {
  std::map<std::string, std::string> out;
  if (!def.schema.is_object()) return out;
  auto props = def.schema.find("properties");
  if (props == def.schema.end() || !props->is_object()) return out;
  for (const auto& [k, p] : props->items()) {
    if (!p.is_object()) continue;
    const std::string type = LinkText(p, "type");
    if (type != "object" && type != "array") continue;
    auto rel = p.find("relate");
    if (rel == p.end() || !rel->is_object()) continue;
    std::string parent = LinkText(*rel, "id");
    if (!parent.empty()) out[k] = std::move(parent);
  }
  return out;
}

TableDataStore::ParentLinks TableDataStore::GetParentRecord(const Json& data_id, const Json& data,
                                                            const entity::TableSchema& def) {
  ParentLinks out;
  const std::string id = detail::IdText(data_id);
  if (!data.is_object()) return out;
  for (const auto& [key, parent_table] : GetParentRecordFieldMap(def)) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) continue;
    out.has_change = true;
    const std::string parent = it->get<std::string>();
    if (parent.empty()) continue;
    bool seen = false;
    for (const auto& l : out.links) {
      seen = seen || (l.table_id == def.id && l.table_data_id == id && l.table_parent_id == parent_table &&
                      l.table_data_parent_id == parent);
    }
    if (seen) continue;
    entity::TableDataParent link;
    link.table_id = def.id;
    link.table_data_id = id;
    link.table_parent_id = parent_table;
    link.table_data_parent_id = parent;
    out.links.push_back(std::move(link));
  }
  return out;
}

Result<std::vector<entity::TableDataParent>> TableDataStore::ReadLinks(const Ctx& ctx, std::string_view project,
                                                                       const Json& filter) const {
  sql::QueryOption q;
  q.filter = filter;
  auto rows = detail::ReadRows<entity::TableDataParent>(ctx, *db_, project, q);
  if (!rows) return Fail(Wrap400ErrResponse(rows.error(), kLinkReadFailed, Json(), ""));
  return rows;
}

Result<std::vector<entity::TableDataParent>> TableDataStore::QueryChildTableData(const Ctx& ctx,
                                                                                 std::string_view project,
                                                                                 const std::string& table_id,
                                                                                 const Json& ids) const {
  return ReadLinks(ctx, project, Json{{"tableDataParentId", ids}, {"tableParentId", table_id}});
}

Result<std::vector<entity::TableDataParent>> TableDataStore::QueryParentTableData(const Ctx& ctx,
                                                                                  std::string_view project,
                                                                                  const std::string& table_id,
                                                                                  const Json& ids) const {
  return ReadLinks(ctx, project, Json{{"tableDataId", ids}, {"tableId", table_id}});
}

Result<std::vector<FilterTableAndData>> TableDataStore::GroupLinks(const Ctx& ctx, std::string_view project,
                                                                   const Json& filter) const {
  auto rows = ReadLinks(ctx, project, filter);
  if (!rows) return Fail(rows.error());
  std::vector<FilterTableAndData> out;
  std::map<std::string, size_t> at;
  for (const auto& r : *rows) {
    auto [it, fresh] = at.emplace(r.table_id, out.size());
    if (fresh) out.push_back(FilterTableAndData{r.table_id, Json::array(), false});
    out[it->second].data.push_back(r.table_data_id);
  }
  return out;
}

Result<std::vector<FilterTableAndData>> TableDataStore::QueryChildTableDataByParent(const Ctx& ctx,
                                                                                    std::string_view project,
                                                                                    const std::string& table_id,
                                                                                    const Json& ids) const {
  return GroupLinks(ctx, project, Json{{"tableDataParentId", ids}, {"tableParentId", table_id}});
}

Result<std::vector<FilterTableAndData>> TableDataStore::QueryParentTableDataByParent(const Ctx& ctx,
                                                                                     std::string_view project,
                                                                                     const std::string& table_id,
                                                                                     const Json& ids) const {
  return GroupLinks(ctx, project, Json{{"tableDataId", ids}, {"tableId", table_id}});
}

}  // namespace core::tabledata
