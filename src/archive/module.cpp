#include "archive/module.h"

#include "frame/http/route_table.h"

namespace core::archive {

Module::Module(ModuleDeps deps)
    : deps_(std::move(deps)),
      writers_(std::make_shared<SettingWriters>(deps_.db, deps_.caches, deps_.root_user)),
      archive_store_(std::make_shared<TableDataSettingStore>(deps_.db, ArchiveSetting::Row::Model())),
      clean_store_(std::make_shared<TableDataSettingStore>(deps_.db, CleanSetting::Row::Model())),
      archive_service_(std::make_shared<TableDataArchiveService>(archive_store_, writers_)),
      clean_service_(std::make_shared<TableDataCleanService>(clean_store_, writers_)),
      archive_api_(deps_.auther, archive_service_),
      clean_api_(deps_.auther, clean_service_) {}

void Module::Routes(http::RouteTable& routes) {
  // The clean-up group registers before the archive group.
  routes.Add(clean_api_.Rows());
  routes.Add(archive_api_.Rows());
}

}  // namespace core::archive
