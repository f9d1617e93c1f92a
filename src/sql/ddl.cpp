// Project databases, tables from row types, migration and the repair steps.
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "sql/heal.h"
#include "sql/store.h"

namespace core::sql {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TypeOf(Dialect d, const Column& c, bool adding) {
  std::string varchar = "varchar(" + std::to_string(c.size > 0 ? c.size : 255) + ")";
  switch (c.type) {
    case ColType::kString: return varchar;
    case ColType::kText: return "text";
    case ColType::kLongText: return d == Dialect::kMySQL ? "longtext" : "text";
    case ColType::kInt: return d == Dialect::kMySQL ? "int" : "integer";
    case ColType::kBigInt: return "bigint";
    case ColType::kSerial:
      if (adding) return "bigint";
      if (d == Dialect::kPostgres) return "bigserial";
      if (d == Dialect::kMySQL) return "bigint AUTO_INCREMENT";
      return "integer";
    case ColType::kFloat:
      return d == Dialect::kPostgres ? "double precision" : d == Dialect::kMySQL ? "double" : "real";
    case ColType::kBool: return "boolean";
    case ColType::kTime: return d == Dialect::kPostgres ? "timestamp" : "datetime";
    case ColType::kJson: return d == Dialect::kPostgres ? "jsonb" : d == Dialect::kMySQL ? "json" : "text";
    case ColType::kBytes: return d == Dialect::kPostgres ? "bytea" : d == Dialect::kMySQL ? "longblob" : "blob";
  }
  return "text";
}

// A comment inside SQLite's stored table text, which is where SQLite keeps it.
std::string SqliteComment(const std::string& text) {
  std::string s = text;
  for (size_t p = s.find("*/"); p != std::string::npos; p = s.find("*/", p)) s.replace(p, 2, "* /");
  return " /* " + s + " */";
}

}  // namespace

Status Store::CreateDB(const Ctx& ctx, std::string_view db_name) {
  if (auto st = CheckProjectId(db_name, DialectName()); !st) return st;
  SqlText st;
  switch (dialect()) {
    case Dialect::kPostgres: st.Add("CREATE SCHEMA IF NOT EXISTS " + GetField(db_name) + ";"); break;
    case Dialect::kMySQL:
      st.Add("CREATE DATABASE IF NOT EXISTS " + GetField(db_name) + " DEFAULT CHARACTER SET = " + GetField("utf8mb4") +
             ";");
      break;
    case Dialect::kSqlite:
      // The project's database is its file: attaching with `create` makes it.
      st.Add("SELECT 1");
      break;
  }
  if (auto r = Exec(ctx, db_name, st, true); !r) {
    // Another task created it at the same moment (PostgreSQL reports the race on its catalog's unique index).
    if (Is(r.error(), ErrorKind::kAlreadyExists)) return Ok();
    return Fail(AsStoreError(r.error()));
  }
  return Ok();
}

Status Store::DropDB(const Ctx& ctx, std::string_view db_name) {
  if (auto st = CheckProjectId(db_name, DialectName()); !st) return st;
  if (dialect() == Dialect::kSqlite) {
    std::string project(db_name);
    {
      Lease lease(*this);
      auto c = lease.Get(ctx);
      if (!c) return Fail(AsStoreError(c.error()));
      (*c)->ForgetSchema(project);
    }
    // Other connections let go of their handle when they next use the project.
    core_->sqlite->Bump(SqliteCatalog::SchemaName(project));
    std::string file = core_->sqlite->FileOf(project);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file + suffix, ec);
    return Ok();
  }
  SqlText st(dialect() == Dialect::kPostgres ? "DROP SCHEMA IF EXISTS " + GetField(db_name) + " CASCADE;"
                                             : "DROP DATABASE IF EXISTS " + GetField(db_name) + ";");
  if (auto r = Exec(ctx, db_name, st); !r) return Fail(AsStoreError(r.error()));
  return Ok();
}

Status Store::DropTable(const Ctx& ctx, std::string_view db_name, std::string_view table) {
  auto t = QualifiedTable(*this, db_name, table);
  if (!t) return Fail(t.error());
  if (dialect() == Dialect::kSqlite) {
    std::error_code ec;
    if (!std::filesystem::exists(core_->sqlite->FileOf(std::string(db_name)), ec)) return Ok();
  }
  if (auto r = Exec(ctx, db_name, SqlText("DROP TABLE IF EXISTS " + *t)); !r) return Fail(r.error());
  return Ok();
}

