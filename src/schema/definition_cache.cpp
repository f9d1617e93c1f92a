/*
 * Looks up and stores per-project items under one lock: lookups share it, stores and Forget hold
 * it alone. A reader takes Generation before it reads the source and hands that number to the
 * matching Put. The counter spans all projects, so Forget on one project also makes stores in
 * flight for the others drop out.
 */
#include "schema/definition_cache.h"

namespace core::schema {

uint64_t DefinitionCache::Generation() const {
  std::shared_lock l(mu_);
  return generation_;
}

DefinitionCache::Definition DefinitionCache::Get(const std::string& project, const std::string& table_id) const {
  const TimePoint now = clock_->Now();
  std::shared_lock l(mu_);
  auto p = projects_.find(project);
  if (p == projects_.end()) return nullptr;
  auto it = p->second.definitions.find(table_id);
  // Expiry is exclusive: an item put at second 100 is already a miss at 160. It stays in the map
  // until a Put replaces it or Forget erases the project.
  if (it == p->second.definitions.end() || now >= it->second.expires) return nullptr;
  return it->second.value;
}

void DefinitionCache::Put(const std::string& project, const std::string& table_id, Definition def,
                          uint64_t generation) {
  const TimePoint expires = clock_->Now() + kLifetime;
  std::unique_lock l(mu_);
  // Checked under the same exclusive lock as the store, so Forget cannot slip in between.
  if (generation != generation_) return;
  projects_[project].definitions[table_id] = Item<Definition>{std::move(def), expires};
}

DefinitionCache::DeptTables DefinitionCache::GetDeptTables(const std::string& project) const {
  const TimePoint now = clock_->Now();
  std::shared_lock l(mu_);
  auto p = projects_.find(project);
  // The project entry may exist only because a definition was put, hence the null test; an empty
  // list is a non-null pointer and counts as a hit.
  if (p == projects_.end() || !p->second.dept_tables.value || now >= p->second.dept_tables.expires) return nullptr;
  return p->second.dept_tables.value;
}

void DefinitionCache::PutDeptTables(const std::string& project, DeptTables tables, uint64_t generation) {
  const TimePoint expires = clock_->Now() + kLifetime;
  std::unique_lock l(mu_);
  if (generation != generation_) return;
  projects_[project].dept_tables = Item<DeptTables>{std::move(tables), expires};
}

DefinitionCache::Functions DefinitionCache::GetFunctions(const std::string& project) const {
  const TimePoint now = clock_->Now();
  std::shared_lock l(mu_);
  auto p = projects_.find(project);
  if (p == projects_.end() || !p->second.functions.value || now >= p->second.functions.expires) return nullptr;
  return p->second.functions.value;
}

void DefinitionCache::PutFunctions(const std::string& project, Functions functions, uint64_t generation) {
  const TimePoint expires = clock_->Now() + kLifetime;
  std::unique_lock l(mu_);
  if (generation != generation_) return;
  projects_[project].functions = Item<Functions>{std::move(functions), expires};
}

void DefinitionCache::Forget(const std::string& project) {
  std::unique_lock l(mu_);
  // Moves on even when the project holds nothing, because a read of it may be under way.
  ++generation_;
  projects_.erase(project);
}

}  // namespace core::schema
