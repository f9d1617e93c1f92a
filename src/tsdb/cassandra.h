// The Cassandra driver: every table (model) of a project in one Cassandra table "s_<project>_<table>" of the
// keyspace DBName, keyed by record id and time, one column per field. Tables and columns are made on demand from
// the rows written and what was learned of the schema is cached; the rows of one Write go in one unlogged batch
// with every value bound. Statements of the history translation run through Query.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tsdb/cql.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

class Cassandra final : public TSDB {
 public:
  explicit Cassandra(cql::ClusterConfig cluster);

  // The statement's rows as one series in the InfluxDB 1.x result form; `name` is not used.
  Result<Json> Query(const Ctx& ctx, std::string_view name, std::string_view statement) override;
  // Nothing is asked of the server: an empty map.
  Result<FieldTypes> QueryField(const Ctx& ctx, std::string_view project, std::string_view table) override;
  // Not offered by this driver: "implement me".
  Result<Json> QueryFilter(const Ctx& ctx, std::string_view project, const Json& filters) override;
  // One unlogged batch of the rows that can be written. Rows that cannot (a kind without a column type, a type
  // clash, a failed schema statement) are left out and named in the error once the others are written.
  Status Write(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) override;

  // The column type word of a field value, or empty for a kind without one.
  static std::string ColumnType(const Json& value);
  // The quoted table name of a project's table; project and table must be letters, digits and underscores.
  static Result<std::string> TableName(std::string_view project, std::string_view table);

  const cql::ClusterConfig& Cluster() const { return cluster_; }

 private:
  using Columns = std::map<std::string, std::string>;  // column name -> type word
  std::shared_ptr<cql::Session> Session();
  Status CheckColumns(const Ctx& ctx, cql::Session& session, const std::string& table, const Row& row);

  cql::ClusterConfig cluster_;

  // Guards the session and the schema cache; a column check holds it across its statements.
  std::mutex lock_;
  std::shared_ptr<cql::Session> session_;
  std::map<std::string, Columns> table_columns_;
};

// Builds the driver from the settings: contact points `Addrs` (port 9042 unless one is named), keyspace `DBName`,
// `Consistency` (QUORUM when empty; an unknown name fails), `MaxConn` connections per contact point, `Timeout`
// seconds to connect (0: the request limit of 11 seconds). Nobody is contacted here.
Result<Opened> NewCassandra(const config::CassandraConf& cfg, const std::string& db_name, int64_t max_conn,
                            int64_t timeout_seconds);

}  // namespace core::tsdb
