// The write operations: insert, update, replace (update, else insert or overwrite) and delete.
#include "sql/heal.h"
#include "sql/store.h"

namespace core::sql {
namespace {

// The refusal of an update or delete without any condition: it would touch every row of the table.
Error MissingWhere() { return Errorf("WHERE conditions required"); }

std::vector<const Column*> PrimaryKey(const TableModel* m) {
  std::vector<const Column*> pk;
  if (m == nullptr) return pk;
  for (const auto& c : m->columns)
    if (c.primary) pk.push_back(&c);
  return pk;
}

const Json* Get(const Row& row, const std::string& k) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(k);
  return it == row.end() ? nullptr : &*it;
}

bool PrimaryKeySet(const TableModel* m, const Row& row) {
  auto pk = PrimaryKey(m);
  if (pk.empty()) return false;
  for (const Column* c : pk) {
    const Json* v = Get(row, c->name);
    if (v == nullptr || IsZeroValue(*v)) return false;
  }
  return true;
}

bool IsFilledTime(const TableModel* m, const std::string& col) {
  return m != nullptr && ((!m->create_time_column.empty() && m->create_time_column == col) ||
                          (!m->update_time_column.empty() && m->update_time_column == col));
}

struct Assignment {
  std::string column;
  Value value;
  bool is_default = false;  // DEFAULT (a row that lacks a column another row of the batch sets)
  bool filled = false;      // a create or update time the store filled in (the row did not carry it)
};

bool CarriesCreateTime(const std::vector<Assignment>& row) {
  // Rows of a model always hold the creation time column when they are inserted: filled when not carried.
  for (const auto& a : row)
    if (a.filled) return false;
  return true;
}

// The columns an insert writes for one row.
Result<std::vector<Assignment>> InsertColumns(const TableModel* m, const Row& row, const std::string& now) {
  std::vector<Assignment> out;
  if (!row.is_object()) return Fail(StoreError("sql: a row to write must be a document"));
  out.reserve(m != nullptr ? m->columns.size() : row.size());
  if (m == nullptr) {
    for (const auto& [k, v] : row.items()) {
      auto x = EncodeColumnValue(nullptr, v);
      if (!x) return Fail(x.error());
      out.push_back({k, std::move(*x)});
    }
    return out;
  }
  for (const auto& c : m->columns) {
    const Json* v = Get(row, c.name);
    if (IsFilledTime(m, c.name) && (v == nullptr || IsZeroValue(*v))) {
      out.push_back({c.name, Value::Text(now), false, c.name == m->create_time_column});
      continue;
    }
    if (v == nullptr) continue;  // not set: the column's default
    if (c.type == ColType::kSerial && IsZeroValue(*v)) continue;  // the database numbers it
    auto x = EncodeColumnValue(&c, *v);
    if (!x) return Fail(x.error());
    out.push_back({c.name, std::move(*x)});
  }
  return out;
}

}  // namespace

