// Stand-in for the SystemVariable handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Each method makes exactly one AnswerNotBuilt call, and the name it passes is the only thing that
// varies between replies.
class SystemVariableApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.Delete"); }
  // The uploaded workbook is not opened or checked, so even an unreadable file yields 501 and not
  // a validation error.
  void ImportExcel(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.ImportExcel"); }
  void UpdateExcel(http::Context& c) { AnswerNotBuilt(c, "SystemVariableAPI.UpdateExcel"); }
  // Sends the error reply in place of a spreadsheet, so a client should check the status before
  // saving the body as a file.
  void DownloadSystemVarTemplateExcel(http::Context& c) {
    AnswerNotBuilt(c, "SystemVariableAPI.DownloadSystemVarTemplateExcel");
  }
  void DownloadUpdateSystemVarTemplateExcel(http::Context& c) {
    AnswerNotBuilt(c, "SystemVariableAPI.DownloadUpdateSystemVarTemplateExcel");
  }
};

}  // namespace core::router::pending
