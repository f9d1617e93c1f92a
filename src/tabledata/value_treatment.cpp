/*
 * Brings the values of a written document to the form their schema properties call for, changing
 * the document in place. One walk goes over the schema's properties, picks a treatment by property
 * type and then hands the treated value to a callback, which either does nothing or asks the store
 * about uniqueness. The walk stops at the first failure, so properties handled before it stay
 * converted in the caller's document. Keys the schema does not know are not visited.
 */
#include "tabledata/value_treatment.h"

#include <charconv>
#include <cmath>

#include "schema/row_forms.h"
#include "schema/row_type.h"
#include "tabledata/table_data_store.h"
#include "util/number_util.h"
#include "util/time_util.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

// Null stands both for a missing key and for a value that is not text. The pointer leads into
// `prop`, so it holds only while that JSON lives unchanged.
const std::string* Text(const Json& prop, const char* key) {
  auto it = prop.find(key);
  if (it == prop.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Error Coded(int64_t code, const Error& cause, Json data = Json()) {
  return Wrap400ErrResponse(cause, code, std::move(data), "");
}

Result<std::string> ParseTime(std::string_view pattern, const std::string& text) {
  auto t = util::ConvertStringToTime(pattern, text, util::Zone::Local());
  if (!t) return Fail(t.error());
  return t->Rfc3339();
}

// The date or time text as RFC 3339 text of the local instant (the form time columns read).
Status TreatTime(const Json& prop, Json& value) {
  const std::string* format = Text(prop, "format");
  if (format == nullptr) return Ok();
  const std::string text = value.get<std::string>();
  Result<std::string> out = Fail(Errorf("时间格式错误"));
  if (*format == "date" || *format == "time") {
    out = ParseTime(*format == "date" ? "YYYY-MM-DD" : "hh:mm:ss", text);
    // The fixed pattern goes first; if it fails, a pattern derived from the text itself gets a
    // second try, and its error is the one reported.
    if (!out) out = ParseTime(util::FormatTimeFormat(text), text);
  } else if (*format == "datetime") {
    out = ParseTime(util::FormatTimeFormat(text), text);
  } else if (*format == "custom") {
    const std::string* layout = Text(prop, "layout");
    if (layout == nullptr) return Ok();
    out = ParseTime(ReferenceLayoutPattern(*layout), text);
  } else {
    return Ok();
  }
  if (!out) return Fail(Coded(kCodeTimeParse, out.error()));
  value = std::move(*out);
  return Ok();
}

// The `dbType` decides: a text other than "Double" means integer, so the number 12.7 becomes 12
// while the text "12.7" is refused. Without a `dbType`, 12 stays an integer, 12.7 stays a float
// and the text "12" becomes the float 12.0.
Status TreatNumber(const std::string& key, const Json& prop, Json& value) {
  auto db_type = prop.find("dbType");
  const bool integer = db_type != prop.end() && db_type->is_string() && *db_type != "Double";
  const int64_t code = integer ? kCodeCustomInt : kCodeCustomFloat;
  const Json data{{"key", key}};
  Json v = value;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (integer) {
      int64_t n = 0;
      // The end check refuses trailing characters: "12a" parses as 12 but stops before the "a".
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return Fail(Coded(code, Errorf("strconv.ParseInt: parsing \"" + s + "\": invalid syntax"), data));
      }
      v = n;
    } else {
      char* end = nullptr;
      // strtod sets errno on a range error but never clears it, so an ERANGE left by an earlier
      // call would refuse a good number.
      errno = 0;
      const double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) {
        return Fail(Coded(code, Errorf("strconv.ParseFloat: parsing \"" + s + "\": invalid syntax"), data));
      }
      v = d;
    }
  }
  auto n = util::GetFloatNumber(v);
  if (!n) return Fail(Coded(code, n.error(), data));
  // A whole number sent as one stays the integer it is (a double would round it past 2^53), unless the column
  // holds decimals.
  const bool decimal_column = db_type != prop.end() && db_type->is_string() && *db_type == "Double";
  if (integer || (!decimal_column && v.is_number_integer())) {
    if (v.is_number_unsigned()) {
      // Past INT64_MAX the cast below would turn the number negative, so it is refused instead.
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Fail(schema::NumberOutOfRange(key));
      value = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      value = v.get<int64_t>();
    } else {
      // The range is tested on the truncated double because casting one outside int64 is
      // undefined.
      if (!schema::FitsInt64(std::trunc(*n))) return Fail(schema::NumberOutOfRange(key));
      value = static_cast<int64_t>(std::trunc(*n));
    }
  } else {
    value = *n;
  }
  return Ok();
}

