// The SQL store: one client over the configured database through which every resource store reads and writes.
// Every project keeps its tables in a namespace of its own named by the project id: a database on MySQL, a schema
// of the configured database on PostgreSQL, a database file in the folder "projects" beside the configured file on SQLite. Every statement
// names "<project>"."<table>" (backquotes on MySQL), each part one quoted identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/model.h"
#include "sql/query_option.h"

namespace core::config {
struct GormConf;
}

namespace core::sql {

// Rows as a read answers them: the column names once, then each row's values in that order (null where NULL was
// read). For readers that make their own form of a whole page instead of one map per row.
struct RowGrid {
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> values;
};

// A read's answer as the driver keeps it, for readers that write a whole page straight from it without a value per
// cell. A driver that keeps none fills the grid of the read instead. The cells are the driver's texts; Value() makes
// the one value a grid read would hold for a cell.
class Cells {
 public:
  // What a column's cells stand for, for a reader that takes the text itself: kText, the JSON string of the text;
  // kInteger, the signed 64-bit number the text writes in decimal (when it parses so; else what Value() makes);
  // kValue, only what Value() makes.
  enum class Form : std::uint8_t { kValue, kText, kInteger };

  virtual ~Cells() = default;
  [[nodiscard]] const std::vector<std::string>& Columns() const { return columns_; }
  [[nodiscard]] virtual size_t Rows() const = 0;
  [[nodiscard]] virtual bool Null(size_t r, size_t c) const = 0;
  [[nodiscard]] virtual std::string_view Text(size_t r, size_t c) const = 0;
  [[nodiscard]] Form FormOf(size_t c) const { return forms_[c]; }
  // Whether a read into the model would keep column c (the grid drops the columns the model has not).
  [[nodiscard]] bool Kept(size_t c) const { return kept_[c]; }
  // The value of a cell as a grid read holds it: decoded by the server's type, then by the model's column.
  [[nodiscard]] Json Value(size_t r, size_t c) const;
  // Takes the model the read was made for: the columns it keeps and their forms (called by the store).
  void Bind(const TableModel* model);

 protected:
  // The value by the server's type alone.
  [[nodiscard]] virtual Json Decoded(size_t r, size_t c) const = 0;
  std::vector<std::string> columns_;
  std::vector<Form> forms_;  // by the server's type; Bind narrows them by the model's

 private:
  std::vector<const Column*> model_columns_;
  std::vector<bool> kept_;
};

// What a read fills: one row, a list of rows, or a grid of rows (with a model: its columns only, each once, the
// values decoded as for a list). With a model the rows are of that row type: only its columns are
// read into them and decoded by the column types (booleans, integers, JSON text, local time text), projection and
// sort keys are narrowed to its columns, and the self-healing reads migrate the table to it. Without a model the
// rows are plain maps of every column read.
// A single row receives the first row answered, merged into what it held (columns not read keep their values);
// a list is replaced by the rows answered. A read that finds nothing leaves a single row as it was.
class Dest {
 public:
  Dest(Row& one, const TableModel* model = nullptr) : one_(&one), model_(model) {}
  Dest(std::vector<Row>& many, const TableModel* model = nullptr) : many_(&many), model_(model) {}
  Dest(RowGrid& grid, const TableModel* model = nullptr) : grid_(&grid), model_(model) {}
  // A grid read that takes the driver's answer as it stands where the driver keeps one: `cells` is then set and the
  // grid left empty.
  Dest(RowGrid& grid, const TableModel* model, std::unique_ptr<Cells>* cells)
      : grid_(&grid), model_(model), cells_(cells) {}
  Row* one() const { return one_; }
  std::vector<Row>* many() const { return many_; }
  RowGrid* grid() const { return grid_; }
  [[nodiscard]] std::unique_ptr<Cells>* CellsTarget() const { return cells_; }
  const TableModel* model() const { return model_; }