namespace {

// What an insert of some rows writes: the qualified table, each row's assignments, the union of their columns in
// the order first met and the conflict target of an overwrite.
struct InsertPlan {
  std::string table;
  const TableModel* model = nullptr;
  std::vector<std::vector<Assignment>> values;
  std::vector<std::string> columns;
  std::vector<std::string> key;
};

Result<InsertPlan> PlanInsert(const Store& s, std::string_view project, std::string_view table, const Item& item) {
  auto t = QualifiedTable(s, project, table);
  if (!t) return Fail(t.error());
  std::vector<const Row*> rows;
  if (item.one() != nullptr) rows.push_back(item.one());
  if (item.many() != nullptr) {
    for (const auto& r : *item.many()) rows.push_back(&r);
  }
  if (rows.empty()) return Fail(Errorf("empty slice found"));
  InsertPlan p;
  p.table = std::move(*t);
  p.model = item.model();
  const TableModel* m = p.model;
  std::string now = NowText(*s.core().clock);
  p.values.reserve(rows.size());
  for (const Row* r : rows) {
    auto a = InsertColumns(m, *r, now);
    if (!a) return Fail(a.error());
    for (const auto& x : *a) {
      if (std::find(p.columns.begin(), p.columns.end(), x.column) == p.columns.end()) p.columns.push_back(x.column);
    }
    p.values.push_back(std::move(*a));
  }
  // The conflict target of an overwrite: the primary key (a map row: its "id").
  for (const Column* c : PrimaryKey(m)) p.key.push_back(c->name);
  if (m == nullptr && std::find(p.columns.begin(), p.columns.end(), "id") != p.columns.end()) p.key.push_back("id");
  return p;
}

// The INSERT of the rows `rs` over the columns `cols`; a row's column it does not set takes the default.
SqlText InsertStatement(const Store& s, const InsertPlan& p, const std::vector<std::string>& cols,
                        const std::vector<const std::vector<Assignment>*>& rs, bool upsert) {
  const TableModel* m = p.model;
  const std::vector<std::string>& key = p.key;
  SqlText st("INSERT INTO " + p.table + " (");
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) st.Add(",");
    st.Add(s.GetField(cols[i]));
  }
  st.Add(") VALUES ");
  for (size_t r = 0; r < rs.size(); ++r) {
    if (r > 0) st.Add(",");
    st.Add("(");
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) st.Add(",");
      // Rows of one model list their columns in the same order: the assignment at the column's place is the one.
      const std::vector<Assignment>& row = *rs[r];
      const Assignment* found = nullptr;
      if (i < row.size() && row[i].column == cols[i]) {
        found = &row[i];
      } else {
        for (const auto& a : row)
          if (a.column == cols[i]) found = &a;
      }
      if (found != nullptr) {
        st.Arg(found->value);
      } else {
        st.Add("DEFAULT");
      }
    }
    st.Add(")");
  }
  if (upsert && !key.empty()) {
    std::vector<std::string> rest;
    for (const auto& c : cols)
      if (std::find(key.begin(), key.end(), c) == key.end()) rest.push_back(c);
    if (m != nullptr) {
      // A row value overwrites the stored row with all its columns: those it does not carry take what a new row
      // would hold (the column's default), as the insert of the same row would. A creation time that the rows
      // do not carry stays as stored.
      rest.clear();
      bool carry_create = std::all_of(rs.begin(), rs.end(), [&](const auto* r) { return CarriesCreateTime(*r); });
      for (const auto& c : m->columns) {
        if (std::find(key.begin(), key.end(), c.name) != key.end()) continue;
        if (c.name == m->create_time_column && !carry_create) continue;
        rest.push_back(c.name);
      }
    }
    if (s.dialect() == Dialect::kMySQL) {
      // Without columns to overwrite, assigning the key to itself keeps the row as it is.
      st.Add(" ON DUPLICATE KEY UPDATE ");
      if (rest.empty()) rest.push_back(key.front());
      for (size_t i = 0; i < rest.size(); ++i) {
        if (i > 0) st.Add(",");
        // A column the statement does not insert takes its default: VALUES() of it would let MariaDB insert
        // a row that lacks a NOT NULL column.
        bool inserted = std::find(cols.begin(), cols.end(), rest[i]) != cols.end();
        st.Add(s.GetField(rest[i]) + (inserted ? "=VALUES(" : "=DEFAULT(") + s.GetField(rest[i]) + ")");
      }
    } else {
      st.Add(" ON CONFLICT (");
      for (size_t i = 0; i < key.size(); ++i) {
        if (i > 0) st.Add(",");
        st.Add(s.GetField(key[i]));
      }
      st.Add(")");
      if (rest.empty()) {
        st.Add(" DO NOTHING");
      } else {
        st.Add(" DO UPDATE SET ");
        for (size_t i = 0; i < rest.size(); ++i) {
          if (i > 0) st.Add(",");
          st.Add(s.GetField(rest[i]) + "=excluded." + s.GetField(rest[i]));
        }
      }
    }
  }
  return st;
}

// The rows as one statement, where one can carry them: not a row that sets nothing, nor SQLite rows with different
// columns (SQLite has no DEFAULT inside VALUES).
std::optional<SqlText> SingleInsert(const Store& s, const InsertPlan& p, bool upsert) {
  if (p.columns.empty()) return std::nullopt;
  bool same = true;
  for (const auto& v : p.values) same = same && v.size() == p.columns.size();
  if (!same && s.dialect() == Dialect::kSqlite) return std::nullopt;
  std::vector<const std::vector<Assignment>*> rs;
  rs.reserve(p.values.size());
  for (const auto& v : p.values) rs.push_back(&v);
  return InsertStatement(s, p, p.columns, rs, upsert);
}

}  // namespace

