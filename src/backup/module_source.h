// Where the export reads a module of a backup from and the restore writes it back to: one source per module file of
// "mongo", an adapter over the service that owns the module's items, handed in by the wiring. A source pages its
// items for the user the backup is taken for, under that service's own visibility rules, and adds the projection of
// its row type itself. Its write half (the restore's) lists the ids of the existing items and creates, replaces and
// deletes items given in their JSON form as the module file holds them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

// Who restores a module: the project, the requesting user and his address; the table of the records step.
struct ModuleWrite {
  std::string project;
  std::string user_id;
  std::string remote_addr;
  std::string table_id;
};

// The refusal of a write half that a source does not have.
inline constexpr const char* kNoRestoreText = "该模块不支持还原";

// The answer of a write that the rule leaves alone by design (the super administrator and his role are never
// deleted, replaced or created again): the run counts the item as skipped, not failed, and names it by `what`.
inline Error SkippedItem(std::string what) {
  Error e = Errorf(std::move(what));
  e.data = Json{{"skippedByRule", true}};
  return e;
}
inline bool IsSkippedItem(const Error& e) { return e.data.is_object() && e.data.value("skippedByRule", false); }

class ModuleSource {
 public:
  virtual ~ModuleSource() = default;
  virtual Result<ModulePage> List(const Ctx& ctx, const ModuleQuery& q) const = 0;
  // The table definitions only: one definition as the user may read it.
  virtual Result<Json> Get(const Ctx& ctx, const ModuleQuery& q, const std::string& id) const {
    return Fail(Errorf("不支持按标识读取"));
  }

  // ---- the write half, the restore's ----
  // Whether the source has it; a source without it is read by the export only.
  [[nodiscard]] virtual bool Writable() const { return false; }
  // The ids of the module's existing items, asked for with the projection {"id": 1} and no filter, in the order the
  // service answers them.
  [[nodiscard]] virtual Result<std::vector<std::string>> Ids(const Ctx& ctx, const ModuleWrite& w) const {
    return Fail(Errorf(kNoRestoreText));
  }
  [[nodiscard]] virtual Status Create(const Ctx& ctx, const ModuleWrite& w, const Json& item) const {
    return Fail(Errorf(kNoRestoreText));
  }
  [[nodiscard]] virtual Status Replace(const Ctx& ctx, const ModuleWrite& w, const std::string& id,
                                       const Json& item) const {
    return Fail(Errorf(kNoRestoreText));
  }
  [[nodiscard]] virtual Status Delete(const Ctx& ctx, const ModuleWrite& w, const std::string& id) const {
    return Fail(Errorf(kNoRestoreText));
  }
  // Several replaces in one call, one outcome per (id, item) in their order: the records of a table. Each item is
  // replaced as Replace replaces it; this default replaces them one by one.
  [[nodiscard]] virtual std::vector<Status> ReplaceMany(const Ctx& ctx, const ModuleWrite& w,
                                                        const std::vector<std::pair<std::string, Json>>& items) const {
    std::vector<Status> out;
    out.reserve(items.size());
    for (const auto& [id, item] : items) out.push_back(Replace(ctx, w, id, item));
    return out;
  }
  // Several creates in one call, one outcome per item in their order: the records of a table. Each item is created
  // as Create creates it; this default creates them one by one.
  [[nodiscard]] virtual std::vector<Status> CreateEach(const Ctx& ctx, const ModuleWrite& w,
                                                       const std::vector<Json>& items) const {
    std::vector<Status> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(Create(ctx, w, item));
    return out;
  }
  // One call for several items: the batches of the platform's modules.
  [[nodiscard]] virtual Status CreateMany(const Ctx& ctx, const ModuleWrite& w, const std::vector<Json>& items) const {
    return Fail(Errorf(kNoRestoreText));
  }
  // One call for every existing item (`ids`, as Ids answered them): the records of a table and the log plans.
  [[nodiscard]] virtual Status DeleteAll(const Ctx& ctx, const ModuleWrite& w,
                                         const std::vector<std::string>& ids) const {
    return Fail(Errorf(kNoRestoreText));
  }
};

// The sources by module file name ("dashboard.json", ..., and "<table id>.json" as kRecordFiles).
using ModuleSources = std::map<std::string, std::shared_ptr<const ModuleSource>>;
inline constexpr const char* kRecordFiles = "records";

}  // namespace core::backup