 private:
  Row* one_ = nullptr;
  std::vector<Row>* many_ = nullptr;
  RowGrid* grid_ = nullptr;
  const TableModel* model_ = nullptr;
  std::unique_ptr<Cells>* cells_ = nullptr;
};

// What a write takes: one row or a list of rows. With a model they are row values: only the model's columns are
// written, an update skips the columns holding their type's zero value (absent, null, 0, "", false), the primary
// key selects the row, the create and update time columns are filled by the store, and the self-healing writes
// create or migrate the table to the model. Without a model the row is a plain map: every key is written, zero
// values included, and nothing is filled in.
class Item {
 public:
  Item(const Row& one, const TableModel* model = nullptr) : one_(&one), model_(model) {}
  Item(const std::vector<Row>& many, const TableModel* model = nullptr) : many_(&many), model_(model) {}
  const Row* one() const { return one_; }
  const std::vector<Row>* many() const { return many_; }
  const TableModel* model() const { return model_; }

 private:
  const Row* one_ = nullptr;
  const std::vector<Row>* many_ = nullptr;
  const TableModel* model_ = nullptr;
};

// The error classes of a failed statement (`CheckErr`). Their texts are part of the interface: other stores search
// classified errors for them.
const Error& ErrDBNotExist();     // "db not exist"
const Error& ErrTableNotExist();  // "table not exist"
const Error& ErrUnknownColumn();  // "Unknown column"
const Error& ErrCachePlan();      // "cached plan must not change result type"
const Error& ErrLackColumn();     // "does not exist": never returned; callers search unclassified texts for it
// Whether `err` is the class error `target` (or wraps it).
bool IsErr(const Error& err, const Error& target);

// The view of the store inside a transaction: single-attempt operations only, nothing repairs the schema.
// Counts are 64-bit; an error comes with count 0, except ReplaceOne which passes the driver's error on unwrapped.
// Errors of the database are status 400 / code 100030001 whose text is the database's message.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;

  // Classifies a database error: ErrDBNotExist, ErrTableNotExist, ErrUnknownColumn, ErrCachePlan, else err.
  virtual Error CheckErr(std::string_view db_name, const Error& err) const = 0;
  virtual Result<int64_t> Create(const Ctx& ctx, std::string_view project, std::string_view table,
                                 const Item& rows) = 0;
  virtual Status CreateDB(const Ctx& ctx, std::string_view db_name) = 0;
  // Creates the table of a row type when it does not exist (an existing table is left as it is). No model: nothing.
  virtual Status CreateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                             const TableModel* model) = 0;
  virtual Status DeleteByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id) = 0;
  // With a model, the filter's lists on its columns take their types: on PostgreSQL a long list is then a
  // semi-join of the typed array, which the server answers through the column's index even for a table it has no
  // statistics of yet (a plain "= ANY" list it then plans as a scan of the whole table).
  virtual Result<int64_t> DeleteFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                       const QueryOption& query, const TableModel* model = nullptr) = 0;
  virtual Status DropDB(const Ctx& ctx, std::string_view db_name) = 0;
  virtual Status DropTable(const Ctx& ctx, std::string_view db_name, std::string_view table) = 0;
  virtual Status Find(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                      Dest dest) = 0;
  virtual Result<int64_t> FindCount(const Ctx& ctx, std::string_view project, std::string_view table,
                                    const QueryOption& filter) = 0;
  virtual Result<int64_t> FindMany(const Ctx& ctx, std::string_view project, std::string_view table,
                                   const QueryOption& query, Dest dest) = 0;
  // Quotes an identifier for the dialect.
  virtual std::string GetField(std::string_view field) const = 0;
  virtual Result<int64_t> Replace(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                                  const Item& item) = 0;
  virtual Result<int64_t> ReplaceMany(const Ctx& ctx, std::string_view project, std::string_view table,
                                      const QueryOption& query, const Item& item) = 0;
  virtual Result<int64_t> ReplaceOne(const Ctx& ctx, std::string_view project, std::string_view table,
                                     const Item& item) = 0;
  virtual Result<int64_t> Update(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                                 const Item& item) = 0;
  virtual Result<int64_t> UpdateMany(const Ctx& ctx, std::string_view project, std::string_view table,
                                     const QueryOption& query, const Item& item) = 0;
  virtual Result<int64_t> UpdateOne(const Ctx& ctx, std::string_view project, std::string_view table,
                                    const Item& item) = 0;
  // Migrates the table to a row type: creates it when missing, adds missing columns and indexes with their
  // comments; never drops, narrows or changes a column. No model: nothing.
  virtual Status UpdateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                             const TableModel* model) = 0;

  // The qualified table name as SQL text: "<project>"."<table>".
  virtual std::string GetTableName(std::string_view project, std::string_view table) const = 0;
  // "mysql", "postgres" or "sqlite".
  virtual std::string_view DialectName() const = 0;
};

