// The one list of the backup's module files: for each, its label in the messages, its place in the export and in
// the restore, how each of the two runs treats it and the restore rule it answers to. The export and the restore
// both walk it, and a module adds its sources (SourceList::Add) under the entry's key, so a module file is named
// here once: a source cannot name a file this list lacks. The places stay here rather than with each module because
// both orders interleave the modules (the restore writes the record module's catalogs before the dashboards' sites).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace core::backup {

// The module files, in the list's order; a module names the file its source serves by its key.
enum class FileKey : uint8_t {
  kDashboard,
  kCatalog,
  kComponent,
  kCron,
  kDataRecord,
  kDept,
  kMessage,
  kOauthApp,
  kResourceType,
  kRole,
  kScriptSetting,
  kSetting,
  kSite,
  kStyle,
  kSystemVariable,
  kTable,
  kTheme,
  kTableRecord,
  kRecords,
  kUser,
  kDataGroup,
  kDataInterface,
  kRule,
  kReport,
  kReportCopy,
  kFlow,
  kFlowTask,
};

// How the export writes a module file.
enum class ExportKind : uint8_t { kPaged, kSetting, kTables, kTableRecords, kRecords };

// How the restore applies its rule to a module file.
enum class RestoreKind : uint8_t {
  kEach,        // one call per item
  kSite,        // as kEach, but an empty backup list keeps the existing sites under kRenew
  kBulkDelete,  // as kEach, but kRenew deletes every existing item in one call (the log plans)
  kSetting,     // the one settings document: created for every rule, never deleted
  kTables,      // as kEach; the ids in the file list the tables of the records step
  kRecords,     // one file per listed table; kRenew deletes all of a table's records in one call
  kPlatform,    // the platform's modules: replaced and deleted one by one, created in batches
};

struct CatalogueEntry {
  FileKey key;
  const char* file;   // the module file, the sources' key ("user.json", or kRecordFiles)
  const char* label;  // the module's name in the messages
  int export_step;    // its place in the export, from 1; the progress after it is (step + 1) / 100
  ExportKind export_kind;
  bool stamped;      // the export writes the items' own times (the platform's modules keep none here)
  const char* rule;  // the restore rule key (two files may share one)
  int restore_step;  // its place in the restore, from 1; the progress after it is (step + 1) / 100
  RestoreKind restore_kind;
};

std::span<const CatalogueEntry> Catalogue();

// The entries in the export's order and in the restore's.
const std::vector<const CatalogueEntry*>& ExportOrder();
const std::vector<const CatalogueEntry*>& RestoreOrder();

// The entry of a module file, null when the catalogue has none.
const CatalogueEntry* CatalogueEntryOf(std::string_view file);
const CatalogueEntry& CatalogueEntryOf(FileKey key);

inline double ExportProgress(const CatalogueEntry& e) { return (e.export_step + 1) / 100.0; }
inline double RestoreProgress(const CatalogueEntry& e) { return (e.restore_step + 1) / 100.0; }

}  // namespace core::backup
