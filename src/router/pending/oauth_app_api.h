// Stand-in for the OauthApp handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class OauthAppApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "OauthAppAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "OauthAppAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "OauthAppAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "OauthAppAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "OauthAppAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "OauthAppAPI.Delete"); }
};

}  // namespace core::router::pending
