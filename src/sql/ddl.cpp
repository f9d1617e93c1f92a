// Project databases, tables from row types, migration and the repair steps.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "frame/log/log.h"
#include "sql/heal.h"
#include "sql/projects.h"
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

// --- schema statements and what their failure means ---

enum class OnFail {
  kStop,   // the change fails, unless what the statement makes is there already (a concurrent change made it)
  kWarn,   // a column change the server refused for the rows or indexes: the column stays as it is, with a warning
  kQuiet,  // a comment change the server refused: the comment stays as it is
};

struct Step {
  std::string sql;
  OnFail on_fail = OnFail::kStop;
  std::string column, from, to;  // kWarn: what the warning names
};

std::vector<std::string> Texts(const std::vector<Step>& steps, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < steps.size(); ++i) out.push_back(steps[i].sql);
  return out;
}

void WarnKept(const Ctx& ctx, const Store& store, const std::string& t, const std::string& column,
              const std::string& from, const std::string& to, const std::string& why) {
  log::WithContext(ctx).Warn("sql migrate: table {} column {} kept as {} instead of {}: {}", t, store.GetField(column),
                             from, to, why);
}

// Whether the change goes on after `step` failed with `e`.
Status AfterFailure(const Ctx& ctx, const Store& store, const std::string& t, const Step& step, const Error& e) {
  switch (step.on_fail) {
    case OnFail::kStop:
      if (Is(e, ErrorKind::kAlreadyExists)) return Ok();
      return Fail(e);
    case OnFail::kWarn:
      if (EndsMigration(e)) return Fail(e);
      WarnKept(ctx, store, t, step.column, step.from, step.to, e.Text());
      return Ok();
    case OnFail::kQuiet:
      if (EndsMigration(e)) return Fail(e);
      return Ok();
  }
  return Fail(e);
}

using QueryFn = std::function<Status(const SqlText&, Rows&)>;
using IndexNames = std::map<std::string, std::string>;  // index name -> the table it belongs to

struct PlannedIndex {
  std::string name;
  const Index* index;
};

// The model's indexes that the table lacks, under the names they get: PostgreSQL and SQLite name indexes per
// schema, MySQL per table; a name another table of the project holds becomes "<table>_<name>". `taken` learns the
// names given.
std::vector<PlannedIndex> PlanIndexes(std::string_view table, const TableModel& model, IndexNames& taken) {
  std::vector<PlannedIndex> out;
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
      name = std::string(table) + "_" + name;
      auto again = taken.find(name);
      if (again != taken.end() && again->second == table) continue;
    }
    taken[name] = std::string(table);
    out.push_back({std::move(name), &idx});
  }
  return out;
}

std::string IndexColumns(const Store& s, const Index& idx) {
  std::string sql = "(";
  for (size_t i = 0; i < idx.columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += s.GetField(idx.columns[i].name) + (idx.columns[i].desc ? " DESC" : "");
  }
  return sql + ")";
}

