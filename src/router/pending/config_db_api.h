// Stand-in for the ConfigDb handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class ConfigDbApi {
 public:
  void Download(http::Context& c) { AnswerNotBuilt(c, "ConfigDbAPI.Download"); }
  void CollectionNames(http::Context& c) { AnswerNotBuilt(c, "ConfigDbAPI.CollectionNames"); }
  void Upload(http::Context& c) { AnswerNotBuilt(c, "ConfigDbAPI.Upload"); }
};

}  // namespace core::router::pending
