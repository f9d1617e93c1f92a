/*
 * Reads uploaded workbooks into system variables and writes variables out as workbooks. Both
 * uploads pass through ReadVariables, which checks the whole book before the first write; a loop
 * then sends row after row to the service and counts successes and failures for the reply. An
 * error inside that loop returns at once and takes back none of the rows already written.
 * Downloads are built by WriteBook in a folder of their own, which whoever receives the ExcelFile
 * must remove.
 */
#include "settings/system_variable_excel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "entity/base.h"
#include "entity/log.h"
#include "entity/user.h"
#include "frame/log/log.h"
#include "frame/xlsx/reader.h"
#include "frame/xlsx/writer.h"
#include "oplog/writer/log_writer.h"
#include "settings/system_variable_service.h"
#include "settings/system_variable_store.h"
#include "util/html_text.h"
#include "util/number_text.h"
#include "util/number_util.h"
#include "util/url_text.h"
#include "util/value_util.h"

namespace core::settings {

namespace {

constexpr std::string_view kImportTemplateName = "系统变量批量导入模板.xlsx";
constexpr std::string_view kUpdateTemplateName = "系统变量批量修改模板.xlsx";
constexpr std::string_view kExportName = "系统变量批量导出列表.xlsx";
constexpr std::string_view kSheet = "Sheet1";

// These titles are only written, never compared: the reading goes by column position and skips row
// 1 whatever it says.
constexpr std::string_view kNameHeader = "系统变量名称";
constexpr std::string_view kUIDHeader = "系统变量编号";
constexpr std::string_view kTypeHeader = "系统变量类型";
constexpr std::string_view kValueHeader = "系统变量值";

bool Blank(std::string_view s) { return TrimBlanks(s).empty(); }

// A row can hold fewer cells than the sheet has columns. The static string gives such a column a
// valid reference, while the reference to a real cell lasts only as long as the row.
const std::string& CellAt(const xlsx::Row& row, size_t col) {
  static const std::string kEmpty;
  return col < row.cells.size() ? row.cells[col] : kEmpty;
}

// The refusal of one row; its message comes from the bundle with the row number.
Json RowData(uint32_t row) { return Json{{"index", row}}; }

// What the shared reading gives the import and the update.
struct Collected {
  std::vector<Json> rows;  // the rows to process, in sheet order
  // Each entry added here needs its own increment of fail_count, as the two are kept in step by
  // hand.
  Json fail_list = Json::array();
  int64_t fail_count = 0;
};

// The two modes differ only in the row that ends the reading: for the import one with neither name
// nor number, for the update one without a name.
enum class Reading { kImport, kUpdate };

// Reads every sheet after its header row until the first row that ends the reading, checking the number, the type
// and the repeats before anything is written.
Result<Collected> ReadVariables(const std::string& path, Reading mode) {
  // A project's variables are names and short values: a workbook yielding more text than this is no list of them.
  xlsx::ReadLimits limits;
  // 8 << 20 is 8388608 bytes, or 8 MiB.
  limits.max_text_bytes = uint64_t{8} << 20;
  auto book = xlsx::Workbook::Open(path, limits);
  if (!book) return Fail(book.error());
  Collected out;
  // Shared by all sheets, so a number repeated on a later sheet is refused as well.
  std::unordered_set<std::string> ids;
  bool ended = false;
  // The flag ends the outer loop too: an empty row on the first sheet keeps the second from being
  // read.
  for (size_t s = 0; s < book->Sheets().size() && !ended; ++s) {
    // The row callback can only say go on or stop, so a refusal is carried out of it in this
    // variable.
    std::optional<Error> failure;
    auto st = book->ForEachRow(s, [&](const xlsx::Row& row) {
      if (row.number == 1) return xlsx::Next::kContinue;  // the header
      if (row.Empty()) {
        ended = true;
        return xlsx::Next::kStop;
      }
      // Counts what is missing of name and number. A name without a number meets the number check
      // at 0 and is refused. A number without a name makes it 1, so the type is still demanded.
      // With neither it is 2, a missing type is let pass, and the row reaches the end test below.
      int blanks = 0;
      const std::string& name = CellAt(row, 0);
      if (Blank(name)) ++blanks;
      const std::string& uid = CellAt(row, 1);
      if (Blank(uid)) {
        if (blanks == 0) {
          failure = New400ErrResponse(kCodeExcelBlankUID, RowData(row.number), "");
          return xlsx::Next::kStop;
        }
        ++blanks;
      }
      const std::string& type = CellAt(row, 2);
      if (Blank(type) && blanks < 2) {
        failure = New400ErrResponse(kCodeExcelBlankType, RowData(row.number), "");
        return xlsx::Next::kStop;
      }
      Json value;
      // Only the value is trimmed; name, number and type are kept as the cells hold them.
      std::string_view text = TrimBlanks(CellAt(row, 3));
      if (text.empty()) {
        // An empty value cell becomes the number 0, not null and not an empty text.
        value = 0;
      } else if (util::IsNumber(text)) {
        // A text that looks like a number but cannot be converted costs only its own row, whereas
        // the refusals above end the whole upload. The row is left before the repeat check, so its
        // number is not remembered and a later row may still use it.
        auto number = util::FormatStringToNumber(text);
        if (!number) {
          std::string note = fmt::format("导入的表格中第{}行存在错误系统变量数值:{}", row.number, number.error().Text());
          log::Warn("{}", note);
          out.fail_list.push_back(Json{{"importStatus", note}});
          ++out.fail_count;
          return xlsx::Next::kContinue;
        }
        value = std::move(*number);
      } else {
        value = std::string(text);
      }
      // Reached by rows that are not wholly empty, for example one with text in the value column
      // alone. Such a row closes the list for the remaining sheets too.
      const bool end = mode == Reading::kImport ? Blank(name) && Blank(uid) : Blank(name);
      if (end) {
        ended = true;
        return xlsx::Next::kStop;
      }
      // A number that gets this far is not blank: with a name it was refused above, without one
      // the end test stopped the reading. It is compared untrimmed, so "7" and "7 " count as two
      // numbers.
      if (!ids.insert(uid).second) {
        failure = New400ErrResponse(kCodeExcelRepeatedUID, RowData(row.number), "");
        return xlsx::Next::kStop;
      }
      // The number is entered both as "uid" and as "id", so a variable created by the import has
      // its number as its id.
      out.rows.push_back(Json{{"name", name}, {"uid", uid}, {"id", uid}, {"type", type}, {"value", std::move(value)}});
      return xlsx::Next::kContinue;
    });
    // A failure of the reader goes before a refusal of a row. Either way the rows collected so far
    // are dropped, and nothing has been written yet.
    if (!st) return Fail(st.error());
    if (failure) return Fail(*failure);
  }
  return out;
}

// Rows failed in the reading and in the loop are added together. Of 6 import rows, one with a
// value that cannot be converted and one with a taken number that is not overwritten give
// successCount 4 and failCount 2.
Json ResultMap(std::string_view status, int64_t success, const Collected& c) {
  return Json{{"status", status}, {"successCount", success}, {"failCount", c.fail_count}, {"failList", c.fail_list}};
}

// The number check's own refusals (a taken, blank or ill-formed number); anything else is a failure of the store.
bool IsUIDRefusal(const Error& e) {
  return e.IsResponse() && (e.code == kCodeIdTaken || e.code == kCodeIdEmpty || e.code == kCodeVariableUIDCharacter);
}

// The value cell of an export: texts as they are, numbers in plain decimals, nothing for no value.
Result<std::string> ValueText(const Json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  // Integers are printed directly and not by way of a double, which holds whole numbers exactly
  // only up to 2 to the power of 53.
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return util::FormatFloatF(v.get<double>());
  // Booleans, arrays and objects end here, and one such value fails the whole export.
  return Fail(Errorf("该字段不是数字"));
}

// The time is in the server's local zone. The year of tm counts from 1900 and its month from 0,
// hence the two additions; localtime_r fills the caller's tm and so shares no buffer between
// threads.
std::string LocalNow(Clock& clock) {
  std::time_t now = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

// The result is a view into the argument, which must outlive it. For " ab " the first kept
// position is 1 and the last is 2, so 2 - 1 + 1 = 2 characters remain; a text of blanks alone
// gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The file goes first because rmdir removes only an empty folder. Failures are ignored, and empty
// fields are skipped, so a default ExcelFile can be passed through as well.
void ExcelFile::Remove() const {
  if (!path.empty()) ::unlink(path.c_str());
  if (!folder.empty()) ::rmdir(folder.c_str());
}

// The log and the name lookup may be empty: without the log no entry is written, without the
// lookup the entry has an empty name. The service is used unchecked.
SystemVariableExcel::SystemVariableExcel(std::shared_ptr<const SystemVariableService> service, UserNameLookup user_name,
                                         std::shared_ptr<const oplog::Log> log, std::shared_ptr<Clock> clock,
                                         std::string work_folder)
    : service_(std::move(service)),
      user_name_(std::move(user_name)),
      log_(std::move(log)),
      clock_(RequireClock(std::move(clock), "settings::SystemVariableExcel")),
      work_folder_(std::move(work_folder)) {}

Result<ExcelFile> SystemVariableExcel::NewFile(std::string_view file_name) const {
  std::error_code ec;
  // A folder that already exists is no error, and the error code turns a real failure into a
  // result where the other overload would throw.
  std::filesystem::create_directories(work_folder_, ec);
  if (ec) return Fail(Errorf(fmt::format("创建目录失败,{}", ec.message())));
  ::chmod(work_folder_.c_str(), 0755);
  // A folder of the request's own: the fixed file names never meet another request's file.
  std::string templ = work_folder_ + "/XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable string, and templ holds the real
  // folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return Fail(Errorf(fmt::format("创建目录失败,{}", std::strerror(errno))));
  ExcelFile f;
  f.folder = templ;
  // The escaped name serves twice, as the file's name on disk and as the name SendFile gives to
  // the download.
  f.name = util::QueryEscape(file_name);
  f.path = f.folder + "/" + f.name;
  return f;
}

Result<ExcelFile> SystemVariableExcel::WriteBook(std::string_view file_name, const std::vector<xlsx::Cell>& header,
                                                 const std::function<Status(const RowSink&)>& rows) const {
  auto file = NewFile(file_name);
  if (!file) return Fail(file.error());
  // Run at once, so that every failure inside comes out as one status and is cleaned up in one
  // place. The writer is also destroyed at its end, before the file is removed.
  auto made = [&]() -> Status {
    auto w = xlsx::Writer::Create(file->path);
    if (!w) return Fail(w.error());
    auto sheet = w->AddSheet(std::string(kSheet));
    if (!sheet) return Fail(sheet.error());
    if (auto st = w->AppendRow(*sheet, header); !st) return st;
    // The function given to rows refers to the local writer and sheet, so it must not be kept
    // beyond this call.
    if (auto st = rows([&](const std::vector<xlsx::Cell>& cells) { return w->AppendRow(*sheet, cells); }); !st) {
      return st;
    }
    // The status of Close counts too: a workbook that could not be finished is treated as not
    // made.
    return w->Close();
  }();
  if (!made) {
    // A caller that gets an error has nothing to remove; one that gets the file has to call
    // Remove.
    file->Remove();
    return Fail(made.error());
  }
  return file;
}

Result<ExcelFile> SystemVariableExcel::Template(std::string_view file_name) const {
  const std::vector<xlsx::Cell> header{std::string(kNameHeader), std::string(kUIDHeader), std::string(kTypeHeader),
                                       std::string(kValueHeader)};
  return WriteBook(file_name, header, [](const RowSink& add) -> Status {
    // Three sample rows in the column order ReadVariables expects: name, number, type, value. The
    // counter starts at 1 for the texts, so row 1 takes values[0], "2".
    const char* values[] = {"2", "2", "4"};
    for (int i = 1; i <= 3; ++i) {
      if (auto st = add({fmt::format("{}{}", kNameHeader, i), fmt::format("{}{}", kUIDHeader, i),
                         std::string("number"), std::string(values[i - 1])});
          !st) {
        return st;
      }
    }
    return Ok();
  });
}

Result<ExcelFile> SystemVariableExcel::DownloadSystemVarTemplateExcel() const { return Template(kImportTemplateName); }

Result<ExcelFile> SystemVariableExcel::DownloadUpdateSystemVarTemplateExcel() const {
  return Template(kUpdateTemplateName);
}

Result<Json> SystemVariableExcel::ImportExcel(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                              std::string_view request_type, const std::string& user_id,
                                              const std::string& not_skip, const std::string& path) const {
  // The last two arguments change places here; both are strings, so the compiler would not notice
  // a mix-up.
  return importSystemVarExcel(ctx, project, remote_addr, request_type, user_id, path, not_skip);
}

Result<Json> SystemVariableExcel::UpdateExcel(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                              std::string_view request_type, const std::string& user_id,
                                              const std::string& path) const {
  return updateSystemVarExcel(ctx, project, remote_addr, request_type, user_id, path);
}

Result<Json> SystemVariableExcel::importSystemVarExcel(const Ctx& ctx, std::string_view project,
                                                       const std::string& remote_addr, std::string_view request_type,
                                                       const std::string& user_id, const std::string& path,
                                                       const std::string& not_skip) const {
  auto collected = ReadVariables(path, Reading::kImport);
  if (!collected) return Fail(collected.error());
  const SystemVariableStore& store = service_->Store();
  int64_t success = 0;
  for (auto& row : collected->rows) {
    // Asked before every row, so a hangup or the time limit stops the import between two rows; the
    // rows before it stay written.
    if (ctx.Done()) return Fail(DoneError(ctx));
    // The id may be changed in the copy, while the row itself stays as the sheet gave it for the
    // fail list.
    Json copy = util::DeepCopy(row);
    std::string id = copy.value("id", "");
    if (id.empty()) {
      id = entity::NewObjectId();
      copy["id"] = id;
    }
    std::string holder;
    // A refusal here does not yet decide the row: when overwriting is asked for, the id left in
    // holder, and not the row's own, is the one handed to Update.
    auto check = store.CheckUID(ctx, project, id, &holder);
    entity::SystemVariableSchema doc;
    if (!check) {
      // A store that cannot answer is no taken number: the import stops with its error.
      if (!IsUIDRefusal(check.error())) return Fail(check.error());
      // Only the exact text "true" overwrites. With any other value the row goes to the fail list
      // and the import continues.
      if (not_skip != "true") {
        row["importStatus"] = "系统变量编号已存在";
        collected->fail_list.push_back(row);
        ++collected->fail_count;
        continue;
      }
      if (auto st = doc.FromJson(copy); !st) return Fail(st.error());
      if (auto st = service_->Update(ctx, project, remote_addr, request_type, holder, user_id, doc); !st) {
        return Fail(st.error());
      }
    } else {
      if (auto st = doc.FromJson(copy); !st) return Fail(st.error());
      if (auto st = service_->Create(ctx, project, remote_addr, request_type, user_id, doc); !st) {
        return Fail(st.error());
      }
    }
    service_->DropCache(ctx, project, id);
    ++success;
  }
  Json result = ResultMap("数据导入完成", success, *collected);
  // The logged count is that of the collected rows, including those refused for their number but
  // not those with an unconvertible value: 5 in the example at ResultMap, where 4 were written.
  // The reply is already built, so a failing log leaves it unchanged.
  WriteImportExportLog(ctx, project, remote_addr, user_id, kLogVariableImport, kLogVariableImport, "导入", "系统变量",
                       "系统变量", static_cast<int64_t>(collected->rows.size()), Json(collected->rows));
  return result;
}

Result<Json> SystemVariableExcel::updateSystemVarExcel(const Ctx& ctx, std::string_view project,
                                                       const std::string& remote_addr, std::string_view request_type,
                                                       const std::string& user_id, const std::string& path) const {
  auto collected = ReadVariables(path, Reading::kUpdate);
  if (!collected) return Fail(collected.error());
  const SystemVariableStore& store = service_->Store();
  int64_t success = 0;
  for (const auto& row : collected->rows) {
    if (ctx.Done()) return Fail(DoneError(ctx));
    Json copy = util::DeepCopy(row);
    const Json* uid = copy.contains("uid") ? &copy["uid"] : nullptr;
    if (uid == nullptr || !uid->is_string()) {
      copy["reason"] = fmt::format("uid字段({})不存在或不是字符串", uid ? util::FormatValue(*uid) : "<nil>");
      collected->fail_list.push_back(std::move(copy));
      ++collected->fail_count;
      continue;
    }
    const std::string number = uid->get<std::string>();
    sql::QueryOption option;
    // The row knows the variable only by its number, while Update wants the id, so that is looked
    // up first and is the only field asked for.
    option.filter = Json{{"uid", number}};
    option.project = Json{{"id", 1}};
    auto found = store.Query(ctx, project, option);
    if (!found) return Fail(found.error());
    // An unknown number fails only its own row, with the cause under "reason"; a store that cannot
    // answer ends the whole update.
    if (found->rows.empty()) {
      copy["reason"] = fmt::format("查询系统变量({})结果为空", number);
      collected->fail_list.push_back(std::move(copy));
      ++collected->fail_count;
      continue;
    }
    entity::SystemVariableSchema doc;
    if (auto st = doc.FromJson(copy); !st) return Fail(st.error());
    // The id comes from the store, because the row's "id" is merely a copy of its number and the
    // variable may have been given another one.
    const std::string id = found->rows.front().id;
    if (auto st = service_->Update(ctx, project, remote_addr, request_type, id, user_id, doc); !st) {
      return Fail(st.error());
    }
    // Dropped after the write: if it were done before, a read in between could fill the cache with
    // the old value again.
    service_->DropCache(ctx, project, id);
    ++success;
  }
  return ResultMap("数据修改完成", success, *collected);
}

Result<ExcelFile> SystemVariableExcel::Export(const Ctx& ctx, std::string_view project,
                                              const sql::QueryOption& option) const {
  // The same service call as for the JSON list, so one query option selects the same variables in
  // both formats.
  auto list = service_->Query(ctx, project, option);
  if (!list) return Fail(list.error());
  return ExportList(list->items);
}

Result<ExcelFile> SystemVariableExcel::ExportList(const std::vector<entity::SystemVariableSchema>& list) const {
  // Three columns without the type: this is not the layout that ReadVariables takes.
  const std::vector<xlsx::Cell> header{std::string(kNameHeader), std::string(kUIDHeader), std::string(kValueHeader)};
  return WriteBook(kExportName, header, [&](const RowSink& add) -> Status {
    for (const auto& v : list) {
      auto value = ValueText(v.value);
      if (!value) return Fail(value.error());
      if (auto st = add({v.name, v.uid, std::move(*value)}); !st) return st;
    }
    return Ok();
  });
}

// Returns nothing, because the log must not decide the outcome of an import: a failed write only
// leaves a warning in the server's log.
void SystemVariableExcel::WriteImportExportLog(const Ctx& ctx, std::string_view project,
                                               const std::string& remote_addr, const std::string& user_id,
                                               std::string_view ops_message, std::string_view ops_type,
                                               std::string_view port_type, const std::string& data_name,
                                               const std::string& old_name, int64_t op_count,
                                               const Json& /*list*/) const {
  if (!log_) return;
  const std::string user_name = user_name_ ? user_name_(ctx, project, user_id) : std::string();
  entity::LogSchema entry;
  entry.id = entity::NewObjectId();
  entry.remote_addr = remote_addr;
  entry.message = std::string(ops_message);
  entry.type = std::string(ops_type);
  entry.data = Json{{"name", data_name}};
  entry.old_data = Json{{"name", old_name}};
  // The user's name is an outside value; the sentence is shown as markup.
  entry.diff = fmt::format("{}于{}:进行{},<span style=\"color: blue\">{}{}条数据</span>", util::EscapeHtml(user_name),
                           LocalNow(*clock_), util::EscapeHtml(ops_type), util::EscapeHtml(port_type), op_count);
  // The entry's user holds only the id; the name looked up above appears in the sentence alone.
  entry.user = std::make_shared<entity::UserSchema>();
  entry.user->id = user_id;
  // The writer fills the level of the type and skips the entry at the project's limit or by its log-save rule.
  if (auto st = log_->Create(ctx, project, remote_addr, user_id, entry); !st) {
    log::WithContext(ctx).Warn("系统变量导入日志写入失败: {}", st.error().Text());
  }
}

}  // namespace core::settings