std::vector<Step> IndexSteps(const Store& s, std::string_view table, const std::string& t, const std::string& schema,
                             const TableModel& model, IndexNames& taken) {
  std::vector<Step> out;
  for (const auto& p : PlanIndexes(table, model, taken)) {
    std::string sql = std::string("CREATE ") + (p.index->unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS ";
    if (s.dialect() == Dialect::kSqlite) {
      sql += s.GetField(schema) + "." + s.GetField(p.name) + " ON " + s.GetField(table);
    } else {
      sql += s.GetField(p.name) + " ON " + t;
    }
    out.push_back({sql + " " + IndexColumns(s, *p.index)});
  }
  return out;
}

// The statements that make a missing table: CREATE TABLE, its comments (PostgreSQL) and its indexes. On MySQL the
// indexes go inside CREATE TABLE when `inline_indexes`, so that the table is made by one statement. Without
// `taken` no index statement is made (the caller makes them after it read the names the schema holds).
std::vector<Step> CreateSteps(const Store& s, std::string_view table, const std::string& t, const std::string& schema,
                              const TableModel& model, IndexNames* taken, bool inline_indexes) {
  Dialect d = s.dialect();
  std::vector<const Column*> pk;
  for (const auto& c : model.columns)
    if (c.primary) pk.push_back(&c);
  bool inline_serial = d == Dialect::kSqlite && pk.size() == 1 && pk[0]->type == ColType::kSerial;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + t + " (";
  for (size_t i = 0; i < model.columns.size(); ++i) {
    const Column& c = model.columns[i];
    if (i > 0) sql += ",";
    sql += s.GetField(c.name) + " " + TypeOf(d, c, false);
    if (inline_serial && &c == pk[0]) sql += " PRIMARY KEY AUTOINCREMENT";
    if (c.not_null && !c.primary) sql += " NOT NULL";
    if (!c.default_value.empty()) sql += " DEFAULT " + c.default_value;
    if (d == Dialect::kMySQL && !c.comment.empty()) sql += " COMMENT " + QuoteLiteral(d, c.comment);
    if (d == Dialect::kSqlite && !c.comment.empty()) sql += SqliteComment(c.comment);
  }
  if (!pk.empty() && !inline_serial) {
    sql += ",PRIMARY KEY (";
    for (size_t i = 0; i < pk.size(); ++i) sql += (i > 0 ? "," : "") + s.GetField(pk[i]->name);
    sql += ")";
  }
  bool mysql_inline = d == Dialect::kMySQL && inline_indexes && taken != nullptr;
  if (mysql_inline) {
    // A new table holds no index yet but its primary key.
    IndexNames own{{"PRIMARY", std::string(table)}};
    for (const auto& p : PlanIndexes(table, model, own)) {
      sql += std::string(",") + (p.index->unique ? "UNIQUE " : "") + "INDEX " + s.GetField(p.name) + " " +
             IndexColumns(s, *p.index);
    }
  }
  sql += ")";
  if (d == Dialect::kMySQL && !model.comment.empty()) sql += " COMMENT=" + QuoteLiteral(d, model.comment);
  if (d == Dialect::kSqlite && !model.comment.empty()) sql += SqliteComment(model.comment);
  std::vector<Step> out{{sql}};
  if (d == Dialect::kPostgres) {
    if (!model.comment.empty()) out.push_back({"COMMENT ON TABLE " + t + " IS " + QuoteLiteral(d, model.comment)});
    for (const auto& c : model.columns) {
      if (c.comment.empty()) continue;
      out.push_back({"COMMENT ON COLUMN " + t + "." + s.GetField(c.name) + " IS " + QuoteLiteral(d, c.comment)});
    }
  }
  if (taken != nullptr && !mysql_inline) {
    // The primary key's index is the table's own from the start.
    if (d == Dialect::kPostgres && !pk.empty()) (*taken)[std::string(table) + "_pkey"] = std::string(table);
    for (auto& st : IndexSteps(s, table, t, schema, model, *taken)) out.push_back(std::move(st));
  }
  return out;
}

// The index names a migration of `table` has to keep clear of.
Status ReadIndexNames(const QueryFn& query, const Store& s, const std::string& schema, std::string_view table,
                      IndexNames& taken) {
  SqlText q;
  Dialect d = s.dialect();
  if (d == Dialect::kPostgres) {
    q.Add("SELECT indexname, tablename FROM pg_indexes WHERE schemaname = ");
    q.Arg(Value::Text(schema));
  } else if (d == Dialect::kMySQL) {
    q.Add("SELECT DISTINCT index_name, table_name FROM information_schema.statistics WHERE table_schema = ");
    q.Arg(Value::Text(schema));
    q.Add(" AND table_name = ");
    q.Arg(Value::Text(std::string(table)));
  } else {
    q.Add("SELECT name, tbl_name FROM " + s.GetField(schema) + ".sqlite_master WHERE type = 'index'");
  }
  Rows rows;
  if (auto st = query(q, rows); !st) return st;
  for (const auto& r : rows.values) {
    if (r.size() >= 2 && r[0].is_string() && r[1].is_string()) taken[r[0].get<std::string>()] = r[1].get<std::string>();
  }
  return Ok();
}

// The catalog query of a table's columns: SQLite's names only, PostgreSQL's and MySQL's with what a change
// decides from.
SqlText ColumnCatalogQuery(Dialect d, std::string_view table, const std::string& schema) {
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
  return q;
}

// The name a column is looked up by: MySQL and SQLite column names ignore case.
std::string ColumnCatalogKey(Dialect d, const std::string& name) {
  return d != Dialect::kPostgres ? Lower(name) : name;
}

// The table's columns as the catalog has them, by their lookup name.
Status ReadCatalogColumns(const QueryFn& query, Dialect d, std::string_view table, const std::string& schema,
                          std::map<std::string, CatalogColumn>& have) {
  Rows rows;
  if (auto st = query(ColumnCatalogQuery(d, table, schema), rows); !st) return st;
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
    have.emplace(ColumnCatalogKey(d, c.name), std::move(c));
  }
  return Ok();
}

// The columns the table lacks, with their comments. Only what is missing is added; nothing is dropped.
void PlanAddedColumns(const Store& store, const std::string& t, const TableModel& model,
                      const std::map<std::string, CatalogColumn>& have, std::vector<Step>& steps) {
  Dialect d = store.dialect();
  for (const auto& c : model.columns) {
    if (have.count(ColumnCatalogKey(d, c.name))) continue;
    std::string sql = "ALTER TABLE " + t + " ADD COLUMN ";
    if (d != Dialect::kSqlite) sql += "IF NOT EXISTS ";
    sql += store.GetField(c.name) + " " + TypeOf(d, c, true);
    // A NOT NULL column without a default cannot be added to a table that has rows: add it nullable.
    if (!c.default_value.empty()) {
      if (c.not_null) sql += " NOT NULL";
      sql += " DEFAULT " + c.default_value;
    }
    if (d == Dialect::kMySQL && !c.comment.empty()) sql += " COMMENT " + QuoteLiteral(d, c.comment);
    steps.push_back({sql});
    if (d == Dialect::kPostgres && !c.comment.empty()) {
      steps.push_back({"COMMENT ON COLUMN " + t + "." + store.GetField(c.name) + " IS " + QuoteLiteral(d, c.comment)});
    }
  }
}

