// The InfluxDB 1.x driver: points written with millisecond precision into the configured retention policy, InfluxQL
// statements run as given, field listings, and with sharding one database per project created on first use.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tsdb/influx_client.h"
#include "tsdb/tsdb.h"

namespace core::tsdb {

class Influx final : public TSDB {
 public:
  // `cli` writes; `http_cli` runs every statement (the same client outside UDP mode, then null here).
  Influx(config::InfluxConf cfg, std::string database, std::shared_ptr<InfluxClient> cli,
         std::shared_ptr<InfluxClient> http_cli);

  Result<Json> Query(const Ctx& ctx, std::string_view project, std::string_view statement) override;
  bool AnswersText() const override { return true; }
  Result<InfluxAnswer> QueryText(const Ctx& ctx, std::string_view project, std::string_view statement) override;
  Result<FieldTypes> QueryField(const Ctx& ctx, std::string_view project, std::string_view table) override;
  Result<Json> QueryFilter(const Ctx& ctx, std::string_view project, const Json& filters) override;
  Status Write(const Ctx& ctx, std::string_view project, const std::vector<Row>& rows) override;

  // Closes the clients; failures are logged.
  void Close();

  // The statement that creates a project's database: the configured format with the project id as a quoted
  // identifier in place of its "%s" (inside the format's own quotes when it has them).
  static std::string CreateStatement(std::string_view format, std::string_view project);

 private:
  Status EnsureDatabase(const Ctx& ctx, std::string_view project);
  std::string Database(std::string_view project) const;
  std::string Measurement(std::string_view project, std::string_view table) const;

  config::InfluxConf cfg_;
  std::string database_;
  std::shared_ptr<InfluxClient> cli_;
  std::shared_ptr<InfluxClient> http_cli_;
  bool udp_ = false;
  // Project databases created (or found) by this process; held across a creation so one task creates it.
  std::mutex lock_;
  std::set<std::string, std::less<>> databases_;
};

// Builds the driver from the `Influx` section: HTTP on Addr (time limit `timeout_seconds`, 0 none), or with Protocol
// "UDP" (any case) writes over UDP to Addr and statements over HTTP to HttpAddr. Both clients are pinged (10 s).
Result<Opened> NewInflux(const config::InfluxConf& cfg, int64_t timeout_seconds, const std::string& db_name);

}  // namespace core::tsdb
