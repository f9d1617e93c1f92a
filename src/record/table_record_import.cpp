// The spreadsheet import of one list-valued property of the assets' configuration records: each sheet names an
// asset, each row below the titles is one element of the list. Rows become elements through the column map (the
// request's columns, then the built-in driver titles), are validated, replace or merge into the stored list, and
// each sheet is written through the creation (an upsert of the asset's record) with an import entry of its own.
#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "cache/setting.h"
#include "entity/base.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/xlsx/reader.h"
#include "record/table_record_service.h"
#include "tabledata/import_export_log.h"
#include "tabledata/permission_service.h"
#include "tabledata/table_data_service.h"
#include "tabledata/table_data_store.h"
#include "util/checks.h"
#include "util/json_text.h"
#include "util/number_util.h"
#include "util/uuid.h"
#include "util/text_util.h"

namespace core::record {

// One import as the sheet step works it.
struct TableRecordService::PropImport {
  std::string project;
  std::string remote_addr;
  std::string request_type;
  std::string user_id;
  std::string table_id;
  std::string path;
  PropColumns columns;
  std::string prop;
  std::string index;
  std::string override_;
};

namespace {

// The longest import would take; it goes on when the client goes away.
constexpr std::chrono::seconds kImportLimit{9999};
// Levels a property path may name; a deeper one could nest a stored record past what any reader accepts.
constexpr size_t kMaxPropSegments = 64;

struct BuiltIn {
  const char* title;
  const char* name;
  const char* type;
};

// Driver connection settings every import understands, for titles the request's columns do not list.
constexpr BuiltIn kBuiltInColumns[] = {
    {"MQTT服务器", "server", "string"},       {"IP", "host", "string"},
    {"订阅消息主题", "topic", "string"},       {"站号", "unit", "int"},
    {"计算机名", "domain", "string"},          {"解析正则", "re", "string"},
    {"端口", "port", "int"},                   {"progId", "progid", "string"},
    {"用户名", "user", "string"},              {"密码", "password", "string"},
    {"Item前缀", "itemPrefixName", "string"},  {"使用单链接方式", "uniqueConnection", "boolean"},
    {"采集周期", "interval", "int"},
};

const BuiltIn* FindBuiltIn(const std::string& title) {
  for (const auto& b : kBuiltInColumns)
    if (title == b.title) return &b;
  return nullptr;
}

Json RowIndex(uint32_t row) { return Json{{"index", row}}; }

// A list of {"id": part} of the text's comma-separated parts.
Json IdObjects(const std::string& text) {
  Json out = Json::array();
  for (auto& part : util::SplitOn(text, ',')) out.push_back(Json{{"id", std::move(part)}});
  return out;
}

Json Texts(const std::string& text) {
  Json out = Json::array();
  for (auto& part : util::SplitOn(text, ',')) out.push_back(std::move(part));
  return out;
}

// Row validation of one key: absent, null, not a text, empty text, in the order the property's rules give.
struct FieldRule {
  const char* key;
  const char* label;
};

Error FieldError(int64_t code, uint32_t row, const char* label) {
  Json data{{"index", row}, {"field", label}};
  return NewResponse(400, code, data, "");
}

Status ValidateRow(const Json& element, bool tags, bool warning_rules, uint32_t row) {
  if (tags) {
    for (const FieldRule& f : {FieldRule{"id", "数据点标识"}, FieldRule{"name", "数据点名称"}}) {
      auto it = element.find(f.key);
      if (it == element.end()) return Fail(FieldError(kCodePropNoField, row, f.label));
      if (!it->is_string()) return Fail(FieldError(kCodePropFieldType, row, f.label));
      if (it->get_ref<const std::string&>().empty()) return Fail(FieldError(kCodePropEmptyField, row, f.label));
    }
  }
  if (warning_rules) {
    for (const FieldRule& f : {FieldRule{"warningname", "报警规则名称"}, FieldRule{"type", "报警类别"},
                               FieldRule{"level", "报警级别"}, FieldRule{"description", "报警描述"}}) {
      auto it = element.find(f.key);
      if (it == element.end()) return Fail(FieldError(kCodePropNoField, row, f.label));
      if (it->is_null()) return Fail(FieldError(kCodePropEmptyField, row, f.label));
      if (!it->is_string()) return Fail(FieldError(kCodePropFieldType, row, f.label));
      if (it->get_ref<const std::string&>().empty()) return Fail(FieldError(kCodePropEmptyField, row, f.label));
    }
    auto logic = element.find("logic");
    if (logic == element.end()) return Fail(FieldError(kCodePropNoField, row, "报警逻辑"));
    if (logic->is_null()) return Fail(FieldError(kCodePropFieldType, row, "报警逻辑"));
    if (logic->is_string() && logic->get_ref<const std::string&>().empty()) {
      return Fail(FieldError(kCodePropEmptyField, row, "报警逻辑"));
    }
  }
  return Ok();
}

// Index values are equal when they are of one kind and value; numbers by value whatever their JSON kind (12 from
// a sheet equals a stored 12), and two absent values are equal.
bool SameIndexValue(const Json* a, const Json* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->is_number() && b->is_number()) {
    if (a->is_number_float() || b->is_number_float()) return a->get<double>() == b->get<double>();
    if (a->is_number_unsigned() && b->is_number_unsigned()) return a->get<uint64_t>() == b->get<uint64_t>();
    if (a->is_number_unsigned() || b->is_number_unsigned()) {
      const Json& u = a->is_number_unsigned() ? *a : *b;
      const Json& s = a->is_number_unsigned() ? *b : *a;
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a->get<int64_t>() == b->get<int64_t>();
  }
  return *a == *b;
}

const Json* KeyOf(const Json& element, const std::string& key) {
  if (!element.is_object()) return nullptr;
  auto it = element.find(key);
  return it == element.end() ? nullptr : &*it;
}

// A configuration block as read with a record: decoded documents, or JSON texts of them.
Json Decoded(const Json& v) {
  if (!v.is_string()) return v;
  auto parsed = util::ParseJson(v.get<std::string>());
  return parsed ? std::move(*parsed) : v;
}

// The value at the dotted path below the record's "_settings" (function blocks decoded on the way); nullopt when
// a level is missing.
std::optional<Json> StoredAt(const Json& record, const std::string& prop) {
  const Json* at = KeyOf(record, "_settings");
  if (at == nullptr) return std::nullopt;
  Json level = Decoded(*at);
  for (const auto& seg : util::SplitOn(prop, '.')) {
    if (!level.is_object()) return std::nullopt;
    auto it = level.find(seg);
    if (it == level.end()) return std::nullopt;
    Json next = Decoded(*it);
    level = std::move(next);
  }
  return level;
}

// The stored list of the merge: a list of documents (or its JSON text); anything else fails the import.
Result<Json> StoredList(const Json& record, const std::string& prop) {
  auto stored = StoredAt(record, prop);
  if (!stored) return Json::array();
  Json list = *stored;
  if (list.is_string()) {
    auto parsed = util::ParseJson(list.get<std::string>());
    if (!parsed) return Fail(parsed.error());
    list = std::move(*parsed);
  }
  if (!list.is_array()) {
    return Fail(Errorf(fmt::format("json: cannot unmarshal {} into a list of objects", list.type_name())));
  }
  for (const auto& e : list) {
    if (!e.is_object()) {
      return Fail(Errorf(fmt::format("json: cannot unmarshal {} into an object of the list", e.type_name())));
    }
  }
  return list;
}

// Rows merged into the stored list by the index key: a row whose value some stored entry has replaces the first
// such entry in place, any other row is appended; entries no row names stay where they are.
Json MergeByIndex(const Json& stored, const Json& rows, const std::string& index) {
  Json merged = stored;
  for (const auto& element : rows) {
    const Json* value = KeyOf(element, index);
    bool known = std::any_of(stored.begin(), stored.end(),
                             [&](const Json& s) { return SameIndexValue(KeyOf(s, index), value); });
    if (!known) {
      merged.push_back(element);
      continue;
    }
    for (auto& entry : merged) {
      if (SameIndexValue(KeyOf(entry, index), value)) {
        entry = element;
        break;
      }
    }
  }
  return merged;
}

// Dotted keys of data-point rows ("alarm.high") become nested values: the object under the head is the element's
// own when it has one, else a copy of the stored data point's (so its other fields are kept), else a new one. A
// head holding something else than an object keeps the dotted key as it is.
void FoldDottedKeys(Json& elements, const Json& record) {
  std::map<std::string, const Json*> stored;
  Json points = Json::array();
  if (auto at = StoredAt(record, "device.tags"); at && at->is_array()) points = std::move(*at);
  for (const auto& p : points) {
    const Json* id = KeyOf(p, "id");
    if (id != nullptr && id->is_string() && !stored.contains(id->get<std::string>())) {
      stored[id->get<std::string>()] = &p;
    }
  }
  for (auto& element : elements) {
    const Json* id = KeyOf(element, "id");
    if (id == nullptr || !id->is_string()) continue;
    auto found = stored.find(id->get<std::string>());
    const Json* point = found == stored.end() ? nullptr : found->second;
    std::vector<std::string> dotted;
    for (const auto& [k, _] : element.items()) {
      if (k.find('.') != std::string::npos) dotted.push_back(k);
    }
    for (const auto& key : dotted) {
      auto parts = util::SplitOn(key, '.');
      if (parts.size() < 2) continue;
      const std::string& head = parts[0];
      const std::string& sub = parts[1];
      Json* target = nullptr;
      if (auto own = element.find(head); own != element.end()) {
        if (!own->is_object()) continue;
        target = &*own;
      } else if (const Json* from = point != nullptr ? KeyOf(*point, head) : nullptr; from != nullptr) {
        if (!from->is_object()) continue;
        element[head] = *from;
        target = &element[head];
      } else {
        element[head] = Json::object();
        target = &element[head];
      }
      (*target)[sub] = std::move(element[key]);
      element.erase(key);
    }
  }
}

// The records of the table the user may see under the filter, with the projection.
Result<std::vector<Json>> QueryAsUser(const Ctx& ctx, const tabledata::TableDataService& reads,
                                      const std::string& project, const std::string& user_id,
                                      const std::string& table_id, Json filter, Json projection) {
  tabledata::InputParam in;
  in.project_id = project;
  in.user_id = user_id;
  in.table_id = table_id;
  in.query = std::make_shared<sql::QueryOption>();
  in.query->filter = std::move(filter);
  if (!projection.is_null()) in.query->project = std::move(projection);
  in.query_string = util::JsonEncode(in.query->ToJson());
  auto page = reads.Query(ctx, in);
  if (!page) return Fail(page.error());
  return std::move(page->records);
}

std::string TextOf(const Json& doc, const char* key) {
  const Json* v = KeyOf(doc, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The asset lists of warning rules ("whiteList", "blackList" of asset ids) become the assets the user may see, as
// {"id", "name", "uid"}.
Status ResolveRuleAssets(const Ctx& ctx, const tabledata::TableDataService& reads, const std::string& project,
                         const std::string& user_id, const std::string& table_id, Json& elements) {
  std::vector<std::string> ids;
  for (const auto& e : elements) {
    for (const char* key : {"whiteList", "blackList"}) {
      const Json* list = KeyOf(e, key);
      if (list == nullptr || !list->is_array()) continue;
      if (!std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); })) continue;
      for (const auto& v : *list) {
        std::string id = v.get<std::string>();
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
      }
    }
  }
  if (!ids.empty()) {
    auto found = QueryAsUser(ctx, reads, project, user_id, table_id, Json{{"id", ids}}, Json{{"id", 1}, {"name", 1}});
    if (!found) return Fail(found.error());
    std::map<std::string, Json> named;
    for (const auto& r : *found) {
      const std::string id = TextOf(r, "id");
      if (!id.empty()) named[id] = Json{{"id", id}, {"name", KeyOf(r, "name") ? r["name"] : Json()}, {"uid", id}};
    }
    for (auto& e : elements) {
      for (const char* key : {"whiteList", "blackList"}) {
        Json* list = e.contains(key) ? &e[key] : nullptr;
        if (list == nullptr || !list->is_array()) continue;
        if (!std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); })) continue;
        Json resolved = Json::array();
        for (const auto& v : *list) {
          if (auto it = named.find(v.get<std::string>()); it != named.end()) resolved.push_back(it->second);
        }
        *list = std::move(resolved);
      }
    }
  }
  return Ok();
}

}  // namespace