// A change of an existing column: its model, its catalog row, the type it is to get and what changes.
struct ExistingColumnChange {
  const Column* want;
  const CatalogColumn* now;
  SqlType to;
  bool type = false;     // the type is to change
  bool comment = false;  // the comment is to change
};

// The changes of the types and comments of the columns the table has; a type change the migration does not make is
// warned about and left out. `lossy_pending`: whether a type change kept may not hold every value.
std::vector<ExistingColumnChange> DecideColumnChanges(const Ctx& ctx, const Store& store, const std::string& t,
                                                      const TableModel& model,
                                                      const std::map<std::string, CatalogColumn>& have,
                                                      bool& lossy_pending) {
  Dialect d = store.dialect();
  std::vector<ExistingColumnChange> changes;
  for (const auto& c : model.columns) {
    auto it = have.find(ColumnCatalogKey(d, c.name));
    if (it == have.end()) continue;
    const CatalogColumn& now = it->second;
    ExistingColumnChange ch{&c, &now, ParseType(d, TypeOf(d, c, true))};
    if (!(ch.to == now.type)) {
      if (now.type.family == Family::kOther || ch.to.family == Family::kOther) {
        WarnKept(ctx, store, t, c.name, now.type.text, ch.to.text, "not a type the migration changes");
      } else if (Narrows(now.type, ch.to)) {
        WarnKept(ctx, store, t, c.name, now.type.text, ch.to.text, "the change would narrow the column");
      } else {
        ch.type = true;
        lossy_pending = lossy_pending || !Lossless(now.type, ch.to);
      }
    }
    ch.comment = c.comment != now.comment;
    if (ch.type || ch.comment) changes.push_back(ch);
  }
  return changes;
}

// MySQL: the columns that an index or the primary key holds, and (when a lossy change is pending) whether a value
// that does not fit fails the change instead of being cut.
Status ReadMysqlChangeFacts(const QueryFn& query, std::string_view table, const std::string& schema, bool lossy_pending,
                            std::set<std::string>& indexed, bool& strict) {
  SqlText iq("SELECT DISTINCT column_name FROM information_schema.statistics WHERE table_schema = ");
  iq.Arg(Value::Text(schema));
  iq.Add(" AND table_name = ");
  iq.Arg(Value::Text(std::string(table)));
  Rows ir;
  if (auto st = query(iq, ir); !st) return st;
  for (const auto& r : ir.values) indexed.insert(Lower(TextAt(r, 0)));
  if (lossy_pending) {
    Rows mr;
    if (auto st = query(SqlText("SELECT @@SESSION.sql_mode"), mr); !st) return st;
    std::string mode = mr.values.empty() ? "" : TextAt(mr.values[0], 0);
    strict =
        mode.find("STRICT_TRANS_TABLES") != std::string::npos || mode.find("STRICT_ALL_TABLES") != std::string::npos;
  }
  return Ok();
}

// PostgreSQL: the type change through a cast, and the comment.
void PlanPostgresColumnChange(const Store& store, const std::string& t, const ExistingColumnChange& ch,
                              std::vector<Step>& steps) {
  Dialect d = store.dialect();
  const Column& c = *ch.want;
  const CatalogColumn& now = *ch.now;
  std::string col = store.GetField(c.name);
  if (ch.type) {
    // The cast converts every row in place; a value it cannot convert fails the statement, and PostgreSQL's
    // DDL is transactional, so the column stays untouched. A varchar target is reached through text: the
    // explicit cast to varchar(n) would cut longer values, the assignment to the column refuses them.
    std::string cast = ch.to.family == Family::kChars ? "text" : ch.to.text;
    if (now.type.family == Family::kBool && (ch.to.family == Family::kInt || ch.to.family == Family::kFloat)) {
      cast = "integer";  // PostgreSQL casts a boolean to integer only
    }
    steps.push_back(
        {"ALTER TABLE " + t + " ALTER COLUMN " + col + " TYPE " + ch.to.text + " USING " + col + "::" + cast,
         OnFail::kWarn, c.name, now.type.text, ch.to.text});
  }
  if (ch.comment) {
    // Two migrations setting the same comment at once may meet on the catalog row ("tuple concurrently
    // updated"): the other one's comment is the same, so that is no failure of this one.
    steps.push_back({"COMMENT ON COLUMN " + t + "." + col + " IS " +
                         (c.comment.empty() ? std::string("NULL") : QuoteLiteral(d, c.comment)),
                     OnFail::kQuiet});
  }
}

