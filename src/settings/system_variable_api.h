// The system variables under "/core/systemVariable". The token step leaves the group alone (reads are open to any
// caller), so every write verifies its caller here.
#pragma once

#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "settings/system_variable_excel.h"
#include "settings/system_variable_service.h"
#include "user/caller_view.h"

namespace core::settings {

class SystemVariableAPI {
 public:
  // `excel` null: the spreadsheet routes and the "xls" format answer that they are unavailable.
  SystemVariableAPI(std::shared_ptr<const SystemVariableService> service, std::shared_ptr<const auth::Auther> auther,
                    std::shared_ptr<const SystemVariableExcel> excel = nullptr,
                    std::shared_ptr<const user::CallerView> callers = nullptr, std::string root_user = {});

  // GET, parameters "query" (a query option) and "format": the list with the header "Count"; with "format" "xls"
  // the list as a workbook download.
  void Query(http::Context& c);
  // GET /:id: the variable, {} for an id that no variable has.
  void Get(http::Context& c);
  // POST: a variable; {"InsertedID": id}.
  void Create(http::Context& c);
  // PATCH /:id: the fields to change ("a.b" keys set members of objects); {"status":"OK"}.
  void Update(http::Context& c);
  // PUT /:id: the whole variable; {"status":"OK"}.
  void Replace(http::Context& c);
  // DELETE /:id: {"status":"OK"}.
  void Delete(http::Context& c);
  // POST /import/excel/:notSkip, the form file "file": the import result. "true" overwrites existing numbers.
  void ImportExcel(http::Context& c);
  // POST /update/excel, the form file "file": the update result.
  void UpdateExcel(http::Context& c);
  // GET /import/excel/template and /update/excel/template: the workbook downloads.
  void DownloadSystemVarTemplateExcel(http::Context& c);
  void DownloadUpdateSystemVarTemplateExcel(http::Context& c);

  // The client address: the first element of "X-Forwarded-For", else "X-Real-Ip", else the peer.
  static std::string RemoteAddr(const http::Context& c);
  // The header "Request-Type" ("user" when absent) as it counts for the caller of the request's token: "service"
  // (no change log) only from root and applications.
  std::string RequestType(http::Context& c) const;
  // The verified caller of a request on a route the token step skips (the messages use it too).
  static Result<auth::TokenUser> Caller(http::Context& c, const auth::Auther& auther);
  // The "query" parameter as a query option; absent: the empty option.
  static Result<sql::QueryOption> QueryParam(http::Context& c);

 private:
  // The uploaded workbook of an import or update, run with its caller under a context of its own.
  void RunUpload(http::Context& c, bool import);
  // Sends a file made for this request and removes it with its folder, also when it could not be made.
  void SendFile(http::Context& c, Result<ExcelFile> file);

  std::shared_ptr<const SystemVariableService> service_;
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const SystemVariableExcel> excel_;
  std::shared_ptr<const user::CallerView> callers_;
  std::string root_user_;
};

}  // namespace core::settings
