// How many data points a project configures: on its device tables and on each of their records, device points
// and computed points apart, each point id once per table or per record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cache/client.h"
#include "entity/tag_count.h"
#include "tabledata/table_data_service.h"

namespace core::tabledata {

// The four counts of the shared count and, per record, the points of the record together with its table's.
struct TagCountInfo {
  int64_t dev_point_counts = 0;
  int64_t com_point_counts = 0;
  entity::TagPointCount counts;
  // {"devPointCounts", "comPointCounts", "modelDevCounts", "modelComCounts", "nodeDevCounts", "nodeComCounts"}
  Json ToJson() const;
};

class PointCountService {
 public:
  // `tables` reads the device tables (the local data access); null refuses every call with a clear error.
  PointCountService(std::shared_ptr<const TableDataService> records,
                    std::shared_ptr<cache::DataAquisitionClient> tables, std::string root_user);

  Result<TagCountInfo> GetTagCountInfo(const Ctx& ctx, std::string_view project) const;

 private:
  std::shared_ptr<const TableDataService> records_;
  std::shared_ptr<cache::DataAquisitionClient> tables_;
  std::string root_user_;
};

}  // namespace core::tabledata
