/*
 * Maps the two fields of a resource type once to table columns and once to JSON keys, so one
 * struct serves as database row and API form; a field added later needs an entry in both tables.
 */
#include "dashboard/resource_type.h"

#include "entity/row.h"

namespace core::dashboard {
namespace {

entity::RowTable<ResourceType> ResourceTypeColumns() {
  using entity::Text;
  using R = ResourceType;
  entity::RowTable<R> t{std::string(ResourceTypeTable)};
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "唯一标识")
      .Col(&R::name, "name", Text().NotNull().Unique(), "名称");
  return t;
}

}  // namespace

CORE_ENTITY_ROW_IMPL(ResourceType, ResourceTypeTable, ResourceTypeColumns)

const entity::JsonTable<ResourceType>& ResourceType::JsonFields() {
  static const entity::JsonTable<ResourceType> t = [] {
    entity::JsonTable<ResourceType> j("ResourceType");
    j("id", &ResourceType::id)("name", &ResourceType::name);
    return j;
  }();
  return t;
}

}  // namespace core::dashboard
