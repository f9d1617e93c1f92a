// Records nested in several API forms: table references, record selections and id-name pairs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

// A table reference; both keys always written.
struct GeneralTable {
  std::string id;
  std::string title;
  CORE_ENTITY_RECORD(GeneralTable)
};

// A record chosen in a selection: the id of any JSON kind and the name, each left out when empty.
struct GeneralIDNameInterface {
  Json id;
  std::string name;
  CORE_ENTITY_RECORD(GeneralIDNameInterface)
};

// A data scope: a table, how its records are chosen, the chosen records and a filter document. All keys always
// written.
struct DataSetting {
  GeneralTable table;
  std::string select_type;
  std::optional<std::vector<GeneralIDNameInterface>> select_record;
  Json query;
  CORE_ENTITY_RECORD(DataSetting)
};

// Id-name pairs of the flow trigger settings; each key left out when empty.
struct GeneralIDName {
  std::string id;
  std::string name;
  CORE_ENTITY_RECORD(GeneralIDName)
};

struct GeneralIDNameValue {
  std::string id;
  std::string name;
  Json value;
  CORE_ENTITY_RECORD(GeneralIDNameValue)
};

}  // namespace core::entity
