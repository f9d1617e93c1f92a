/*
 * Narrows history queries to the records a user may see and has them translated for the configured
 * database. FindQueryText asks Narrowing whether limits apply, resolves each table's permitted ids
 * through Permitted, rewrites "andDataId" in the queries and passes them to Translate. This order
 * matters: the translators are given no user id and rely on the rewritten lists. The methods are
 * const and share the dependencies and translators set at construction; the id caches live for one
 * call.
 */
#include "tsdb/tsdb_service.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tsdb {
namespace {

// "tablename" wins over "tableId"; one that is not a string counts as absent. With neither, the
// empty name is looked up in the filter like any other.
std::string QueryTableOf(const Json& q) {
  if (auto it = q.find("tablename"); it != q.end() && it->is_string()) return it->get<std::string>();
  if (auto it = q.find("tableId"); it != q.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// The translation's own error, kept as the cause of the service's code with its code named, so the reply's detail
// says which rule refused the query.
Error Named(const Error& e) {
  // An error without a code of its own has nothing to name and passes unchanged.
  if (e.IsResponse() && e.code != 0) return WrapPlain(e, std::to_string(e.code));
  return e;
}

}  // namespace

// Members are initialised in the order the class declares them: the translators read deps_ and
// shaper_, so both must stay declared before them. The clock goes through RequireClock before any
// translator copies it. The database name and window limit in the Influx options serve all three
// dialects.
Tsdb::Tsdb(TsdbDeps deps)
    : deps_([](TsdbDeps d) {
        d.clock = RequireClock(std::move(d.clock), "tsdb::Tsdb");
        return d;
      }(std::move(deps))),
      shaper_(std::make_shared<const Shaper>(deps_.points)),
      influxql_(deps_.driver, shaper_, deps_.influx, deps_.clock),
      taos_(deps_.driver, shaper_, TaosQueryOptions{deps_.influx.db_name, deps_.influx.max_windows, deps_.clock}),
      cassandra_(deps_.driver, shaper_,
                 CassandraQueryOptions{deps_.influx.db_name, deps_.influx.max_windows, deps_.clock}) {}

Result<Json> Tsdb::Permitted(const Ctx& ctx, std::string_view project,
                             const tabledata::FilterTableAndData& entry) const {
  // An explicit list needs no loading. Anything but a list permits nothing rather than everything.
  if (!entry.all) return entry.data.is_array() ? entry.data : Json::array();
  if (!deps_.table || !deps_.records) return Fail(KindError(ErrorKind::kUnavailable, "记录读取未配置"));
  auto row = deps_.table(ctx, project, entry.table_id);
  if (!row) return Fail(Wrap400ErrResponse(row.error(), kCodeTableLoad, Json{{"id", entry.table_id}}, ""));
  entity::TableSchema def;
  if (auto st = def.FromEntity(*row); !st) return Fail(st.error());
  auto records = deps_.records(ctx, project, entry.table_id, def);
  if (!records) return Fail(records.error());
  Json ids = Json::array();
  for (const auto& r : *records) {
    auto id = r.find("id");
    // A record without a usable id cannot be matched by a query and is left out.
    if (id != r.end() && !id->is_null()) ids.push_back(*id);
  }
  return ids;
}

// No value means unrestricted, while an empty list means the user sees nothing; the two must not
// be confused.
Result<std::optional<std::vector<tabledata::FilterTableAndData>>> Tsdb::Narrowing(const Ctx& ctx,
                                                                                  std::string_view project,
                                                                                  const std::string& user_id) const {
  using Filters = std::optional<std::vector<tabledata::FilterTableAndData>>;
  // Tested first, so the root user needs no permission service. Without the check for an empty
  // setting, an empty user id would equal it and go unrestricted.
  if (!deps_.root_user.empty() && user_id == deps_.root_user) return Filters();
  // A missing permission function fails the call; it does not lift the limits.
  if (!deps_.is_admin || !deps_.filters) return Fail(KindError(ErrorKind::kUnavailable, "权限服务未配置"));
  auto admin = deps_.is_admin(ctx, project, user_id);
  if (!admin) return Fail(admin.error());
  if (*admin) return Filters();
  auto filters = deps_.filters(ctx, project, user_id);
  if (!filters) return Fail(filters.error());
  return Filters(std::move(*filters));
}

Result<Json> Tsdb::FindQuery(const Ctx& ctx, std::string_view project, const std::string& user_id,
                             Json& queries) const {
  auto text = FindQueryText(ctx, project, user_id, queries);
  if (!text) return Fail(text.error());
  // Parses the encoded answer back, so both forms come from one path; the queries are narrowed in
  // place here too.
  return util::ParseJson(*text);
}

Result<std::string> Tsdb::FindQueryText(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                        Json& queries) const {
  auto narrowing = Narrowing(ctx, project, user_id);
  if (!narrowing) return Fail(narrowing.error());
  if (*narrowing) {
    const auto& filters = **narrowing;
    // With no table visible, the answer is given without contacting the database.
    if (filters.empty()) return std::string("{}");
    // The pointers refer to entries held by `narrowing`, which must stay alive and unchanged
    // throughout this block.
    std::map<std::string, const tabledata::FilterTableAndData*> by_table;
    for (const auto& f : filters) by_table[f.table_id] = &f;
    // Caches per table, so several queries on one table load its records once. The texts serve for
    // comparison; the ids keep their JSON kind for the query.
    std::map<std::string, std::set<std::string>> permitted_texts;
    std::map<std::string, Json> permitted_ids;
    if (queries.is_array()) {
      for (auto& q : queries) {
        if (!q.is_object()) continue;
        const std::string table = QueryTableOf(q);
        auto entry = by_table.find(table);
        // A table the filter does not name is one he sees no record of: the query is narrowed to nothing
        // (refused as such by the translation) instead of reading the whole table.
        if (entry == by_table.end()) {
          q["andDataId"] = Json::array();
          continue;
        }
        if (!permitted_ids.contains(table)) {
          auto ids = Permitted(ctx, project, *entry->second);
          if (!ids) return Fail(ids.error());
          auto& texts = permitted_texts[table];
          // The texts must be collected before the ids are moved into the cache below.
          for (const auto& id : *ids) texts.insert(util::InterfaceTypeToString(id));
          permitted_ids[table] = std::move(*ids);
        }
        auto asked = q.find("andDataId");
        if (asked == q.end()) {
          // No ids asked means all permitted ones. The list is copied, since a later query on the
          // same table may need it.
          q["andDataId"] = permitted_ids[table];
        } else if (!asked->is_array()) {
          // Not a list: nothing asked is permitted.
          *asked = Json::array();
        } else {
          const auto& texts = permitted_texts[table];
          // Keeps what is both asked and permitted, in the order asked: with "a" and "b"
          // permitted, asking for "b" and "c" leaves "b". An empty request stays empty and is not
          // widened.
          Json kept = Json::array();
          for (const auto& id : *asked) {
            const std::string text = util::InterfaceTypeToString(id);
            // An id whose text is empty counts only if it is a string itself, so another kind of
            // value that renders as empty cannot match an empty-string id.
            if ((!text.empty() || id.is_string()) && texts.contains(text)) kept.push_back(id);
          }
          *asked = std::move(kept);
        }
      }
    }
  }
  return Translate(ctx, project, queries);
}

// TDengine and Cassandra answer with documents that are encoded here; the InfluxQL path, shared by
// both Influx kinds, already returns text. Refusals become 400 errors, with a separate code for
// TDengine.
Result<std::string> Tsdb::Translate(const Ctx& ctx, std::string_view project, Json& queries) const {
  switch (SelectDriver(deps_.db_type)) {
    case DriverKind::kTDengine: {
      auto answer = taos_.taosFindFilterV2(ctx, queries, project);
      if (!answer) return Fail(Wrap400Err(Named(answer.error()), kCodeTaosTranslation));
      return util::JsonEncode(*answer);
    }
    case DriverKind::kCassandra: {
      auto answer = cassandra_.cassandraFindFilter(ctx, queries, project);
      if (!answer) return Fail(Wrap400Err(Named(answer.error()), kCodeTranslation));
      return util::JsonEncode(*answer);
    }
    case DriverKind::kInflux:
    case DriverKind::kInflux2: break;
  }
  auto answer = influxql_.FindFilter(ctx, queries, project);
  if (!answer) {
    // What is not built answers as such (501), not as a refused query.
    if (answer.error().status == 501) return Fail(answer.error());
    return Fail(Wrap400Err(Named(answer.error()), kCodeTranslation));
  }
  return answer;
}

}  // namespace core::tsdb