// The walk over the document's properties; `unique` runs after each property's treatment (null: none).
template <class UniqueFn>
Status Treat(const entity::TableSchema& def, Json& doc, UniqueFn&& unique) {
  const Json* props = schema::Properties(def);
  if (props == nullptr || !doc.is_object()) return Ok();
  for (const auto& [key, prop] : props->items()) {
    if (!prop.is_object()) continue;
    auto it = doc.find(key);
    // Absent and null values skip the treatment and the uniqueness check alike.
    if (it == doc.end() || it->is_null()) continue;
    const std::string* type = Text(prop, "type");
    if (type == nullptr) continue;
    Json& value = *it;
    if (*type == "object" || *type == "array") {
      const std::string* relate_to = Text(prop, "relateTo");
      if (relate_to != nullptr || prop.contains("relate")) {
        if (auto st = util::FormatObjectToIDListMap(doc, key, "id"); !st) {
          return Fail(Coded(kCodeCustomRelate, st.error(), Json{{"relateTo", relate_to ? *relate_to : ""}}));
        }
      }
    } else if (*type == "number") {
      if (auto st = TreatNumber(key, prop, value); !st) return st;
    } else if (*type == "string") {
      if (value.is_string()) {
        if (auto st = TreatTime(prop, value); !st) return st;
      }
      const std::string* config = Text(prop, "config");
      if (config != nullptr && *config == "选择器" && !value.is_string()) {
        // The bound sits just under the int64 limit of about 9.22e18, which keeps the cast
        // defined; 3.0 becomes "3", and a number beyond the bound stays a number.
        if (auto n = util::GetFloatNumber(value); n && std::isfinite(*n) && std::fabs(*n) < 9.2e18) {
          value = std::to_string(static_cast<int64_t>(std::trunc(*n)));
        }
      }
    }
    // The value is looked up afresh because the relation step works on the whole document, and the
    // check must see the treated form.
    if (auto st = unique(key, prop, doc[key]); !st) return st;
  }
  return Ok();
}

Status Unique(const Ctx& ctx, const TableDataStore& store, std::string_view project, const entity::TableSchema& def,
              const Json& record_id, const std::string& key, const Json& prop, const Json& value) {
  auto u = prop.find("unique");
  if (u == prop.end() || !u->is_boolean() || !u->get<bool>() || value.is_null()) return Ok();
  return store.CheckUniqueField(ctx, project, def.id, record_id, key, value, prop.value("title", Json()));
}

}  // namespace

std::string ReferenceLayoutPattern(std::string_view layout) {
  // No token begins another, so their order does not affect the match: "2006-01-02 15:04" gives
  // "YYYY-MM-DD hh:mm".
  static const std::pair<std::string_view, std::string_view> kTokens[] = {
      {"2006", "YYYY"}, {"01", "MM"}, {"02", "DD"}, {"15", "hh"}, {"04", "mm"}, {"05", "ss"},
  };
  std::string out;
  for (size_t i = 0; i < layout.size();) {
    bool matched = false;
    for (const auto& [from, to] : kTokens) {
      if (layout.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += layout[i++];
  }
  return out;
}

Status CheckTablePropertyDefaultWithoutUnique(const entity::TableSchema& def, Json& doc) {
  return Treat(def, doc, [](const std::string&, const Json&, const Json&) { return Status(Ok()); });
}

Status CheckTablePropertyDefault(const Ctx& ctx, const TableDataStore& store, std::string_view project,
                                 const entity::TableSchema& def, Json& doc, const Json& record_id) {
  // The lambda borrows its captures by reference, which holds because Treat calls it only before
  // returning.
  return Treat(def, doc, [&](const std::string& key, const Json& prop, const Json& value) {
    return Unique(ctx, store, project, def, record_id, key, prop, value);
  });
}

}  // namespace core::tabledata
