// Stand-in for the Dashboard handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// The methods are independent of one another and share no data: a Create answered with 501 stores
// nothing that a later Get or Export could find.
class DashboardApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.Delete"); }
  void Export(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.Export"); }
  void OfflineImport(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.OfflineImport"); }
  void OnlineImport(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.OnlineImport"); }
  // Neither the copy nor the update takes place, so there is no half-finished state to undo; the
  // caller gets a single error naming the combined operation.
  void CopyAndUpdateByID(http::Context& c) { AnswerNotBuilt(c, "DashboardAPI.CopyAndUpdateByID"); }
};

}  // namespace core::router::pending
