// Stand-in for the TableRecord handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class TableRecordApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "TableRecordAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "TableRecordAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "TableRecordAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "TableRecordAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "TableRecordAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "TableRecordAPI.Delete"); }
  void UpdatePropExcel(http::Context& c) { AnswerNotBuilt(c, "TableRecordAPI.UpdatePropExcel"); }
};

}  // namespace core::router::pending