// MySQL: MODIFY COLUMN restates the whole column, so what is not changing is restated from the catalog.
void PlanMysqlColumnChange(const Store& store, const std::string& t, const ExistingColumnChange& ch,
                           std::vector<Step>& steps) {
  Dialect d = store.dialect();
  const Column& c = *ch.want;
  const CatalogColumn& now = *ch.now;
  std::string col = store.GetField(c.name);
  if (!ch.type && !ch.comment) return;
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
  steps.push_back({sql, OnFail::kWarn, c.name, now.type.text, type.text});
}

// The statements that bring an existing table to the model: the columns it lacks (with their comments), then the
// changes of the types and comments of the columns it has, each decided from the catalog before any of them runs.
Status PlanColumnChanges(const Ctx& ctx, Store& store, const QueryFn& query, std::string_view table,
                         const std::string& schema, const std::string& t, const TableModel& model,
                         std::vector<Step>& steps) {
  Dialect d = store.dialect();
  std::map<std::string, CatalogColumn> have;
  if (auto st = ReadCatalogColumns(query, d, table, schema, have); !st) return st;
  PlanAddedColumns(store, t, model, have, steps);

  // SQLite cannot change a column's type, and needs not: its columns take any value whatever their declared
  // affinity. Its comments live inside the stored CREATE TABLE text, which only a rebuild of the table could
  // change. Existing SQLite columns are therefore left as they are.
  if (d == Dialect::kSqlite) return Ok();

  bool lossy_pending = false;
  std::vector<ExistingColumnChange> changes = DecideColumnChanges(ctx, store, t, model, have, lossy_pending);
  if (changes.empty()) return Ok();

  std::set<std::string> indexed;  // MySQL: columns that an index or the primary key holds
  bool strict = true;             // MySQL: whether a value that does not fit fails the change instead of being cut
  if (d == Dialect::kMySQL) {
    if (auto st = ReadMysqlChangeFacts(query, table, schema, lossy_pending, indexed, strict); !st) return st;
  }

  for (auto& ch : changes) {
    const Column& c = *ch.want;
    const CatalogColumn& now = *ch.now;
    if (ch.type && d == Dialect::kMySQL) {
      // MariaDB turns an index over a column that becomes a text or blob into an index over its first characters,
      // which would no longer hold a unique key over the whole value.
      bool unbounded = ch.to.family == Family::kText || ch.to.family == Family::kBytes;
      if (unbounded && indexed.count(Lower(c.name))) {
        WarnKept(ctx, store, t, c.name, now.type.text, ch.to.text, "an index holds the column");
        ch.type = false;
      } else if (!strict && !Lossless(now.type, ch.to)) {
        // Outside strict mode MySQL cuts or zeroes the values that do not fit instead of failing.
        WarnKept(ctx, store, t, c.name, now.type.text, ch.to.text, "the server is not in strict mode");
        ch.type = false;
      }
    }
    if (d == Dialect::kPostgres) {
      PlanPostgresColumnChange(store, t, ch, steps);
    } else {
      PlanMysqlColumnChange(store, t, ch, steps);
    }
  }
  return Ok();
}

// Each statement on a connection of its own, outside any transaction: the form before batching.
Status RunAlone(const Ctx& ctx, Store& store, std::string_view db_name, const std::string& t,
                const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (auto r = store.Exec(ctx, db_name, SqlText(step.sql)); !r) {
      if (auto st = AfterFailure(ctx, store, t, step, r.error()); !st) return st;
    }
  }
  return Ok();
}

// --- one connection for a schema change ---

// The statement that makes a change of `table` (empty: the set-up of a project) wait for any other change of it,
// in any process, until that one's transaction ends.
std::string LockStatement(std::string_view schema, std::string_view table) {
  return "SELECT pg_advisory_xact_lock(" + std::to_string(DdlLockKey(schema, table)) + ")";
}

// The schema statements of one change on one connection. On PostgreSQL they run in one transaction (the
// caller's, when the store is one), so that a change that fails or is cut off leaves nothing of itself.
class DdlRun {
 public:
  DdlRun(Store& s, const Ctx& ctx, std::string_view project) : s_(s), ctx_(ctx), project_(project) {}
  DdlRun(const DdlRun&) = delete;
  ~DdlRun() {
    if (open_) Rollback();
  }

  bool own_tx() const { return own_tx_; }

