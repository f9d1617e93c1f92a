// The write-time row value of a record: the cached row type of the table when the reads or a migration built one,
// else a write-only type made from the properties the document holds (used once, never cached).
#include <cmath>

#include <fmt/format.h>

#include "entity/base.h"
#include "frame/log/log.h"
#include "schema/row_forms.h"
#include "schema/row_type.h"
#include "schema/table_schema_store.h"
#include "tabledata/table_data_writer.h"
#include "tabledata/value_treatment.h"
#include "util/log_head.h"
#include "util/time_util.h"

namespace core::tabledata {
namespace {

const std::string* TextOf(const Json& prop, const char* key) {
  auto it = prop.find(key);
  if (it == prop.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string NowText(Clock& clock) { return util::Now(clock).Rfc3339(); }

// "hex__<digits>" spells bytes in hexadecimal; any other text is its own bytes. Bytes travel as a list of numbers.
Status ToBytes(Json& v) {
  const std::string s = v.get<std::string>();
  Json out = Json::array();
  if (s.rfind("hex__", 0) == 0) {
    const std::string hex = s.substr(5);
    if (hex.size() % 2 != 0) return Fail(Errorf("encoding/hex: odd length hex string"));
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = nibble(hex[i]);
      const int lo = nibble(hex[i + 1]);
      if (hi < 0 || lo < 0)
        return Fail(Errorf(fmt::format("encoding/hex: invalid byte: U+{:04X}", hex[hi < 0 ? i : i + 1])));
      out.push_back(hi * 16 + lo);
    }
  } else {
    for (unsigned char c : s) out.push_back(static_cast<int>(c));
  }
  v = std::move(out);
  return Ok();
}

// Relations and lists are kept as their JSON text.
void ToText(Json& v) {
  if (v.is_null()) {
    v = "";
  } else if (!v.is_string()) {
    if (auto text = entity::EncodeJson(v)) v = std::move(*text);
  }
}

bool IsTimeFormat(const std::string* format) {
  return format != nullptr && (*format == "date" || *format == "time" || *format == "custom" || *format == "datetime");
}

// The normalisation a cached type needs: nulls become typed empty values, byte texts bytes.
Status NormaliseForCached(const Json* props, Json& doc, Clock& clock) {
  if (props == nullptr) return Ok();
  for (const auto& [key, prop] : props->items()) {
    if (!prop.is_object()) continue;
    const std::string* type = TextOf(prop, "type");
    if (type == nullptr) continue;
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    Json& v = *it;
    if (*type == "object" || *type == "array") {
      ToText(v);
    } else if (*type == "boolean") {
      if (v.is_null()) v = false;
    } else if (*type == "number") {
      if (v.is_null())
        v = (TextOf(prop, "dbType") != nullptr && *TextOf(prop, "dbType") == "Double") ? Json(0.0) : Json(0);
    } else if (*type == "string") {
      if (TextOf(prop, "dateType") != nullptr) {
        const std::string& dt = *TextOf(prop, "dateType");
        if (dt == "createTime" || dt == "modifyTime") continue;
      }
      if (const std::string* db = TextOf(prop, "dbType")) {
        if (*db != "bytes") continue;
        if (v.is_null()) v = "";
        if (v.is_string()) {
          if (auto st = ToBytes(v); !st) return st;
        }
        continue;
      }
      if (prop.contains("format")) {
        if (IsTimeFormat(TextOf(prop, "format")) && v.is_null()) v = NowText(clock);
        continue;
      }
      if (prop.contains("createForm")) continue;
      if (v.is_null()) v = "";
    }
  }
  return Ok();
}

// A time text of a built column: RFC 3339 text (what the value treatment writes) or text in the column's layout.
Status CheckTimeText(const Json& prop, const std::string& text) {
  if (text.empty() || entity::ParseRfc3339(text)) return Ok();
  const std::string* format = TextOf(prop, "format");
  std::string pattern;
  if (*format == "time") {
    pattern = "hh:mm:ss";
  } else if (*format == "custom") {
    pattern = ReferenceLayoutPattern(*TextOf(prop, "layout"));
  } else {
    pattern = util::FormatTimeFormat(text);
  }
  auto t = util::ConvertStringToTime(pattern, text, util::Zone::Local());
  if (!t) return Fail(Wrap400ErrResponse(t.error(), kCodeTimeParse, Json(), ""));
  return Ok();
}

schema::RowColumn TimeColumn(std::string field, std::string key, std::string comment, bool auto_create) {
  schema::RowColumn c;
  c.field = std::move(field);
  c.kind = schema::ValueKind::kOptTime;
  c.json_key = key;
  c.column = std::move(key);
  c.sql = schema::SqlType::kTime;
  c.comment = std::move(comment);
  c.auto_create = auto_create;
  return c;
}

schema::RowColumn TextColumn(std::string field, std::string key, bool omit, std::string comment) {
  schema::RowColumn c;
  c.field = std::move(field);
  c.kind = schema::ValueKind::kText;
  c.json_key = key;
  c.omit_empty = omit;
  c.column = std::move(key);
  c.sql = schema::SqlType::kString;
  c.comment = std::move(comment);
  return c;
}

// The column of one property for a built type, with its document change; none when it gives no column.
Result<std::optional<schema::RowColumn>> BuiltColumn(const std::string& key, const Json& prop, Json& doc,
                                                     Clock& clock) {
  const std::string* type = TextOf(prop, "type");
  if (type == nullptr) return std::optional<schema::RowColumn>();
  auto present = doc.find(key);
  const bool has = present != doc.end();
  if (*type == "string") {
    if (const std::string* dt = TextOf(prop, "dateType");
        dt != nullptr && (*dt == "createTime" || *dt == "modifyTime")) {
      if (!doc.contains(*dt)) return std::optional<schema::RowColumn>();
      const bool create = *dt == "createTime";
      return std::optional(TimeColumn(schema::FieldName(*dt), *dt, create ? "创建时间" : "修改时间", create));
    }
  }
  auto c = schema::PropertyColumn(key, prop);
  if (!c) return std::optional<schema::RowColumn>();
  if (c->auto_create) return c;  // createForm "autoCreate": always present
  if (!has) return std::optional<schema::RowColumn>();
  Json& v = *present;
  if (*type == "object" || *type == "array") {
    ToText(v);
  } else if (*type == "boolean") {
    if (v.is_null()) v = false;
  } else if (*type == "number") {
    const bool dbl = c->kind == schema::ValueKind::kReal;
    if (v.is_null()) v = dbl ? Json(0.0) : Json(0);
    // A whole number past int64 would reach the integer column wrapped or refused by the server.
    if (!dbl && v.is_number_float() && std::floor(v.get<double>()) == v.get<double>() &&
        !schema::FitsInt64(v.get<double>())) {
      return Fail(schema::NumberOutOfRange(key));
    }
    // The field takes the given value's kind: a float kept in an integer column is not refused here.
    c->kind = v.is_number_float() ? schema::ValueKind::kReal : schema::ValueKind::kInt;
  } else if (c->kind == schema::ValueKind::kBytes) {
    if (v.is_null()) v = "";
    if (v.is_string()) {
      if (auto st = ToBytes(v); !st) return Fail(st.error());
    }
  } else if (c->sql == schema::SqlType::kTime) {
    const std::string* format = TextOf(prop, "format");
    if (*format == "custom" && TextOf(prop, "layout") == nullptr && v.is_string()) {
      return std::optional<schema::RowColumn>();
    }
    if (v.is_null()) {
      v = NowText(clock);
    } else if (v.is_string()) {
      if (auto st = CheckTimeText(prop, v.get<std::string>()); !st) return Fail(st.error());
    }
  } else {
    if (v.is_null()) v = "";
  }
  return c;
}

}  // namespace

Result<schema::Record> TableDataWriter::GetExtStruct(const Ctx& ctx, std::string_view project,
                                                     const std::string& table_id, Json& doc) const {
  if (!doc.is_object()) return Fail(Errorf("记录不是对象"));
  // The schema shapes the row: the definition the process holds, else a table without properties.
  auto cached = d_.tables->CachedDefinition(ctx, project, table_id);
  if (!cached) return Fail(cached.error());
  const Json* props = *cached ? schema::Properties(**cached) : nullptr;
  auto lg = log::WithContext(ctx);
  // The texts are built only when debug lines are written: every record of a batch passes here.
  const bool debug = log::Logger::Enabled(log::Level::kDebug);

  if (auto cached = d_.tables->Caches().table_data.Get(std::string(project))->Get(table_id)) {
    if (auto st = NormaliseForCached(props, doc, *d_.clock); !st) return Fail(st.error());
    if (debug) lg.Debug("string b TableData GetExtStruct cache: {}", util::LogHead(doc));
    schema::Record rec = schema::EmptyRecord(*cached);
    if (auto st = rec.FromJson(doc); !st) return Fail(st.error());
    if (debug) lg.Debug("struct 2 TableData GetExtStruct cache: {}", util::LogHead(rec.type->DebugText(rec.values)));
    return rec;
  }

  return schema::RecoverRowType([&]() -> Result<schema::Record> {
    std::vector<schema::RowColumn> cols;
    bool has_id = false, has_creator = false, has_connect = false;
    if (props != nullptr) {
      for (const auto& [key, prop] : props->items()) {
        if (!prop.is_object()) continue;
        auto c = BuiltColumn(key, prop, doc, *d_.clock);
        if (!c) return Fail(c.error());
        if (!*c) continue;
        if (debug) lg.Debug("field: {}, val: {}", (*c)->field, util::LogHead(doc.value(key, Json())));
        if (key == "creator") has_creator = true;
        if (key == "connectTime") has_connect = true;
        if (key == "id") {
          has_id = true;
          (*c)->json_key = "id";
          (*c)->omit_empty = false;
          (*c)->primary = (*c)->not_null = (*c)->unique = true;
        }
        cols.push_back(std::move(**c));
      }
    }
    Json fill = doc;
    if (!has_id) {
      auto id = TextColumn("ID", "id", false, "唯一标识");
      id.primary = id.not_null = id.unique = true;
      cols.push_back(std::move(id));
      if (!fill.contains("id") || !fill["id"].is_string()) fill["id"] = "";
    }
    if (!has_creator) {
      cols.push_back(TextColumn("CREATOR", "creator", true, "创建者"));
      if (!fill.contains("creator") || !fill["creator"].is_string()) fill["creator"] = "";
    }
    const std::string now = NowText(*d_.clock);
    if (!has_connect) {
      cols.push_back(TimeColumn("CONNECTTIME", "connectTime", "通信时间", false));
      fill["connectTime"] = now;
    }
    // The index of the records' default order comes with it, should this write be the one that makes the table.
    auto created = TimeColumn("CREATETIME_DEFAULT", "createTime_default", "创建时间", true);
    created.composite.push_back(schema::RecordOrderIndex());
    cols.push_back(std::move(created));
    fill["createTime_default"] = now;
    auto type = schema::RowType::Build(std::move(cols), table_id);
    if (!type) return Fail(schema::RowTypeFault(type.error()));
    if (debug) lg.Debug("string b: {}", util::LogHead(fill));
    schema::Record rec = schema::EmptyRecord(*type);
    if (auto st = rec.FromJson(fill); !st) return Fail(st.error());
    if (debug) lg.Debug("struct 2: {}", util::LogHead(rec.type->DebugText(rec.values)));
    return rec;
  });
}

}  // namespace core::tabledata
