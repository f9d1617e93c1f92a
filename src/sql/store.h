// The store record behind Client and SimpleClient. Private to src/sql.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sql/builder.h"
#include "sql/client.h"
#include "sql/conn.h"
#include "sql/pool.h"
#include "sql/tables.h"

namespace core::sql {

// What every store record of one database shares: the pool, the dialect, the statement log settings.
struct Core {
  Dialect dialect = Dialect::kPostgres;
  std::unique_ptr<Pool> pool;
  std::unique_ptr<Watchdog> watchdog;
  std::shared_ptr<SqliteCatalog> sqlite;  // SQLite only
  int log_level = 3;                      // 1 silent, 2 errors, 3 warnings (slow statements), 4 every statement
  std::chrono::milliseconds slow{200};
  // Schema changes of one table made in this process one at a time (MySQL and SQLite; PostgreSQL locks on the
  // server, which holds across processes too), striped by the table's name.
  std::array<std::mutex, 64> ddl_stripes;
  // The schema statements run one by one, each on a connection of its own and outside any transaction: how the
  // store made tables before it batched them, kept so that the two forms can be compared.
  bool ddl_one_by_one = false;
  // The present of the written time stamps and of the relative time words of filters.
  // Never null: every store record built on it checks that.
  std::shared_ptr<core::Clock> clock;
};

// The key of the server-side lock that a schema change of one table (or, with an empty table, the set-up of a
// project) holds on PostgreSQL: the same in every process.
int64_t DdlLockKey(std::string_view schema, std::string_view table);
// Makes the store run its schema statements one by one as it used to (see Core::ddl_one_by_one).
void UseOneByOneDdl(Client& client, bool on);

// A SELECT under construction: the conditions of the filter and the GROUP BY terms of the grouping.
struct SelectParts {
  CondGroup where;
  std::vector<std::string> group_by;
  std::vector<std::string> group_select;  // the select expressions of the group keys (for the grouped count)
};

class Store final : public Client {
 public:
  Store(std::shared_ptr<Core> core, Conn* tx, int64_t query_max_length)
      : core_(std::move(core)), tx_(tx), query_max_length_(query_max_length) {
    RequireClock(core_->clock.get(), "sql::Store");
  }

  Dialect dialect() const { return core_->dialect; }
  const Core& core() const { return *core_; }
  int64_t query_max_length() const { return query_max_length_; }