  // Takes a connection and, on PostgreSQL, begins the transaction with `first` (the locks) in the same round trip.
  Status Begin(const std::vector<std::string>& first) {
    own_tx_ = s_.dialect() == Dialect::kPostgres && s_.tx() == nullptr;
    for (int attempt = 0;; ++attempt) {
      lease_.emplace(s_);
      auto c = lease_->Get(ctx_, attempt > 0);
      if (!c) return Fail(c.error());
      conn_ = *c;
      if (s_.dialect() == Dialect::kSqlite) {
        auto a = s_.UseProject(*conn_, project_, false);
        if (!a && attempt == 0 && s_.tx() == nullptr && !ctx_.Done()) {
          lease_->Discard();  // a connection that cannot take the project: a new one can
          continue;
        }
        if (!a) return Fail(a.error());
        if (!*a) return Fail(KindError(ErrorKind::kMissingDatabase, "unknown database"));
      }
      std::vector<std::string> stmts;
      if (own_tx_) stmts.push_back("BEGIN");
      if (s_.dialect() == Dialect::kPostgres) stmts.insert(stmts.end(), first.begin(), first.end());
      if (stmts.empty()) return Ok();
      size_t done = 0;
      auto st = s_.ScriptOn(ctx_, *conn_, stmts, done);
      if (st) {
        open_ = own_tx_;
        return Ok();
      }
      // A pooled connection gone stale (a server restart): nothing has happened yet, so begin on a new one.
      if (attempt == 0 && s_.tx() == nullptr && !ctx_.Done() && Is(st.error(), ErrorKind::kConnection)) {
        lease_->Discard();
        continue;
      }
      open_ = own_tx_;
      return st;
    }
  }

  // SQLite outside a transaction of the caller's: a transaction for the steps that follow, so that what they make
  // appears at once. Its first statement writes, so it takes the write lock of that database alone (no read before
  // it that a writer beside it could make stale). Commit and Rollback end it.
  Status BeginLocal() {
    if (s_.dialect() != Dialect::kSqlite || s_.tx() != nullptr || open_) return Ok();
    if (auto st = Exec("BEGIN"); !st) return st;
    open_ = true;
    return Ok();
  }

  Status Query(const SqlText& q, Rows& out) { return s_.QueryOn(ctx_, *conn_, q, out); }

  Status Exec(const std::string& sql) {
    auto r = s_.ExecOn(ctx_, *conn_, SqlText(sql));
    if (!r) return Fail(r.error());
    return Ok();
  }

  // Runs statements as one script; on PostgreSQL with `commit` the transaction's COMMIT goes with them.
  Status Script(std::vector<std::string> sql, size_t& done, bool commit) {
    bool ends = commit && own_tx_ && open_;
    if (ends) sql.push_back("COMMIT");
    auto st = s_.ScriptOn(ctx_, *conn_, sql, done);
    if (st && ends) open_ = false;
    return st;
  }

  Status Commit() {
    if (!open_) return Ok();
    open_ = false;
    auto r = s_.ExecOn(Ctx{}, *conn_, SqlText("COMMIT"));
    if (!r) {
      lease_->Discard();
      return Fail(r.error());
    }
    return Ok();
  }

  void Rollback() {
    if (!open_) return;
    open_ = false;
    // The caller's context may have ended: the rollback runs apart from it.
    if (auto r = s_.ExecOn(Ctx{}, *conn_, SqlText("ROLLBACK")); !r) lease_->Discard();
  }

 private:
  Store& s_;
  const Ctx& ctx_;
  std::string project_;
  std::optional<Store::Lease> lease_;
  Conn* conn_ = nullptr;
  bool own_tx_ = false;
  bool open_ = false;
};

// Runs the steps of one change in as few round trips as the database allows. On PostgreSQL in a transaction of
// its own they go as one script with the COMMIT; when one fails the transaction is redone statement by statement,
// each behind a savepoint, so that a change the rows refuse is skipped as it would be on its own. Elsewhere a
// failed statement is judged and the rest goes on as a new script.
Status RunBatched(const Ctx& ctx, Store& store, DdlRun& run, const std::vector<std::string>& first,
                  const std::string& t, const std::vector<Step>& steps) {
  if (steps.empty()) return run.Commit();
  if (run.own_tx()) {
    size_t done = 0;
    auto st = run.Script(Texts(steps), done, true);
    if (st) return Ok();
    run.Rollback();
    if (EndsMigration(st.error())) return st;
    if (auto b = run.Begin(first); !b) return b;
    for (const auto& step : steps) {
      if (auto sp = run.Exec("SAVEPOINT core_ddl"); !sp) return sp;
      if (auto r = run.Exec(step.sql); !r) {
        if (auto back = run.Exec("ROLLBACK TO SAVEPOINT core_ddl"); !back) return back;
        if (auto go = AfterFailure(ctx, store, t, step, r.error()); !go) return go;
        continue;
      }
      if (auto rel = run.Exec("RELEASE SAVEPOINT core_ddl"); !rel) return rel;
    }
    return run.Commit();
  }
  // SQLite: a table and its indexes appear in one commit. Made one statement after the other, an insert beside
  // the creation lands between them, and a unique index still to come then fails on the duplicates it let in.
  if (auto b = run.BeginLocal(); !b) return b;
  for (size_t from = 0; from < steps.size();) {
    size_t done = 0;
    auto st = run.Script(Texts(steps, from), done, false);
    if (st) break;
    // Inside the caller's PostgreSQL transaction a failure has ended the transaction: nothing more can run.
    if (store.dialect() == Dialect::kPostgres) return st;
    size_t failed = from + done;
    if (failed >= steps.size()) return st;
    if (auto go = AfterFailure(ctx, store, t, steps[failed], st.error()); !go) return go;
    from = failed + 1;
  }
  return run.Commit();
}

