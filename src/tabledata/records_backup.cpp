// The records of a table as module files of a backup ("<table id>.json"): read in pages that continue after the
// last record read, and written back through the record writer as the user's own writes, their change-log entries
// written behind them.
#include <optional>

#include "backup/source_kit.h"
#include "backup/source_list.h"
#include "frame/log/log.h"
#include "tabledata/change_log_lane.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/module.h"
#include "tabledata/table_data_service.h"

namespace core::tabledata {
namespace records_backup {

using backup::ModulePage;
using backup::ModuleQuery;
using backup::ModuleWrite;
using Page = TableDataService::Page;

// The records' creation time: the first term of the order the record files are written in.
constexpr const char* kRecordTime = "createTime_default";

// Where the record page after `record` starts: its id and creation time (null when it has none), or null when
// its id is no text.
Json RecordMark(const Json& record) {
  if (!record.is_object()) return nullptr;
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return nullptr;
  Json time = record.value(kRecordTime, Json());
  if (!time.is_null() && !time.is_string()) return nullptr;
  return Json{{"id", *id}, {"time", std::move(time)}};
}

// The records without creation time from the marked one on.
Json FromUndatedRecord(const Json& mark) { return Json{{kRecordTime, nullptr}, {"id", {{"$gte", mark["id"]}}}}; }

// The order the record files are written in; the id breaks ties, so that records sharing a creation time (every
// record of one import) keep one order.
const sql::SortMap& FileOrder() {
  static const sql::SortMap order{{kRecordTime, -1}, {"id", 1}};
  return order;
}

// One read of the records as they are stored, every column with its zero values (what the user may see of the
// table): by position when `bound` is null, else the first `limit` under it.
Result<Page> ReadRecords(const Ctx& ctx, const TableDataService& s, const ModuleQuery& q, const Json* bound,
                         int64_t limit, const sql::SortMap& sort) {
  sql::QueryOption o = backup::Option(q, {kRecordTime});
  o.sort = sort;
  if (bound != nullptr) {
    o.filter = Json{{"$and", Json::array({*bound})}};
    o.skip.reset();
    o.limit = limit;
  }
  return s.RawQuery(ctx, q.project, q.table_id, false, std::move(o), q.user_id);
}

// The page from the mark's record on when the mark has a creation time: two short ranges of the order's index, the
// rest of the mark's creation time from its id on, then the older records. (One condition with both as
// alternatives walks the index from its start.) Null when the dated records end short of a page: what follows them
// in the store's order (records without a creation time) is read by position.
Result<std::optional<Page>> FromDatedMark(const Ctx& ctx, const TableDataService& s, const ModuleQuery& q,
                                          const Json& time) {
  const Json same_time = Json{{kRecordTime, time}, {"id", {{"$gte", q.after["id"]}}}};
  auto same = ReadRecords(ctx, s, q, &same_time, q.limit + 1, sql::SortMap{{"id", 1}});
  if (!same) return Fail(same.error());
  std::optional<Page> page = std::move(*same);
  const auto need = q.limit + 1 - static_cast<int64_t>(page->records.size());
  if (need > 0) {
    const Json older_bound = Json{{kRecordTime, {{"$lt", time}}}};
    auto older = ReadRecords(ctx, s, q, &older_bound, need, FileOrder());
    if (!older) return Fail(older.error());
    for (auto& r : older->records) page->records.push_back(std::move(r));
    if (static_cast<int64_t>(page->records.size()) < q.limit + 1) page.reset();
  }
  return page;
}

// The page from a mark without creation time: the rest of those records from its id on, a short range too. Where
// the dated records come after them depends on the store (before them on MySQL and SQLite, after them on
// PostgreSQL), so a page that reaches past them (null) is read by position.
Result<std::optional<Page>> FromUndatedMark(const Ctx& ctx, const TableDataService& s, const ModuleQuery& q) {
  const Json undated = FromUndatedRecord(q.after);
  auto p = ReadRecords(ctx, s, q, &undated, q.limit + 1, sql::SortMap{{"id", 1}});
  if (!p) return Fail(p.error());
  std::optional<Page> page = std::move(*p);
  if (static_cast<int64_t>(page->records.size()) < q.limit + 1) page.reset();
  return page;
}

// The page after the query's mark, whose first record is the marked one again as the check; null when it cannot
// continue there and the page is read by position.
Result<std::optional<Page>> AfterMark(const Ctx& ctx, const TableDataService& s, const ModuleQuery& q) {
  const Json& time = q.after["time"];
  auto page = time.is_string() ? FromDatedMark(ctx, s, q, time) : FromUndatedMark(ctx, s, q);
  if (!page) return Fail(page.error());
  std::optional<Page>& got = *page;
  if (got && !got->records.empty() && got->records.front().is_object() &&
      got->records.front().value("id", Json()) == q.after["id"]) {
    got->records.erase(got->records.begin());
    return page;
  }
  // The bound did not select what the order does (records added or removed meanwhile, a creation time stored finer
  // than a second, an order of the store's own for empty times, the last page): by position.
  log::WithContext(ctx).Debug("备份表[{}]记录续读的首条不是上页末条，改为按位置分页", q.table_id);
  return std::optional<Page>();
}

backup::ListFn RecordList(std::shared_ptr<const TableDataService> s) {
  return [s = std::move(s)](const Ctx& ctx, const ModuleQuery& q) -> Result<ModulePage> {
    std::optional<Page> got;
    if (q.after.is_object()) {
      auto after = AfterMark(ctx, *s, q);
      if (!after) return Fail(after.error());
      got = std::move(*after);
    }
    if (!got) {
      auto page = ReadRecords(ctx, *s, q, nullptr, 0, FileOrder());
      if (!page) return Fail(page.error());
      got = std::move(*page);
    }
    ModulePage out{got->count, std::move(got->records)};
    if (!out.items.empty()) out.last = RecordMark(out.items.back());
    return out;
  };
}

// The records are written as the user's own writes (no request type): their change log, announcements and flows
// follow as after any edit. A restored record keeps the number it had.
InputParam WriteInput(const ModuleWrite& m) {
  InputParam in;
  in.project_id = m.project;
  in.remote_addr = m.remote_addr;
  in.user_id = m.user_id;
  in.table_id = m.table_id;
  in.keep_serials = true;
  return in;
}

// A record creation's outcome: a refused right to add answers without an error, but nothing was written.
Status RecordCreated(const Result<Json>& r) {
  if (!r) return Fail(r.error());
  if (r->is_object() && r->value("addPermission", Json()) == Json(false)) {
    return Fail(Errorf("当前用户不能进行添加操作"));
  }
  return Ok();
}

// The ids in pages along the key (each page a range of the primary key), so that a table of many records is never
// read as one answer.
Result<std::vector<std::string>> RecordIds(const Ctx& ctx, const TableDataService& s, const ModuleWrite& m) {
  constexpr int64_t kIdPage = 10000;
  std::vector<std::string> out;
  for (;;) {
    InputParam in = WriteInput(m);
    in.query = std::make_shared<sql::QueryOption>(backup::IdsOption());
    in.query->limit = kIdPage;
    in.query->sort = sql::SortMap{{"id", 1}};
    if (!out.empty()) in.query->filter = Json{{"id", {{"$gt", out.back()}}}};
    auto got = s.Query(ctx, in);
    if (!got) return Fail(got.error());
    std::vector<std::string> page = backup::IdsOf(got->records);
    // Until a page brings nothing new (a service that answers fewer than asked is followed all the same; one that
    // ignores the bound answers the same page again and ends the walk).
    if (page.empty() || (!out.empty() && page.back() == out.back())) break;
    for (auto& id : page) out.push_back(std::move(id));
  }
  return out;
}

// Several records created together, their change-log entries written behind them as the replaces' are.
std::vector<Status> CreateRecords(const Ctx& ctx, const std::shared_ptr<const TableDataWriter>& s,
                                  const std::shared_ptr<task::Pool>& pool, const ModuleWrite& m,
                                  const std::vector<Json>& items) {
  InputParam in = WriteInput(m);
  in.docs = std::make_shared<std::vector<Json>>(items);
  ChangeLogLane lane(s, pool, m.project, m.remote_addr, m.user_id, m.table_id, "表记录增加", items.size());
  std::vector<Status> out;
  out.reserve(items.size());
  for (const auto& r : s->CreateMany(ctx, in, &lane)) out.push_back(RecordCreated(r));
  lane.Drain();
  return out;
}

// Several records replaced together, their change-log entries written behind them (the entries of a call may all
// wait while the next records are written).
std::vector<Status> ReplaceRecords(const Ctx& ctx, const std::shared_ptr<const TableDataWriter>& s,
                                   const std::shared_ptr<task::Pool>& pool, const ModuleWrite& m,
                                   const std::vector<std::pair<std::string, Json>>& items) {
  InputParam in = WriteInput(m);
  in.docs = std::make_shared<std::vector<Json>>();
  in.docs->reserve(items.size());
  for (const auto& [id, item] : items) {
    Json doc = item;
    if (doc.is_object()) doc["id"] = id;
    in.docs->push_back(std::move(doc));
  }
  ChangeLogLane lane(s, pool, m.project, m.remote_addr, m.user_id, m.table_id, "表记录修改", items.size());
  std::vector<Status> out = s->ReplaceMany(ctx, in, &lane);
  lane.Drain();
  return out;
}

backup::WriteFns RecordWrites(const std::shared_ptr<const TableDataService>& reads,
                              const std::shared_ptr<const TableDataWriter>& s,
                              const std::shared_ptr<task::Pool>& pool) {
  backup::WriteFns w;
  w.ids = [reads](const Ctx& ctx, const ModuleWrite& m) { return RecordIds(ctx, *reads, m); };
  w.create = [s](const Ctx& ctx, const ModuleWrite& m, const Json& item) -> Status {
    InputParam in = WriteInput(m);
    in.doc = std::make_shared<Json>(item);
    return RecordCreated(s->Create(ctx, std::move(in)));
  };
  w.create_each = [s, pool](const Ctx& ctx, const ModuleWrite& m, const std::vector<Json>& items) {
    return CreateRecords(ctx, s, pool, m, items);
  };
  w.replace = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id, const Json& item) -> Status {
    InputParam in = WriteInput(m);
    in.id = id;
    in.doc = std::make_shared<Json>(item);
    return s->Replace(ctx, std::move(in));
  };
  w.remove = [s](const Ctx& ctx, const ModuleWrite& m, const std::string& id) -> Status {
    InputParam in = WriteInput(m);
    in.id = id;
    return s->Delete(ctx, std::move(in));
  };
  w.replace_many = [s, pool](const Ctx& ctx, const ModuleWrite& m,
                             const std::vector<std::pair<std::string, Json>>& items) {
    return ReplaceRecords(ctx, s, pool, m, items);
  };
  // Every record of the table in one deletion.
  w.remove_all = [s](const Ctx& ctx, const ModuleWrite& m, const std::vector<std::string>&) -> Status {
    sql::QueryOption all;
    return backup::StatusOf(s->DeleteMany(ctx, m.project, m.table_id, all));
  };
  return w;
}

}  // namespace records_backup

void Module::BackupSources(backup::SourceList& sources) {
  using namespace records_backup;
  if (!service_) return;
  backup::WriteFns w;
  if (writer_) w = RecordWrites(service_, writer_, sources.Context().pool);
  sources.Add(backup::FileKey::kRecords,
              std::make_shared<backup::FnSource>(RecordList(service_), backup::GetFn{}, std::move(w)));
}

}  // namespace core::tabledata
