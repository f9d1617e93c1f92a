// Backup and restore runs, periodic backup plans, the record archive and clean-up plans and the warning archive
// and clean-up plans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entity/convert.h"

namespace core::entity {

// The parts of a backup. All keys always written.
struct Item {
  bool file_server = false;
  bool html = false;
  bool mongodb = false;
  bool influxdb = false;
  CORE_ENTITY_RECORD(Item)
};

// The period of a backup plan. Both keys always written.
struct Cycle {
  int64_t count = 0;
  std::string unit;
  CORE_ENTITY_RECORD(Cycle)
};

// Row of table "backup": one backup (export) or restore (import) run. Its times are never absent: the zero time
// stands for "not set", so that the store fills them.
struct Backup {
  std::string id;
  std::string name;
  std::string status;
  std::string type;
  std::string log;
  std::string path;
  std::optional<std::string> table_ids;
  std::optional<std::string> table_titles;
  std::string project_id;
  std::optional<std::string> item;
  Time create_time;
  Time update_time;
  CORE_ENTITY_ROW(Backup)
};

struct BackupSchema {
  std::string id;
  std::string name;
  std::string status;
  std::string type;
  std::string log;
  std::string path;
  std::optional<std::vector<std::string>> table_ids;
  std::optional<std::vector<std::string>> table_titles;
  std::string create_time;
  std::string update_time;
  std::optional<Item> item;
  CORE_ENTITY_FORM(BackupSchema, Backup)
};

// Row of table "backup_cycle": a periodic backup plan.
struct BackupCycle {
  std::string id;
  std::string name;
  std::string file_name;
  std::optional<std::string> item;
  std::optional<std::string> cycle;
  std::optional<bool> disable;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(BackupCycle)
};

struct BackupCycleSchema {
  std::string id;
  std::string name;
  std::string file_name;
  bool disable = false;  // always written to the row; false is left out of the JSON text
  std::optional<Item> item;
  std::optional<Cycle> cycle;
  Json i18n_prop;
  CORE_ENTITY_FORM(BackupCycleSchema, BackupCycle)
};

// Row of table "archive_table_data_setting": moves the matching records of one table into its archive.
struct ArchiveTableDataSetting {
  std::string id;
  std::string name;
  std::optional<int64_t> interval;
  std::optional<bool> disable;
  std::optional<std::string> query;
  std::optional<std::string> table;
  std::optional<std::string> settings;
  std::optional<std::string> i18n_prop;
  CORE_ENTITY_ROW(ArchiveTableDataSetting)
};

struct ArchiveTableDataSettingSchema {
  std::string id;
  std::string name;
  std::optional<int64_t> interval;
  std::string table;
  std::optional<bool> disable;
  Json query;
  Json settings;
  Json i18n_prop;
  CORE_ENTITY_FORM(ArchiveTableDataSettingSchema, ArchiveTableDataSetting)
};

// Row of table "delete_table_data_setting": deletes the matching records of one table.
struct DeleteTableDataSetting {
  std::string id;
  std::string name;
  std::optional<int64_t> interval;
  std::optional<bool> disable;
  std::optional<bool> has_archive;
  std::optional<std::string> query;
  std::optional<std::string> table;
  std::optional<std::string> settings;
  std::optional<std::string> i18n_prop;
  std::optional<int64_t> duration;
  CORE_ENTITY_ROW(DeleteTableDataSetting)
};

struct DeleteTableDataSettingSchema {
  std::string id;
  std::string name;
  std::optional<int64_t> interval;
  std::string table;
  std::optional<bool> disable;
  Json query;
  std::optional<bool> has_archive;
  Json settings;
  Json i18n_prop;
  std::optional<int64_t> duration;
  CORE_ENTITY_FORM(DeleteTableDataSettingSchema, DeleteTableDataSetting)
};

// Row of table "archive_setting": a warning archive plan of the platform's warning service; no API form.
struct ArchiveSetting {
  std::string id;
  std::string name;
  std::optional<std::string> range;
  std::optional<std::string> type;
  std::optional<int64_t> interval;
  std::optional<bool> disabled;
  std::optional<std::string> status;
  std::optional<std::string> processed;
  std::optional<std::string> department;
  std::optional<std::string> table;
  std::optional<std::string> i18n_prop;
  std::optional<std::string> table_data;
  std::optional<std::string> department_filter;
  std::optional<std::string> condition;
  std::optional<int64_t> duration;
  CORE_ENTITY_ROW(ArchiveSetting)
};

// Row of table "delete_setting": a warning clean-up plan; no API form.
struct DeleteSetting {
  std::string id;
  std::string name;
  std::optional<std::string> range;
  std::optional<std::string> type;
  std::optional<int64_t> interval;
  std::optional<bool> disabled;
  std::optional<bool> has_archive;
  std::optional<std::string> status;
  std::optional<std::string> processed;
  std::optional<std::string> department;
  std::optional<std::string> table;
  std::optional<std::string> i18n_prop;
  std::optional<std::string> table_data;
  std::optional<std::string> department_filter;
  std::optional<std::string> condition;
  std::optional<int64_t> duration;
  CORE_ENTITY_ROW(DeleteSetting)
};

}  // namespace core::entity
