// The read operations and the repair of the self-healing reads.
#include "sql/heal.h"
#include "sql/store.h"

namespace core::sql {

// An error that already is a response goes through unchanged, so a coded refusal keeps its code;
// only the others are wrapped.
Error AsStoreError(const Error& e) { return e.IsResponse() ? e : WrapStoreError(e); }

// The project id is checked for the store's dialect before a name is built from it, so the reads
// below fail on a bad id before any SQL is sent.
Result<std::string> QualifiedTable(const Store& s, std::string_view project, std::string_view table) {
  if (auto st = CheckProjectId(project, s.DialectName()); !st) return Fail(st.error());
  return s.GetTableName(project, table);
}

RepairKind ClassifyForRepair(const Store& s, std::string_view project, const Error& err) {
  // By the kinds the drivers set from the servers' codes: no message text decides what is repaired.
  if (Is(err, ErrorKind::kMissingDatabase)) return RepairKind::kDBMissing;
  if (Is(err, ErrorKind::kMissingTable)) return RepairKind::kTableMissing;
  if (Is(err, ErrorKind::kMissingColumn)) return RepairKind::kColumnMissing;
  // CheckErr is asked only when none of the three typed kinds matched, so a missing table, for
  // example, is never taken for a stale plan.
  if (IsErr(s.CheckErr(project, err), ErrCachePlan())) return RepairKind::kCachePlan;
  return RepairKind::kOther;
}

static Result<int64_t> CountValue(const Rows& rows) {
  if (rows.values.empty() || rows.values.front().empty()) return 0;
  const Json& v = rows.values.front().front();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    // std::stoll throws on text that starts with no number and on one beyond its range; both drop
    // through to the error at the end.
    try {
      return static_cast<int64_t>(std::stoll(v.get<std::string>()));
    } catch (...) {
    }
  }
  return Fail(StoreError("sql: the count is no number"));
}

// Runs the bare statement without any repair; FindByID wraps it in Heal. The id is bound as an
// argument and never becomes part of the SQL text. When no row matches, FillDest gets empty rows
// and the status is still Ok.
Status Store::Find(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id, Dest dest) {
  auto t = QualifiedTable(*this, project, table);
  if (!t) return Fail(t.error());
  auto v = ToValue(id);
  if (!v) return Fail(v.error());
  SqlText st("SELECT * FROM " + *t + " WHERE " + GetField("id") + " = ");
  st.Arg(std::move(*v));
  if (dest.one() != nullptr) st.Add(" LIMIT 1");
  Rows rows;
  if (auto q = Query(ctx, project, st, rows); !q) return Fail(AsStoreError(q.error()));
  FillDest(rows, dest);
  return Ok();
}

Result<int64_t> Store::FindCount(const Ctx& ctx, std::string_view project, std::string_view table,
                                 const QueryOption& filter) {
  auto t = QualifiedTable(*this, project, table);
  if (!t) return Fail(t.error());
  if (auto st = filter.CheckDepth(); !st) return Fail(st.error());
  // The conditions are read from `filter` itself, so the working option does without them. The
  // depth check above has to come before this copy, which recurses into the documents.
  QueryOption q = filter.WithoutFilter();
  SelectParts s;
  if (auto st = QueryOptionParts(s, filter, q, nullptr, nullptr); !st) return Fail(st.error());
  Rows rows;
  if (auto r = Query(ctx, project, CountSelect(*t, s), rows); !r) return Fail(AsStoreError(r.error()));
  return CountValue(rows);
}

