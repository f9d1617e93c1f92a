// The resource type: a named kind of resource of the front end. The row is its own API form.
#pragma once

#include <string>
#include <string_view>

#include "entity/convert.h"

namespace core::dashboard {

// The table of resource types; the row type and the store share it.
inline constexpr std::string_view ResourceTypeTable = "resource_type";

// Row of table "resource_type", also the API form (keys "id", "name", left out when empty).
struct ResourceType {
  std::string id;
  std::string name;
  CORE_ENTITY_ROW(ResourceType)
  static const entity::JsonTable<ResourceType>& JsonFields();
  Json ToJson() const { return JsonFields().Encode(*this); }
  Status FromJson(const Json& j) { return JsonFields().Decode(j, *this); }
};

}  // namespace core::dashboard
