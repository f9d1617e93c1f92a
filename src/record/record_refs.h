// How an answered configuration record names its asset: "tableInfo" (the table id, or the attached definition row
// with its "id") and "tableData" (the asset id, or the attached asset row with its "id"). Shared by the record
// query's steps and its live-value filter.
#pragma once

#include <optional>
#include <string>

#include "frame/base/codes.h"
#include "frame/base/error.h"
#include "util/value_util.h"

namespace core::record {

inline const Json& MemberOf(const Json& doc, const char* key) {
  static const Json kNone;
  if (!doc.is_object()) return kNone;
  auto it = doc.find(key);
  return it == doc.end() ? kNone : *it;
}

// The record's table id: none without a table; an object must hold it as text under "id"; any other value gives
// the empty id.
inline Result<std::optional<std::string>> TableIdOf(const Json& record) {
  const Json& info = MemberOf(record, "tableInfo");
  if (info.is_null()) return std::optional<std::string>();
  if (info.is_string()) return std::optional<std::string>(info.get<std::string>());
  if (info.is_object()) {
    const Json& id = MemberOf(info, "id");
    if (!id.is_string()) return Fail(New400Response(kCodeQueryTableRef, "返回结果中不存在表ID字段"));
    return std::optional<std::string>(id.get<std::string>());
  }
  return std::optional<std::string>(std::string());
}

// The record's asset id as found: null without one; an object must hold it as text under "id".
inline Result<Json> AssetIdOf(const Json& record) {
  const Json& data = MemberOf(record, "tableData");
  if (data.is_object()) {
    const Json& id = MemberOf(data, "id");
    if (!id.is_string()) return Fail(New400Response(kCodeQueryAssetRef, "返回结果中不存在表记录ID字段"));
    return id;
  }
  return data;
}

// "<table id>|<asset id as text>".
inline std::string RecordKeyOf(const std::string& table_id, const Json& asset_id) {
  return table_id + "|" + util::InterfaceTypeToString(asset_id);
}

}  // namespace core::record