Result<int64_t> Store::Insert(const Ctx& ctx, std::string_view project, std::string_view table, const Item& item,
                              bool upsert) {
  auto plan = PlanInsert(*this, project, table, item);
  if (!plan) return Fail(plan.error());
  const InsertPlan& p = *plan;
  if (p.columns.empty()) {
    // A row that sets nothing: every column takes its default.
    int64_t n = 0;
    for (size_t i = 0; i < p.values.size(); ++i) {
      SqlText st("INSERT INTO " + p.table + (dialect() == Dialect::kMySQL ? " () VALUES ()" : " DEFAULT VALUES"));
      auto r = Exec(ctx, project, st);
      if (!r) return Fail(r.error());
      n += *r;
    }
    return n;
  }
  if (auto one = SingleInsert(*this, p, upsert)) return Exec(ctx, project, *one);
  // SQLite rows with different columns go one by one, all or none.
  auto one_by_one = [&](SimpleClient& c) -> Status {
    Store& tx = static_cast<Store&>(c);
    for (const auto& v : p.values) {
      std::vector<std::string> cols;
      for (const auto& a : v) cols.push_back(a.column);
      if (auto r = tx.Exec(ctx, project, InsertStatement(*this, p, cols, {&v}, upsert)); !r) return Fail(r.error());
    }
    return Ok();
  };
  if (tx_ != nullptr) {
    if (auto r = Exec(ctx, project, SqlText("SAVEPOINT batch_insert")); !r) return Fail(r.error());
    if (auto st = one_by_one(*this); !st) {
      // The insert's own error is what the caller must see; should the savepoint not unwind, the caller's
      // transaction fails at its commit and is rolled back whole.
      (void)Exec(ctx, project, SqlText("ROLLBACK TO batch_insert"));
      (void)Exec(ctx, project, SqlText("RELEASE batch_insert"));
      return Fail(st.error());
    }
    if (auto r = Exec(ctx, project, SqlText("RELEASE batch_insert")); !r) return Fail(r.error());
  } else if (auto st = Transaction(ctx, one_by_one); !st) {
    return Fail(st.error());
  }
  return static_cast<int64_t>(p.values.size());
}

Result<int64_t> Store::UpdateWhere(const Ctx& ctx, std::string_view project, std::string_view table,
                                   SelectParts& where, const Item& item, bool all_columns) {
  auto t = QualifiedTable(*this, project, table);
  if (!t) return Fail(t.error());
  if (item.one() == nullptr) return Fail(StoreError("sql: an update takes one row"));
  const Row& row = *item.one();
  if (!row.is_object()) return Fail(StoreError("sql: a row to write must be a document"));
  const TableModel* m = item.model();
  std::vector<Assignment> set;
  if (m != nullptr) {
    std::string now = NowText(*core_->clock);
    auto pk = PrimaryKey(m);
    if (PrimaryKeySet(m, row)) {
      for (const Column* c : pk) {
        SqlText cond(GetField(c->name) + " = ");
        auto v = EncodeColumnValue(c, *Get(row, c->name));
        if (!v) return Fail(v.error());
        cond.Arg(std::move(*v));
        where.where.And(std::move(cond));
      }
    }
    for (const auto& c : m->columns) {
      if (c.primary) continue;
      const Json* v = Get(row, c.name);
      if (!m->update_time_column.empty() && c.name == m->update_time_column) {
        set.push_back({c.name, Value::Text(now)});
        continue;
      }
      if (all_columns) {
        // A replace overwrites every column; a creation time it does not carry stays as stored.
        if (!m->create_time_column.empty() && c.name == m->create_time_column && (v == nullptr || IsZeroValue(*v))) {
          continue;
        }
        auto x = v == nullptr ? Result<Value>(Value::Null()) : EncodeColumnValue(&c, *v);
        if (!x) return Fail(x.error());
        set.push_back({c.name, std::move(*x)});
      } else if (v != nullptr && !IsZeroValue(*v)) {
        auto x = EncodeColumnValue(&c, *v);
        if (!x) return Fail(x.error());
        set.push_back({c.name, std::move(*x)});
      }
    }
  } else {
    for (const auto& [k, v] : row.items()) {
      auto x = EncodeColumnValue(nullptr, v);
      if (!x) return Fail(x.error());
      set.push_back({k, std::move(*x)});
    }
  }
  if (where.where.empty()) return Fail(MissingWhere());
  if (set.empty()) return 0;
  SqlText st("UPDATE " + *t + " SET ");
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) st.Add(",");
    st.Add(GetField(set[i].column) + "=");
    st.Arg(std::move(set[i].value));
  }
  st.Add(" WHERE ");
  st.Add(where.where.Joined());
  return Exec(ctx, project, st);
}

