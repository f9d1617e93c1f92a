// Stand-in for the DataRecord handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class DataRecordApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "DataRecordAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "DataRecordAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "DataRecordAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "DataRecordAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "DataRecordAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "DataRecordAPI.Delete"); }
};

}  // namespace core::router::pending
