// Summaries of device tables: asset counts, online statistics, and the devices of a driver instance or of the
// emulator. Read-only; records are counted and read as the acting user sees them.
#include <cmath>

#include <fmt/format.h>

#include "frame/base/codes.h"
#include "frame/log/log.h"
#include "schema/service_util.h"
#include "schema/table_schema_service.h"
#include "tabledata/table_data_service.h"
#include "util/value_util.h"

namespace core::schema {
namespace {

using detail::Object;
using detail::Text;

// The pattern has no anchors, so as a regular expression it fits any text that contains "device",
// not only the exact word. The three device listings below share it, so a change here moves all of
// them together.
const Json kDeviceFilter{{"function", {{"$regex", "device"}}}};

// Rounded to four decimals by printing and reading back, so 2/3 answers 0.6667.
double FourDigits(double v) { return std::stod(fmt::format("{:.4f}", v)); }

}  // namespace

// Asks the record service for a count without bodies and hands back only the page's count. A null
// filter counts the whole table as this user sees it.
Result<int64_t> TableSchemaService::CountRecords(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                 const std::string& table_id, const Json& filter) const {
  if (!deps_.record_service) return Fail(KindError(ErrorKind::kUnavailable, "表数据查询服务不可用,无法统计"));
  Json option{{"withCount", true}, {"withoutBody", true}};
  // The member is left out for a null filter, so the parser never meets a "filter" that is null.
  if (!filter.is_null()) option["filter"] = filter;
  auto parsed = sql::QueryOption::FromJson(option);
  if (!parsed) return Fail(parsed.error());
  tabledata::InputParam in;
  in.project_id = std::string(project);
  in.user_id = user_id;
  in.table_id = table_id;
  // The request carries the query twice, as text and parsed. Both come from the same option
  // document and must stay in step.
  in.query_string = option.dump();
  in.query = std::make_shared<sql::QueryOption>(std::move(*parsed));
  auto page = deps_.record_service->Query(ctx, in);
  if (!page) return Fail(page.error());
  return page->count;
}

// Sets no filter and no limit of its own; the projection alone decides which fields come back.
Result<std::vector<Json>> TableSchemaService::ReadRecords(const Ctx& ctx, std::string_view project,
                                                          const std::string& user_id, const std::string& table_id,
                                                          const Json& projection) const {
  if (!deps_.record_service) return Fail(KindError(ErrorKind::kUnavailable, "表数据查询服务不可用,无法读取设备"));
  Json option{{"project", projection}};
  auto parsed = sql::QueryOption::FromJson(option);
  if (!parsed) return Fail(parsed.error());
  tabledata::InputParam in;
  in.project_id = std::string(project);
  in.user_id = user_id;
  in.table_id = table_id;
  in.query_string = option.dump();
  in.query = std::make_shared<sql::QueryOption>(std::move(*parsed));
  auto page = deps_.record_service->Query(ctx, in);
  if (!page) return Fail(page.error());
  // The records are a member of the page, not a local variable, so without the move the whole list
  // would be copied.
  return std::move(page->records);
}

// Runs one count query per device table, so the cost grows with their number. The first count that
// fails ends the call and no partial list is returned.
Result<QueryResult> TableSchemaService::StatsNodeUnderModel(const Ctx& ctx, std::string_view project,
                                                            const std::string& user_id) const {
  sql::QueryOption q;
  q.filter = kDeviceFilter;
  q.project = Json{{"id", 1}, {"title", 1}, {"kind", 1}, {"icon", 1}};
  auto defs = Query(ctx, project, user_id, std::move(q));
  if (!defs) return Fail(defs.error());
  QueryResult out;
  for (const auto& def : defs->items) {
    auto n = CountRecords(ctx, project, user_id, Text(def, "id"), Json());
    if (!n) return Fail(n.error());
    out.items.push_back(Json{{"id", Text(def, "id")},
                             {"icon", Text(def, "icon")},
                             {"kind", def.value("kind", Json(""))},
                             {"name", Text(def, "title")},
                             {"count", *n}});
  }
  out.count = static_cast<int64_t>(out.items.size());
  return out;
}

// Takes {"tableIds": [...]} and answers one entry per table found that declares schema properties.
// Each entry takes up to three counts: all records, online ones and switched-off ones.
Result<Json> TableSchemaService::StatsQuery(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                            const Json& query) const {
  Json out = Json::array();
  auto ids_it = query.is_object() ? query.find("tableIds") : query.end();
  // A query of the wrong shape gets an empty list, not an error. The object test comes first, so
  // the iterator is read only when the member exists.
  if (!query.is_object() || ids_it == query.end() || !ids_it->is_array()) return out;
  sql::QueryOption q;
  q.filter = Json{{"id", util::InterfaceListToStringList(*ids_it)}};
  q.project = Json{{"id", 1}, {"title", 1}, {"schema", 1}};
  auto defs = Query(ctx, project, user_id, std::move(q));
  if (!defs) return Fail(defs.error());
  for (const auto& def : defs->items) {
    const std::string id = Text(def, "id");
    auto count = CountRecords(ctx, project, user_id, id, Json());
    if (!count) return Fail(count.error());
    const Json* schema = Object(def, "schema");
    const Json* props = schema ? Object(*schema, "properties") : nullptr;
    // A table without schema properties gets no entry, so the answer can be shorter than the id
    // list and callers should match entries by id, not by position.
    if (props == nullptr) continue;
    // A property the schema does not declare keeps its zero and is not queried. With neither
    // declared, every record ends up in "offline".
    int64_t online = 0, off = 0;
    if (props->contains("online")) {
      // A device switched off counts as off, whatever its online flag says.
      auto n = CountRecords(ctx, project, user_id, id,
                            Json{{"online", true}, {"$or", Json::array({{{"off", false}}, {{"off", nullptr}}})}});
      if (!n) return Fail(n.error());
      online = *n;
    }
    if (props->contains("off")) {
      auto n = CountRecords(ctx, project, user_id, id, Json{{"off", true}});
      if (!n) return Fail(n.error());
      off = *n;
    }
    // Devices switched off leave the base of the rate. With 8 records, 2 off and 3 online, the
    // rate is 3 / (8 - 2) = 0.5 and offline is 8 - 3 - 2 = 3. The test covers an empty table and
    // one with every device off, where the divisor would be zero.
    const double rate = *count == off ? 0.0 : FourDigits(static_cast<double>(online) / static_cast<double>(*count - off));
    out.push_back(Json{{"id", id},
                       {"name", Text(def, "title")},
                       {"count", *count},
                       {"online", online},
                       {"off", off},
                       {"offline", *count - online - off},
                       {"onlineRate", rate}});
  }
  return out;
}

// Walks all device tables and narrows them in code, first by driver, then by group. A table
// without an id or a device block fails the whole call, even when it belongs to another driver.
Result<Json> TableSchemaService::QueryDeviceByDriverAndGroupId(const Ctx& ctx, std::string_view project,
                                                               const std::string& user_id,
                                                               const std::string& driver_id,
                                                               const std::string& group_id) const {
  if (driver_id.empty()) return Fail(New400Response(kCodeDriverIdEmpty, "驱动id为空"));
  sql::QueryOption q;
  q.filter = kDeviceFilter;
  q.project = Json{{"id", 1}, {"device", 1}};
  auto defs = Query(ctx, project, user_id, std::move(q));
  if (!defs) return Fail(defs.error());
  Json out = Json::array();
  auto lg = log::WithContext(ctx);
  for (auto& def : defs->items) {
    const std::string id = Text(def, "id");
    if (id.empty()) return Fail(New400Response(kCodeIdPropertyType, "表id字段不存在或非字符串"));
    const Json* device = Object(def, "device");
    if (device == nullptr)
      return Fail(New400Response(kCodeDeviceConfigMissing, fmt::format("表 {} 设备配置不存在或非对象", id)));
    auto driver = device->find("driver");
    // A table with no driver set is an ordinary case: it is logged and skipped, unlike the missing
    // device block above.
    if (driver == device->end() || !driver->is_string()) {
      lg.Debug("查询项目 {} 驱动 {} 组 {} 表 {} 配置数据driver为空", project, driver_id, group_id, id);
      continue;
    }
    if (driver->get<std::string>() != driver_id) {
      lg.Debug("查询项目 {} 驱动 {} 组 {} 表 {} 配置数据driver为 {}", project, driver_id, group_id, id,
               driver->get<std::string>());
      continue;
    }
    // Records are read before the group is compared, so a failed read or a record without an id in
    // another group of the same driver also ends the call.
    auto assets = ReadRecords(ctx, project, user_id, id,
                              Json{{"id", 1}, {"name", 1}, {"_settings.device", 1}, {"disable", 1}, {"off", 1}});
    if (!assets) return Fail(assets.error());
    Json devices = Json::array();
    for (auto& a : *assets) {
      if (Text(a, "id").empty()) return Fail(New400Response(kCodeRecordIdNotText, "表数据字段id不存在或非字符串"));
      const Json* settings = Object(a, "_settings");
      // The record's own device settings are copied to the top level, while "_settings" stays in
      // place. A record without them gets no "device" member.
      if (const Json* own = settings ? Object(*settings, "device") : nullptr) a["device"] = *own;
      devices.push_back(std::move(a));
    }
    // Text gives "" for a missing or non-string groupId, so the two further tests keep an empty
    // group_id from matching tables that have no group. It matches only a stored empty string.
    if (Text(*device, "groupId") == group_id && device->contains("groupId") && (*device)["groupId"].is_string()) {
      // A matching table is listed even when its device list is empty.
      def["devices"] = std::move(devices);
      out.push_back(std::move(def));
    }
  }
  return out;
}

// Works over the same device tables with the same errors for a missing id or device block, but
// picks devices by their "emulator" flag.
Result<Json> TableSchemaService::QueryEmulator(const Ctx& ctx, std::string_view project,
                                               const std::string& user_id) const {
  sql::QueryOption q;
  q.filter = kDeviceFilter;
  q.project = Json{{"id", 1}, {"device", 1}};
  auto defs = Query(ctx, project, user_id, std::move(q));
  if (!defs) return Fail(defs.error());
  Json out = Json::array();
  for (auto& def : defs->items) {
    const std::string id = Text(def, "id");
    if (id.empty()) return Fail(New400Response(kCodeIdPropertyType, "表id字段不存在或非字符串"));
    const Json* device = Object(def, "device");
    if (device == nullptr)
      return Fail(New400Response(kCodeDeviceConfigMissing, fmt::format("表表 {} 设备配置不存在或非对象", id)));
    // A flag on the table takes in all its records, and a record's own false does not opt it out.
    // Without it, only records whose own settings say true are kept: with 3 records and one
    // flagged, one device is listed.
    const bool whole = detail::True(*device, "emulator");
    auto assets = ReadRecords(ctx, project, user_id, id, Json{{"id", 1}, {"_settings.device", 1}});
    if (!assets) return Fail(assets.error());
    Json devices = Json::array();
    for (auto& a : *assets) {
      const Json* settings = Object(a, "_settings");
      const Json* own = settings ? Object(*settings, "device") : nullptr;
      if (own != nullptr) a["device"] = *own;
      if (whole || (own != nullptr && detail::True(*own, "emulator"))) devices.push_back(std::move(a));
    }
    // Tables with no emulated device are left out of the answer.
    if (devices.empty()) continue;
    def["devices"] = std::move(devices);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace core::schema
