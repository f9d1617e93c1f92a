/*
 * Keys each module's source by the file name of its catalogue entry; a null source is dropped
 * without a log line.
 */
#include "backup/source_list.h"

#include "frame/log/log.h"

namespace core::backup {

void SourceList::Add(FileKey file, std::shared_ptr<const ModuleSource> source) {
  if (!source) return;
  const char* name = CatalogueEntryOf(file).file;
  auto [it, added] = sources_.emplace(name, std::move(source));
  if (!added) log::Error("备份模块文件[{}]已有数据源，后加的被忽略", name);
}

}  // namespace core::backup
