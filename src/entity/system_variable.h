// System variables: project-wide named values of a declared type, stored as text.
#pragma once

#include <optional>
#include <string>

#include "entity/convert.h"

namespace core::entity {

struct Catalog;
struct CatalogSchema;

// Row of table "system_variable".
struct SystemVariable {
  std::string id;
  std::string name;
  std::string type;  // "date", "array", "number", "object", "string" or "boolean"
  std::string uid;
  std::string value;  // the value in text form
  std::optional<Time> create_time;
  std::string catalog_id;
  Ptr<Catalog> catalog;  // attached
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(SystemVariable)
};

struct SystemVariableSchema {
  std::string id;
  std::string name;
  std::string type;
  std::string uid;
  Json value;  // of the kind its type names
  std::string create_time;
  Ptr<CatalogSchema> catalog;
  Json i18n_prop;

  // Tests the value against the type and stores its text. A boolean given as the integer 1 or 0 becomes true or
  // false in this form too.
  Result<SystemVariable> ToEntity();
  Status FromEntity(const SystemVariable* row);
  Status FromEntity(const SystemVariable& row) { return FromEntity(&row); }
  static const JsonTable<SystemVariableSchema>& JsonFields();
  Json ToJson() const { return JsonFields().Encode(*this); }
  Status FromJson(const Json& j) { return JsonFields().Decode(j, *this); }
};

// The text of a number value: integers in decimal, floats in the shortest form, in exponent form with a sign and
// at least two exponent digits when the decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05, 123456).
std::string FormatVariableNumber(const Json& number);

}  // namespace core::entity
