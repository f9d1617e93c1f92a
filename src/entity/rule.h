// Alarm rules of the platform's warning service as stored in the project database, and the rule records that
// travel in the warning settings of tables and records and in the warning service's answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entity/common.h"
#include "entity/convert.h"

namespace core::entity {

// Row of table "rule".
struct RuleTable {
  std::string id;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> description;
  std::optional<std::string> range;
  std::optional<std::string> settings;
  std::optional<std::string> warn_type;
  std::optional<std::string> level;
  std::optional<std::string> warn_interval_obj;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(RuleTable)
};

struct RuleTableSchema {
  std::string id;
  std::string name;
  std::string description;
  std::string type;
  Json range;
  Json settings;
  std::optional<std::vector<std::string>> warn_type;
  std::string level;
  Json warn_interval_obj;
  Json i18n_prop;
  CORE_ENTITY_FORM(RuleTableSchema, RuleTable)
};

// A data point a rule reads, or a record a rule includes or excludes. The table is always written.
struct ExtraTagForRule {
  std::string id;
  std::string name;
  GeneralTable table;
  CORE_ENTITY_RECORD(ExtraTagForRule)
};

// Suppression settings of a rule. All keys always written.
struct BlockSetting {
  bool disable = false;
  std::string type;
  std::optional<std::vector<ExtraTagForRule>> block_list;
  CORE_ENTITY_RECORD(BlockSetting)
};

// Scheduled execution of a rule. Both keys always written.
struct ExecutionSetting {
  std::string cron_expression;
  bool disable = false;
  CORE_ENTITY_RECORD(ExecutionSetting)
};

// One rule of a table's or data point's warning settings.
struct Rule {
  std::string id;
  std::string level;
  Json type;
  std::string description;
  Json logic;
  std::string formula_logic;
  double interval = 0;
  bool disable = false;
  bool handle = false;
  bool alert = false;
  std::vector<ExtraTagForRule> extra_tags;
  Json delay;
  Json delay_full;
  double dead_zone = 0;
  bool once = false;
  bool once_before_recover = false;
  std::string list_type;
  std::vector<ExtraTagForRule> black_list;
  std::vector<ExtraTagForRule> white_list;
  std::string audio;
  Json times_of_play;
  std::vector<std::string> field_name;
  Json timeout_setting;          // always written
  BlockSetting block_setting;    // always written
  ExecutionSetting execution_setting;  // always written
  Json trigger_limit;            // always written
  Json delay_trigger_limit;      // always written
  CORE_ENTITY_RECORD(Rule)
};

// A record with its table. All keys always written.
struct GeneralDataOutput {
  std::string id;
  std::string name;
  GeneralTable table;
  CORE_ENTITY_RECORD(GeneralDataOutput)
};

// A data point a rule applies to. All keys always written.
struct RuleTag {
  GeneralTable table;
  GeneralDataOutput table_data;
  std::string id;
  std::string name;
  CORE_ENTITY_RECORD(RuleTag)
};

// Where a rule applies. All keys always written.
struct ApplyRange {
  std::string type;
  std::optional<std::vector<RuleTag>> tags;
  CORE_ENTITY_RECORD(ApplyRange)
};

// A rule as the warning service answers it, with where it applies. All keys always written.
struct RuleDetailOutput {
  std::string id;
  std::string type;
  Json settings;
  std::string name;
  std::optional<std::vector<GeneralTable>> table;
  std::optional<std::vector<GeneralDataOutput>> table_data;
  ApplyRange range;
  CORE_ENTITY_RECORD(RuleDetailOutput)
};

}  // namespace core::entity
