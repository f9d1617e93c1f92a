// The InfluxDB 2.x driver: kept for deployments that name it; its history is read through Flux elsewhere, so its
// operations answer empty and write nothing.
#pragma once

#include <string>

#include "tsdb/tsdb.h"

namespace core::tsdb {

class Influx2 final : public TSDB {
 public:
  Influx2(std::string database, int64_t timeout_seconds, config::Influx2Conf cfg)
      : database_(std::move(database)), timeout_seconds_(timeout_seconds), cfg_(std::move(cfg)) {}

  Result<Json> Query(const Ctx&, std::string_view, std::string_view) override { return Json::array(); }
  Result<FieldTypes> QueryField(const Ctx&, std::string_view, std::string_view) override { return FieldTypes{}; }
  Result<Json> QueryFilter(const Ctx&, std::string_view, const Json&) override { return Json::array(); }
  Status Write(const Ctx&, std::string_view, const std::vector<Row>&) override { return Ok(); }

  const std::string& Database() const { return database_; }
  int64_t TimeoutSeconds() const { return timeout_seconds_; }
  const config::Influx2Conf& Settings() const { return cfg_; }

 private:
  std::string database_;
  int64_t timeout_seconds_;
  config::Influx2Conf cfg_;
};

// Never fails and contacts nobody.
Result<Opened> NewInflux2(const std::string& db_name, int64_t timeout_seconds, const config::Influx2Conf& cfg);

}  // namespace core::tsdb
