// Project databases, tables from row types, migration and the repair steps.
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "frame/log/log.h"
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


// --- changing existing columns ---

// A column type reduced to what the migration compares: its family and its capacity within the family (characters
// of a varchar, the size class of a text or blob, the bytes of an integer or float, the fraction digits of a time).
// Types the store never makes fall into kOther and are compared by their text alone.
enum class Family { kChars, kText, kInt, kBool, kFloat, kTime, kJson, kBytes, kOther };

struct SqlType {
  Family family = Family::kOther;
  int64_t cap = 0;
  std::string text;  // as the catalog or the model spells it, for messages and for keeping a type as it is

  bool operator==(const SqlType& o) const {
    if (family != o.family) return false;
    return family == Family::kOther ? text == o.text : cap == o.cap;
  }
};

std::string Trimmed(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads a type text of the catalog ("character varying(191)", "int(11)", "double precision") or of the model
// ("varchar(191)", "integer") into one form, so that a column the model would make as it is compares equal.
SqlType ParseType(Dialect d, const std::string& spelled) {
  SqlType t;
  t.text = spelled;
  std::string s = Lower(Trimmed(spelled));
  int64_t arg = -1;
  if (size_t open = s.find('('); open != std::string::npos) {
    size_t close = s.find(')', open);
    std::string inner = s.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    std::string rest = close == std::string::npos ? "" : s.substr(close + 1);
    s = Trimmed(s.substr(0, open) + rest);
    if (!inner.empty() && inner.find_first_not_of("0123456789") == std::string::npos && inner.size() < 12) {
      arg = std::stoll(inner);
    } else {
      return t;  // numeric(10,2) and the like: not a type the store makes
    }
  }
  auto set = [&](Family f, int64_t cap) {
    t.family = f;
    t.cap = cap;
    return t;
  };
  if (s == "varchar" || s == "character varying" || s == "char" || s == "character") {
    bool fixed = s == "char" || s == "character";
    if (arg < 0) return fixed ? set(Family::kChars, 1) : set(Family::kText, 4);  // a bare varchar is unbounded
    return set(Family::kChars, arg);
  }
  if (s == "tinytext") return set(Family::kText, 1);
  if (s == "text") return set(Family::kText, d == Dialect::kMySQL ? 2 : 4);
  if (s == "mediumtext") return set(Family::kText, 3);
  if (s == "longtext") return set(Family::kText, 4);
  // MariaDB keeps a JSON column as longtext with a check: the two are one type there.
  if (s == "json") return d == Dialect::kMySQL ? set(Family::kText, 4) : set(Family::kJson, 1);
  if (s == "jsonb") return set(Family::kJson, 2);
  if (s == "boolean" || s == "bool") return set(Family::kBool, 1);
  if (s == "tinyint") return d == Dialect::kMySQL && arg == 1 ? set(Family::kBool, 1) : set(Family::kInt, 1);
  if (s == "smallint" || s == "int2") return set(Family::kInt, 2);
  if (s == "mediumint") return set(Family::kInt, 3);
  if (s == "int" || s == "integer" || s == "int4") return set(Family::kInt, 4);
  if (s == "bigint" || s == "int8") return set(Family::kInt, 8);
  if (s == "real" || s == "float4" || (s == "float" && arg < 0)) return set(Family::kFloat, 4);
  if (s == "double precision" || s == "double" || s == "float8") return set(Family::kFloat, 8);
  // MySQL's timestamp converts by the session's zone and ends in 2038; a time zone on PostgreSQL shifts the clock
  // times: neither is the store's local clock time, so both are left alone as kOther.
  if (s == "datetime" || s == "timestamp without time zone" || (s == "timestamp" && d != Dialect::kMySQL)) {
    return set(Family::kTime, arg < 0 ? 0 : arg);
  }
  if (s == "tinyblob") return set(Family::kBytes, 1);
  if (s == "blob") return set(Family::kBytes, 2);
  if (s == "mediumblob") return set(Family::kBytes, 3);
  if (s == "longblob" || s == "bytea") return set(Family::kBytes, 4);
  return t;
}

// Whether a change could lose values that fit the old type: a shorter varchar, a smaller text, integer, float or
// blob, fewer fraction digits, an unbounded text into a varchar, fractions into an integer, numbers into booleans.
bool Narrows(const SqlType& from, const SqlType& to) {
  if (from.family == to.family) return from.family != Family::kOther && to.cap < from.cap;
  if (from.family == Family::kText && to.family == Family::kChars) return true;
  if (from.family == Family::kFloat && to.family == Family::kInt) return true;
  if ((from.family == Family::kFloat || from.family == Family::kInt) && to.family == Family::kBool) return true;
  return false;
}

// A change that no value of the old type can fail or lose: wider within the family, or into a text.
bool Lossless(const SqlType& from, const SqlType& to) {
  if (from.family == to.family) return to.cap >= from.cap;
  return to.family == Family::kText && from.family != Family::kBytes;
}

// One column as the catalog describes it.
struct CatalogColumn {
  std::string name;
  SqlType type;
  bool nullable = true;
  std::string comment;
  std::string default_sql;  // MySQL: the default as the catalog spells it (an SQL expression), empty for none
  std::string extra;        // MySQL: "auto_increment" and the like
  std::string collation;    // MySQL: the column's collation, empty for none
};

std::string TextAt(const std::vector<Json>& row, size_t i) {
  if (i >= row.size()) return {};
  if (row[i].is_string()) return row[i].get<std::string>();
  if (row[i].is_number_integer()) return std::to_string(row[i].get<int64_t>());
  return {};
}

// A statement of a column change that the server refused for the rows or the indexes the table holds leaves the
// column as it was; only a lost connection, an ended context or a table or database gone end the migration.
bool EndsMigration(const Error& e) {
  for (ErrorKind k : {ErrorKind::kConnection, ErrorKind::kCancelled, ErrorKind::kDeadline,
                      ErrorKind::kMissingDatabase, ErrorKind::kMissingTable, ErrorKind::kInvalidInput}) {
    if (Is(e, k)) return true;
  }
  return false;
}

Status AddAndChangeColumns(const Ctx& ctx, Store& store, std::string_view db_name, std::string_view table,
                           const std::string& schema, const std::string& t, const TableModel& model) {
  Dialect d = store.dialect();
  auto run = [&](const std::string& sql) -> Status {
    auto r = store.Exec(ctx, db_name, SqlText(sql));
    if (!r && !Is(r.error(), ErrorKind::kAlreadyExists)) return Fail(r.error());
    return Ok();
  };
  auto warn = [&](const std::string& column, const std::string& from, const std::string& to,
                  const std::string& why) {
    log::WithContext(ctx).Warn("sql migrate: table {} column {} kept as {} instead of {}: {}", t,
                               store.GetField(column), from, to, why);
  };

  SqlText q;
  if (d == Dialect::kSqlite) {
    q.Add("SELECT name FROM pragma_table_info(");
    q.Arg(Value::Text(std::string(table)));
    q.Add(",");
    q.Arg(Value::Text(schema));
    q.Add(")");
  } else if (d == Dialect::kPostgres) {
    q.Add(
        "SELECT column_name, data_type, character_maximum_length, is_nullable, "
        "col_description(format('%I.%I', table_schema, table_name)::regclass, ordinal_position::int) "
        "FROM information_schema.columns WHERE table_schema = ");
    q.Arg(Value::Text(schema));
    q.Add(" AND table_name = ");
    q.Arg(Value::Text(std::string(table)));
  } else {
    q.Add(
        "SELECT column_name, column_type, is_nullable, column_comment, column_default, extra, collation_name "
        "FROM information_schema.columns WHERE table_schema = ");
    q.Arg(Value::Text(schema));
    q.Add(" AND table_name = ");
    q.Arg(Value::Text(std::string(table)));
  }
  Rows rows;
  if (auto st = store.Query(ctx, db_name, q, rows); !st) return st;
  bool fold = d != Dialect::kPostgres;  // MySQL and SQLite column names ignore case
  auto key = [&](const std::string& name) { return fold ? Lower(name) : name; };
  std::map<std::string, CatalogColumn> have;
  for (const auto& r : rows.values) {
    CatalogColumn c;
    c.name = TextAt(r, 0);
    if (c.name.empty()) continue;
    if (d == Dialect::kPostgres) {
      std::string type = TextAt(r, 1);
      std::string len = TextAt(r, 2);
      if (!len.empty()) type += "(" + len + ")";
      c.type = ParseType(d, type);
      c.nullable = TextAt(r, 3) == "YES";
      c.comment = TextAt(r, 4);
    } else if (d == Dialect::kMySQL) {
      c.type = ParseType(d, TextAt(r, 1));
      c.nullable = TextAt(r, 2) == "YES";
      c.comment = TextAt(r, 3);
      c.default_sql = TextAt(r, 4);
      if (c.default_sql == "NULL") c.default_sql.clear();
      c.extra = Lower(TextAt(r, 5));
      c.collation = TextAt(r, 6);
    }
    have.emplace(key(c.name), std::move(c));
  }

  // Only what is missing is added; nothing is dropped.
  for (const auto& c : model.columns) {
    if (have.count(key(c.name))) continue;
    std::string sql = "ALTER TABLE " + t + " ADD COLUMN ";
    if (d != Dialect::kSqlite) sql += "IF NOT EXISTS ";
    sql += store.GetField(c.name) + " " + TypeOf(d, c, true);
    // A NOT NULL column without a default cannot be added to a table that has rows: add it nullable.
    if (!c.default_value.empty()) {
      if (c.not_null) sql += " NOT NULL";
      sql += " DEFAULT " + c.default_value;
    }
    if (d == Dialect::kMySQL && !c.comment.empty()) sql += " COMMENT " + QuoteLiteral(d, c.comment);
    if (auto st = run(sql); !st) return st;
    if (d == Dialect::kPostgres && !c.comment.empty()) {
      if (auto st = run("COMMENT ON COLUMN " + t + "." + store.GetField(c.name) + " IS " + QuoteLiteral(d, c.comment));
          !st) {
        return st;
      }
    }
  }

  // SQLite cannot change a column's type, and needs not: its columns take any value whatever their declared
  // affinity. Its comments live inside the stored CREATE TABLE text, which only a rebuild of the table could
  // change. Existing SQLite columns are therefore left as they are.
  if (d == Dialect::kSqlite) return Ok();

  // Changes of existing columns, decided from the catalog before any of them runs.
  struct Change {
    const Column* want;
    const CatalogColumn* now;
    SqlType to;
    bool type = false;     // the type is to change
    bool comment = false;  // the comment is to change
  };
  std::vector<Change> changes;
  bool lossy_pending = false;
  for (const auto& c : model.columns) {
    auto it = have.find(key(c.name));
    if (it == have.end()) continue;
    const CatalogColumn& now = it->second;
    Change ch{&c, &now, ParseType(d, TypeOf(d, c, true))};
    if (!(ch.to == now.type)) {
      if (now.type.family == Family::kOther || ch.to.family == Family::kOther) {
        warn(c.name, now.type.text, ch.to.text, "not a type the migration changes");
      } else if (Narrows(now.type, ch.to)) {
        warn(c.name, now.type.text, ch.to.text, "the change would narrow the column");
      } else {
        ch.type = true;
        lossy_pending = lossy_pending || !Lossless(now.type, ch.to);
      }
    }
    ch.comment = c.comment != now.comment;
    if (ch.type || ch.comment) changes.push_back(ch);
  }
  if (changes.empty()) return Ok();

  std::set<std::string> indexed;  // MySQL: columns that an index or the primary key holds
  bool strict = true;             // MySQL: whether a value that does not fit fails the change instead of being cut
  if (d == Dialect::kMySQL) {
    SqlText iq("SELECT DISTINCT column_name FROM information_schema.statistics WHERE table_schema = ");
    iq.Arg(Value::Text(schema));
    iq.Add(" AND table_name = ");
    iq.Arg(Value::Text(std::string(table)));
    Rows ir;
    if (auto st = store.Query(ctx, db_name, iq, ir); !st) return st;
    for (const auto& r : ir.values) indexed.insert(Lower(TextAt(r, 0)));
    if (lossy_pending) {
      Rows mr;
      if (auto st = store.Query(ctx, db_name, SqlText("SELECT @@SESSION.sql_mode"), mr); !st) return st;
      std::string mode = mr.values.empty() ? "" : TextAt(mr.values[0], 0);
      strict = mode.find("STRICT_TRANS_TABLES") != std::string::npos ||
               mode.find("STRICT_ALL_TABLES") != std::string::npos;
    }
  }

  for (auto& ch : changes) {
    const Column& c = *ch.want;
    const CatalogColumn& now = *ch.now;
    std::string col = store.GetField(c.name);
    if (ch.type && d == Dialect::kMySQL) {
      // MariaDB turns an index over a column that becomes a text or blob into an index over its first characters,
      // which would no longer hold a unique key over the whole value.
      bool unbounded = ch.to.family == Family::kText || ch.to.family == Family::kBytes;
      if (unbounded && indexed.count(Lower(c.name))) {
        warn(c.name, now.type.text, ch.to.text, "an index holds the column");
        ch.type = false;
      } else if (!strict && !Lossless(now.type, ch.to)) {
        // Outside strict mode MySQL cuts or zeroes the values that do not fit instead of failing.
        warn(c.name, now.type.text, ch.to.text, "the server is not in strict mode");
        ch.type = false;
      }
    }
    if (d == Dialect::kPostgres) {
      if (ch.type) {
        // The cast converts every row in place; a value it cannot convert fails the statement, and PostgreSQL's
        // DDL is transactional, so the column stays untouched. A varchar target is reached through text: the
        // explicit cast to varchar(n) would cut longer values, the assignment to the column refuses them.
        std::string cast = ch.to.family == Family::kChars ? "text" : ch.to.text;
        if (now.type.family == Family::kBool && (ch.to.family == Family::kInt || ch.to.family == Family::kFloat)) {
          cast = "integer";  // PostgreSQL casts a boolean to integer only
        }
        std::string sql = "ALTER TABLE " + t + " ALTER COLUMN " + col + " TYPE " + ch.to.text + " USING " + col +
                          "::" + cast;
        if (auto r = store.Exec(ctx, db_name, SqlText(sql)); !r) {
          if (EndsMigration(r.error())) return Fail(r.error());
          warn(c.name, now.type.text, ch.to.text, r.error().Text());
        }
      }
      if (ch.comment) {
        std::string sql = "COMMENT ON COLUMN " + t + "." + col + " IS " +
                          (c.comment.empty() ? std::string("NULL") : QuoteLiteral(d, c.comment));
        // Two migrations setting the same comment at once may meet on the catalog row ("tuple concurrently
        // updated"): the other one's comment is the same, so that is no failure of this one.
        if (auto r = store.Exec(ctx, db_name, SqlText(sql)); !r && EndsMigration(r.error())) return Fail(r.error());
      }
      continue;
    }
    // MySQL: MODIFY COLUMN restates the whole column, so what is not changing is restated from the catalog.
    if (!ch.type && !ch.comment) continue;
    // An unchanged type is restated in the model's spelling where the two are one type: MariaDB shows a JSON
    // column as longtext, and restating longtext would drop its JSON check.
    const SqlType& type = ch.type || ch.to == now.type ? ch.to : now.type;
    std::string sql = "ALTER TABLE " + t + " MODIFY COLUMN " + col + " " + type.text;
    bool textual = type.family == Family::kChars || type.family == Family::kText;
    if (textual && !now.collation.empty()) sql += " COLLATE " + store.GetField(now.collation);
    if (!now.nullable) sql += " NOT NULL";
    std::string def = !c.default_value.empty() ? c.default_value : now.default_sql;
    if (!def.empty()) sql += " DEFAULT " + def;
    if (now.extra.find("auto_increment") != std::string::npos) sql += " AUTO_INCREMENT";
    sql += " COMMENT " + QuoteLiteral(d, c.comment);
    if (auto r = store.Exec(ctx, db_name, SqlText(sql)); !r) {
      if (EndsMigration(r.error())) return Fail(r.error());
      warn(c.name, now.type.text, type.text, r.error().Text());
    }
  }
  return Ok();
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
    if (auto st = AddAndChangeColumns(ctx, *this, db_name, table, schema, t, model); !st) return st;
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
