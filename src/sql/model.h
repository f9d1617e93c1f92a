// What the SQL store knows of a table: its columns with generic types, its indexes and comments. Row types of the
// entity model describe themselves with a TableModel; the store derives DDL and migrations from it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::sql {

// Generic column types; each dialect maps them to its own.
enum class ColType {
  kString,   // varchar(size); size 0 means 255
  kText,     // unbounded text
  kLongText, // large text (MySQL longtext)
  kInt,      // 32-bit integer
  kBigInt,   // 64-bit integer
  kSerial,   // auto-increment 64-bit primary key
  kFloat,    // double precision
  kBool,     // boolean
  kTime,     // timestamp without time zone, local clock time
  kJson,     // JSON document (json/jsonb on PostgreSQL, json on MySQL, text on SQLite)
  kBytes,    // binary
};

struct Column {
  std::string name;
  ColType type = ColType::kString;
  int size = 0;
  bool primary = false;
  bool not_null = false;
  std::string default_value;  // SQL literal text, empty for none
  std::string comment;
};

struct IndexColumn {
  std::string name;
  bool desc = false;
};

struct Index {
  std::string name;
  std::vector<IndexColumn> columns;
  bool unique = false;
};

struct TableModel {
  std::string name;  // without the configured TablePrefix
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::string comment;
  // Columns the store fills itself: the creation time on insert, the update time on every write. Empty for none.
  std::string create_time_column;
  std::string update_time_column;

  const Column* Find(const std::string& column) const {
    for (const auto& c : columns)
      if (c.name == column) return &c;
    return nullptr;
  }
};

// A row as the store reads and writes it: a JSON object keyed by column name. A key that is absent is not set.
// Times travel as local clock text "YYYY-MM-DD hh:mm:ss"; JSON columns hold their JSON text; booleans as true/false.
//
// What the store does with the values of a row of a TableModel (sql::Item / sql::Dest in sql/client.h):
// - writing: a kJson column takes JSON text (written as it stands) or a document/list (encoded); a kTime column
//   takes time text or a time value (sql/value.h), and "" counts as no time (NULL); a kSerial column that is absent
//   or 0 is numbered by the database; kBytes takes binary or text. Keys that are no column of the model are
//   ignored. The create and update time columns are filled with the present when empty (the update time on every
//   update and replace).
// - reading: values are decoded by the column types (kBool as true/false, integers, kFloat as floats, kJson as its
//   JSON text, kTime as local clock text, kBytes as binary); columns the table has but the model lacks are dropped.
// - DDL: comments go to COMMENT ON (PostgreSQL), COMMENT (MySQL) or into SQLite's stored table text as /* ... */.
//   Index names are kept; on PostgreSQL and SQLite, where a schema names each index once, a name another table of
//   the project already uses becomes "<table>_<name>".
using Row = nlohmann::json;

}  // namespace core::sql