Result<Json> TableRecordService::UpdatePropExcel(const Ctx& ctx, tabledata::InputParam& in) const {
  const TableRecordImportDeps& d = d_.import;
  if (!d.records || !d.permissions || !d.reads) {
    return Fail(KindError(ErrorKind::kUnavailable, "记录配置表格导入未配置"));
  }
  const std::string& project = in.project_id;
  // The table must exist.
  if (auto st = d.records->CheckCollection(ctx, project, in.table_id); !st) return Fail(st.error());
  // A property path deeper than any stored record may nest is refused before the workbook is opened.
  if (static_cast<size_t>(std::count(in.prop_string.begin(), in.prop_string.end(), '.')) >= kMaxPropSegments) {
    return Fail(Wrap400Err(KindError(ErrorKind::kInvalidInput, fmt::format("属性路径超过{}层", kMaxPropSegments)),
                           kCodeImportFailed));
  }
  // The request's columns: a later title replaces an earlier one.
  PropImport job;
  if (!in.columns.empty()) {
    auto list = util::ParseJson(in.columns);
    if (!list) return Fail(Errorf(list.error().Text()));
    if (!list->is_array()) {
      return Fail(Errorf(fmt::format("json: cannot unmarshal {} into a list of column descriptors",
                                     list->type_name())));
    }
    for (const auto& c : *list) {
      if (!c.is_object()) {
        return Fail(Errorf(fmt::format("json: cannot unmarshal {} into a column descriptor", c.type_name())));
      }
      std::string fields[4];
      const char* keys[4] = {"title", "name", "type", "fieldType"};
      for (int i = 0; i < 4; ++i) {
        const Json* v = KeyOf(c, keys[i]);
        if (v == nullptr || v->is_null()) continue;
        if (!v->is_string()) {
          return Fail(Errorf(fmt::format("json: cannot unmarshal {} into the column field {} of type string",
                                         v->type_name(), keys[i])));
        }
        fields[i] = v->get<std::string>();
      }
      tabledata::ExcelColNameTypeExt col;
      col.name = fields[1];
      col.data_type = fields[2];
      col.field_type = fields[3];
      job.columns[fields[0]] = std::move(col);
    }
  }
  // The rest runs on a context of its own that the request's deadline does not end; the caller's cancelling (a
  // client that hangs up) does.
  Ctx work = NewTaskCtx(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kImportLimit));
  work.cancelled = ctx.cancelled;
  // The workbook is read where the transport streamed it (a file of the server's naming, removed with the
  // request); the client's file name names no path.
  if (in.file.empty()) return Fail(Errorf("http: no such file"));
  // The updater's column.
  if (!job.columns.contains("更新人员")) {
    tabledata::ExcelColNameTypeExt modify;
    modify.name = "modifyUser";
    modify.data_type = "modifyUser";
    job.columns["更新人员"] = std::move(modify);
  }
  job.project = project;
  job.remote_addr = in.remote_addr;
  job.request_type = in.request_type;
  job.user_id = in.user_id;
  job.table_id = in.table_id;
  job.path = in.file;
  job.prop = in.prop_string;
  job.index = in.index_string;
  job.override_ = in.override_;
  // Any failure of the sheets: 120210005 with the step's error as its cause; nothing is announced.
  auto result = updateNodePropExcel(work, job);
  if (!result) return Fail(Wrap400Err(result.error(), kCodeImportFailed));
  // The scheduler reloads its computations.
  if (d_.mq) (void)d_.mq->Publish(work, {"cronTask", project, "all"}, "");
  return result;
}

