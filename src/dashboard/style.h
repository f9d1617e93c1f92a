// The styles of the front end: a named visual style with its code, configuration, dark-mode flag, primary settings
// and chart settings. The row type and the API form belong to this catalog alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "entity/convert.h"

namespace core::dashboard {

// The table of styles; the row type and the store share it.
inline constexpr std::string_view StyleTable = "style";

// Row of table "style". The four settings are JSON columns of the database's JSON type, each holding an object
// (as JSON text here); a setting that is absent or empty is NULL.
struct Style {
  std::string id;
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> config;
  std::optional<bool> is_dark;
  std::optional<std::string> primary;
  std::optional<std::string> chart;
  CORE_ENTITY_ROW(Style)
};

// API form: the same keys, the four settings as JSON objects; every key is left out when empty.
struct StyleSchema {
  std::string id;
  std::string name;
  Json code;
  Json config;
  std::optional<bool> is_dark;
  Json primary;
  Json chart;
  // A setting is stored only when it is an object with at least one key; an object always encodes, so the
  // conversion to the row does not fail in practice.
  CORE_ENTITY_FORM(StyleSchema, Style)
};

}  // namespace core::dashboard