// What the catalog holds of a table before a change: whether it exists, and the index names to keep clear of.
Status Probe(DdlRun& run, const Store& s, const std::string& schema, std::string_view table, bool& exists,
             IndexNames& taken) {
  exists = false;
  Dialect d = s.dialect();
  Rows rows;
  if (d == Dialect::kPostgres) {
    SqlText q(
        "SELECT 't', table_name::text, ''::text FROM information_schema.tables WHERE table_schema = ");
    q.Arg(Value::Text(schema));
    q.Add(" AND table_name = ");
    q.Arg(Value::Text(std::string(table)));
    q.Add(" UNION ALL SELECT 'i', indexname::text, tablename::text FROM pg_indexes WHERE schemaname = ");
    q.Arg(Value::Text(schema));
    if (auto st = run.Query(q, rows); !st) return st;
  } else if (d == Dialect::kSqlite) {
    SqlText q("SELECT type, name, tbl_name FROM " + s.GetField(schema) +
              ".sqlite_master WHERE type = 'index' OR (type = 'table' AND name = ");
    q.Arg(Value::Text(std::string(table)));
    q.Add(")");
    if (auto st = run.Query(q, rows); !st) return st;
    for (auto& r : rows.values) {
      if (!r.empty() && r[0] == "table") r[0] = "t";
      if (!r.empty() && r[0] == "index") r[0] = "i";
    }
  } else {
    SqlText q("SELECT count(*) FROM information_schema.tables WHERE table_schema = ");
    q.Arg(Value::Text(schema));
    q.Add(" AND table_name = ");
    q.Arg(Value::Text(std::string(table)));
    Rows c;
    if (auto st = run.Query(q, c); !st) return st;
    exists = !c.values.empty() && !c.values[0].empty() && c.values[0][0].is_number() && c.values[0][0].get<int64_t>() > 0;
    if (!exists) return Ok();
    return ReadIndexNames([&](const SqlText& iq, Rows& out) { return run.Query(iq, out); }, s, schema, table, taken);
  }
  for (const auto& r : rows.values) {
    if (r.size() < 3 || !r[1].is_string()) continue;
    if (r[0] == "t") exists = true;
    if (r[0] == "i" && r[2].is_string()) taken[r[1].get<std::string>()] = r[2].get<std::string>();
  }
  return Ok();
}