Result<Json> TableRecordService::PropCell(const Ctx& ctx, const PropImport& job, const std::string& sheet,
                                          uint32_t row, const std::string& title,
                                          const tabledata::ExcelColNameTypeExt& col, bool from_request,
                                          const std::string& text, bool* keep) const {
  *keep = true;
  const std::string& type = col.data_type;
  const bool warning_rules = job.prop == "warning.rules";
  if (type == "int" || type == "number") {
    auto n = util::FormatStringToNumber(text);
    if (!n) {
      *keep = false;
      return Json();
    }
    return std::move(*n);
  }
  if (type == "boolean") {
    if (text == "TRUE" || text == "true" || text == "是") return Json(true);
    if (text == "FALSE" || text == "false" || text == "否") return Json(false);
    *keep = false;
    return Json();
  }
  if (type == "string") {
    if ((job.prop == "device.tags" || job.prop == "computed.tags") && col.name == "id") {
      if (util::HasOnlyNumTagID(text)) return Fail(New400ErrResponse(kCodePropNumericId, RowIndex(row), ""));
      if (util::HasSpecialCharacterTagID(text)) return Fail(New400ErrResponse(kCodePropSignedId, RowIndex(row), ""));
    }
    if (!from_request || !warning_rules) return Json(text);
    // The asset lists are ids here, resolved to {id, name, uid} once the sheet is read; as bare {id} objects they
    // would be stored without their names.
    if (title == "白名单资产" || title == "黑名单资产") return Texts(text);
    if (title == "关注数据") return IdObjects(text);
    if (title == "范围限定") {
      if (text == "白名单") return Json("white");
      if (text == "黑名单") return Json("black");
      *keep = false;
      return Json();
    }
    if (title == "报警类别") {
      if (!d_.caches || !d_.redis || !d_.import.data) {
        Error missing = KindError(ErrorKind::kUnavailable, "报警类别查询未配置");
        return Fail(Wrap400ErrResponse(missing, kCodePropWarnKind, Json{{"index", row}, {"id", sheet}}, ""));
      }
      auto kind = cache::setting::GetByWarnKindName(ctx, *d_.caches, *d_.redis, *d_.import.data, job.project, text);
      if (!kind) {
        return Fail(Wrap400ErrResponse(kind.error(), kCodePropWarnKind, Json{{"index", row}, {"id", sheet}}, ""));
      }
      return Json(*kind);
    }
    if (title == "报警逻辑") {
      auto logic = util::ParseJson(text);
      if (!logic || !logic->is_object()) {
        const std::string why = logic ? std::string("json: cannot unmarshal into an object") : logic.error().Text();
        log::WithContext(ctx).Error("获取当前资产({})的报警逻辑解序列化失败:{}", sheet, why);
        return Fail(New400ErrResponse(kCodePropWarnLogic, RowIndex(row), ""));
      }
      return std::move(*logic);
    }
    return Json(text);
  }
  if (!from_request) return Json(text);
  if (type == "array") {
    if (warning_rules) {
      if (title == "白名单资产" || title == "黑名单资产") return Texts(text);
      if (title == "关注数据") return IdObjects(text);
      return Json(text);
    }
    auto list = util::ParseJson(text);
    if (!list || !list->is_array()) {
      Error why = list ? Errorf("json: cannot unmarshal into a list") : list.error();
      return Fail(Wrap400ErrResponse(why, kCodeFunctionArrayCell, Json{{"index", row}, {"colTitle", title}}, ""));
    }
    return std::move(*list);
  }
  if (type == "object") {
    if (warning_rules && title != "报警逻辑") return Json(text);
    auto doc = util::ParseJson(text);
    if (!doc || !doc->is_object()) {
      if (warning_rules) {
        const std::string why = doc ? std::string("json: cannot unmarshal into an object") : doc.error().Text();
        log::WithContext(ctx).Error("获取当前资产({})的报警逻辑解序列化失败:{}", sheet, why);
        return Fail(New400ErrResponse(kCodePropWarnLogic, RowIndex(row), ""));
      }
      Error why = doc ? Errorf("json: cannot unmarshal into an object") : doc.error();
      return Fail(Wrap400ErrResponse(why, kCodeFunctionObjectCell, Json{{"index", row}, {"colTitle", title}}, ""));
    }
    return std::move(*doc);
  }
  return Json(text);
}

