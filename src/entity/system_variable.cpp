/*
 * Converts a system variable between a typed JSON value and the text its row stores. On the way
 * in, ToEntity first turns an integer boolean into a real one, then the converter checks the value
 * against the declared type and writes its text. On the way out, the converter parses the text by
 * the type held in the row. ValueText and ReadValue are the two halves of one format: whatever the
 * first writes, the second has to accept.
 */
#include "entity/system_variable.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "entity/catalog.h"
#include "util/number_text.h"
#include "util/number_util.h"

namespace core::entity {
namespace {

RowTable<SystemVariable> SystemVariableColumns() {
  using R = SystemVariable;
  RowTable<R> t("system_variable");
  // uid is unique besides the id; name is not, so two variables may share a name.
  t.Col(&R::id, "id", Text().Primary().NotNull().Unique(), "系统变量唯一标识")
      .Col(&R::name, "name", Text().NotNull(), "系统变量名称")
      .Col(&R::type, "type", Text().NotNull(), "系统变量类型")
      .Col(&R::uid, "uid", Text().NotNull().Unique(), "系统变量编号")
      .Col(&R::value, "value", Text().NotNull(), "值")
      .Col(&R::create_time, "createTime", TimeCol().NotNull().CreateTime(), "创建时间")
      .Col(&R::catalog_id, "catalog", Text(24).Index(), "目录ID", "catalogID")
      .Attached(&R::catalog, "catalog")
      .Col(&R::i18n_prop, "i18nProp", Text(), "i18nProp");
  return t;
}

JsonTable<SystemVariableSchema> SystemVariableFormJson() {
  using S = SystemVariableSchema;
  JsonTable<S> t("SystemVariableSchema");
  // value has no kind flag such as kObj because its JSON kind depends on the variable's type.
  t("id", &S::id)("name", &S::name)("type", &S::type)("uid", &S::uid)("value", &S::value, kOmitNull)(
      "createTime", &S::create_time)("catalog", &S::catalog)("i18nProp", &S::i18n_prop, kObj);
  return t;
}

// The value tested against its type, as the text the row stores. Empty for an unknown type (refused before).
Result<std::string> ValueText(const std::string& type, const Json& v) {
  // A date is tested only for being a string; its format is not examined here.
  if (type == "date") {
    if (!v.is_string()) return Fail(Errorf("传入值不是时间字符串"));
    return v.get<std::string>();
  }
  if (type == "array") {
    if (!v.is_array()) return Fail(Errorf("传入值不是数组"));
    auto text = EncodeJson(v);
    return text ? *text : std::string();
  }
  if (type == "number") {
    if (!util::GetFloatNumber(v)) return Fail(Errorf("传入值不是数字"));
    // The text depends on the JSON kind of the number: the integer 1000000 is stored as "1000000",
    // the float 1000000.0 as "1e+06".
    return FormatVariableNumber(v);
  }
  if (type == "object") {
    if (!v.is_object()) return Fail(Errorf("传入值不是对象"));
    auto text = EncodeJson(v);
    return text ? *text : std::string();
  }
  if (type == "string") {
    if (!v.is_string()) return Fail(Errorf("传入值不是字符串"));
    return v.get<std::string>();
  }
  if (type == "boolean") {
    if (!v.is_boolean()) return Fail(Errorf("传入值不是布尔类型"));
    return std::string(v.get<bool>() ? "true" : "false");
  }
  return std::string();
}

// A type the value can be read by; any other would be stored with its value dropped.
bool KnownVariableType(const std::string& type) {
  // This list has to match the branches of ValueText and ReadValue. A type added only here would
  // pass the check and be stored with an empty text.
  return type == "date" || type == "array" || type == "number" || type == "object" || type == "string" ||
         type == "boolean";
}

// The stored text read by the type; nullopt when it cannot be read.
std::optional<Json> ReadValue(const std::string& type, const std::string& text) {
  // The text is wrapped as it is, so a string variable holding 12 comes back as "12" and not as a
  // number.
  if (type == "date" || type == "string") return Json(text);
  if (type == "array" || type == "object") {
    auto v = DecodeJson(text);
    if (!v) return std::nullopt;
    // Valid JSON of the wrong kind is refused too: [1] stored under "object" gives nullopt.
    if (type == "array" ? !v->is_array() : !v->is_object()) return std::nullopt;
    return *v;
  }
  if (type == "number") {
    // strtod skips leading blanks, so " 5" would pass without this test. For an empty text it
    // consumes nothing, and the end test below would then hold and yield 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by an
    // earlier call would reject a good number.
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "12abc" stops after two characters and is refused. ERANGE
    // refuses values a double cannot hold, such as 1e999.
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
    // The result is a double even when an integer was stored, so "5" reads as 5.0.
    return Json(d);
  }
  if (type == "boolean") {
    // More spellings are read than ValueText writes, which is only "true" and "false". The match
    // is exact, so "tRUE" or "yes" is unreadable.
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return Json(true);
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
      return Json(false);
    return std::nullopt;
  }
  return std::nullopt;
}

const Converter<SystemVariableSchema, SystemVariable>& SystemVariableConv() {
  using S = SystemVariableSchema;
  using R = SystemVariable;
  static const Converter<S, R> c = [] {
    Converter<S, R> c("systemVariableSchema", "systemVariable");
    c.Copied(&S::id, &R::id)
        .Copied(&S::name, &R::name)
        .Copied(&S::type, &R::type)
        .Custom(
            [](const S& s, R& r) -> Status {
              // Without a type the value is not examined and the row's text stays as it was.
              if (s.type.empty()) return Ok();
              // This test comes before the null test, so an unknown type is an error even when no
              // value is given.
              if (!KnownVariableType(s.type)) return Fail(Errorf(fmt::format("不支持的类型 {}", s.type)));
              if (s.value.is_null()) return Ok();
              auto text = ValueText(s.type, s.value);
              if (!text) return Fail(text.error());
              r.value = std::move(*text);
              return Ok();
            },
            [](const R& r, S& s) {
              // An empty text means no value, whatever the type, and leaves the form's value
              // untouched.
              if (r.value.empty()) return Ok();
              // An unreadable text is not an error: the form keeps its value and the rest of the
              // row is still converted.
              if (auto v = ReadValue(r.type, r.value)) s.value = std::move(*v);
              return Ok();
            })
        .Copied(&S::uid, &R::uid)
        .CreateTime(&S::create_time, &R::create_time)
        .Ref(&S::catalog, &R::catalog_id, &R::catalog, "catalog")
        .JsonText(&S::i18n_prop, &R::i18n_prop, "I18nProp", kObj);
    return c;
  }();
  return c;
}

}  // namespace

std::string FormatVariableNumber(const Json& number) {
  if (number.is_number_integer()) return std::to_string(number.get<int64_t>());
  if (number.is_number_unsigned()) return std::to_string(number.get<uint64_t>());
  return util::FormatFloatG(number.get<double>());
}

// Only the row side uses a macro. The form's methods are written out below because ToEntity has a
// step of its own before the converter runs.
CORE_ENTITY_ROW_IMPL(SystemVariable, "system_variable", SystemVariableColumns)

Result<SystemVariable> SystemVariableSchema::ToEntity() {
  // A boolean given in process as the integer 1 or 0 is taken as true or false, here as in the row.
  if (type == "boolean" && (value.is_number_integer() || value.is_number_unsigned())) {
    // This must run before the conversion, since ValueText accepts only real booleans. Another
    // integer, such as 2, is left alone and refused there. The form itself is changed, which is
    // why the method is not const.
    if (value == 1) value = true;
    else if (value == 0) value = false;
  }
  return SystemVariableConv().ToEntity(*this);
}

Status SystemVariableSchema::FromEntity(const SystemVariable* row) {
  return SystemVariableConv().FromEntity(row, *this);
}

const JsonTable<SystemVariableSchema>& SystemVariableSchema::JsonFields() {
  // Built on the first call and then shared by ToJson and FromJson.
  static const JsonTable<SystemVariableSchema> t = SystemVariableFormJson();
  return t;
}

}  // namespace core::entity
