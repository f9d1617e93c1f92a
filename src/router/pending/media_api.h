// Stand-in for the Media handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class MediaApi {
 public:
  void Upload(http::Context& c) { AnswerNotBuilt(c, "MediaAPI.Upload"); }
  void UploadFixed(http::Context& c) { AnswerNotBuilt(c, "MediaAPI.UploadFixed"); }
  void ReplaceUploadFixed(http::Context& c) { AnswerNotBuilt(c, "MediaAPI.ReplaceUploadFixed"); }
  void GetIcon(http::Context& c) { AnswerNotBuilt(c, "MediaAPI.GetIcon"); }
};

}  // namespace core::router::pending