Result<int64_t> Store::SaveWhere(const Ctx& ctx, std::string_view project, std::string_view table,
                                 SelectParts& where, const Item& item) {
  const TableModel* m = item.model();
  if (item.many() != nullptr) return Insert(ctx, project, table, item, true);
  if (item.one() == nullptr) return Fail(Errorf("empty slice found"));
  if (m != nullptr && !PrimaryKeySet(m, *item.one())) return Insert(ctx, project, table, item, false);
  auto n = UpdateWhere(ctx, project, table, where, item, true);
  if (!n) return n;
  if (*n > 0) return n;
  // Nothing matched: insert the row, overwriting a row with the same key.
  return Insert(ctx, project, table, item, true);
}

static SelectParts IdCondition(const Store& s, const Json& id, Status& st) {
  SelectParts p;
  auto v = ToValue(id);
  if (!v) {
    st = Fail(v.error());
    return p;
  }
  SqlText c(s.GetField("id") + " = ");
  c.Arg(std::move(*v));
  p.where.And(std::move(c));
  return p;
}

// --- single attempt ---

Result<int64_t> Store::Create(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows) {
  auto r = Insert(ctx, project, table, rows, false);
  if (!r) return Fail(AsStoreError(r.error()));
  return r;
}

Result<int64_t> Client::CreateWith(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows,
                                   std::string_view companion, const Item& companion_rows) {
  int64_t n = 0;
  auto st = Transaction(ctx, [&](SimpleClient& tx) -> Status {
    auto first = tx.Create(ctx, project, table, rows);
    if (!first) return Fail(first.error());
    n = *first;
    if (auto second = tx.Create(ctx, project, companion, companion_rows); !second) return Fail(second.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return n;
}

Result<int64_t> Store::CreateWith(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows,
                                  std::string_view companion, const Item& companion_rows) {
  if (dialect() != Dialect::kPostgres || tx_ != nullptr) {
    return Client::CreateWith(ctx, project, table, rows, companion, companion_rows);
  }
  auto first = PlanInsert(*this, project, table, rows);
  if (!first) return Fail(AsStoreError(first.error()));
  auto second = PlanInsert(*this, project, companion, companion_rows);
  if (!second) return Fail(AsStoreError(second.error()));
  auto a = SingleInsert(*this, *first, false);
  auto b = SingleInsert(*this, *second, false);
  if (!a || !b) return Client::CreateWith(ctx, project, table, rows, companion, companion_rows);
  // A data-modifying WITH runs to its end whatever the outer statement reads, and the statement is a transaction
  // of its own: both inserts in one round trip, both rows or neither.
  SqlText st("WITH core_first AS (");
  st.Add(std::move(*a));
  st.Add(") ");
  st.Add(std::move(*b));
  if (auto r = Exec(ctx, project, st); !r) return Fail(AsStoreError(r.error()));
  return static_cast<int64_t>(first->values.size());
}

Status Store::DeleteByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id) {
  auto t = QualifiedTable(*this, project, table);
  if (!t) return Fail(t.error());
  Status bad;
  SelectParts p = IdCondition(*this, id, bad);
  if (!bad) return bad;
  SqlText st("DELETE FROM " + *t + " WHERE ");
  st.Add(p.where.Joined());
  if (auto r = Exec(ctx, project, st); !r) return Fail(AsStoreError(r.error()));
  return Ok();
}

Result<int64_t> Store::DeleteFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                    const QueryOption& query, const TableModel* model) {
  auto t = QualifiedTable(*this, project, table);
  if (!t) return Fail(t.error());
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());
  QueryOption q = query;
  SelectParts p;
  if (auto st = QueryOptionFilter(p, q, model); !st) return Fail(st.error());
  if (p.where.empty()) return Fail(AsStoreError(MissingWhere()));
  SqlText st("DELETE FROM " + *t + " WHERE ");
  st.Add(p.where.Joined());
  auto r = Exec(ctx, project, st);
  if (!r) return Fail(AsStoreError(r.error()));
  return r;
}

