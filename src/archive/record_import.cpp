#include "archive/record_import.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>
#include <set>

#include <fmt/format.h>

#include "archive/import_function_sheets.h"
#include "archive/import_grants.h"
#include "entity/base.h"
#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/http/caller_meta.h"
#include "frame/log/log.h"
#include "frame/task/pool.h"
#include "frame/xlsx/reader.h"
#include "schema/table_schema_store.h"
#include "sql/outage_wait.h"
#include "tabledata/change_log_lane.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/import_export_log.h"
#include "tabledata/record_lock.h"
#include "tabledata/table_data_store.h"
#include "tabledata/value_treatment.h"
#include "util/checks.h"
#include "util/json_text.h"
#include "util/number_util.h"
#include "util/series_util.h"
#include "util/text_util.h"
#include "util/time_util.h"

namespace core::archive {
namespace {

// The longest an import may take; a client that goes away does not end it.
constexpr std::chrono::seconds kImportLimit{9999};
constexpr const char* kConfigTable = "table_record";

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasFunction(const entity::TableSchema& def, std::string_view name) {
  if (!def.function) return false;
  for (const auto& f : *def.function) {
    if (f == name) return true;
  }
  return false;
}

// A text parsed whole as a 64-bit float.
Result<double> ParseFloat(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end)
    return Fail(Errorf(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text)));
  return v;
}

double RandomUnit() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Json Attachment(const std::string& raw) {
  auto slash = raw.rfind('/');
  return Json{{"name", slash == std::string::npos ? raw : raw.substr(slash + 1)},
              {"status", "done"},
              {"uid", RandomUnit()},
              {"url", raw}};
}

// "(longitude,latitude)" groups: the last one gives the point, the text before it the name.
std::optional<Json> Location(const Ctx& ctx, const std::string& raw) {
  std::string group;
  size_t group_end = std::string::npos;
  for (size_t at = raw.find('('); at != std::string::npos; at = raw.find('(', at + 1)) {
    auto close = raw.find(')', at + 1);
    if (close == std::string::npos) break;
    group = raw.substr(at, close - at + 1);
    group_end = close;
    at = close;
  }
  if (group_end == std::string::npos) return Json();
  auto parts = util::SplitOn(std::string_view(group).substr(1, group.size() - 2), ',');
  if (parts.size() < 2) {
    log::WithContext(ctx).Error("坐标未包含经度或纬度");
    return std::nullopt;
  }
  auto lng = ParseFloat(parts[0]);
  if (!lng) {
    log::WithContext(ctx).Error("获取经度失败:{}", lng.error().Text());
    return std::nullopt;
  }
  auto lat = ParseFloat(parts[1]);
  if (!lat) {
    log::WithContext(ctx).Error("获取纬度失败:{}", lat.error().Text());
    return std::nullopt;
  }
  const size_t cut = group.size() <= raw.size() ? raw.size() - group.size() : 0;
  return Json{{"name", raw.substr(0, cut)}, {"lat", *lat}, {"lng", *lng}};
}

Error TimeFailure(const Error& cause) { return Wrap400ErrResponse(cause, kCodeTimeParse, Json(), ""); }

// One blank off each end of the raw text.
std::string StripOneBlank(std::string s) {
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A refusal of CheckID or CheckUniqueField (the id or value is taken or empty), as opposed to a failed read: told
// apart by the code and by the kind, which a failed read carries (connection, deadline, missing table...).
bool IsRefusal(const Error& e, std::initializer_list<int64_t> codes) {
  if (!e.IsResponse() || e.status != 400 || KindOf(e) != ErrorKind::kNone) return false;
  for (int64_t c : codes) {
    if (e.code == c) return true;
  }
  return false;
}

const Json* Member(const Json& doc, const std::string& key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The members a typed row value would skip (false, 0, empty text, null): written as they stand after it.
Json ZeroMembers(const Json& doc) {
  Json zero = Json::object();
  for (const auto& [k, v] : doc.items()) {
    const bool is_zero = v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
                         (v.is_string() && v.get_ref<const std::string&>().empty());
    if (is_zero) zero[k] = v;
  }
  return zero;
}

// The rows the checks read ahead together.
constexpr size_t kCheckBlock = 200;

// A value the block reads may ask for in a list as the row checks ask for it alone: text or a number, not empty.
bool ListableValue(const Json& v) {
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    return !t.empty() && t != "[]";
  }
  return v.is_number();
}

// A number cell in exponent form ("1e-300", "2.5E+30": how sheets write very small and very large numbers) is the
// double it names, never rounded to fewer digits. One that no double holds (it overflows, or is not zero and
// underflows to zero) refuses the row naming the cell: storing another value would be silent. Any other text is
// no number and stores nothing.
Result<std::optional<Json>> ExponentCell(const tabledata::ExcelColNameTypeExt& col, std::string_view text) {
  using Out = std::optional<Json>;
  if (text.find_first_of("eE") == std::string_view::npos) return Out();
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.front() != '-' && s.front() != '.' && (s.front() < '0' || s.front() > '9')))
    return Out();  // no words such as "inf": from_chars would read them
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::scientific);
  if (end != s.data() + s.size()) return Out();
  if (ec == std::errc::result_out_of_range || !std::isfinite(v)) {
    return Fail(New400ErrResponse(kCodeCustomFloat, Json{{"field", col.name}, {"value", std::string(text)}},
                                  fmt::format("{}的值{}超出数值范围", col.name, text)));
  }
  if (ec != std::errc()) return Out();
  if (col.data_type == "int" && (v != std::trunc(v) || std::fabs(v) >= 9223372036854775808.0)) return Out();
  if (col.data_type == "int") return Out(Json(static_cast<int64_t>(v)));
  return Out(Json(v));
}

