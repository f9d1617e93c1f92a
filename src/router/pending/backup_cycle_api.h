// Stand-in for the BackupCycle handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class BackupCycleApi {
 public:
  void Create(http::Context& c) { AnswerNotBuilt(c, "BackupCycleAPI.Create"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "BackupCycleAPI.Delete"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "BackupCycleAPI.Update"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "BackupCycleAPI.Get"); }
  void Query(http::Context& c) { AnswerNotBuilt(c, "BackupCycleAPI.Query"); }
};

}  // namespace core::router::pending