Result<int64_t> Store::Update(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                              const Item& item) {
  Status bad;
  SelectParts p = IdCondition(*this, id, bad);
  if (!bad) return Fail(bad.error());
  auto r = UpdateWhere(ctx, project, table, p, item, false);
  if (!r) return Fail(AsStoreError(r.error()));
  return r;
}

Result<int64_t> Store::UpdateOne(const Ctx& ctx, std::string_view project, std::string_view table,
                                 const Item& item) {
  SelectParts p;
  auto r = UpdateWhere(ctx, project, table, p, item, false);
  if (!r) return Fail(AsStoreError(r.error()));
  return r;
}

Result<int64_t> Store::UpdateMany(const Ctx& ctx, std::string_view project, std::string_view table,
                                  const QueryOption& query, const Item& item) {
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());
  QueryOption q = query;
  SelectParts p;
  if (auto st = QueryOptionFilter(p, q); !st) return Fail(st.error());
  auto r = UpdateWhere(ctx, project, table, p, item, false);
  if (!r) return Fail(AsStoreError(r.error()));
  return r;
}

Result<int64_t> Store::Replace(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                               const Item& item) {
  Status bad;
  SelectParts p = IdCondition(*this, id, bad);
  if (!bad) return Fail(bad.error());
  auto r = SaveWhere(ctx, project, table, p, item);
  if (!r) return Fail(AsStoreError(r.error()));
  return r;
}

Result<int64_t> Store::ReplaceOne(const Ctx& ctx, std::string_view project, std::string_view table,
                                  const Item& item) {
  // The driver's error comes back as it is, without status or code.
  SelectParts p;
  return SaveWhere(ctx, project, table, p, item);
}

Result<int64_t> Store::ReplaceMany(const Ctx& ctx, std::string_view project, std::string_view table,
                                   const QueryOption& query, const Item& item) {
  if (auto st = query.CheckDepth(); !st) return Fail(st.error());
  QueryOption q = query;
  SelectParts p;
  if (auto st = QueryOptionFilter(p, q); !st) return Fail(st.error());
  auto r = SaveWhere(ctx, project, table, p, item);
  if (!r) return Fail(AsStoreError(r.error()));
  return r;
}

// --- self-healing ---

Result<int64_t> Store::Save(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows) {
  return Heal(*this, ctx, project, table, rows.model(), Missing::kCreate,
              [&] { return Create(ctx, project, table, rows); });
}

Result<int64_t> Store::UpdateByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                                  const Item& item) {
  return Heal(*this, ctx, project, table, item.model(), Missing::kNotFound404,
              [&] { return Update(ctx, project, table, id, item); });
}

Result<int64_t> Store::UpdateModel(const Ctx& ctx, std::string_view project, std::string_view table,
                                   const Item& item) {
  return Heal(*this, ctx, project, table, item.model(), Missing::kNotFound404,
              [&] { return UpdateOne(ctx, project, table, item); });
}

Result<int64_t> Store::UpdateFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                    const QueryOption& query, const Item& item) {
  return Heal(*this, ctx, project, table, item.model(), Missing::kZero,
              [&] { return UpdateMany(ctx, project, table, query, item); });
}

Result<int64_t> Store::ReplaceByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                                   const Item& item) {
  return Heal(*this, ctx, project, table, item.model(), Missing::kNotFound404,
              [&] { return Replace(ctx, project, table, id, item); });
}

Result<int64_t> Store::ReplaceModel(const Ctx& ctx, std::string_view project, std::string_view table,
                                    const Item& item) {
  return Heal(*this, ctx, project, table, item.model(), Missing::kNotFound404,
              [&] { return ReplaceOne(ctx, project, table, item); });
}

Result<int64_t> Store::ReplaceFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                     const QueryOption& query, const Item& item) {
  return Heal(*this, ctx, project, table, item.model(), Missing::kZero,
              [&] { return ReplaceMany(ctx, project, table, query, item); });
}

}  // namespace core::sql