// The shared body of FindMany and FindManyTable; a non-null `columns` marks the table read. The
// parts of the statement are built once and serve both the count and the page. The result is the
// count when one was asked for, else 0, never the number of rows read.
Result<int64_t> Store::FindManyImpl(const Ctx& ctx, std::string_view project, std::string_view table,
                                    const QueryOption& query, Dest dest, const Json* columns) {
  auto t = QualifiedTable(*this, project, table);
  if (!t) return Fail(t.error());
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());
  // The working option: the conditions are read from the caller's (a filter of a thousand ids is not copied).
  QueryOption q = query.WithoutFilter();
  // The working projection: the caller's keys but the empty one (the table read keeps it).
  Json project_copy = Json::object();
  if (q.project.is_object()) {
    for (const auto& [k, v] : q.project.items()) {
      // With {"": 1, "name": 1} a typed read keeps only "name", while a table read keeps both
      // keys. A projection that is no object ends up as an empty one.
      if (!k.empty() || columns != nullptr) project_copy[k] = v;
    }
  }
  q.project = std::move(project_copy);
  if (!q.Groups()) {
    FilterProject(dest.model(), q.project);
    FilterSort(dest.model(), q.sort);
    for (auto& m : q.sorts) FilterSort(dest.model(), m);
  } else {
    // Grouped: the keys may name the aliases of the grouping; each is one quoted identifier.
    Json quoted = Json::object();
    for (const auto& [k, v] : q.project.items()) quoted[GetField(k)] = v;
    q.project = std::move(quoted);
  }
  SelectParts s;
  // Grouped reads name aliases and aggregates: their lists keep the untyped form.
  Status fs = QueryOptionParts(s, query, q, columns, columns != nullptr || q.Groups() ? nullptr : dest.model());
  if (!fs) return Fail(fs.error());

  // Counts with the same parts as the page, so both see the same conditions. It runs only when
  // called: a read that asks for no count pays for no second statement.
  auto count = [&]() -> Result<int64_t> {
    Rows rows;
    if (auto r = Query(ctx, project, CountSelect(*t, s), rows); !r) return Fail(AsStoreError(r.error()));
    return CountValue(rows);
  };
  // This wins over with_count: the count is returned even when that is false, and `dest` is left
  // untouched.
  if (q.without_body.value_or(false)) return count();
  int64_t total = 0;
  // The count is a statement of its own and runs before the page; when it fails, `dest` has not
  // been touched yet.
  if (q.with_count.value_or(false)) {
    auto c = count();
    if (!c) return Fail(c.error());
    total = *c;
  }
  SqlText page = PageSelect(*t, s, q, dest.model());
  // SQLite has no FOR UPDATE; for the others the clause has to follow the finished select, after
  // its ordering and limit.
  if (q.lock_rows && dialect() != Dialect::kSqlite) page.Add(" FOR UPDATE");
  if (q.lock_rows && dialect() == Dialect::kSqlite) {
    // The transaction's BEGIN IMMEDIATE locked only the databases attached then: a write that changes nothing takes
    // the project file's write lock (waiting for another writer) before the read, which then cannot go stale.
    if (auto w = Exec(ctx, project, SqlText("DELETE FROM " + *t + " WHERE 0")); !w)
      return Fail(AsStoreError(w.error()));
  }
  Rows rows;
  if (dest.CellsTarget() != nullptr) {
    // Dropped before the query runs, so a failed read leaves no cells of an earlier one behind.
    dest.CellsTarget()->reset();
    std::unique_ptr<Cells> cells;
    if (auto r = Query(ctx, project, page, rows, cells); !r) return Fail(AsStoreError(r.error()));
    // The query may answer with cells or with plain rows. Cells are bound to the model and handed
    // over to the destination, and a grid is emptied so that it shows no stale rows; without cells
    // the rows go through FillDest below.
    if (cells) {
      cells->Bind(dest.model());
      *dest.CellsTarget() = std::move(cells);
      if (dest.grid() != nullptr) *dest.grid() = RowGrid();
      return total;
    }
  } else if (auto r = Query(ctx, project, page, rows); !r) {
    return Fail(AsStoreError(r.error()));
  }
  FillDest(rows, dest);
  return total;
}

Result<int64_t> Store::FindMany(const Ctx& ctx, std::string_view project, std::string_view table,
                                const QueryOption& query, Dest dest) {
  return FindManyImpl(ctx, project, table, query, dest, nullptr);
}

Result<int64_t> Store::FindManyTable(const Ctx& ctx, std::string_view project, std::string_view table,
                                     const QueryOption& query, Dest dest, const Json& columns) {
  // The address of a reference is never null, so even an empty `columns` document selects the
  // table read.
  return FindManyImpl(ctx, project, table, query, dest, &columns);
}

// The model is a parameter of its own because a count has no Dest to take it from.
Result<int64_t> Store::Count(const Ctx& ctx, std::string_view project, std::string_view table,
                             const QueryOption& filter, const TableModel* data_type) {
  return Heal(*this, ctx, project, table, data_type, Missing::kZero,
              [&] { return FindCount(ctx, project, table, filter); });
}

Status Store::FindByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                       Dest dest) {
  // Heal works on a number, so the closure returns a 0 that is dropped below. The lists and the
  // count pass kZero for a missing table, a single record passes kNotFound400.
  auto r = Heal(*this, ctx, project, table, dest.model(), Missing::kNotFound400, [&]() -> Result<int64_t> {
    if (auto st = Find(ctx, project, table, id, dest); !st) return Fail(st.error());
    return 0;
  });
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> Store::FindFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                  const QueryOption& query, Dest dest) {
  // The closure can run again after a repair: FindManyImpl reshapes only its working copy, so
  // `query` is the same each time.
  return Heal(*this, ctx, project, table, dest.model(), Missing::kZero,
              [&] { return FindMany(ctx, project, table, query, dest); });
}

Result<int64_t> Store::FindFilterTable(const Ctx& ctx, std::string_view project, std::string_view table,
                                       const QueryOption& query, Dest dest, const Json& columns) {
  // `columns` is captured by reference like the other arguments, so the closure must not outlive
  // this call.
  return Heal(*this, ctx, project, table, dest.model(), Missing::kZero,
              [&] { return FindManyTable(ctx, project, table, query, dest, columns); });
}

}  // namespace core::sql
