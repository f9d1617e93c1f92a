// The business side of the operation log: completing an entry (id, search names, acting user, message, address,
// level), the project's quota, and the writes. Every writer of log entries in the system takes the `Log` interface
// (oplog/writer/log_writer.h) as a shared pointer; `LogService` is the one implementation.
#pragma once

#include <mutex>
#include <set>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/log.h"
#include "frame/base/clock.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "oplog/writer/log_writer.h"

namespace core::user {
class CallerView;
}
namespace core::sql {
struct QueryOption;
}
namespace core::cache {
class Caches;
}
namespace core::entity {
struct User;
struct Setting;
}
namespace core::http {
class Context;
}

namespace core::oplog {

struct LogRules;

class LogStore;
struct LogPage;
class ExportWriter;

// One record selector of a caller: every record of a table, or the listed ones.
struct LogSelector {
  std::string table_id;
  Json data;  // the record ids, null when none are listed
  bool all = false;
};

// What the log reads need of the callers' permission contexts: their record selectors, their login context and
// the records that departments grant. The record subsystem's permission service answers them (the app hands it
// in); tests hand in fixed answers.
class LogPermissions {
 public:
  virtual ~LogPermissions() = default;
  virtual Result<std::vector<LogSelector>> GetFilterIDs(const Ctx& ctx, std::string_view project,
                                                        const std::string& user_id) const = 0;
  virtual Result<Json> GetUserInfo(const Ctx& ctx, std::string_view project, const entity::User& user) const = 0;
  // An empty table id reads the built-in departments.
  virtual Result<std::vector<LogSelector>> QueryTableDataDeptByDept(const Ctx& ctx, std::string_view project,
                                                                    const std::string& table_id,
                                                                    const Json& dept_ids) const = 0;
};

// What the reads under a caller's rights need beside the store.
struct LogReadDeps {
  std::shared_ptr<const LogPermissions> permissions;  // null: every non-root reader fails
  std::shared_ptr<cache::Caches> caches;              // the administrator answers; null: asked every time
  std::string root_user;                              // `Root.UserName`
  // The exports: the TrueType font file of the PDF (`OperationLog.ExportFont`; empty: the distribution's
  // WenQuanYi Micro Hei) and the folder their files are written into before they are sent (empty: the HTTP
  // server's upload folder).
  std::string export_font;
  std::string export_folder;
  // The caller view the item-level checks ask (null: a view over the store and the caches).
  std::shared_ptr<const user::CallerView> callers;
};

// Which steps of the filter rewrite a list runs: the live log runs them all, its archive twin some.
struct RewriteSwitches {
  bool text_search = true;        // "data"/"logObj" "$regex" searches go to the search name columns
  bool distinct = true;           // "distinct" keeps the latest entry per value
  bool drop_log_obj = true;       // "logObj" leaves the filter at the end
  bool empty_without_selectors = false;  // a reader without record selectors gets nothing
  std::string table = "log";      // the table "distinct" groups
};

class LogService final : public Log {
 public:
  // `clock`: the present of written entries and of the exports' names and times.
  LogService(std::shared_ptr<const LogStore> store, std::shared_ptr<Clock> clock, LogReadDeps reads = {});

  Status Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
                entity::LogSchema& entry) const override;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id,
                const entity::LogSchema& entry) const override;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                 const entity::LogSchema& entry) const override;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const override;
  Result<entity::Log> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override;
  Result<entity::Log> GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const override;
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                   const std::string& id) const override;
  Result<LogList> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                        sql::QueryOption& option) const override;
  // The entries are read in pages of kExportPage within the option's own skip and limit and written into a file
  // of the export folder as they come; the file is removed once it is open for the reply.
  Status Export(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
                const std::string& type, sql::QueryOption& option, http::Context& c) const override;
  static constexpr int64_t kExportPage = 1000;

  // The rewrite of a list's option for the caller, shared with the archive's list: the searches, the latest entry
  // per value, the caller's visibility, the joins the filter names and its relation, department and time keys.
  // False when a department key leaves nothing to answer (the store is then not to be asked).
  Result<bool> Rewrite(const Ctx& ctx, std::string_view project, const std::string& user_id,
                       sql::QueryOption& option, const RewriteSwitches& switches) const;
  // Root and administrators see every entry.
  Result<bool> SeesAll(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // Whether `user_id` may see the entry of that id in `table` ("log" or its archive twin): root and administrators
  // always; others through their record selectors, then the permissions they hold and the entries of no record.
  // `empty_without_selectors`: a reader without record selectors sees nothing.
  Result<bool> MaySee(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                      std::string_view table, bool empty_without_selectors) const;
  // The entries of a page in their API form, each holding what the projection selected.
  static Result<std::vector<Json>> Forms(const LogPage& page, const Json& projection);

  // What Create would store, without storing it: the entry completed in place and its level set by its type, as
  // the row the store would be sent; none when the project's maximum is reached or its log-save rule switches the
  // type off.
  Result<std::optional<entity::Log>> Admit(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                                           const std::string& user_id, entity::LogSchema& entry) const;

  // Builds the read-back from the row it has just written instead of reading it again.
  Result<std::optional<entity::Log>> CreateStored(const Ctx& ctx, std::string_view project,
                                                  const std::string& remote_addr, const std::string& user_id,
                                                  entity::LogSchema& entry) const override;

  // The completion steps before the rules: id, search names, acting user, message, address and the renamed
  // dictionary type. Pure; exposed for the writers that store through the store directly.
  static void Complete(const std::string& remote_addr, const std::string& user_id, entity::LogSchema& entry);

 private:
  // Create's steps; `written` receives the row as it was sent to the store, `stored` whether it was stored.
  Status Write(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
               entity::LogSchema& entry, entity::Log* written, bool* stored) const;

  // The quota and the level over a completed entry, under the settings row the store keeps: the row to store with
  // that settings row, none at the maximum.
  struct Ruled {
    entity::Log row;
    std::shared_ptr<const LogRules> rules;
  };
  Result<std::optional<Ruled>> Rules(const Ctx& ctx, std::string_view project, entity::LogSchema& entry) const;

  // Widens the project's log tables to the model once per process (tables made when the id columns were narrower
  // refuse longer ids); whether this call ran the migration.
  bool WidenOnce(const Ctx& ctx, std::string_view project) const;

  // The alternatives that let a restricted reader see an entry: his selectors, then the permissions he holds and
  // the entries of no record.
  Result<Json> Visibility(const Ctx& ctx, std::string_view project, const std::string& user_id,
                          const std::vector<LogSelector>& selectors) const;

  // Writes the entries the (rewritten) option selects into the export, page after page.
  Status ExportEntries(const Ctx& ctx, std::string_view project, const std::string& user_id,
                       sql::QueryOption& option, ExportWriter& out) const;
  // The export without its record: the file written and sent.
  Status ExportFile(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& type,
                    sql::QueryOption& option, http::Context& c) const;

  std::shared_ptr<const LogStore> store_;
  std::shared_ptr<Clock> clock_;
  LogReadDeps reads_;
  mutable std::mutex widen_mu_;
  mutable std::set<std::string, std::less<>> widened_;
};

}  // namespace core::oplog
