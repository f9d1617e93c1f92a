// Stand-in for the Tsdb handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class TsdbApi {
 public:
  void FindQuery(http::Context& c) { AnswerNotBuilt(c, "TsdbAPI.FindQuery"); }
  void FindQueryPost(http::Context& c) { AnswerNotBuilt(c, "TsdbAPI.FindQueryPost"); }
  void FindQueryTagsRealtimeData(http::Context& c) { AnswerNotBuilt(c, "TsdbAPI.FindQueryTagsRealtimeData"); }
  void FindQueryTagsRealtimeDataPost(http::Context& c) { AnswerNotBuilt(c, "TsdbAPI.FindQueryTagsRealtimeDataPost"); }
  void ManualSendData(http::Context& c) { AnswerNotBuilt(c, "TsdbAPI.ManualSendData"); }
  void ManualModifyData(http::Context& c) { AnswerNotBuilt(c, "TsdbAPI.ManualModifyData"); }
};

}  // namespace core::router::pending
