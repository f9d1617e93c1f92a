/*
 * Builds the point list of a record by layering several sources onto one JSON array in a fixed
 * order: the table's blocks and stored properties, then the child tables, then the record's own
 * blocks. Append lets the entry already listed win, while Merge lets the later entry overwrite
 * members, so the order of the layers decides the result. The record is read first under the
 * caller's id, and that read gates the rest. The calls for one or several records both go through
 * FindTagByID.
 */
#include "tabledata/tag_service.h"

#include <cmath>
#include <set>

#include "schema/table_schema_store.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

// Append and Merge let only such entries into the list, which is why Find can read "id" from each
// point and the text can be taken by reference without a type error.
bool IsPoint(const Json& e) { return e.is_object() && e.contains("id") && e["id"].is_string(); }

// Where a point with the id stands in the list, or -1.
long Find(const Json& points, const std::string& id) {
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i]["id"] == id) return static_cast<long>(i);
  }
  return -1;
}

// A null result stands for both a missing key and a document that is no object. The pointer aims
// into `doc`, so it is valid only while `doc` lives unchanged.
const Json* Member(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The `tags` list of a block, or nothing.
const Json* Tags(const Json* block) {
  const Json* tags = block ? Member(*block, "tags") : nullptr;
  return tags && tags->is_array() ? tags : nullptr;
}

// Plain append: a point already listed, or one whose id is to be skipped, is left out. A time-out, when given, is
// stamped on the appended copy (the definitions read stay as they are).
void Append(Json& points, const Json* tags, const std::vector<std::string>& skip, std::optional<int64_t> timeout) {
  if (!tags) return;
  for (const auto& e : *tags) {
    if (!IsPoint(e)) continue;
    const auto& id = e["id"].get_ref<const std::string&>();
    // The list is searched again for each entry, so a repeated id within `tags` itself is dropped
    // too.
    if (std::find(skip.begin(), skip.end(), id) != skip.end() || Find(points, id) >= 0) continue;
    Json p = e;
    if (timeout) p["timeout"] = *timeout;
    points.push_back(std::move(p));
  }
}

// Merging append: a listed point takes the members of the entry that are neither null nor the empty text; another
// entry is appended (with the time-out, when given).
void Merge(Json& points, const Json& tags, std::optional<int64_t> timeout) {
  for (const auto& e : tags) {
    if (!IsPoint(e)) continue;
    const long at = Find(points, e["id"].get<std::string>());
    if (at < 0) {
      Json p = e;
      // Only a new point is stamped; a listed one keeps its time-out unless the entry brings its
      // own "timeout" member.
      if (timeout) p["timeout"] = *timeout;
      points.push_back(std::move(p));
      continue;
    }
    for (const auto& [k, v] : e.items()) {
      // Blanks must not erase known values: merging {"id": "t", "name": "", "unit": "C"} into
      // {"id": "t", "name": "A"} keeps the name "A" and adds the unit.
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
      points[static_cast<size_t>(at)][k] = v;
    }
  }
}

// The definition's schema properties marked for storage, as points {id, name}.
Json StoredProperties(const Json& def) {
  Json out = Json::array();
  const Json* schema = Member(def, "schema");
  const Json* props = schema ? Member(*schema, "properties") : nullptr;
  if (!props || !props->is_object()) return out;
  for (const auto& [key, prop] : props->items()) {
    // Only the JSON value true counts, not the text "true". A property without a title gets a null
    // name, which Merge skips when the point is already listed.
    if (!prop.is_object() || prop.value("metricStore", Json()) != Json(true)) continue;
    out.push_back(Json{{"id", key}, {"name", prop.contains("title") ? prop["title"] : Json()}});
  }
  return out;
}

Error NoPermissionService() {
  return WithKind(NewResponse(400, 400, Json(), "权限服务未就绪,无法读取表定义"), ErrorKind::kUnavailable);
}

}  // namespace

TagService::TagService(std::shared_ptr<const TableDataService> records,
                       std::shared_ptr<const schema::TableSchemaStore> tables,
                       std::shared_ptr<const PermissionService> permissions, std::string root_user)
    : records_(std::move(records)),
      tables_(std::move(tables)),
      permissions_(std::move(permissions)),
      root_user_(std::move(root_user)) {}

std::optional<int64_t> TagService::DeviceTimeout(const Json& device) {
  const Json* settings = Member(device, "settings");
  if (!settings || !settings->is_object()) return std::nullopt;
  const Json* network = Member(*settings, "network");
  if (!network || !network->is_object()) return std::nullopt;
  const Json* timeout = Member(*network, "timeout");
  // Fractions are cut only at the end: with a `network` object that has no numeric timeout, an
  // interval of 2.5 gives 7.5 and so 7.
  if (timeout && timeout->is_number()) return static_cast<int64_t>(std::trunc(timeout->get<double>()));
  const Json* interval = Member(*settings, "interval");
  if (interval && interval->is_number()) return static_cast<int64_t>(std::trunc(3 * interval->get<double>()));
  return std::nullopt;
}

