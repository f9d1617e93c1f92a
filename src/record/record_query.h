// The list query over the per-asset configuration records: the HTTP list route, the gRPC Query and the in-process
// readers (record creation's check, archive runs, backups) all come through here. One call narrows the query to the
// assets the caller may see, rewrites the filter into conditions the record store answers, reads the records and
// completes them with global warning rules, focus marks and online states.
//
// Two pipelines share every step: the root user and administrators run unrestricted; every other caller runs with
// his record filters and has his focus keys and marks applied. The relation passes and the live-value filter are
// seams of their own (RelationFilters, LiveFilter), filled by the components that build them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/table.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
class Client;
}
namespace core::schema {
class TableSchemaStore;
class RuleSource;
}  // namespace core::schema
namespace core::settings {
class DependencySource;
}
namespace core::tabledata {
class TableRecordStore;
class PermissionSource;
struct RawColumns;
}  // namespace core::tabledata
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}

namespace core::record {

// The most data points one query may filter on by their latest values: each costs a lookup and a condition per asset.
inline constexpr size_t kMaxLiveKeys = 256;

// The id-key rule on one condition map: `key` ("creatorId", "warningId", ...) gives the projection the marks
// "<base>.id" and, with `name_mark`, "<base>.name" (base: the key without its first "Id"); a text or a condition
// document with a "$" key moves to the base, any other value stays. True when the key moved.
bool RenameIdKey(Json& doc, const std::string& key, Json& projection, bool name_mark);
// The texts of a time condition ({"$gte": "2024-01-01", ...}) parsed by their shape in the local zone and replaced by
// times; other values stay. A text that does not parse fails with 400 / 120050006.
Status ParseTimeTexts(Json& condition);

// What one call carries from step to step; private to the call. The seams read and change it.
struct QueryState {
  const Ctx& ctx;
  std::string_view project;
  const std::string& user_id;
  sql::QueryOption& query;
  // Every caller but the root user and administrators: focus keys select, focus marks are written.
  bool restricted = false;
  bool has_focus = false;
  // The department-type tables ("dataAuth" among their functions); whether one of them is "department".
  std::vector<entity::TableSchema> dept_tables;
  bool has_dept_table = false;
  // Live-value conditions: data point id -> the condition given for it.
  Json params = Json::object();
  // "limit" and "skip" taken out of the store read while live-value conditions are present.
  Json page = Json::object();
  // The wanted online state of the assets, when asked.
  std::optional<bool> online;
};

// The relation passes over the filter document: users, departments, department-type records and parents.
class RelationFilters {
 public:
  virtual ~RelationFilters() = default;
  // The first walk, for one top-level key of the filter that is no live-value key (in the restricted pipeline after
  // its focus step): projection marks, and the online conditions of the maps nested under it.
  virtual Status MarkKey(QueryState& state, const std::string& key) const = 0;
  // The second walk: relation keys rewritten into conditions on "tableInfo" and "tableData". True when a lookup
  // found nothing, which ends the query with the empty answer.
  virtual Result<bool> Rewrite(QueryState& state) const = 0;
};

// The filter by the latest data-point values and the online state, which pages after filtering.
class LiveFilter {
 public:
  virtual ~LiveFilter() = default;
  // Keeps the records that pass `state.params` and `state.online`, cut to `state.page`, in their order; returns
  // the count to answer. `count` is the store read's count.
  virtual Result<int64_t> HandleQueryResult(QueryState& state, std::vector<Json>& records, int64_t count) const = 0;