Result<bool> Store::TableExists(const Ctx& ctx, std::string_view db_name, std::string_view table) {
  SqlText st;
  switch (dialect()) {
    case Dialect::kPostgres:
    case Dialect::kMySQL:
      st.Add("SELECT count(*) FROM information_schema.tables WHERE table_schema = ");
      st.Arg(Value::Text(std::string(db_name)));
      st.Add(" AND table_name = ");
      st.Arg(Value::Text(std::string(table)));
      break;
    case Dialect::kSqlite: {
      std::error_code ec;
      if (!std::filesystem::exists(core_->sqlite->FileOf(std::string(db_name)), ec)) return false;
      st.Add("SELECT count(*) FROM " + GetField(SqliteCatalog::SchemaName(std::string(db_name))) +
             ".sqlite_master WHERE type = 'table' AND name = ");
      st.Arg(Value::Text(std::string(table)));
      break;
    }
  }
  Rows rows;
  if (auto q = Query(ctx, db_name, st, rows); !q) return Fail(q.error());
  if (rows.values.empty() || rows.values[0].empty()) return false;
  const Json& v = rows.values[0][0];
  return v.is_number() ? v.get<int64_t>() > 0 : false;
}

Status Store::Migrate(const Ctx& ctx, std::string_view db_name, std::string_view table, const TableModel& model) {
  auto qt = QualifiedTable(*this, db_name, table);
  if (!qt) return Fail(qt.error());
  const std::string& t = *qt;
  Dialect d = dialect();
  std::string schema = d == Dialect::kSqlite ? SqliteCatalog::SchemaName(std::string(db_name)) : std::string(db_name);
  if (d == Dialect::kSqlite) {
    std::error_code ec;
    if (!std::filesystem::exists(core_->sqlite->FileOf(std::string(db_name)), ec)) {
      return Fail(KindError(ErrorKind::kMissingDatabase, "unknown database " + GetField(schema)));
    }
  }
  // Every statement here creates only what is missing; one that finds its object made by a concurrent repair in
  // the meantime (PostgreSQL: 23505 on its catalogs, 42P07, 42701) has nothing left to do.
  auto run = [&](const std::string& sql) -> Status {
    auto r = Exec(ctx, db_name, SqlText(sql));
    if (!r && !Is(r.error(), ErrorKind::kAlreadyExists)) return Fail(r.error());
    return Ok();
  };
  auto comment_on_column = [&](const Column& c) -> Status {
    if (d != Dialect::kPostgres || c.comment.empty()) return Ok();
    return run("COMMENT ON COLUMN " + t + "." + GetField(c.name) + " IS " + QuoteLiteral(d, c.comment));
  };

  auto exists = TableExists(ctx, db_name, table);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    std::vector<const Column*> pk;
    for (const auto& c : model.columns)
      if (c.primary) pk.push_back(&c);
    bool inline_serial = d == Dialect::kSqlite && pk.size() == 1 && pk[0]->type == ColType::kSerial;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + t + " (";
    for (size_t i = 0; i < model.columns.size(); ++i) {
      const Column& c = model.columns[i];
      if (i > 0) sql += ",";
      sql += GetField(c.name) + " " + TypeOf(d, c, false);
      if (inline_serial && &c == pk[0]) sql += " PRIMARY KEY AUTOINCREMENT";
      if (c.not_null && !c.primary) sql += " NOT NULL";
      if (!c.default_value.empty()) sql += " DEFAULT " + c.default_value;
      if (d == Dialect::kMySQL && !c.comment.empty()) sql += " COMMENT " + QuoteLiteral(d, c.comment);
      if (d == Dialect::kSqlite && !c.comment.empty()) sql += SqliteComment(c.comment);
    }
    if (!pk.empty() && !inline_serial) {
      sql += ",PRIMARY KEY (";
      for (size_t i = 0; i < pk.size(); ++i) sql += (i > 0 ? "," : "") + GetField(pk[i]->name);
      sql += ")";
    }
    sql += ")";
    if (d == Dialect::kMySQL && !model.comment.empty()) sql += " COMMENT=" + QuoteLiteral(d, model.comment);
    if (d == Dialect::kSqlite && !model.comment.empty()) sql += SqliteComment(model.comment);
    if (auto st = run(sql); !st) return st;
    if (d == Dialect::kPostgres && !model.comment.empty()) {
      if (auto st = run("COMMENT ON TABLE " + t + " IS " + QuoteLiteral(d, model.comment)); !st) return st;
    }
    for (const auto& c : model.columns) {
      if (auto st = comment_on_column(c); !st) return st;
    }
  } else {
    // Only what is missing is added; nothing is dropped, narrowed or changed.
    SqlText q;
    if (d == Dialect::kSqlite) {
      q.Add("SELECT name FROM pragma_table_info(");
      q.Arg(Value::Text(std::string(table)));
      q.Add(",");
      q.Arg(Value::Text(schema));
      q.Add(")");
    } else {
      q.Add("SELECT column_name FROM information_schema.columns WHERE table_schema = ");
      q.Arg(Value::Text(schema));
      q.Add(" AND table_name = ");
      q.Arg(Value::Text(std::string(table)));
    }
    Rows rows;
    if (auto st = Query(ctx, db_name, q, rows); !st) return st;
    bool fold = d != Dialect::kPostgres;  // MySQL and SQLite column names ignore case
    std::set<std::string> have;
    for (const auto& r : rows.values)
      if (!r.empty() && r[0].is_string()) have.insert(fold ? Lower(r[0].get<std::string>()) : r[0].get<std::string>());
    for (const auto& c : model.columns) {
      if (have.count(fold ? Lower(c.name) : c.name)) continue;
      std::string sql = "ALTER TABLE " + t + " ADD COLUMN ";
      if (d != Dialect::kSqlite) sql += "IF NOT EXISTS ";
      sql += GetField(c.name) + " " + TypeOf(d, c, true);
      // A NOT NULL column without a default cannot be added to a table that has rows: add it nullable.
      if (!c.default_value.empty()) {
        if (c.not_null) sql += " NOT NULL";
        sql += " DEFAULT " + c.default_value;
      }
      if (d == Dialect::kMySQL && !c.comment.empty()) sql += " COMMENT " + QuoteLiteral(d, c.comment);
      if (auto st = run(sql); !st) return st;
      if (auto st = comment_on_column(c); !st) return st;
    }
  }

  if (model.indexes.empty()) return Ok();
  // Index names: PostgreSQL and SQLite name indexes per schema, MySQL per table.
  std::map<std::string, std::string> taken;  // index name -> its table
  {
    SqlText q;
    if (d == Dialect::kPostgres) {
      q.Add("SELECT indexname, tablename FROM pg_indexes WHERE schemaname = ");
      q.Arg(Value::Text(schema));
    } else if (d == Dialect::kMySQL) {
      q.Add("SELECT DISTINCT index_name, table_name FROM information_schema.statistics WHERE table_schema = ");
      q.Arg(Value::Text(schema));
      q.Add(" AND table_name = ");
      q.Arg(Value::Text(std::string(table)));
    } else {
      q.Add("SELECT name, tbl_name FROM " + GetField(schema) + ".sqlite_master WHERE type = 'index'");
    }
    Rows rows;
    if (auto st = Query(ctx, db_name, q, rows); !st) return st;
    for (const auto& r : rows.values) {
      if (r.size() >= 2 && r[0].is_string() && r[1].is_string()) taken[r[0].get<std::string>()] = r[1].get<std::string>();
    }
  }
  for (const auto& idx : model.indexes) {
    if (idx.columns.empty()) continue;
    std::string name = idx.name;
    if (name.empty()) {
      name = "idx_" + std::string(table);
      for (const auto& c : idx.columns) name += "_" + c.name;
    }
    auto it = taken.find(name);
    if (it != taken.end()) {
      if (it->second == table) continue;
      // The name belongs to another table of the project: this table's copy carries the table name.
      name = std::string(table) + "_" + name;
      auto again = taken.find(name);
      if (again != taken.end() && again->second == table) continue;
    }
    std::string sql = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS ";
    if (d == Dialect::kSqlite) {
      sql += GetField(schema) + "." + GetField(name) + " ON " + GetField(table);
    } else {
      sql += GetField(name) + " ON " + t;
    }
    sql += " (";
    for (size_t i = 0; i < idx.columns.size(); ++i) {
      if (i > 0) sql += ",";
      sql += GetField(idx.columns[i].name) + (idx.columns[i].desc ? " DESC" : "");
    }
    sql += ")";
    if (auto st = run(sql); !st) return st;
    taken[name] = std::string(table);
  }
  return Ok();
}

Status Store::CreateDBOnErr(const Ctx& ctx, std::string_view db_name, const Error& err) {
  if (!Is(err, ErrorKind::kMissingDatabase)) return Ok();
  return CreateDB(ctx, db_name);
}

Status Store::CreateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                          const TableModel* model) {
  if (model == nullptr) return Ok();
  if (auto st = CheckProjectId(db_name, DialectName()); !st) return st;
  auto exists = TableExists(ctx, db_name, table);
  if (exists && *exists) return Ok();  // an existing table is left as it is
  auto first = Migrate(ctx, db_name, table, *model);
  if (first) return Ok();
  if (auto st = CreateDBOnErr(ctx, db_name, first.error()); !st) return st;
  if (auto again = Migrate(ctx, db_name, table, *model); !again) return Fail(AsStoreError(again.error()));
  return Ok();
}

Status Store::UpdateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                          const TableModel* model) {
  if (model == nullptr) return Ok();
  if (auto st = Migrate(ctx, db_name, table, *model); !st) return Fail(AsStoreError(st.error()));
  return Ok();
}

}  // namespace core::sql