std::mutex* LocalLock(Core& core, const Store& s, std::string_view schema, std::string_view table) {
  // PostgreSQL waits on the server; a transaction of the caller may hold server locks of its own.
  if (s.dialect() == Dialect::kPostgres || s.tx() != nullptr) return nullptr;
  return &core.ddl_stripes[static_cast<uint64_t>(DdlLockKey(schema, table)) % core.ddl_stripes.size()];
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


Status Store::MigrateOneByOne(const Ctx& ctx, std::string_view db_name, std::string_view table,
                              const TableModel& model) {
  auto qt = QualifiedTable(*this, db_name, table);
  if (!qt) return Fail(qt.error());
  const std::string& t = *qt;
  Dialect d = dialect();
  std::string schema = d == Dialect::kSqlite ? SqliteCatalog::SchemaName(std::string(db_name)) : std::string(db_name);
  QueryFn query = [&](const SqlText& q, Rows& rows) { return Query(ctx, db_name, q, rows); };
  auto exists = TableExists(ctx, db_name, table);
  if (!exists) return Fail(exists.error());
  std::vector<Step> steps;
  if (!*exists) {
    steps = CreateSteps(*this, table, t, schema, model, nullptr, false);
  } else if (auto st = PlanColumnChanges(ctx, *this, query, table, schema, t, model, steps); !st) {
    return st;
  }
  if (auto st = RunAlone(ctx, *this, db_name, t, steps); !st) return st;
  if (model.indexes.empty()) return Ok();
  IndexNames taken;
  if (auto st = ReadIndexNames(query, *this, schema, table, taken); !st) return st;
  return RunAlone(ctx, *this, db_name, t, IndexSteps(*this, table, t, schema, model, taken));
}

Status Store::Migrate(const Ctx& ctx, std::string_view db_name, std::string_view table, const TableModel& model) {
  if (auto qt = QualifiedTable(*this, db_name, table); !qt) return Fail(qt.error());
  Dialect d = dialect();
  std::string schema = d == Dialect::kSqlite ? SqliteCatalog::SchemaName(std::string(db_name)) : std::string(db_name);
  if (d == Dialect::kSqlite) {
    std::error_code ec;
    if (!std::filesystem::exists(core_->sqlite->FileOf(std::string(db_name)), ec)) {
      return Fail(KindError(ErrorKind::kMissingDatabase, "unknown database " + GetField(schema)));
    }
  }
  if (core_->ddl_one_by_one) return MigrateOneByOne(ctx, db_name, table, model);
  auto qt = QualifiedTable(*this, db_name, table);
  if (!qt) return Fail(qt.error());
  const std::string& t = *qt;

  std::unique_lock<std::mutex> local;
  if (auto* mu = LocalLock(*core_, *this, schema, table)) local = std::unique_lock(*mu);
  DdlRun run(*this, ctx, db_name);
  const std::vector<std::string> first{LockStatement(schema, table)};
  if (auto st = run.Begin(first); !st) return st;
  bool exists = false;
  IndexNames taken;
  if (auto st = Probe(run, *this, schema, table, exists, taken); !st) return st;
  std::vector<Step> steps;
  if (!exists) {
    steps = CreateSteps(*this, table, t, schema, model, &taken, true);
  } else {
    QueryFn query = [&](const SqlText& q, Rows& rows) { return run.Query(q, rows); };
    if (auto st = PlanColumnChanges(ctx, *this, query, table, schema, t, model, steps); !st) return st;
    for (auto& st : IndexSteps(*this, table, t, schema, model, taken)) steps.push_back(std::move(st));
  }
  return RunBatched(ctx, *this, run, first, t, steps);
}

Status Store::CreateDBOnErr(const Ctx& ctx, std::string_view db_name, const Error& err) {
  if (!Is(err, ErrorKind::kMissingDatabase)) return Ok();
  return CreateDB(ctx, db_name);
}

// Makes the table when it is missing, under the table's lock, so that a repair that finds another one at work
// waits for it and then finds the table made.
Status Store::CreateMissingTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                                 const TableModel& model) {
  Dialect d = dialect();
  std::string schema = d == Dialect::kSqlite ? SqliteCatalog::SchemaName(std::string(db_name)) : std::string(db_name);
  if (d == Dialect::kSqlite) {
    std::error_code ec;
    if (!std::filesystem::exists(core_->sqlite->FileOf(std::string(db_name)), ec)) {
      return Fail(KindError(ErrorKind::kMissingDatabase, "unknown database " + GetField(schema)));
    }
  }
  auto qt = QualifiedTable(*this, db_name, table);
  if (!qt) return Fail(qt.error());
  std::unique_lock<std::mutex> local;
  if (auto* mu = LocalLock(*core_, *this, schema, table)) local = std::unique_lock(*mu);
  DdlRun run(*this, ctx, db_name);
  const std::vector<std::string> first{LockStatement(schema, table)};
  if (auto st = run.Begin(first); !st) return st;
  bool exists = false;
  IndexNames taken;
  if (auto st = Probe(run, *this, schema, table, exists, taken); !st) return st;
  if (exists) return run.Commit();
  return RunBatched(ctx, *this, run, first, *qt, CreateSteps(*this, table, *qt, schema, model, &taken, true));
}

Status Store::CreateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                          const TableModel* model) {
  if (model == nullptr) return Ok();
  if (auto st = CheckProjectId(db_name, DialectName()); !st) return st;
  if (core_->ddl_one_by_one) {
    auto exists = TableExists(ctx, db_name, table);
    if (exists && *exists) return Ok();  // an existing table is left as it is
    auto first = Migrate(ctx, db_name, table, *model);
    if (first) return Ok();
    if (auto st = CreateDBOnErr(ctx, db_name, first.error()); !st) return st;
    if (auto again = Migrate(ctx, db_name, table, *model); !again) return Fail(AsStoreError(again.error()));
    return Ok();
  }
  auto first = CreateMissingTable(ctx, db_name, table, *model);
  if (first) return Ok();
  if (auto st = CreateDBOnErr(ctx, db_name, first.error()); !st) return st;
  if (auto again = CreateMissingTable(ctx, db_name, table, *model); !again) return Fail(AsStoreError(again.error()));
  return Ok();
}

