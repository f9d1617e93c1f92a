// Where the export reads a module of a backup from: one source per module file of "mongo", an adapter over the
// service that owns the module's items, handed in by the wiring. A source pages its items for the user the backup
// is taken for, under that service's own visibility rules, and adds the projection of its row type itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::backup {

struct ModuleQuery {
  std::string project;
  std::string user_id;
  std::string token;     // the request token of the export (the dashboards pass it on)
  std::string table_id;  // the table of the configuration-record and record modules
  // Columns asked for beside the row type's own (the table's function names and property keys).
  std::vector<std::string> columns;
  int64_t limit = 1000;
  int64_t skip = 0;
  bool with_count = true;
  // Where the page continues: the previous page's `last` (null: by position, at `skip`). A source that cannot
  // continue from it reads by position.
  Json after;
};

struct ModulePage {
  int64_t total = 0;  // the count of the first page: the module's total
  std::vector<Json> items;
  // The source's mark of the page's last item, for a next page to continue after (null: that page goes by position).
  Json last;
};

class ModuleSource {
 public:
  virtual ~ModuleSource() = default;
  virtual Result<ModulePage> List(const Ctx& ctx, const ModuleQuery& q) const = 0;
  // The table definitions only: one definition as the user may read it.
  virtual Result<Json> Get(const Ctx& ctx, const ModuleQuery& q, const std::string& id) const {
    return Fail(Errorf("不支持按标识读取"));
  }
};

// The sources by module file name ("dashboard.json", ..., and "<table id>.json" as kRecordFiles).
using ModuleSources = std::map<std::string, std::shared_ptr<const ModuleSource>>;
inline constexpr const char* kRecordFiles = "records";

}  // namespace core::backup
