// Stand-in for the TableDataArchive handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Reads and writes no archive settings: a setting sent to Create is not kept, and Query reports
// 501 rather than an empty result.
class TableDataArchiveApi {
 public:
  void QueryArchiveTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataArchiveAPI.QueryArchiveTableDataSetting");
  }
  void GetArchiveTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataArchiveAPI.GetArchiveTableDataSetting");
  }
  // Moves no table data, at once or later, because nothing is queued before the error is written.
  void InstantTableDataArchive(http::Context& c) { AnswerNotBuilt(c, "TableDataArchiveAPI.InstantTableDataArchive"); }
  void CreateArchiveTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataArchiveAPI.CreateArchiveTableDataSetting");
  }
  void UpdateArchiveTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataArchiveAPI.UpdateArchiveTableDataSetting");
  }
  void ReplaceArchiveTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataArchiveAPI.ReplaceArchiveTableDataSetting");
  }
  void DeleteArchiveTableDataSetting(http::Context& c) {
    AnswerNotBuilt(c, "TableDataArchiveAPI.DeleteArchiveTableDataSetting");
  }
  // Restores nothing, so archived warnings stay as they were; the caller learns this from the 501
  // status and the operation name in the message.
  void ArchiveWarningRestore(http::Context& c) { AnswerNotBuilt(c, "TableDataArchiveAPI.ArchiveWarningRestore"); }
};

}  // namespace core::router::pending
