#include "backup/source_list.h"

#include "backup/catalogue.h"
#include "frame/log/log.h"

namespace core::backup {

void SourceList::Add(const std::string& file, std::shared_ptr<const ModuleSource> source) {
  if (!source) return;
  // Export and restore walk the catalogue alone: a file it does not name would be kept and never used.
  if (!CatalogueEntryOf(file)) {
    unlisted_.push_back(file);
    log::Error("备份模块文件[{}]不在备份目录表中，不会被导出或恢复", file);
  }
  auto [it, added] = sources_.emplace(file, std::move(source));
  if (!added) log::Error("备份模块文件[{}]已有数据源，后加的被忽略", file);
}

}  // namespace core::backup
