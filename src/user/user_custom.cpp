// The custom user properties: their definitions in the settings' userExpand document, the conversion of a user's
// values by those definitions, and the uniqueness test of unique properties.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "entity/base.h"
#include "sql/client.h"
#include "user/user_store.h"
#include "util/number_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::user {
namespace {

const Json* Member(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(std::string(key));
  return it == doc.end() ? nullptr : &*it;
}

std::string TextOf(const Json& doc, std::string_view key) {
  const Json* v = Member(doc, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool IsText(const Json& doc, std::string_view key) {
  const Json* v = Member(doc, key);
  return v != nullptr && v->is_string();
}

std::string Lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The related table and its label field of a relation kind.
std::pair<std::string, std::string> RelateKind(const std::string& relate_to) {
  if (relate_to == "Node") return {"node", "name"};
  if (relate_to == "Model") return {"model", "name"};
  if (relate_to == "User") return {"user", "name"};
  if (relate_to == "Department") return {"dept", "name"};
  if (relate_to == "Role") return {"role", "name"};
  if (relate_to == "Warning") return {"warning", "desc"};
  return {};
}

// A time layout written with the reference date (year 2006, month 01, day 02, hour 15, minute 04, second 05 and
// fractions .000 or .999) as a time pattern of the time helpers. Elements without a counterpart stay literal, so a
// text in such a layout does not parse.
std::string LayoutPattern(std::string_view layout) {
  std::string out;
  size_t i = 0;
  auto at = [&](std::string_view tok) { return layout.substr(i, tok.size()) == tok; };
  while (i < layout.size()) {
    if (at("2006")) {
      out += "YYYY";
      i += 4;
      continue;
    }
    if (at("01")) {
      out += "MM";
      i += 2;
      continue;
    }
    if (at("02")) {
      out += "DD";
      i += 2;
      continue;
    }
    if (at("15")) {
      out += "hh";
      i += 2;
      continue;
    }
    if (at("04")) {
      out += "mm";
      i += 2;
      continue;
    }
    if (at("05")) {
      out += "ss";
      i += 2;
      continue;
    }
    if (layout[i] == '.' && i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      const char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) ++j;
      out += '.';
      out.append(j - i - 1, 'f');
      i = j;
      continue;
    }
    out += layout[i++];
  }
  return out;
}

Result<util::Time> ParseWith(std::string_view pattern, std::string_view text) {
  return util::ConvertStringToTime(pattern, text, util::Zone::Local());
}

// The text of a value as the uniqueness message prints it: texts bare, lists "[a b]", records "map[k:v]".
std::string PrintValue(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PrintValue(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      out += (first ? "" : " ") + k + ":" + PrintValue(e);
      first = false;
    }
    return out + "]";
  }
  return util::InterfaceTypeToString(v);
}

// Stored custom values come back from JSON text: numbers compare by value whatever their kind, lists and records by
// their contents with numbers read the same way.
bool SameValue(const Json& stored, const Json& tested) {
  if (stored.is_null() || tested.is_null()) return false;
  if (stored.is_number() && tested.is_number()) return stored.get<double>() == tested.get<double>();
  if (stored.type() != tested.type()) return false;
  if (stored.is_structured()) {
    Json a = stored, b = tested;
    entity::NormalizeNumbers(a);
    entity::NormalizeNumbers(b);
    return a == b;
  }
  return stored == tested;
}

Error CustomError(const Error& cause, int64_t code, Json data) {
  return Wrap400ErrResponse(cause, code, std::move(data), "");
}

// Parses the whole text as a finite decimal float.
Result<double> ParseFloatText(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) {
    return Fail(Errorf(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s)));
  }
  return d;
}

Result<int64_t> ParseIntText(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
    return Fail(Errorf(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s)));
  }
  return static_cast<int64_t>(n);
}

