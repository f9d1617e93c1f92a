/*
 * Keeps two levels of string-keyed maps behind reader/writer locks: lookups share a lock, changes
 * hold it alone, and a project's entry is made on first request.
 */
#include "schema/row_type_cache.h"

#include <mutex>

namespace core::schema {

std::optional<RowTypePtr> TableDynamicStruct::Get(const std::string& table_id) const {
  std::shared_lock l(lock_);
  auto it = cache_.find(table_id);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void TableDynamicStruct::Set(const std::string& table_id, RowTypePtr type) {
  std::unique_lock l(lock_);
  cache_[table_id] = std::move(type);
}

void TableDynamicStruct::Del(const std::string& table_id) {
  std::unique_lock l(lock_);
  cache_.erase(table_id);
}

std::shared_ptr<TableDynamicStruct> ProjectDynamicStruct::Get(const std::string& project_id) {
  {
    std::shared_lock l(lock_);
    if (auto it = cache_.find(project_id); it != cache_.end()) return it->second;
  }
  std::unique_lock l(lock_);
  // Another thread may have filled the slot between the two locks, so it is tested again and both
  // callers get one object.
  auto& slot = cache_[project_id];
  if (!slot) slot = std::make_shared<TableDynamicStruct>();
  return slot;
}

}  // namespace core::schema