  // One call's filter over the store's records a page at a time, in their order: each page is narrowed in place to
  // the records that pass `state.params` and `state.online`; what a page read (the assets' latest values) serves
  // the pages after it. The caller counts and cuts the answer's page (ReadLiveWindow, CheckLiveSkip).
  class Pages {
   public:
    virtual ~Pages() = default;
    virtual Status Filter(std::vector<Json>& records) = 0;
  };
  // `state` outlives the object.
  virtual std::unique_ptr<Pages> Begin(QueryState& state) const = 0;
};

// The page the live-value filter cuts out of the filtered records: "skip" (0 when absent or no number) and "limit"
// of the page map; the whole list without a page map. A page map without a numeric "limit", or a negative value,
// fails with 400 / 120220014.
struct LiveWindow {
  size_t skip = 0;
  std::optional<size_t> limit;
  bool Holds(size_t position) const { return position >= skip && (!limit || position - skip < *limit); }
};
Result<LiveWindow> ReadLiveWindow(const Json& page);
// A skip beyond the number of filtered records fails with 400 / 120220015 (equal to it is an empty page).
Status CheckLiveSkip(const LiveWindow& window, size_t filtered);

struct RecordQueryDeps {
  std::shared_ptr<const schema::TableSchemaStore> tables;
  std::shared_ptr<const tabledata::TableRecordStore> store;
  std::shared_ptr<sql::Client> db;
  // The callers' record filters; null: only the root user and administrators are answered.
  std::shared_ptr<const tabledata::PermissionSource> permissions;
  // The administrator answers are kept here; null: asked of the database on every call.
  std::shared_ptr<cache::Caches> caches;
  // The online states; null: a query that finds records fails with 120220008.
  std::shared_ptr<redis::Client> redis;
  // The warning service's global rules, merged only while the dependency list names "warning".
  std::shared_ptr<schema::RuleSource> rules;
  std::shared_ptr<const settings::DependencySource> dependencies;
  // Null until built: relation keys then reach the store as they are.
  std::shared_ptr<const RelationFilters> relations;
  // Null until built: a query with live-value or online conditions is refused with 120220007.
  std::shared_ptr<const LiveFilter> live;
  // "now" of the online states. Required.
  std::shared_ptr<Clock> clock;
  std::string root_user;
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

class RecordQuery {
 public:
  struct Answer {
    int64_t count = 0;
    std::vector<Json> records;
  };

  explicit RecordQuery(RecordQueryDeps deps);

  // `archive`: only "true" reads the archived records. The query is rewritten in place (filter, projection, sort,
  // paging) and may be moved into the store read: the caller does not read it afterwards. Related rows come from
  // the record store's Query.
  Result<Answer> Query(const Ctx& ctx, std::string_view project, const std::string& archive,
                       const std::string& user_id, sql::QueryOption& query) const;
  // Query with the store's labelled read (QueryV2): assets without a "name" carry their display label.
  Result<Answer> QueryV2(const Ctx& ctx, std::string_view project, const std::string& archive,
                         const std::string& user_id, sql::QueryOption& query) const;

  // Column decoding of one answered record: JSON texts of the function columns become their documents, "" an
  // empty object, and texts of the zero time ("0001-01-01...") are removed.
  static void DecodeColumns(Json& record);

 private:
  enum class Read { kQuery, kQueryV2 };
  Result<Answer> Run(const Ctx& ctx, std::string_view project, const std::string& archive,
                     const std::string& user_id, sql::QueryOption& query, Read read) const;
  // The tail with live-value conditions: the store read a page at a time, each page filtered at once and only the
  // records of the answer's page kept and completed, so that a call holds about a page of records whatever the
  // number that match.
  Result<Answer> LiveRead(QueryState& state, const std::string& archive, const entity::TableSchema& table_info,
                          const sql::QueryOption& query, Read read, tabledata::RawColumns raw,
                          const std::vector<std::string>& unasked) const;
  static constexpr int64_t kLivePage = 500;
  // Of the front steps: projection marks and the id keys and time texts of the filter.
  static Status NormaliseFilter(sql::QueryOption& query);
  // True: the caller may see nothing (the empty answer).
  Result<bool> Narrow(const Ctx& ctx, std::string_view project, const std::string& user_id, sql::QueryOption& query,
                      bool& is_super) const;
  Result<bool> IsAdmin(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // The restricted pipeline's focus key: true when the caller marked no asset with the value.
  Result<bool> SelectFocus(QueryState& state, const Json& value) const;
  // Front steps 10-12, over a filter that says something: the online condition, the live-value keys, the focus key
  // and the relation keys. True: the caller may see nothing.
  Result<bool> WalkFilterKeys(QueryState& state) const;
  // Tail steps 6-14 over the records read: their ids checked, their columns decoded, the warning rules, focus marks,
  // live values and online states added, and the table and asset columns the caller did not ask for left out.
  Status CompleteRecords(QueryState& state, bool live, const std::vector<std::string>& unasked, Answer& answer) const;
  Status MarkFocus(QueryState& state, std::vector<Json>& records) const;
  void MergeRules(const Ctx& ctx, std::string_view project, std::vector<Json>& records) const;
  Status AddOnline(const Ctx& ctx, std::string_view project, std::vector<Json>& records) const;

  RecordQueryDeps d_;
};

}  // namespace core::record
