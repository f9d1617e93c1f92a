// The periodic backup plans under "/core/backupCycle": create, delete, change, read and list. Creating and changing
// read the caller: the plan's runs act for the user of the request that made its job.
#pragma once

#include <cstdint>
#include <memory>

#include "backup/backup_cycle_service.h"
#include "frame/base/codes.h"
#include "frame/http/context.h"

namespace core::auth {
class Auther;
}

namespace core::backup {

class BackupCycleAPI {
 public:
  BackupCycleAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const BackupCycleService> service);

  // Body: the plan. A plan without an id gets a fresh one. Answers the JSON text "" (list the plans to find it).
  void Create(http::Context& c);
  void Delete(http::Context& c);
  // Body: the plan as it is to be, its name included.
  void Update(http::Context& c);
  // The plan; {} for an id that no plan has.
  void Get(http::Context& c);
  // Query parameter "query": a query option as JSON (may be absent). The list, with the header "Count".
  void Query(http::Context& c);

 private:
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const BackupCycleService> service_;
};

}  // namespace core::backup