bool BlankId(const std::string& id) { return id.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

Result<std::optional<Json>> ConvertImportCell(const Ctx& ctx, const tabledata::ExcelColNameTypeExt& col,
                                              const std::string& raw, const RelationLookup& lookup) {
  using Out = std::optional<Json>;
  const std::string text = util::TrimBlanks(raw);
  if (!col.special_obj.empty() && col.field_type == "attachment") return Out(Attachment(raw));
  if (!col.special_obj.empty() && col.field_type == "attachments") {
    Json list = Json::array();
    for (const auto& part : util::SplitOn(raw, ',')) list.push_back(Attachment(part));
    return Out(std::move(list));
  }
  if (col.special_obj == "map") return Location(ctx, raw);
  if (!col.special_obj.empty()) {
    auto v = util::ParseJson(raw);
    if (!v) {
      log::WithContext(ctx).Error("特殊对象({})解序列化失败:{}", col.field_type, v.error().Text());
      return Out();
    }
    return Out(std::move(*v));
  }
  const std::string& type = col.data_type;
  if (type == "object" && (!col.relate_field.empty() || !col.relate_to.empty())) {
    if (!lookup) return Fail(KindError(ErrorKind::kUnavailable, "关联记录查询未配置"));
    auto id = lookup(col, util::SplitOn(raw, ','));
    if (!id) return Fail(id.error());
    return Out(Json(std::move(*id)));
  }
  if (type == "object") {
    auto v = util::ParseJson(raw);
    if (!v) return Out();
    return Out(std::move(*v));
  }
  if (type == "array") {
    auto v = util::ParseJson(raw);
    if (!v) {
      log::WithContext(ctx).Error("特殊对象({})解序列化失败:{}", col.field_type, v.error().Text());
      return Out();
    }
    return Out(std::move(*v));
  }
  if (type == "int" || type == "number") {
    auto n = util::FormatStringToNumber(text);
    if (n) return Out(std::move(*n));
    return ExponentCell(col, text);
  }
  if (type == "string") {
    if (col.format == "date" || col.format == "time" || col.format == "datetime") {
      std::string t = StripOneBlank(raw);
      std::erase(t, '\\');
      const std::string pattern = t.find('/') != std::string::npos ? util::series::FormatTimeFormatSlash(t)
                                                                   : util::series::FormatTimeFormatMDY(t);
      auto parsed = util::series::ParseTimePattern(pattern, t, util::Zone::Local());
      if (!parsed) return Fail(TimeFailure(parsed.error()));
      return Out(Json(parsed->Local().Rfc3339()));
    }
    if (col.format == "custom") {
      const std::string t = StripOneBlank(raw);
      auto parsed = util::ConvertStringToTime(tabledata::ReferenceLayoutPattern(col.layout), t, util::Zone::Local());
      if (!parsed) return Fail(TimeFailure(parsed.error()));
      return Out(Json(parsed->Local().Rfc3339()));
    }
    if (!col.enum1.empty()) {
      for (size_t i = 0; i < col.enum_title1.size(); ++i) {
        if (col.enum_title1[i] != text) continue;
        return Out(Json(i < col.enum1.size() ? col.enum1[i] : text));
      }
      return Out();
    }
    return Out(Json(text));
  }
  if (type == "boolean") {
    if (text == "是" || text == "TRUE" || text == "true") return Out(Json(true));
    if (text == "否" || text == "FALSE" || text == "false") return Out(Json(false));
    return Out();
  }
  return Out(Json(text));
}

// The working state of one run.
struct RecordImport::Run {
  const RecordImportJob& job;
  tabledata::ChangeLogLane* change_log = nullptr;
  entity::TableSchema def;
  bool is_device = false;
  bool not_skip = false;
  std::string request_type;
  int64_t success = 0;
  int64_t failed = 0;
  Json fail_list = Json::array();
  std::map<int64_t, std::string> row_records;  // zero-based sheet row index -> record id
  std::vector<Json> created;
};

RecordImport::RecordImport(RecordImportDeps deps) : d_(std::move(deps)) {
  d_.clock = RequireClock(std::move(d_.clock), "archive::RecordImport");
}

Result<Json> RecordImport::ImportExcel(const Ctx& ctx, const tabledata::InputParam& in) const {
  if (!d_.db || !d_.tables || !d_.records || !d_.writer) {
    return Fail(KindError(ErrorKind::kUnavailable, "表记录导入未配置"));
  }
  const std::string& project = in.project_id;
  // The table must exist.
  if (auto st = d_.records->CheckCollection(ctx, project, in.table_id); !st) return Fail(st.error());
  // 2-3. The function sheets' columns.
  auto function_columns = FunctionColumnsOf(in.columns);
  if (!function_columns) return Fail(function_columns.error());
  // A setting nested deeper than the configuration writes take would be refused by the queue's consumer after the
  // import answered: it is refused now, before anything is written.
  if (auto st = CheckFunctionColumns(*function_columns); !st) return Fail(Wrap400Err(st.error(), kCodeImportFailed));
  // A context of its own: the request's deadline does not end the import, the caller's cancelling (a client
  // that hangs up) does.
  Ctx work = NewTaskCtx(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kImportLimit));
  work.cancelled = ctx.cancelled;
  work.lang = ctx.lang;
  // 5-8. The workbook stays where the transport streamed it, a file of the server's own naming that the form
  // removes when the request ends; the client's file name names no path.
  if (in.file.empty()) return Fail(Errorf("http: no such file"));
  // 9-10. The record sheet's columns, with the updater's.
  auto columns = GetTableSchemaColsNameMapImport(work, *d_.tables, project, in.table_id);
  if (!columns) return Fail(columns.error());
  AddModifyUserColumn(*columns);
  // Records are written as the caller: he needs the right to add to the table, and only the root user and
  // application logins may claim to be a service (which writes no change log).
  auto may = d_.writer->CheckAdd(work, project, in.table_id, in.user_id);
  if (!may) return Fail(may.error());
  if (may->value("addPermission", false) != true)
    return Fail(New400Response(kCodeAddDenied, "当前用户不能进行添加操作"));

  RecordImportJob job;
  job.project = project;
  job.remote_addr = in.remote_addr;
  job.request_type = d_.writer->EffectiveRequestType(work, project, in.user_id, in.request_type);
  job.user_id = in.user_id;
  job.path = in.file;
  job.columns = std::move(*columns);
  job.table_id = in.table_id;
  job.not_skip = in.not_skip;
  job.replace_all = in.replace_all;
  job.repeat_field = in.repeat_field;
  job.function_columns = std::move(*function_columns);
  // Every failure of the run under one code, its cause kept.
  auto summary = ImportExtExcel(work, job);
  if (!summary) return Fail(Wrap400Err(summary.error(), kCodeImportFailed));
  return summary;
}