// The text of a date or time property as the time it names (RFC 3339 text in the custom document).
Status ConvertTime(const Json& def, Json& value) {
  if (!value.is_string()) return Ok();
  const std::string text = value.get<std::string>();
  const std::string format = TextOf(def, "format");
  Result<util::Time> t = Fail(Errorf(""));
  if (format == "date" || format == "time") {
    t = ParseWith(format == "date" ? "YYYY-MM-DD" : "hh:mm:ss", text);
    if (!t) t = ParseWith(util::FormatTimeFormat(text), text);
  } else if (format == "custom") {
    if (!IsText(def, "layout")) return Ok();
    t = ParseWith(LayoutPattern(TextOf(def, "layout")), text);
  } else if (format == "datetime") {
    t = ParseWith(util::FormatTimeFormat(text), text);
  } else {
    return Ok();
  }
  if (!t) return Fail(Wrap400Err(t.error(), kCodeTimeParse));
  value = entity::FormatRfc3339(*t);
  return Ok();
}

Status ConvertValue(const std::string& name, const Json& def, Json& custom) {
  Json& value = custom[name];
  const std::string type = TextOf(def, "type");
  if (type == "array" || type == "object") {
    const bool relate_to = IsText(def, "relateTo");
    if (!relate_to && Member(def, "relate") == nullptr) return Ok();
    if (auto st = util::FormatObjectToIDListMap(custom, name, "id"); !st) {
      return Fail(CustomError(st.error(), kCodeCustomRelate, Json{{"relateTo", TextOf(def, "relateTo")}}));
    }
    return Ok();
  }
  if (type == "number") {
    const Json data{{"key", name}};
    const bool as_float = !IsText(def, "dbType") || TextOf(def, "dbType") == "Double";
    if (as_float) {
      if (value.is_string()) {
        auto d = ParseFloatText(value.get<std::string>());
        if (!d) return Fail(CustomError(d.error(), kCodeCustomFloat, data));
        value = *d;
      }
      auto d = util::GetFloatNumber(value);
      if (!d) return Fail(CustomError(d.error(), kCodeCustomFloat, data));
      value = *d;
      return Ok();
    }
    if (value.is_string()) {
      auto n = ParseIntText(value.get<std::string>());
      if (!n) return Fail(CustomError(n.error(), kCodeCustomInt, data));
      value = *n;
    }
    auto n = util::GetIntNumberFromMap(custom, name);
    if (!n) return Fail(CustomError(n.error(), kCodeCustomInt, data));
    value = *n;
    return Ok();
  }
  if (type == "string") {
    if (auto st = ConvertTime(def, value); !st) return st;
    if (TextOf(def, "config") == "选择器" && !value.is_string()) {
      // A selector stores its choice as the integer's text.
      if (auto d = util::GetFloatNumber(value); d && std::isfinite(*d)) {
        value = fmt::format("{}", static_cast<int64_t>(std::trunc(*d)));
      }
    }
  }
  return Ok();
}

}  // namespace

Json ExcelColNameTypeExt::ToJson() const {
  return Json{{"name", name},
              {"type", data_type},
              {"fieldType", field_type},
              {"required", required},
              {"relateTo", relate_to},
              {"dbType", db_type},
              {"format", format},
              {"layout", layout},
              {"relateName", relate_name},
              {"specialObj", special_obj},
              {"unique", unique},
              {"isForeign", is_foreign},
              {"relateField", relate_field},
              {"enum1", enum1},
              {"enum_title1", enum_title1}};
}

