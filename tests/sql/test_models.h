// Row types of the store tests.
#pragma once

#include "sql/model.h"

namespace core::sql::testing {

// Describes one table in memory for the store tests, with columns of string, integer, JSON,
// boolean, float and time type. DeviceModelV2 starts from a fresh DeviceModel and only appends, so
// the two differ by exactly one column and one index.
inline TableModel DeviceModel() {
  TableModel m;
  m.name = "device";
  m.comment = "设备";
  m.columns = {
      {"id", ColType::kString, 64, true, true, "", "主键"},
      {"name", ColType::kString, 0, false, false, "", "名称"},
      {"status", ColType::kInt, 0, false, false, "", "状态"},
      {"tableId", ColType::kString, 64, false, false, "", ""},
      {"department", ColType::kString, 64, false, false, "", "部门"},
      {"parent", ColType::kJson, 0, false, false, "", "父级"},
      {"flag", ColType::kBool, 0, false, false, "", ""},
      {"score", ColType::kFloat, 0, false, false, "", ""},
      {"createTime", ColType::kTime, 0, false, false, "", "创建时间"},
      {"updateTime", ColType::kTime, 0, false, false, "", "修改时间"},
  };
  m.indexes = {{"idx_device_name", {{"name", false}}, false},
               {"idx_device_time", {{"createTime", true}, {"id", false}}, false}};
  // Both names repeat kTime columns from the list above, so a rename there has to be made here
  // too.
  m.create_time_column = "createTime";
  m.update_time_column = "updateTime";
  return m;
}

// The same row type after it gained a field.
inline TableModel DeviceModelV2() {
  TableModel m = DeviceModel();
  m.columns.push_back({"extra", ColType::kString, 0, false, false, "", "附加"});
  // Refers to the column pushed just before.
  m.indexes.push_back({"idx_device_extra", {{"extra", false}}, true});
  return m;
}

}  // namespace core::sql::testing
