// Stand-in for the Site handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class SiteApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "SiteAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "SiteAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "SiteAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "SiteAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "SiteAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "SiteAPI.Delete"); }
};

}  // namespace core::router::pending
