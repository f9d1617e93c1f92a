// The spreadsheet side of the system variables: the import and update templates, the import (which creates
// variables, skipping or overwriting numbers that exist), the update of existing variables found by their number,
// the export of a variable list, and the log entry of an import.
//
// Files the server makes (templates, exports) are written into a folder of their own below the work folder, one
// per request, so that concurrent downloads never hand out or remove each other's file; the caller sends the file
// and removes it with its folder (`ExcelFile::Remove`). Uploads are read where the transport put them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/system_variable.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/xlsx/writer.h"
#include "sql/query_option.h"

namespace core::oplog {
class Log;
}

namespace core::settings {

class SystemVariableService;

// The name of a user of the project; "" when it cannot be read.
using UserNameLookup = std::function<std::string(const Ctx& ctx, std::string_view project, const std::string& id)>;

// The log type of an import.
inline constexpr std::string_view kLogVariableImport = "系统变量导入";

// The folder below the working directory that holds the work files.
inline constexpr std::string_view kExcelWorkFolder = "fileServer/excel";

// The text without leading and trailing white space (blanks, tabs, line breaks).
std::string_view TrimBlanks(std::string_view s);

// A file made for one request.
struct ExcelFile {
  std::string path;    // the file
  std::string folder;  // the request's own folder holding it
  std::string name;    // the download name: the fixed name, percent-encoded
  // Removes the file and its folder; safe to call more than once.
  void Remove() const;
};

class SystemVariableExcel {
 public:
  // `user_name` (the acting user's name in the import log) and `log` may be empty: the name stays empty,
  // respectively nothing is logged. `clock` dates the import log's sentence.
  SystemVariableExcel(std::shared_ptr<const SystemVariableService> service, UserNameLookup user_name,
                      std::shared_ptr<const oplog::Log> log, std::shared_ptr<Clock> clock,
                      std::string work_folder = std::string(kExcelWorkFolder));

  Result<ExcelFile> DownloadSystemVarTemplateExcel() const;
  Result<ExcelFile> DownloadUpdateSystemVarTemplateExcel() const;

  // The import of the workbook at `path` (an upload); `not_skip` "true" overwrites variables whose number exists.
  // The result: {"status": "数据导入完成", "successCount", "failCount", "failList"}.
  Result<Json> ImportExcel(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           std::string_view request_type, const std::string& user_id, const std::string& not_skip,
                           const std::string& path) const;
  // The update of existing variables from the workbook at `path`: {"status": "数据修改完成", ...}.
  Result<Json> UpdateExcel(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                           std::string_view request_type, const std::string& user_id, const std::string& path) const;

  // The "xls" format of the list query: the variables the option selects as a workbook of name, number and value.
  Result<ExcelFile> Export(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The workbook of a list already read. A value that is neither text nor a number fails with "该字段不是数字".
  Result<ExcelFile> ExportList(const std::vector<entity::SystemVariableSchema>& list) const;

  // The log entry of an import: "<user>于<time>:进行<type>,<span ...><port><count>条数据</span>". Reports nothing.
  void WriteImportExportLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                            const std::string& user_id, std::string_view ops_message, std::string_view ops_type,
                            std::string_view port_type, const std::string& data_name, const std::string& old_name,
                            int64_t op_count, const Json& list) const;

 private:
  Result<Json> importSystemVarExcel(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                    std::string_view request_type, const std::string& user_id,
                                    const std::string& path, const std::string& not_skip) const;
  Result<Json> updateSystemVarExcel(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                    std::string_view request_type, const std::string& user_id,
                                    const std::string& path) const;
  // A fresh folder of its own below the work folder with the file name in it.
  Result<ExcelFile> NewFile(std::string_view file_name) const;
  Result<ExcelFile> Template(std::string_view file_name) const;
  // Appends one row to the sheet being written.
  using RowSink = std::function<Status(const std::vector<xlsx::Cell>&)>;
  // The request's own workbook of one sheet "Sheet1": the header, then what `rows` appends; nothing stays behind
  // when it fails.
  Result<ExcelFile> WriteBook(std::string_view file_name, const std::vector<xlsx::Cell>& header,
                              const std::function<Status(const RowSink&)>& rows) const;

  std::shared_ptr<const SystemVariableService> service_;
  UserNameLookup user_name_;
  std::shared_ptr<const oplog::Log> log_;
  std::shared_ptr<Clock> clock_;
  std::string work_folder_;
};

}  // namespace core::settings
