// The TDengine driver: one database per project, a super table per table (model) with the tags id and department,
// a sub table per record created by the insert itself. Databases, super tables and columns are made on demand from
// the rows written, and what was learned of the schema is cached; rows go in batches of one multi-table INSERT, at
// most MaxConn batches in flight in the whole process, each batch in a task of the task pool.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tsdb/tdengine_rest.h"
#include "tsdb/tsdb.h"

namespace core::task {
class Pool;
}

namespace core::tsdb {

class TDengine final : public TSDB {
 public:
  TDengine(config::TDengineConf cfg, std::string database, int64_t max_conn, std::shared_ptr<TaosConn> cli,
           std::shared_ptr<task::Pool> pool);

  // The statement's rows as one series in the InfluxDB 1.x result form; `name` is not used. A project without a
  // database answers an empty series.
  Result<Json> Query(const Ctx& ctx, std::string_view name, std::string_view statement) override;
  Result<FieldTypes> QueryField(const Ctx& ctx, std::string_view project, std::string_view table) override;
  Result<Json> QueryFilter(const Ctx& ctx, std::string_view project, const Json& filters) override;
  // Every batch is tried until one fails or the caller's context ends; batches written stay written. Rows that
  // cannot be written (a kind without a column type, a type clash, a failed column change) are left out of their
  // batch and named in the error once the others are written.
  Status Write(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) override;

  Status Close();

  // The column type word of a field value, or empty for a kind without one.
  static std::string ColumnType(const Json& value);
  // The text of a field value in an insert; fails with "未知数据类型".
  static Result<std::string> ValueText(const Json& value);

 private:
  using Columns = std::map<std::string, std::string>;
  // Column name -> type word, after making the database, super table and columns the row needs.
  Status CheckColumns(const Ctx& ctx, const std::string& project, const Row& row);
  Result<std::string> Fragment(const Ctx& ctx, const std::string& project, const Row& row);
  // One multi-table INSERT; the rows left out are added to `skipped`.
  Status InsertBatch(const Ctx& ctx, const std::string& project, const std::vector<const Row*>& batch,
                     std::vector<std::string>& skipped);
  void Release();

  config::TDengineConf cfg_;
  std::string database_;
  size_t max_conn_;
  size_t write_batch_size_;
  std::shared_ptr<TaosConn> cli_;
  std::shared_ptr<task::Pool> pool_;

  // Insert batches in flight (at most max_conn_), shared by every write.
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  size_t in_flight_ = 0;

  // The schema cache, held exclusively for a whole column check.
  std::mutex lock_;
  std::map<std::string, std::map<std::string, Columns>> table_columns_;
};

// Opens the connector (`DriverName`, `Addr`), runs "create database if not exists <DBName>" within `Timeout`
// seconds (0: no limit; skipped without a DBName) and returns the driver with its clean-up.
Result<Opened> NewTDengine(const config::TDengineConf& cfg, const std::string& db_name, int64_t max_conn,
                           int64_t timeout_seconds, std::shared_ptr<task::Pool> pool);

}  // namespace core::tsdb
