// The table definitions that record writes and reads work from, kept in process per project: one definition per
// table id, the project's department-type tables and the functions of all its definitions. An item is trusted for the house's item lifetime (another
// process's change reaches this one at most that late); this process's own definition writes drop the project's
// items once they are done. A read that started before such a write never stores what it read: the items carry
// the generation they were read under, and a write moves the generation on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "entity/table.h"
#include "frame/base/clock.h"

namespace core::schema {

class DefinitionCache {
 public:
  using Definition = std::shared_ptr<const entity::TableSchema>;
  using DeptTables = std::shared_ptr<const std::vector<entity::TableSchema>>;
  using Functions = std::shared_ptr<const std::vector<std::string>>;
  static constexpr std::chrono::seconds kLifetime{60};

  explicit DefinitionCache(std::shared_ptr<Clock> clock)
      : clock_(RequireClock(std::move(clock), "schema::DefinitionCache")) {}

  // The generation a read starts under; hand it to Put.
  uint64_t Generation() const;
  // The live definition of the table, or null.
  Definition Get(const std::string& project, const std::string& table_id) const;
  // Stores what a read that started under `generation` found; dropped when a write came in between.
  void Put(const std::string& project, const std::string& table_id, Definition def, uint64_t generation);
  DeptTables GetDeptTables(const std::string& project) const;
  void PutDeptTables(const std::string& project, DeptTables tables, uint64_t generation);
  Functions GetFunctions(const std::string& project) const;
  void PutFunctions(const std::string& project, Functions functions, uint64_t generation);
  // Drops every item of the project (a definition of it was written, its id changed or it was deleted).
  void Forget(const std::string& project);

 private:
  template <class V>
  struct Item {
    V value;
    TimePoint expires;
  };
  struct Project {
    std::map<std::string, Item<Definition>> definitions;
    Item<DeptTables> dept_tables;
    Item<Functions> functions;
  };

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  uint64_t generation_ = 0;
  std::map<std::string, Project> projects_;
};

}  // namespace core::schema
