// The business service of the record archive and clean-up settings. The two kinds are one design: everything is
// written once over a small kind struct that names what differs (table and row type, API form, route group and
// the handler's operation names).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/table_data_setting_store.h"
#include "entity/backup.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::cache {
class Caches;
}

namespace core::archive {

// The operations of a kind, in the order of its routes: list, read, create, change, replace, delete.
enum SettingOp : size_t { kQuery, kGet, kCreate, kUpdate, kReplace, kDelete, kSettingOpCount };
using SettingOpNames = std::array<std::string_view, kSettingOpCount>;

// Archive settings: which records of a table move into its archive twin, and after how many days.
struct ArchiveSetting {
  using Row = entity::ArchiveTableDataSetting;
  using Form = entity::ArchiveTableDataSettingSchema;
  static constexpr std::string_view kGroup = "/core/tabledataarchive";
  static constexpr std::string_view kHandler = "TableDataArchiveAPI";
  static constexpr std::string_view kWhat = "record archive setting";
  static constexpr SettingOpNames kHandlerOps = {
      "QueryArchiveTableDataSetting",  "GetArchiveTableDataSetting",     "CreateArchiveTableDataSetting",
      "UpdateArchiveTableDataSetting", "ReplaceArchiveTableDataSetting", "DeleteArchiveTableDataSetting"};
  static constexpr SettingOpNames kServiceOps = kHandlerOps;
};

// Clean-up settings: which records of a table (and of its twin) are deleted, after how many days.
struct CleanSetting {
  using Row = entity::DeleteTableDataSetting;
  using Form = entity::DeleteTableDataSettingSchema;
  static constexpr std::string_view kGroup = "/core/tabledataclean";
  static constexpr std::string_view kHandler = "TableDataCleanAPI";
  static constexpr std::string_view kWhat = "record clean-up setting";
  static constexpr SettingOpNames kHandlerOps = {
      "QueryDeleteTableDataSetting",  "GetDeleteTableDataSetting",     "CreateDeleteTableDataSetting",
      "UpdateDeleteTableDataSetting", "ReplaceDeleteTableDataSetting", "DeleteDeleteTableDataSetting"};
  static constexpr SettingOpNames kServiceOps = {"QueryDeleteSetting",  "GetDeleteSetting",     "CreateDeleteSetting",
                                                 "UpdateDeleteSetting", "ReplaceDeleteSetting", "DeleteDeleteSetting"};
};

template <class Form>
struct SettingPage {
  int64_t total = 0;
  std::vector<Form> items;
};

template <class Kind>
class TableDataSettingService {
 public:
  using Form = typename Kind::Form;
  using Row = typename Kind::Row;
  using Page = SettingPage<Form>;

  explicit TableDataSettingService(std::shared_ptr<const TableDataSettingStore> store);

  // Writes are for the root user and the project's administrators (the rows' right: the nightly jobs run every
  // setting as the root user, so a setting is as strong as a root run over its table). On success the form carries
  // the setting's id (a fresh one when it had none).
  Status Create(const Ctx& ctx, std::string_view project, Form& form) const;
  // Changes only what the form carries; the id is the path's.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, Form form) const;
  // Writes the whole row under the path's id (absent fields cleared), inserting it when no row has the id.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form form) const;
  // An id that no setting has deletes nothing and succeeds.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // An id that no setting has gives the empty form.
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The settings of the option, only the projected columns filled ("id" always).
  Result<Page> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q) const;

 private:
  Status Write(const Ctx& ctx, std::string_view project, const std::string& id, Form form, bool replace) const;
  Result<Row> Load(const Ctx& ctx, std::string_view project, const std::string& id) const;

  std::shared_ptr<const TableDataSettingStore> store_;
};

using TableDataArchiveService = TableDataSettingService<ArchiveSetting>;
using TableDataCleanService = TableDataSettingService<CleanSetting>;

extern template class TableDataSettingService<ArchiveSetting>;
extern template class TableDataSettingService<CleanSetting>;

}  // namespace core::archive