  // SimpleClient
  Error CheckErr(std::string_view db_name, const Error& err) const override;
  Result<int64_t> Create(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows) override;
  Result<int64_t> CreateWith(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows,
                             std::string_view companion, const Item& companion_rows) override;
  Status CreateDB(const Ctx& ctx, std::string_view db_name) override;
  Status CreateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                     const TableModel* model) override;
  Status DeleteByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id) override;
  Result<int64_t> DeleteFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                               const QueryOption& query, const TableModel* model = nullptr) override;
  Status DropDB(const Ctx& ctx, std::string_view db_name) override;
  Status DropTable(const Ctx& ctx, std::string_view db_name, std::string_view table) override;
  Status Find(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id, Dest dest) override;
  Result<int64_t> FindCount(const Ctx& ctx, std::string_view project, std::string_view table,
                            const QueryOption& filter) override;
  Result<int64_t> FindMany(const Ctx& ctx, std::string_view project, std::string_view table,
                           const QueryOption& query, Dest dest) override;
  std::string GetField(std::string_view field) const override { return QuoteName(dialect(), field); }
  Result<int64_t> Replace(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                          const Item& item) override;
  Result<int64_t> ReplaceMany(const Ctx& ctx, std::string_view project, std::string_view table,
                              const QueryOption& query, const Item& item) override;
  Result<int64_t> ReplaceOne(const Ctx& ctx, std::string_view project, std::string_view table,
                             const Item& item) override;
  Result<int64_t> Update(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                         const Item& item) override;
  Result<int64_t> UpdateMany(const Ctx& ctx, std::string_view project, std::string_view table,
                             const QueryOption& query, const Item& item) override;
  Result<int64_t> UpdateOne(const Ctx& ctx, std::string_view project, std::string_view table,
                            const Item& item) override;
  Status UpdateTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                     const TableModel* model) override;
  // See sql::CreateTables.
  Status CreateTables(const Ctx& ctx, std::string_view db_name, const std::vector<TableSpec>& tables);
  std::string GetTableName(std::string_view project, std::string_view table) const override;
  std::string_view DialectName() const override { return sql::DialectName(dialect()); }

  // Client
  Result<int64_t> Count(const Ctx& ctx, std::string_view project, std::string_view table, const QueryOption& filter,
                        const TableModel* data_type) override;
  Status FindByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                  Dest dest) override;
  Result<int64_t> FindFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                             const QueryOption& query, Dest dest) override;
  Result<int64_t> FindFilterTable(const Ctx& ctx, std::string_view project, std::string_view table,
                                  const QueryOption& query, Dest dest, const Json& columns) override;
  Result<int64_t> ReplaceByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                              const Item& item) override;
  Result<int64_t> ReplaceFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                                const QueryOption& query, const Item& item) override;
  Result<int64_t> ReplaceModel(const Ctx& ctx, std::string_view project, std::string_view table,
                               const Item& item) override;
  Result<int64_t> Save(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows) override;
  Result<int64_t> UpdateByID(const Ctx& ctx, std::string_view project, std::string_view table, const Json& id,
                             const Item& item) override;
  Result<int64_t> UpdateFilter(const Ctx& ctx, std::string_view project, std::string_view table,
                               const QueryOption& query, const Item& item) override;
  Result<int64_t> UpdateModel(const Ctx& ctx, std::string_view project, std::string_view table,
                              const Item& item) override;
  Status Transaction(const Ctx& ctx, const std::function<Status(SimpleClient&)>& fc) override;
  Result<int64_t> FindManyTable(const Ctx& ctx, std::string_view project, std::string_view table,
                                const QueryOption& query, Dest dest, const Json& columns) override;

  // --- steps shared by the operations (filter.cpp, grouping.cpp, page.cpp, ddl.cpp) ---

  // The column expression for a comparison with `value`: the column as local time text when the value is a time.
  std::string GetFieldByValue(std::string_view field, const Json& value) const;
  // The filter document and the id list as conditions (time words expanded first, with the column descriptors when
  // given, into a copy: the option is left as it is). The destination's model, when given, lets long lists take
  // the form of its columns' types.
  Status QueryFilter(SelectParts& s, const QueryOption& q, const Json* columns,
                     const TableModel* model = nullptr) const;
  // Filter, then aggregates and group keys: changes the option's projection and sort.
  Status QueryOptionFilter(SelectParts& s, QueryOption& q, const TableModel* model = nullptr) const;
  Status QueryOptionFilterTable(SelectParts& s, const Json& columns, QueryOption& q) const;
  // The same steps with the conditions read from `conditions` and the grouping written into `q` (a working copy
  // that need not hold the filter); with `columns` the table variant.
  Status QueryOptionParts(SelectParts& s, const QueryOption& conditions, QueryOption& q, const Json* columns,
                          const TableModel* model) const;
  // Narrows a projection or sort map for a destination (record: its columns; map: every key quoted).
  void FilterProject(const TableModel* model, Json& project) const;
  void FilterSort(const TableModel* model, SortMap& sort) const;
  // SELECT ... with projection, order, offset and limit.
  SqlText PageSelect(const std::string& table, const SelectParts& s, const QueryOption& q,
                     const TableModel* model) const;
  SqlText CountSelect(const std::string& table, const SelectParts& s) const;

  // Runs a statement for a project (SQLite attaches the project's file first; with `create` the file is made).
  Result<int64_t> Exec(const Ctx& ctx, std::string_view project, const SqlText& st, bool create_schema = false);
  Status Query(const Ctx& ctx, std::string_view project, const SqlText& st, Rows& out, bool create_schema = false);
  // The same, into the driver's own answer (`cells`) when the driver keeps one, else into `out`.
  Status Query(const Ctx& ctx, std::string_view project, const SqlText& st, Rows& out, std::unique_ptr<Cells>& cells);

  // Migration of a table to a row type: create it when missing, add missing columns and indexes, and change the
  // type or comment of a column that differs (never narrowing it, never failing on the rows it holds).
  Status Migrate(const Ctx& ctx, std::string_view db_name, std::string_view table, const TableModel& model);
  Result<bool> TableExists(const Ctx& ctx, std::string_view db_name, std::string_view table);
  Status CreateDBOnErr(const Ctx& ctx, std::string_view db_name, const Error& err);

  // Statements on a connection in hand, under the context's watch and in the statement log.
  Result<int64_t> ExecOn(const Ctx& ctx, Conn& conn, const SqlText& st);
  Status QueryOn(const Ctx& ctx, Conn& conn, const SqlText& st, Rows& out);
  Status ScriptOn(const Ctx& ctx, Conn& conn, const std::vector<std::string>& statements, size_t& done);
  Conn* tx() const { return tx_; }
  // Makes the project's file (SQLite) usable on `conn` before a statement: attached, with room made when the
  // connection is full. A SQLite transaction begins here, at its first statement, once its project is attached:
  // begun earlier it would hold every project attached then, and none of them could make room. True on the
  // servers; false when the file is missing and `create` is off.
  Result<bool> UseProject(Conn& conn, std::string_view project, bool create);

  // A connection for one statement or a sequence of them: the transaction's, or one from the pool.
  class Lease {
   public:
    Lease(Store& s) : s_(s) {}
    Lease(const Lease&) = delete;
    ~Lease();
    Result<Conn*> Get(const Ctx& ctx, bool fresh = false);
    void Discard() { discard_ = true; }

   private:
    Store& s_;
    std::unique_ptr<Conn> owned_;
    bool discard_ = false;
  };

 private:
  Status CreateMissingTable(const Ctx& ctx, std::string_view db_name, std::string_view table,
                            const TableModel& model);
  Status MigrateOneByOne(const Ctx& ctx, std::string_view db_name, std::string_view table, const TableModel& model);

  template <class F>
  auto Run(const Ctx& ctx, Conn* conn, const SqlText& st, F&& f) -> decltype(f(std::string()));
  // `write`: the statement changes rows, and is never made twice (see store.cpp).
  Result<int64_t> OnConnection(const Ctx& ctx, std::string_view project, bool create_schema, bool write,
                               const std::function<Result<int64_t>(Conn&)>& f);
  void Log(const Ctx& ctx, const std::string& sql, std::chrono::steady_clock::duration took, int64_t rows,
           const Error* err) const;

  // Writes.
  Result<int64_t> Insert(const Ctx& ctx, std::string_view project, std::string_view table, const Item& rows,
                         bool upsert);
  Result<int64_t> UpdateWhere(const Ctx& ctx, std::string_view project, std::string_view table, SelectParts& where,
                              const Item& item, bool all_columns);
  Result<int64_t> SaveWhere(const Ctx& ctx, std::string_view project, std::string_view table, SelectParts& where,
                            const Item& item);
  // Query's one body: into the driver's answer when `cells` is given and the driver keeps one, else into `out`.
  Status QueryInto(const Ctx& ctx, std::string_view project, const SqlText& st, Rows& out,
                   std::unique_ptr<Cells>* cells, bool create_schema);
  Result<int64_t> FindManyImpl(const Ctx& ctx, std::string_view project, std::string_view table,
                               const QueryOption& query, Dest dest, const Json* columns);

  std::shared_ptr<Core> core_;
  Conn* tx_ = nullptr;
  // A SQLite transaction whose BEGIN waits for its first statement (UseProject).
  bool begin_pending_ = false;
  int64_t query_max_length_ = 0;
};

// Decoding of read values into a destination, and encoding of row values for a column.
// The values are moved out of `rows`.
void FillDest(Rows& rows, const Dest& dest);
Result<Value> EncodeColumnValue(const Column* col, const Json& v);
bool IsZeroValue(const Json& v);

}  // namespace core::sql
