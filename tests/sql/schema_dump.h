// What the server's catalog says of a project's tables, as text per table with the project's name taken out: how a
// test compares two projects made in different ways.
#pragma once

#include <map>
#include <string>

#include <fmt/format.h>

#include "sql/store.h"

namespace core::sql::testing {

// Turns what the catalog says of a project's tables into one text per table, so that a test can
// compare two projects as maps. DumpSchema picks the catalog statements by dialect, has CellText
// render the cells, and appends the lines to the entry of their table. At the end ReplaceAll swaps
// the schema's name for a fixed mark, since the names would otherwise make equal tables differ. A
// failed statement is recorded as a test failure and the dump goes on with the rows it has.
inline std::string CellText(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  return v.dump();
}

// Searches on after the inserted text, so a replacement that contains `from` is not replaced again
// and the loop ends. An empty `from` would match at every position, hence the early return.
inline void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// PostgreSQL: columns with types, defaults, nullability and comments (information_schema), the table's comment and
// its indexes (pg_indexes). MySQL: SHOW CREATE TABLE. SQLite: the stored table and index texts.
inline std::map<std::string, std::string> DumpSchema(Store& s, const std::string& project) {
  Ctx ctx;
  std::map<std::string, std::string> out;
  auto rows = [&](SqlText q) {
    Rows r;
    auto st = s.Query(ctx, project, q, r);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text()) << " in " << q.text();
    return r;
  };
  std::string schema = s.dialect() == Dialect::kSqlite ? SqliteCatalog::SchemaName(project) : project;
  if (s.dialect() == Dialect::kPostgres) {
    SqlText cols(
        "SELECT table_name, ordinal_position, column_name, data_type, character_maximum_length, numeric_precision, "
        "is_nullable, column_default, col_description(format('%I.%I', table_schema, table_name)::regclass, "
        "ordinal_position::int) FROM information_schema.columns WHERE table_schema = ");
    cols.Arg(Value::Text(project));
    cols.Add(" ORDER BY table_name, ordinal_position");
    for (const auto& r : rows(cols).values) {
      std::string line = "column";
      // Cell 0 is the table's name and becomes the map's key, so the line starts at cell 1, the
      // ordinal position.
      for (size_t i = 1; i < r.size(); ++i) line += " | " + CellText(r[i]);
      out[CellText(r[0])] += line + "\n";
    }
    SqlText tables(
        "SELECT c.relname, obj_description(c.oid, 'pg_class') FROM pg_class c JOIN pg_namespace n ON n.oid = "
        "c.relnamespace WHERE c.relkind = 'r' AND n.nspname = ");
    tables.Arg(Value::Text(project));
    // A table without a comment still gets its line, "comment | NULL".
    for (const auto& r : rows(tables).values) out[CellText(r[0])] += "comment | " + CellText(r[1]) + "\n";
    SqlText idx("SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = ");
    idx.Arg(Value::Text(project));
    idx.Add(" ORDER BY tablename, indexname");
    for (const auto& r : rows(idx).values) out[CellText(r[0])] += "index | " + CellText(r[1]) + " | " + CellText(r[2]) + "\n";
  } else if (s.dialect() == Dialect::kMySQL) {
    SqlText tables("SELECT table_name FROM information_schema.tables WHERE table_schema = ");
    tables.Arg(Value::Text(project));
    for (const auto& r : rows(tables).values) {
      std::string t = CellText(r[0]);
      auto shown = rows(SqlText("SHOW CREATE TABLE " + s.GetTableName(project, t)));
      // The answer's first cell is the table's name, its second the statement.
      if (!shown.values.empty() && shown.values[0].size() > 1) out[t] = CellText(shown.values[0][1]);
    }
  } else {
    // Rows without a stored text are left out, such as the indexes SQLite makes itself for keys.
    auto r = rows(SqlText("SELECT tbl_name, type, name, sql FROM " + QuoteName(Dialect::kSqlite, schema) +
                          ".sqlite_master WHERE sql IS NOT NULL AND tbl_name <> 'sqlite_sequence' ORDER BY tbl_name, type, name"));
    for (const auto& row : r.values) {
      out[CellText(row[0])] += CellText(row[1]) + " | " + CellText(row[2]) + " | " + CellText(row[3]) + "\n";
    }
  }
  // With the schema "t_x", the text "t_x.device" becomes "<project>.device".
  for (auto& [t, text] : out) ReplaceAll(text, schema, "<project>");
  return out;
}

}  // namespace core::sql::testing