// One sheet's rows as the property's elements: row 1 the titles, each further row converted by its columns,
// validated, and (with an index key) dropped when an earlier row holds its key.
Result<Json> TableRecordService::ReadPropSheet(const Ctx& ctx, const PropImport& job, const xlsx::Workbook& book,
                                               size_t s, const std::string& sheet, bool tags,
                                               bool warning_rules) const {
  std::vector<std::string> titles;
  Json elements = Json::array();
  std::optional<Error> failure;
  auto read = book.ForEachRow(s, [&](const xlsx::Row& row) {
    if (row.number == 1) {
      for (const auto& c : row.cells) titles.push_back(util::TrimBlanks(c));
      return xlsx::Next::kContinue;
    }
    if (row.Empty()) return xlsx::Next::kContinue;
    Json element = Json::object();
    for (size_t i = 0; i < row.cells.size() && i < titles.size(); ++i) {
      const std::string text = util::TrimBlanks(row.cells[i]);
      if (text.empty()) continue;
      const std::string& title = titles[i];
      tabledata::ExcelColNameTypeExt col;
      bool from_request = false;
      if (auto it = job.columns.find(title); it != job.columns.end()) {
        col = it->second;
        from_request = true;
      } else if (const BuiltIn* b = FindBuiltIn(title)) {
        col.name = b->name;
        col.data_type = b->type;
      } else {
        continue;
      }
      bool keep = true;
      auto value = PropCell(ctx, job, sheet, row.number, title, col, from_request, text, &keep);
      if (!value) {
        failure = value.error();
        return xlsx::Next::kStop;
      }
      if (keep) element[col.name] = std::move(*value);
    }
    if (util::TrimBlanks(row.cells[0]).empty()) return xlsx::Next::kContinue;
    if (auto st = ValidateRow(element, tags, warning_rules, row.number); !st) {
      failure = st.error();
      return xlsx::Next::kStop;
    }
    if (warning_rules) element["id"] = util::NewUUID();
    if (!job.index.empty()) {
      const Json* mine = KeyOf(element, job.index);
      if (mine != nullptr && mine->is_string()) {
        for (const auto& e : elements) {
          const Json* theirs = KeyOf(e, job.index);
          if (theirs != nullptr && theirs->is_string() && *theirs == *mine) return xlsx::Next::kContinue;
        }
      }
    }
    elements.push_back(std::move(element));
    return xlsx::Next::kContinue;
  });
  if (!read) return Fail(read.error());
  if (failure) return Fail(*failure);
  return elements;
}