// The order of `children` matters, because the time-out carries over: if the first child's device
// yields 60 and the second's yields nothing, the points of both are stamped 60, not 600. Computed
// points get the same stamp. `skip` holds back device and computed points only; stored properties
// are merged regardless.
void TagService::HandleChildTagMerge(const std::vector<Json>& children, Json& points,
                                     const std::vector<std::string>& skip) {
  int64_t timeout = kDefaultTagTimeout;
  for (const auto& child : children) {
    if (const Json* device = Member(child, "device"); device && !device->is_null()) {
      if (auto t = DeviceTimeout(*device)) timeout = *t;
      Append(points, Tags(device), skip, timeout);
    }
    if (const Json* computed = Member(child, "computed"); computed && !computed->is_null()) {
      Append(points, Tags(computed), skip, timeout);
    }
    Merge(points, StoredProperties(child), std::nullopt);
  }
}

Result<Json> TagService::FindTagByID(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                     const Json& record_id, const sql::QueryOption& option,
                                     const std::string& user_id) const {
  if (!permissions_) return Fail(NoPermissionService());
  // The record with its per-asset device and computed blocks.
  InputParam in;
  in.project_id = std::string(project);
  in.user_id = user_id;
  in.table_id = table_id;
  in.query = std::make_shared<sql::QueryOption>(option);
  sql::QueryOption& q = *in.query;
  if (q.filter.is_object() && !q.filter.empty()) {
    // The id is set over whatever the caller's filter holds under "id", so the filter can narrow
    // the record but not choose another. Without a filter the whole option is replaced. Both act
    // on a copy, not on the caller's option.
    q.filter["id"] = record_id;
  } else {
    q = sql::QueryOption();
    q.filter = Json{{"id", record_id}};
  }
  q.project = Json{{"device", 1}, {"computed", 1}};
  // The text form is made last so that it matches the final filter and projection.
  in.query_string = util::JsonEncode(q.ToJson());
  auto page = records_->Query(ctx, in);
  if (!page) return Fail(page.error());
  Json points = Json::array();
  // Returning here keeps the root user's read below from running for a record the caller did not
  // get.
  if (page->records.empty()) return points;
  const Json& record = page->records.front();
  const Json* settings = Member(record, "_settings");
  const Json* record_device = settings ? Member(*settings, "device") : nullptr;
  const Json* record_computed = settings ? Member(*settings, "computed") : nullptr;

  // The table, as the root user: the record was already granted.
  sql::QueryOption tq;
  tq.filter = Json{{"id", table_id}};
  tq.project = Json{{"device", 1}, {"computed", 1}, {"schema", 1}};
  auto tables = permissions_->QueryTableSchema(ctx, project, root_user_, std::move(tq));
  if (!tables) return Fail(tables.error());
  // This copy must outlive the block pointers taken from it below.
  const Json table = tables->tables.empty() ? Json::object() : tables->tables.front();
  const Json* table_device = Member(table, "device");
  const Json* table_computed = Member(table, "computed");

  // The record's own device setting goes before the table's, and 600 is the last resort. The
  // result is stamped on the table's device points as well, so a record with 60 gives 60 to both.
  std::optional<int64_t> timeout = record_device ? DeviceTimeout(*record_device) : std::nullopt;
  if (!timeout && table_device) timeout = DeviceTimeout(*table_device);
  const int64_t device_timeout = timeout.value_or(kDefaultTagTimeout);

  Append(points, Tags(table_device), {}, device_timeout);
  Append(points, Tags(table_computed), {}, std::nullopt);
  Merge(points, StoredProperties(table), std::nullopt);
  if (table_computed && table_computed->is_object() && table_computed->value("auto", Json()) == Json(true)) {
    const std::string def_id = table.value("id", table_id);
    auto children = tables_->GetChildDataTable(ctx, project, def_id);
    if (!children) return Fail(WrapResponse(children.error(), 400, kCodeChildTables, Json(), ""));
    HandleChildTagMerge(*children, points, {});
  }
  // The record comes last so that its non-blank members override those of the table and the
  // children.
  if (const Json* tags = Tags(record_device)) Merge(points, *tags, device_timeout);
  if (const Json* tags = Tags(record_computed)) Merge(points, *tags, std::nullopt);
  return points;
}

Result<TagService::Counted> TagService::FindQueryTagByID(const Ctx& ctx, std::string_view project,
                                                         const std::string& table_id, const Json& record_id,
                                                         const sql::QueryOption& option,
                                                         const std::string& user_id) const {
  auto points = FindTagByID(ctx, project, table_id, record_id, option, user_id);
  if (!points) return Fail(points.error());
  // Braced initializers run from left to right, so the size is read before the list is moved away.
  return Counted{static_cast<int64_t>(points->size()), std::move(*points)};
}

Result<Json> TagService::FindQueryTagByIDs(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                           const Json& record_ids, const std::string& user_id) const {
  Json out = Json::object();
  if (!record_ids.is_array()) return out;
  for (const auto& id : record_ids) {
    const std::string key = util::InterfaceTypeToString(id);
    // The text form is the key, so [5, "5"] is read once and answered under "5".
    if (out.contains(key)) continue;
    // Record ids are texts: a number asks for the record of its decimal text on every dialect.
    auto points = FindTagByID(ctx, project, table_id, Json(key), sql::QueryOption(), user_id);
    if (!points) return Fail(points.error());
    out[key] = std::move(*points);
  }
  return out;
}

}  // namespace core::tabledata