class Client : public SimpleClient {
 public:
  // Counts like FindCount; a missing database or table counts 0, a missing column migrates to `data_type` and
  // counts again.
  virtual Result<int64_t> Count(const Ctx& ctx, std::string_view project, std::string_view table,
                                const QueryOption& filter, const TableModel* data_type) = 0;
  // Find; a missing database or table answers 400 / 100030002 "资源不存在".
  virtual Status FindByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                          Dest dest) = 0;
  // FindMany; a missing database or table answers 0 rows and no error.
  virtual Result<int64_t> FindFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                     const QueryOption& query, Dest dest) = 0;
  // The list read of a user table. `columns` maps each column name to its descriptor (an object whose "format"
  // member, when not empty, marks a time column for the relative time words of the filter).
  virtual Result<int64_t> FindFilterTable(const Ctx& ctx, std::string_view project, std::string_view table,
                                          const QueryOption& query, Dest dest, const Json& columns) = 0;
  virtual Result<int64_t> ReplaceByID(const Ctx& ctx, std::string_view project, std::string_view table,
                                      const Json& id, const Item& item) = 0;
  virtual Result<int64_t> ReplaceFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                        const QueryOption& query, const Item& item) = 0;
  virtual Result<int64_t> ReplaceModel(const Ctx& ctx, std::string_view project, std::string_view table,
                                       const Item& item) = 0;
  // Create; a missing database, table or column is created and the insert runs once more.
  virtual Result<int64_t> Save(const Ctx& ctx, std::string_view project, std::string_view table,
                               const Item& rows) = 0;
  virtual Result<int64_t> UpdateByID(const Ctx& ctx, std::string_view project, std::string_view table,
                                     const Json& id, const Item& item) = 0;
  virtual Result<int64_t> UpdateFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                       const QueryOption& query, const Item& item) = 0;
  virtual Result<int64_t> UpdateModel(const Ctx& ctx, std::string_view project, std::string_view table,
                                      const Item& item) = 0;
  // Runs fc in one transaction on one connection: committed when fc succeeds, rolled back when it fails (its error
  // is returned unchanged) or throws (the exception goes on).
  virtual Status Transaction(const Ctx& ctx, const std::function<Status(SimpleClient&)>& fc) = 0;
  // Creates `rows` in `table` and `companion_rows` in `companion` together: both or neither. Single attempt, as
  // Create: nothing repairs the schema. PostgreSQL sends both inserts as one statement; by default one transaction
  // holds them. Answers the rows created in `table`.
  virtual Result<int64_t> CreateWith(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows,
                                     std::string_view companion, const Item& companion_rows);
  // The list read of a user table without repair.
  virtual Result<int64_t> FindManyTable(const Ctx& ctx, std::string_view project, std::string_view table,
                                        const QueryOption& query, Dest dest, const Json& columns) = 0;
};

// Settings that do not come from the configuration.
struct OpenOptions {
  std::string application_name = "core";  // PostgreSQL application_name of the pool's connections
};

// Opens the store from the `Gorm` section. On success the clean-up action closes the pool (run it once at
// shutdown). "unknown db" for a DBType other than "mysql", "postgres", "sqlite3"; the driver's error when the
// database refuses the connection.
struct Opened {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
};
// `clock` is the present of the written time stamps and of the filters' relative time words.
Result<Opened> NewDB(const config::GormConf& cfg, std::shared_ptr<core::Clock> clock, const OpenOptions& opts = {});

// Statistics of the pool behind a client made by NewDB (for tests and diagnostics).
struct PoolStats {
  int64_t open = 0;
  int64_t idle = 0;
  int64_t max_open_seen = 0;
};
PoolStats GetPoolStats(const Client& client);

// The column names a row type declares, in order (the default projection of a query maps each to 1).
std::vector<std::string> GetColumns(const TableModel& model);

// A project id that can name a database, schema or file: not empty after trimming, no control or quote
// characters, at most 64 bytes (63 on PostgreSQL, whose longer names are cut). Refused with 400 / 100030001.
Status CheckProjectId(std::string_view project, std::string_view dialect);

}  // namespace core::sql
