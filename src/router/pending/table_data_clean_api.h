// Stand-in for the TableDataClean handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Seven operations of the /core/tabledataclean group, each one call to AnswerNotBuilt with the
// operation's own name; none reads the request or keeps state. The CORE_ROUTE lines for
// TableDataClean in router.cpp use these method names and need the void (http::Context&)
// signature, so both have to stay as they are when a real body is put in.
class TableDataCleanApi {
 public:
  void QueryDeleteTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataCleanAPI.QueryDeleteTableDataSetting");
  }
  void GetDeleteTableDataSetting(http::Context& c) { AnswerNotBuilt(c, "TableDataCleanAPI.GetDeleteTableDataSetting"); }
  void InstantTableDataClean(http::Context& c) { AnswerNotBuilt(c, "TableDataCleanAPI.InstantTableDataClean"); }
  void CreateDeleteTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataCleanAPI.CreateDeleteTableDataSetting");
  }
  void UpdateDeleteTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataCleanAPI.UpdateDeleteTableDataSetting");
  }
  void ReplaceDeleteTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataCleanAPI.ReplaceDeleteTableDataSetting");
  }
  void DeleteDeleteTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataCleanAPI.DeleteDeleteTableDataSetting");
  }
};

}  // namespace core::router::pending
