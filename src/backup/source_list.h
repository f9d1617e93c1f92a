// The module sources a backup is built from, gathered from the modules: each module that owns items of a backup is
// also a SourceModule and adds, through its BackupSources hook, one source per module file of the items it owns. The
// list hands every module what the backup shares with all of them: the store where the restore writes back the items'
// own times and link rows, the user the restore writes as where a service needs one, and the pool the restore's
// follow-up work runs on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/catalogue.h"
#include "backup/module_source.h"

namespace core::sql {
class Client;
}
namespace core::task {
class Pool;
}

namespace core::backup {

struct SourceContext {
  // Where the restore writes back the creation and change times and the link rows of the items it writes (null:
  // the services' own times stay, and no link rows are read or written).
  std::shared_ptr<sql::Client> db;
  // `Root.UserName`: the roles are read and written as him, and the restore leaves his own user as it is.
  std::string root_user;
  std::shared_ptr<task::Pool> pool;  // where the restored records' change-log entries are written behind them
};

class SourceList {
 public:
  explicit SourceList(SourceContext context = {}) : context_(std::move(context)) {}

  [[nodiscard]] const SourceContext& Context() const { return context_; }
  [[nodiscard]] const std::shared_ptr<sql::Client>& Db() const { return context_.db; }

  // Adds the source of the catalogue's module file `file`. A file has one source: a second one for the same file is
  // refused and logged, the first stays.
  void Add(FileKey file, std::shared_ptr<const ModuleSource> source);

  ModuleSources Take() { return std::move(sources_); }

 private:
  SourceContext context_;
  ModuleSources sources_;
};

// The backup's side of a module (the frame's Module knows nothing of backups): a module owning module files of a
// backup derives from it too, and the composition root asks every module that does.
class SourceModule {
 public:
  virtual ~SourceModule() = default;
  // Adds the backup sources of the module's items, one per module file it owns whose service is built.
  virtual void BackupSources(SourceList& sources) = 0;
};

}  // namespace core::backup