Result<std::optional<std::string>> RecordImport::Update(const Ctx& ctx, Run& run, const Json& filter, Json doc) const {
  const RecordImportJob& job = run.job;
  // The matched records keep their ids: the document's id (often a fresh one) is never written over them.
  doc.erase("id");
  doc.erase("importStatus");
  sql::QueryOption which;
  which.filter = filter;
  which.project = Json{{"id", 1}};
  std::vector<sql::Row> matched;
  if (auto n = d_.db->FindFilter(ctx, job.project, job.table_id, which, sql::Dest(matched)); !n) {
    return Fail(n.error());
  }
  std::vector<std::string> ids;
  for (const auto& r : matched) {
    if (const Json* id = Member(r, "id"); id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
  }
  if (ids.empty()) return std::optional<std::string>();
  // The caller must be allowed to change every record the row names.
  if (auto st =
          d_.writer->CheckWriteRights(ctx, job.project, job.user_id, run.request_type, run.def, job.table_id, ids);
      !st) {
    return Fail(st.error());
  }
  const Json zero = ZeroMembers(doc);
  Json typed_doc = doc;
  auto row = d_.writer->GetExtStruct(ctx, job.project, job.table_id, typed_doc);
  if (!row) return Fail(Wrap400ErrResponse(row.error(), kCodeWriteRow, Json(), ""));
  sql::QueryOption by;
  by.filter = Json{{"id", ids}};
  if (auto n = d_.db->UpdateFilter(ctx, job.project, job.table_id, by, row->Item()); !n) return Fail(n.error());
  if (!zero.empty()) {
    if (auto n = d_.db->UpdateFilter(ctx, job.project, job.table_id, by, sql::Item(zero)); !n) return Fail(n.error());
  }
  return std::optional<std::string>(ids.front());
}

Json RecordImport::Completed(const Run& run, const Json& checked) const {
  Json doc = checked;
  doc.erase("importStatus");
  if (const Json* id = Member(doc, "id"); id == nullptr || !id->is_string()) doc["id"] = entity::NewObjectId();
  // Who made it and when.
  if (auto c = doc.find("creator"); c == doc.end()) {
    doc["creator"] = run.job.user_id;
  } else if (c->is_object() && c->contains("id")) {
    Json uid = (*c)["id"];
    *c = std::move(uid);
  }
  if (auto t = doc.find("createTime"); t == doc.end()) {
    doc["createTime"] = util::Now(*d_.clock).Rfc3339();
  } else if (t->is_string()) {
    const std::string text = t->get<std::string>();
    if (auto parsed = util::ConvertStringToTime(util::FormatTimeFormat(text), text, util::Zone::Local())) {
      *t = parsed->Local().Rfc3339();
    }
  }
  return doc;
}

void RecordImport::Created(const Ctx& ctx, Run& run, int64_t row_index, const std::string& id,
                           const Json& written) const {
  run.row_records[row_index] = id;
  if (run.job.request_type != tabledata::kTriggerService) run.change_log->Add(ctx, Json(id), written, Json::object());
  run.created.push_back(written);
  ++run.success;
}

Status RecordImport::Create(const Ctx& ctx, Run& run, const Json& written, int64_t row_index,
                            std::optional<std::string>& taken, bool again) const {
  taken.reset();
  const RecordImportJob& job = run.job;
  const std::string id = written.at("id").get<std::string>();
  // Device ids take part in topics and paths: only letters, digits, Han characters and ! @ $ ( ) : - _.
  if (run.is_device && util::HasSpecialCharacterUid(id)) {
    return Fail(New400Response(kCodeDeviceId, "设备编号必须为汉字、字母、数字、特殊字符!@$-_():"));
  }
  if (again) {
    // The last attempt failed with the database away, possibly after its commit (the answer lost with the
    // connection): the row's id was free at its checks, so a record of that id stored now is that attempt's.
    sql::QueryOption by_id;
    by_id.filter = Json{{"id", id}};
    auto stored = d_.db->FindCount(ctx, job.project, job.table_id, by_id);
    if (!stored) return Fail(stored.error());
    if (*stored > 0) {
      Created(ctx, run, row_index, id, written);
      return Ok();
    }
  }
  // The record, its parent links, the focus row and the configuration row: one transaction.
  Json doc = written;
  auto links = tabledata::TableDataStore::GetParentRecord(Json(id), doc, run.def);
  auto row = d_.writer->GetExtStruct(ctx, job.project, job.table_id, doc);
  if (!row) return Fail(Wrap400ErrResponse(row.error(), kCodeWriteRow, Json(), ""));
  Json config_map{{"id", entity::NewObjectId()}, {"tableInfo", job.table_id}, {"tableData", id}};
  if (auto c = written.find("creator"); c != written.end()) config_map["creator"] = *c;
  auto config = d_.tables->GetExtStruct(ctx, job.project, job.table_id, config_map);
  if (!config) return Fail(Wrap400ErrResponse(config.error(), kCodeWriteRow, Json(), ""));
  tabledata::InputParam in;
  in.project_id = job.project;
  in.table_id = job.table_id;
  in.user_id = job.user_id;
  in.doc = std::make_shared<Json>(written);
  const sql::Item item = row->Item();
  const sql::Item config_item = config->Item();
  // The row's unique values are checked once more under the table's writer lock, in the transaction that writes
  // it: another import or creation, or an earlier row of this sheet, may have stored one since the checks.
  std::optional<Error> refused;
  const auto guard = tabledata::UniqueValuesGuard(ctx, *d_.records, job.project, run.def, written, Json(id), refused,
                                                  static_cast<size_t>(row_index));
  const tabledata::TableDataStore::WriteGuard* guarded = guard ? &*guard : nullptr;
  // A unique value another record holds; the guard's read failing (the database away) is no refusal.
  const auto held = [&]() {
    if (!refused || sql::StoreAway(*refused)) return false;
    const Json key = refused->data.is_object() ? refused->data.value("key", Json()) : Json();
    taken = key.is_string() ? key.get<std::string>() : std::string();
    return true;
  };
  auto st = d_.records->CreateWrap(ctx, id, &item, in, links.links, run.is_device, &config_item, guarded);
  if (!st && held()) return Ok();
  if (!st) {
    const Error& e = st.error();
    const bool missing = Is(e, ErrorKind::kMissingTable) || Is(e, ErrorKind::kMissingColumn) ||
                         e.Text().find("does not exist") != std::string::npos;
    if (!missing) return Fail(e.code == kCodeTxFailed ? e : Wrap400ErrResponse(e, kCodeTxFailed, Json(), ""));
    // A project whose record or configuration table lacks columns (or the configuration table itself): both are
    // brought up to the definition and the transaction runs once more.
    if (auto m = d_.tables->ChangeTableStruct(ctx, job.project, job.table_id, run.def); !m) return Fail(m.error());
    if (auto m = d_.tables->ChangeTableRecordStruct(ctx, job.project, kConfigTable, run.def); !m) {
      return Fail(m.error());
    }
    if (auto redone = d_.records->CreateWrap(ctx, id, &item, in, links.links, run.is_device, &config_item, guarded);
        !redone) {
      if (held()) return Ok();
      return Fail(redone.error());
    }
  }
  Created(ctx, run, row_index, id, written);
  return Ok();
}

// The steps of one run and the sheet's state they share: the titles, the converted rows beside their raw twins,
// the checks' blocks and the rows left to create.
class RecordImport::Steps {
 public:
  Steps(const RecordImport& import, const Ctx& ctx, Run& run)
      : import_(import), d_(import.d_), ctx_(ctx), job_(run.job), run_(run) {
    // The key fields that recognise an existing record.
    for (const auto& k : job_.repeat_field) repeat_[k] = true;
  }

  // The record sheet, read and converted whole before anything is written: a refused workbook leaves the table as
  // it was, also with replaceAll.
  Status ReadRecordSheet(const xlsx::Workbook& book) {
    if (book.Sheets().empty()) return Ok();
    std::optional<Error> failure;
    auto read = book.ForEachRow(0, [&](const xlsx::Row& row) {
      if (ctx_.Done()) {
        failure = DoneError(ctx_);
        return xlsx::Next::kStop;
      }
      if (row.number <= 1) return xlsx::Next::kContinue;
      if (row.number == 2) return ReadTitles(row, failure);
      // A row without any cell ends the sheet.
      if (row.Empty()) return xlsx::Next::kStop;
      return ReadRecordRow(row, failure);
    });
    if (!read) return Fail(read.error());
    if (failure) return Fail(*failure);
    return Ok();
  }

  [[nodiscard]] size_t RowCount() const { return results_.size(); }

  // Checks and updates. Every row gets its id first (a fresh one where the sheet gives none).
  Status CheckRows() {
    for (auto& doc : results_) {
      if (const Json* id = Member(doc, "id"); id == nullptr || !id->is_string()) doc["id"] = entity::NewObjectId();
    }
    // Without notSkip the checks write nothing, so the table they read stays as it is: a block of rows is first
    // asked for all at once (one count of its ids, one per key field of its values). A count of none frees every
    // row of the block from that check; any other answer, a failed read included, leaves each row to its own check.
    check_keys_ = unique_list_;
    for (const auto& [key, value] : repeat_) {
      if (key != "id" && std::find(check_keys_.begin(), check_keys_.end(), key) == check_keys_.end()) {
        check_keys_.push_back(key);
      }
    }
    for (size_t i = 0; i < results_.size(); ++i) {
      if (ctx_.Done()) return Fail(DoneError(ctx_));
      if (i == block_end_) ReadCheckBlock(i);
      if (auto st = CheckRow(i); !st) return Fail(st.error());
    }
    return Ok();
  }

  // The new records, one transaction each. A database that stops under them is waited for (five minutes at most
  // over the run) and the record is written once it answers again.
  Status CreateRecords() {
    sql::OutageWait outage(
        ctx_, [&]() -> Status { return ProbeTable(); }, std::chrono::minutes(5),
        [&](int64_t seconds, bool back) {
          if (back) {
            log::WithContext(ctx_).Warn("项目[{}]导入表[{}]时数据库中断{}秒后恢复，继续导入", job_.project,
                                        job_.table_id, seconds);
          } else {
            log::WithContext(ctx_).Warn("项目[{}]导入表[{}]时数据库连接中断，已等待{}秒", job_.project, job_.table_id,
                                        seconds);
          }
        });
    // A row whose unique value another record came to hold meanwhile has its checks run once more on what is
    // stored now (and is updated, refused or created as they decide); held a second time, it is refused.
    std::set<size_t> rechecked;
    for (size_t k = 0; k < to_create_.size(); ++k) {
      if (ctx_.Done()) return Fail(DoneError(ctx_));
      const size_t i = to_create_[k].second;
      // Completed once: a write made again after an outage is the same record.
      const Json doc = import_.Completed(run_, to_create_[k].first);
      std::optional<std::string> taken;
      bool again = false;
      auto st = outage.Retrying([&] {
        auto r = import_.Create(ctx_, run_, doc, row_index_[i], taken, again);
        again = true;
        return r;
      });
      if (!st) return Fail(st.error());
      if (!taken) continue;
      if (!rechecked.insert(i).second) {
        Refuse(i, fmt::format("唯一字段[{}]值已存在", *taken));
        continue;
      }
      block_ids_free_ = false;
      block_keys_free_.clear();
      if (auto st = CheckRow(i); !st) return Fail(st.error());
    }
    return Ok();
  }

 private:
  // One row of the sheet under the checks: its index among the rows read, its document and its id.
  struct RowCheck {
    size_t i;
    Json checked;
    std::string id;
  };

  // Row 2: the titles, each once; the unique columns among them are noted.
  xlsx::Next ReadTitles(const xlsx::Row& row, std::optional<Error>& failure) {
    for (size_t i = 0; i < row.cells.size(); ++i) {
      std::string title = util::TrimBlanks(row.cells[i]);
      if (!seen_titles_.insert(title).second) {
        const auto column = static_cast<int64_t>(i + 1);
        failure = New400ErrResponse(kCodeImportTitle, Json{{"index", column}},
                                    fmt::format("导入的表记录第 {} 列存在重复列名", column));
        return xlsx::Next::kStop;
      }
      if (auto c = job_.columns.find(title); c != job_.columns.end() && c->second.unique) {
        unique_list_.push_back(c->second.name);
        title_of_[c->second.name] = title;
      }
      titles_[i] = std::move(title);
    }
    return xlsx::Next::kContinue;
  }

  // A data row: its document by the column map, refused for a repeated id or an empty required cell.
  xlsx::Next ReadRecordRow(const xlsx::Row& row, std::optional<Error>& failure) {
    const auto number = static_cast<int64_t>(row.number);
    Json doc = Json::object();
    size_t empty_required = 0;
    // Every titled column counts, also one past the row's last cell: the reader leaves trailing empty cells out,
    // and an empty required cell is empty wherever it stands.
    static const std::string no_cell;
    for (auto t = titles_.begin(); t != titles_.end(); ++t) {
      const size_t i = t->first;
      const std::string& raw = i < row.cells.size() ? row.cells[i] : no_cell;
      const std::string text = util::TrimBlanks(raw);
      auto c = job_.columns.find(t->second);
      const bool id_column = i == 0 && t->second == "ID";
      if (c != job_.columns.end() && c->second.required && text.empty()) ++empty_required;
      if (text.empty()) continue;
      if (c == job_.columns.end()) {
        if (id_column) doc["id"] = text;
        continue;
      }
      auto value = ConvertImportCell(ctx_, c->second, raw, lookup_);
      if (!value) {
        failure = value.error();
        return xlsx::Next::kStop;
      }
      if (std::optional<Json>& cell = *value; cell) doc[c->second.name] = std::move(*cell);
    }
    if (const Json* id = Member(doc, "id"); id != nullptr && id->is_string()) {
      if (!ids_seen_.insert(id->get<std::string>()).second) {
        failure = New400ErrResponse(kCodeNotEditable, Json{{"index", number}},
                                    fmt::format("导入的表记录第 {} 行存在重复id", number));
        return xlsx::Next::kStop;
      }
    }
    raw_list_.push_back(doc);
    const bool blank = std::all_of(row.cells.begin(), row.cells.end(),
                                   [](const std::string& cell) { return util::TrimBlanks(cell).empty(); });
    if (empty_required > 0 || blank) {
      failure = New400ErrResponse(kCodeImportRequired, Json{{"index", number}},
                                  fmt::format("导入的表记录第 {} 行的必填字段未填", number));
      return xlsx::Next::kStop;
    }
    // The texts are stored in the form a JSON write of the same project stores them in, so the filters and
    // checks that find a created record find its imported twin.
    http::RewriteProjectTexts(doc, job_.project);
    results_.push_back(std::move(doc));
    row_index_.push_back(number - 1);
    return xlsx::Next::kContinue;
  }

  Result<std::string> LookupRelation(const tabledata::ExcelColNameTypeExt& col, const std::vector<std::string>& names) {
    sql::QueryOption q;
    q.filter = Json{{col.relate_name, {{"$in", names}}}};
    q.project = Json{{"id", 1}};
    std::vector<Json> found;
    if (auto n = d_.records->Query(ctx_, job_.project, col.relate_to, q, tabledata::RelateMapping{}, run_.def, found);
        !n) {
      return Fail(n.error());
    }
    std::string id;
    for (const auto& r : found) {
      if (const Json* v = Member(r, "id"); v != nullptr && v->is_string()) id = v->get<std::string>();
    }
    return id;
  }

  // Whether none of the table's records holds one of `values` under `key`.
  bool NoneHeld(const std::string& key, const Json& values) {
    if (values.empty()) return true;
    sql::QueryOption q;
    q.filter = Json{{key, {{"$in", values}}}};
    auto n = d_.records->Count(ctx_, job_.project, job_.table_id, q);
    if (!n) log::WithContext(ctx_).Debug("导入记录批量检查 {} 失败,逐行检查:{}", key, n.error().Text());
    return n && *n == 0;
  }
  // The block of rows from `from`, asked for at once (not under notSkip).
  void ReadCheckBlock(size_t from) {
    block_end_ = std::min(results_.size(), from + kCheckBlock);
    block_ids_free_ = false;
    block_keys_free_.clear();
    if (run_.not_skip) return;
    Json ids = Json::array();
    for (size_t j = from; j < block_end_; ++j) {
      const std::string& id = results_[j]["id"].get_ref<const std::string&>();
      if (!BlankId(id)) ids.push_back(id);
    }
    block_ids_free_ = NoneHeld("id", ids);
    for (const auto& key : check_keys_) {
      Json values = Json::array();
      bool listable = true;
      for (size_t j = from; j < block_end_ && listable; ++j) {
        const Json* v = Member(results_[j], key);
        if (v == nullptr || (v->is_string() && !ListableValue(*v))) continue;
        listable = ListableValue(*v) && (values.empty() || values.front().is_string() == v->is_string());
        values.push_back(*v);
      }
      if (listable && NoneHeld(key, values)) block_keys_free_.insert(key);
    }
  }

  // The checks of one row: it is created, updates the records it matches, or is refused into the fail list; a
  // failed read or write ends the run.
  Status CheckRow(size_t i) {
    RowCheck row{i, results_[i], ""};
    row.id = row.checked["id"].get<std::string>();
    const auto sheet_row = static_cast<int64_t>(i + 3);

    Status id_check = Ok();
    if (!block_ids_free_ || BlankId(row.id)) {
      id_check = d_.records->CheckID(ctx_, job_.project, job_.table_id, row.id, "");
    }
    if (!id_check && !IsRefusal(id_check.error(), {kCodeIdEmpty, kCodeIdTaken})) {
      return Fail(id_check.error());
    }
    const bool id_free = id_check.has_value();
    const std::string id_refusal = id_free ? std::string() : id_check.error().Text();

    if (repeat_.empty()) return CheckByUniques(row, id_free, sheet_row, id_refusal);
    if (id_free) return CheckNewByKeys(row);
    if (run_.not_skip && repeat_.contains("id")) {
      auto key = FirstTaken(row, &repeat_);
      if (!key) return Fail(key.error());
      if (const std::optional<std::string>& taken = *key; taken) {
        Refuse(i, fmt::format("唯一字段[{}]值已存在", *taken));
      } else if (auto st = UpdateById(row); !st) {
        return Fail(st.error());
      }
      return Ok();
    }
    Refuse(i, fmt::format("第{}行记录编号({})错误:{}", sheet_row, row.id, id_refusal));
    return Ok();
  }

  // A row of a request without key fields: the unique columns decide.
  Status CheckByUniques(RowCheck& row, bool id_free, int64_t sheet_row, const std::string& id_refusal) {
    if (id_free) {
      auto key = FirstTaken(row, nullptr);
      if (!key) return Fail(key.error());
      const std::optional<std::string>& taken = *key;
      if (!taken) {
        to_create_.emplace_back(std::move(row.checked), row.i);
      } else if (run_.not_skip) {
        if (auto st = UpdateByFilter(row, Json{{*taken, row.checked[*taken]}}); !st) return Fail(st.error());
      } else {
        Refuse(row.i, fmt::format("唯一字段[{}]值已存在", *taken));
      }
      return Ok();
    }
    if (run_.not_skip) {
      auto key = FirstTaken(row, nullptr);
      if (!key) return Fail(key.error());
      if (const std::optional<std::string>& taken = *key; taken) {
        Refuse(row.i, fmt::format("唯一字段[{}]值已存在", *taken));
      } else if (auto st = UpdateById(row); !st) {
        return Fail(st.error());
      }
      return Ok();
    }
    Refuse(row.i, fmt::format("第{}行记录编号({})错误:{}", sheet_row, row.id, id_refusal));
    return Ok();
  }

  // A row of a free id under key fields: it updates the records that hold all of them (notSkip), is refused when
  // some are held, and is created otherwise. The key fields keep the values of the row last read.
  Status CheckNewByKeys(RowCheck& row) {
    std::vector<std::string> matched;
    for (auto& [key, value] : repeat_) {
      if (key == "id") continue;
      const Json* v = Member(row.checked, key);
      if (v == nullptr) continue;
      value = *v;
      auto t = Taken(row, key, *v, TitleFor(key));
      if (!t) return Fail(t.error());
      if (!*t) continue;
      if (run_.not_skip) {
        matched.push_back(key);
      } else {
        Refuse(row.i, fmt::format("唯一字段[{}]值已存在", key));
        return Ok();
      }
    }
    if (!matched.empty() && matched.size() == repeat_.size()) {
      Json filter = Json::object();
      for (const auto& [k, v] : repeat_) filter[k] = v;
      if (auto st = UpdateByFilter(row, filter); !st) return Fail(st.error());
    } else if (!matched.empty()) {
      Refuse(row.i, fmt::format("唯一字段[{}]值已存在", Join(matched, ",")));
    } else {
      auto key = FirstTaken(row, &repeat_);
      if (!key) return Fail(key.error());
      if (const std::optional<std::string>& taken = *key; taken) {
        Refuse(row.i, fmt::format("唯一字段[{}]值已存在", *taken));
      } else {
        to_create_.emplace_back(std::move(row.checked), row.i);
      }
    }
    return Ok();
  }

  void Refuse(size_t i, const std::string& reason) {
    raw_list_[i]["importStatus"] = reason;
    run_.fail_list.push_back(raw_list_[i]);
    ++run_.failed;
  }
  // Whether another record holds the value; a failed read ends the run.
  Result<bool> Taken(const RowCheck& row, const std::string& key, const Json& value, const std::string& title) {
    if (block_keys_free_.contains(key)) return false;
    auto st = d_.records->CheckUniqueField(ctx_, job_.project, job_.table_id, Json(row.id), key, value, Json(title));
    if (st) return false;
    if (IsRefusal(st.error(), {kCodeUniqueTaken})) return true;
    return Fail(st.error());
  }
  [[nodiscard]] std::string TitleFor(const std::string& key) const {
    auto t = title_of_.find(key);
    return t == title_of_.end() ? std::string() : t->second;
  }
  // The first unique key (outside `skip`) whose value another record holds.
  Result<std::optional<std::string>> FirstTaken(const RowCheck& row, const std::map<std::string, Json>* skip) {
    for (const auto& key : unique_list_) {
      if (skip != nullptr && skip->contains(key)) continue;
      const Json* v = Member(row.checked, key);
      if (v == nullptr) continue;
      auto t = Taken(row, key, *v, TitleFor(key));
      if (!t) return Fail(t.error());
      if (*t) return std::optional<std::string>(key);
    }
    return std::optional<std::string>();
  }
  Status UpdateByFilter(const RowCheck& row, const Json& filter) {
    auto first = import_.Update(ctx_, run_, filter, row.checked);
    if (!first) return Fail(first.error());
    if (const auto& updated = *first; updated) {
      run_.row_records[row_index_[row.i]] = *updated;
      if (job_.request_type != tabledata::kTriggerService) {
        d_.writer->WriteExtLog(ctx_, job_.project, job_.remote_addr, job_.user_id, "表记录修改", "表记录修改",
                               Json(*updated), row.checked, Json::object(), job_.table_id);
      }
    }
    ++run_.success;
    return Ok();
  }
  Status UpdateById(const RowCheck& row) {
    auto first = import_.Update(ctx_, run_, Json{{"id", row.id}}, row.checked);
    if (!first) return Fail(first.error());
    run_.row_records[row_index_[row.i]] = row.id;
    ++run_.success;
    return Ok();
  }

  // The outage wait's probe: one id of the table.
  Status ProbeTable() {
    sql::QueryOption one;
    one.limit = 1;
    one.project = Json{{"id", 1}};
    std::vector<sql::Row> rows;
    if (auto n = d_.db->FindFilter(ctx_, job_.project, job_.table_id, one, sql::Dest(rows)); !n) return Fail(n.error());
    return Ok();
  }

  const RecordImport& import_;
  const RecordImportDeps& d_;
  const Ctx& ctx_;
  const RecordImportJob& job_;
  Run& run_;
  std::map<std::string, Json> repeat_;
  const RelationLookup lookup_ = [this](const tabledata::ExcelColNameTypeExt& col,
                                        const std::vector<std::string>& names) { return LookupRelation(col, names); };
  std::map<size_t, std::string> titles_;
  std::set<std::string> seen_titles_;
  std::vector<std::string> unique_list_;
  std::map<std::string, std::string> title_of_;
  std::set<std::string> ids_seen_;
  std::vector<Json> results_;
  std::vector<Json> raw_list_;
  std::vector<int64_t> row_index_;
  std::vector<std::string> check_keys_;
  size_t block_end_ = 0;
  bool block_ids_free_ = false;
  std::set<std::string> block_keys_free_;
  std::vector<std::pair<Json, size_t>> to_create_;
};

Result<Json> RecordImport::ImportExtExcel(const Ctx& ctx, const RecordImportJob& job) const {
  // Declared before the run: whichever way the run ends, its queued change-log entries are written first.
  // The created records' change-log entries ("表记录增加") are written behind them.
  tabledata::ChangeLogLane change_log(d_.writer, d_.pool, job.project, job.remote_addr, job.user_id, job.table_id,
                                      "表记录增加");
  Run run{job, &change_log};
  run.not_skip = job.not_skip == "true";
  run.request_type = job.request_type;
  const bool replace_all = job.replace_all == "true";
  // The key fields that recognise an existing record.
  Steps steps(*this, ctx, run);

  // The workbook (bounded by the reader) and the definition.
  auto book = xlsx::Workbook::Open(job.path);
  if (!book) return Fail(book.error());
  auto table = d_.tables->Get(ctx, job.project, job.table_id);
  if (!table) return Fail(table.error());
  if (auto st = run.def.FromEntity(*table); !st) return Fail(st.error());

  // The record sheet.
  if (auto st = steps.ReadRecordSheet(*book); !st) return Fail(st.error());

  // With replaceAll the table is emptied now, as an in-process caller would (the caller's own rights apply).
  if (replace_all) {
    sql::QueryOption all;
    const tabledata::TableDataWriter::BatchCaller caller{job.user_id, job.request_type};
    if (auto n = d_.writer->DeleteMany(ctx, job.project, job.table_id, all, &caller); !n) {
      return Fail(Errorf(fmt::format("删除数据表 {} 全部记录失败:{}", job.table_id, n.error().Text())));
    }
  }

  // Device tables keep a focus row per record.
  run.is_device = HasFunction(run.def, "device");
  // The record table and the configuration table are brought up to the definition once (a table nobody wrote to
  // yet may not exist): the checks then read tables that are there, not a missing one per row.
  if (steps.RowCount() > 0) {
    if (auto st = d_.tables->ChangeTableStruct(ctx, job.project, job.table_id, run.def); !st) return Fail(st.error());
    if (auto st = d_.tables->ChangeTableRecordStruct(ctx, job.project, kConfigTable, run.def); !st) {
      return Fail(st.error());
    }
  }

  // Checks and updates.
  if (auto st = steps.CheckRows(); !st) return Fail(st.error());

  // The new records.
  if (auto st = steps.CreateRecords(); !st) return Fail(st.error());

  // Every record's entry is stored and announced before the grants and the import entry.
  change_log.Drain();

  // The departments the new records name get their grants.
  if (auto st = GrantImportedRecords(ctx, ImportGrantSources{d_.db, d_.tables, d_.records}, job.project, run.def,
                                     run.created);
      !st) {
    return Fail(st.error());
  }

  // The import entry, whatever the request type; it never fails the run.
  if (d_.log) {
    d_.log->WriteImportExportLog(ctx, job.project, job.remote_addr, job.user_id, "表记录导入", "表记录导入", "导入",
                                 "表记录", job.table_id, static_cast<int64_t>(steps.RowCount()), job.table_id, "");
  }

  // 10-12. The summary; the function sheets' settings follow.
  Json summary{{"status", "数据导入完成"},
               {"successCount", run.success},
               {"failCount", run.failed},
               {"failList", run.fail_list}};
  auto pending = ReadFunctionSheets(ctx, *book, job.table_id, job.function_columns, run.row_records);
  if (!pending) return Fail(pending.error());
  if (auto st = SendFunctionSettings(ctx, d_.config_queue.get(), job.project, job.table_id, std::move(*pending)); !st) {
    return Fail(st.error());
  }
  return summary;
}

}  // namespace core::archive