Status Store::CreateTables(const Ctx& ctx, std::string_view db_name, const std::vector<TableSpec>& tables) {
  // SQLite's round trips stay in the process; inside a transaction the caller's connection takes them one by one.
  if (core_->ddl_one_by_one || tx_ != nullptr || dialect() == Dialect::kSqlite) {
    if (auto st = CreateDB(ctx, db_name); !st) return st;
    for (const auto& t : tables) {
      if (auto st = CreateTable(ctx, db_name, t.table, t.model); !st) return st;
    }
    return Ok();
  }
  if (auto st = CheckProjectId(db_name, DialectName()); !st) return st;
  const std::string schema(db_name);
  DdlRun run(*this, ctx, db_name);
  // PostgreSQL: one transaction that holds the project's lock from before its schema is made, so that a second
  // set-up of the project waits and then finds everything made; each table also takes the lock its repair takes.
  const std::vector<std::string> first{LockStatement(schema, ""), "CREATE SCHEMA IF NOT EXISTS " + GetField(schema)};
  if (auto st = run.Begin(first); !st) return Fail(AsStoreError(st.error()));
  Rows rows;
  SqlText q;
  if (dialect() == Dialect::kPostgres) {
    q.Add("SELECT 't', table_name::text, ''::text FROM information_schema.tables WHERE table_schema = ");
    q.Arg(Value::Text(schema));
    q.Add(" UNION ALL SELECT 'i', indexname::text, tablename::text FROM pg_indexes WHERE schemaname = ");
    q.Arg(Value::Text(schema));
  } else {
    // MySQL makes the database apart (its DDL commits on its own anyway), then reads what it holds.
    SqlText create("CREATE DATABASE IF NOT EXISTS " + GetField(schema) + " DEFAULT CHARACTER SET = " +
                   GetField("utf8mb4") + ";");
    if (auto st = run.Exec(create.text()); !st && !Is(st.error(), ErrorKind::kAlreadyExists)) {
      return Fail(AsStoreError(st.error()));
    }
    q.Add("SELECT 't', table_name, '' FROM information_schema.tables WHERE table_schema = ");
    q.Arg(Value::Text(schema));
  }
  if (auto st = run.Query(q, rows); !st) return Fail(AsStoreError(st.error()));
  std::set<std::string> existing;
  IndexNames taken;
  for (const auto& r : rows.values) {
    if (r.size() < 3 || !r[1].is_string()) continue;
    if (r[0] == "t") existing.insert(r[1].get<std::string>());
    if (r[0] == "i" && r[2].is_string()) taken[r[1].get<std::string>()] = r[2].get<std::string>();
  }
  std::vector<Step> steps;
  for (const auto& entry : tables) {
    if (entry.model == nullptr || !existing.insert(std::string(entry.table)).second) continue;
    auto qt = QualifiedTable(*this, db_name, entry.table);
    if (!qt) return Fail(qt.error());
    if (dialect() == Dialect::kPostgres) steps.push_back({LockStatement(schema, entry.table)});
    for (auto& st : CreateSteps(*this, entry.table, *qt, schema, *entry.model, &taken, true)) {
      steps.push_back(std::move(st));
    }
  }
  if (auto st = RunBatched(ctx, *this, run, first, GetField(schema), steps); !st) return Fail(AsStoreError(st.error()));
  return Ok();
}

Status CreateTables(const Ctx& ctx, SimpleClient& db, std::string_view db_name, const std::vector<TableSpec>& tables) {
  if (auto* store = dynamic_cast<Store*>(&db)) return store->CreateTables(ctx, db_name, tables);
  if (auto st = db.CreateDB(ctx, db_name); !st) return st;
  for (const auto& t : tables) {
    if (auto st = db.CreateTable(ctx, db_name, t.table, t.model); !st) return st;
  }
  return Ok();
}

Status Store::UpdateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                          const TableModel* model) {
  if (model == nullptr) return Ok();
  if (auto st = Migrate(ctx, db_name, table, *model); !st) return Fail(AsStoreError(st.error()));
  return Ok();
}

Result<std::vector<std::string>> ProjectsWithTable(const Ctx& ctx, Client& client, std::string_view table) {
  auto* store = dynamic_cast<Store*>(&client);
  if (store == nullptr) return Fail(Errorf("the project list needs the SQL store"));
  std::vector<std::string> out;
  if (store->dialect() == Dialect::kSqlite) {
    std::error_code ec;
    std::filesystem::directory_iterator it(store->core().sqlite->ProjectDir(), ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return out;
      return Fail(Errorf(fmt::format("read {}: {}", store->core().sqlite->ProjectDir(), ec.message())));
    }
    for (const auto& e : it) {
      if (e.path().extension() != ".db") continue;
      std::string stem = e.path().stem().string();
      // Escaped file names stand for ids with other characters: "%" then each such byte as %XX.
      std::string project;
      if (!stem.empty() && stem[0] == '%') {
        for (size_t i = 1; i < stem.size(); ++i) {
          if (stem[i] == '%' && i + 2 < stem.size()) {
            project += static_cast<char>(std::strtol(stem.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
          } else {
            project += stem[i];
          }
        }
      } else {
        project = stem;
      }
      auto has = store->TableExists(ctx, project, table);
      if (!has) return Fail(has.error());
      if (*has) out.push_back(project);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  SqlText q("SELECT DISTINCT table_schema FROM information_schema.tables WHERE table_name = ");
  q.Arg(Value::Text(std::string(table)));
  q.Add(" ORDER BY table_schema");
  Rows rows;
  if (auto st = store->Query(ctx, "", q, rows); !st) return Fail(st.error());
  for (const auto& r : rows.values) {
    if (r.empty() || !r[0].is_string()) continue;
    std::string name = r[0].get<std::string>();
    // The server's own schemas hold no project.
    if (name == "information_schema" || name == "public" || name.starts_with("pg_") || name == "mysql" ||
        name == "performance_schema" || name == "sys")
      continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace core::sql