std::map<std::string, ExcelColNameTypeExt> UserStore::GetCustomUserProp(const Json& user_expand) {
  std::map<std::string, ExcelColNameTypeExt> out;
  const Json* props = Member(user_expand, "properties");
  if (props == nullptr || !props->is_object()) return out;
  for (const auto& [name, def] : props->items()) {
    if (!def.is_object() || !IsText(def, "type")) continue;
    ExcelColNameTypeExt d;
    d.name = name;
    d.data_type = TextOf(def, "type");
    if (const Json* need = Member(def, "need"); need != nullptr && need->is_boolean()) d.required = need->get<bool>();
    if (IsText(def, "fieldType")) d.field_type = TextOf(def, "fieldType");
    if (d.field_type == "select" && IsText(def, "fieldType")) {
      if (const Json* e = Member(def, "enum1"); e != nullptr && e->is_array())
        d.enum1 = util::InterfaceListToStringList(*e);
      if (const Json* e = Member(def, "enum_title1"); e != nullptr && e->is_array()) {
        d.enum_title1 = util::InterfaceListToStringList(*e);
      }
    } else if (d.data_type == "array" || d.data_type == "object") {
      const Json* relate = Member(def, "relate");
      if (IsText(def, "relateTo")) {
        const std::string kind = TextOf(def, "relateTo");
        auto [table, label] = RelateKind(kind);
        d.relate_to = table;
        d.relate_name = label;
        d.field_type = Lower(kind);
      } else if (relate != nullptr && relate->is_object()) {
        const Json* fields = Member(*relate, "fields");
        std::string first_key, last_key;
        if (fields != nullptr && fields->is_array()) {
          for (const auto& f : *fields) {
            if (!IsText(f, "key")) continue;
            if (first_key.empty()) first_key = TextOf(f, "key");
            last_key = TextOf(f, "key");
          }
        }
        if (IsText(*relate, "id")) {
          d.relate_to = TextOf(*relate, "id");
          d.field_type = d.relate_to;
          d.relate_field = last_key;
        }
        d.relate_name = IsText(*relate, "relateName") ? TextOf(*relate, "relateName") : first_key;
      } else if (IsText(def, "fieldType")) {
        d.special_obj = TextOf(def, "fieldType");
      }
    } else if (d.data_type == "number") {
      if (IsText(def, "dbType")) d.db_type = TextOf(def, "dbType");
    } else if (d.data_type == "string") {
      if (IsText(def, "format")) d.format = TextOf(def, "format");
      if (d.format == "custom" && IsText(def, "layout")) d.layout = TextOf(def, "layout");
    }
    if (const Json* u = Member(def, "unique"); u != nullptr && u->is_boolean() && u->get<bool>()) d.unique = true;
    const std::string key = IsText(def, "key") ? TextOf(def, "key") : name;
    out[key] = std::move(d);
  }
  return out;
}

Status UserStore::CheckUserCustomProperty(const Ctx& ctx, std::string_view project, const Json& user_expand,
                                          Json& custom, const std::string& user_id) const {
  const Json* props = Member(user_expand, "properties");
  if (props == nullptr || !props->is_object() || !custom.is_object()) return Ok();
  for (const auto& [name, def] : props->items()) {
    auto it = custom.find(name);
    if (it == custom.end() || it->is_null() || !def.is_object()) continue;
    if (IsText(def, "type")) {
      if (auto st = ConvertValue(name, def, custom); !st) return st;
    }
    if (const Json* u = Member(def, "unique"); u != nullptr && u->is_boolean() && u->get<bool>()) {
      const Json* title = Member(def, "title");
      if (auto st = CheckUniqueField(ctx, project, user_id, name, custom[name], title ? *title : Json()); !st)
        return st;
    }
  }
  return Ok();
}

Status UserStore::CheckUniqueField(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                   const std::string& key, const Json& value, const Json& title) const {
  auto db = Db();
  if (!db) return Fail(db.error());
  static const sql::TableModel model = entity::User::Model();
  sql::QueryOption q;
  q.filter = Json{{"id", Json{{"$ne", user_id}}}};
  std::vector<sql::Row> rows;
  if (auto n = (*db)->FindFilter(ctx, project, entity::User::TableName(), q, sql::Dest(rows, &model)); !n) {
    return Fail(n.error());
  }
  for (const auto& r : rows) {
    entity::User u;
    if (auto st = u.FromRow(r); !st) return Fail(st.error());
    entity::UserSchemaNoStruct s;
    if (auto st = s.FromEntity(u); !st) return Fail(st.error());
    const Json* held = Member(s.custom, key);
    if (held == nullptr || !SameValue(*held, value)) continue;
    return Fail(NewResponse(400, kCodeUniqueTaken, Json{{"title", title}},
                            fmt::format("[{}]的值[{}]已被占用", PrintValue(title), PrintValue(value))));
  }
  return Ok();
}

Status UserStore::AddFormatedList(Json& user_doc, const std::vector<entity::TableSchema>& dept_tables) {
  if (!user_doc.is_object()) return Ok();
  for (const auto& t : dept_tables) {
    auto it = user_doc.find(t.id);
    if (it == user_doc.end() || it->is_null() || (it->is_structured() && it->empty())) continue;
    if (auto st = util::FormatObjectToIDListMap(user_doc, t.id, "id"); !st) return st;
  }
  return Ok();
}

}  // namespace core::user
