// Stand-in for the Backup handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class BackupApi {
 public:
  void Export(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Export"); }
  void Import(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Import"); }
  void Upload(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Upload"); }
  void Download(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Download"); }
  void Query(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Query"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Update"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Get"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "BackupAPI.Delete"); }
};

}  // namespace core::router::pending
