// Stand-in for the DashboardDraft handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class DashboardDraftApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "DashboardDraftAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "DashboardDraftAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "DashboardDraftAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "DashboardDraftAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "DashboardDraftAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "DashboardDraftAPI.Delete"); }
};

}  // namespace core::router::pending