Result<Json> TableRecordService::updateNodePropExcel(const Ctx& ctx, const PropImport& job) const {
  const TableRecordImportDeps& d = d_.import;
  // The workbook, bounded: no part unpacks past the reader's limit.
  auto book = xlsx::Workbook::Open(job.path);
  if (!book) return Fail(book.error());
  // What the property is.
  const bool tags = job.prop.find("tags") != std::string::npos;
  const bool warning_rules = job.prop == "warning.rules";
  std::string label;
  if (job.prop.find("device.tags") != std::string::npos) {
    label = "数据点";
  } else if (job.prop.find("warning.rules") != std::string::npos) {
    label = "报警规则";
  }
  const std::string head = job.prop.substr(0, job.prop.find('.'));
  // The table as the user may see it: an empty answer leaves the table id empty and the first read fails.
  auto def = d.permissions->GetTableSchema(ctx, job.project, job.table_id, job.user_id);
  if (!def) return Fail(def.error());
  const std::string table_id = TextOf(*def, "id");

  int64_t success = 0;
  int64_t failed = 0;
  Json fail_list = Json::array();
  for (size_t s = 0; s < book->Sheets().size(); ++s) {
    if (ctx.Done()) return Fail(DoneError(ctx));
    const std::string sheet = util::TrimBlanks(book->Sheets()[s].name);
    // 4.1-4.2 The rows: converted, validated, first wins by the index key.
    auto elements = ReadPropSheet(ctx, job, *book, s, sheet, tags, warning_rules);
    if (!elements) return Fail(elements.error());

    // 4.3 The asset lists of warning rules, as the user may see the assets.
    if (warning_rules) {
      if (auto st = ResolveRuleAssets(ctx, *d.reads, job.project, job.user_id, table_id, *elements); !st) {
        return Fail(st.error());
      }
    }

    // 4.4-4.7 The sheet's item and its asset, as the user may see it: its configuration under the property's
    // head, and its name for the import entry.
    Json item{{job.prop, *elements}, {"id", sheet}};
    auto found = QueryAsUser(ctx, *d.reads, job.project, job.user_id, table_id, Json{{"id", sheet}},
                             Json{{"_settings." + head, 1}, {"name", 1}});
    if (!found) return Fail(found.error());
    if (found->empty()) {
      item["reason"] = fmt::format("查询资产({})结果为空", sheet);
      fail_list.push_back(std::move(item));
      ++failed;
      continue;
    }
    const Json& record = found->front();
    const std::string asset_id = TextOf(record, "id");
    if (asset_id.empty()) {
      item["reason"] = fmt::format("资产({})的id不存在或格式错误", sheet);
      fail_list.push_back(std::move(item));
      ++failed;
      continue;
    }
    // 4.8 Dotted data-point keys.
    if (job.prop == "device.tags") FoldDottedKeys(item[job.prop], record);
    // 4.9 Replace, or merge into the stored list.
    if (!job.index.empty() && job.override_ != "true") {
      auto stored = StoredList(record, job.prop);
      if (!stored) return Fail(stored.error());
      item[job.prop] = MergeByIndex(*stored, item[job.prop], job.index);
    }
    // 4.10 The asset's configuration record. The sheet's name is the asset's id, not the record's: the creation
    // gives a new record an id of its own (asset ids repeat across tables, record ids may not).
    Json doc = item;
    doc.erase("id");
    doc["tableInfo"] = table_id;
    doc["tableData"] = asset_id;
    auto created = Create(ctx, job.project, job.user_id, doc);
    if (!created) return Fail(Wrap400ErrResponse(created.error(), kCodePropCreate, Json{{"id", sheet}}, ""));
    // 4.11 The sheet's import entry, whatever the request type.
    if (d.log) {
      d.log->WriteImportExportLog(ctx, job.project, job.remote_addr, job.user_id, "表记录导入", "表记录导入", "导入",
                                  label, TextOf(record, "name"), static_cast<int64_t>(elements->size()), table_id,
                                  sheet);
    }
    ++success;
  }
  return Json{{"status", "数据修改完成"}, {"successCount", success}, {"failCount", failed}, {"failList", fail_list}};
}

}  // namespace core::record
