// The system variable service: checks and writes the variables of a project, keeps the cached variables
// consistent, logs every change a person makes and announces each logged change on the broker: first the log
// entry on "logHandle/<project>/<log id>", then the variable on "systemvariable/<project>/<variable id>". Both
// notices go out only for an entry that was stored (a project at its log limit, or whose log-save rule skips the
// kind, announces nothing). Calls of the request type "service" are neither logged nor announced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/system_variable.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "settings/system_variable_store.h"
#include "sql/query_option.h"

namespace core::cache {
class Caches;
}
namespace core::mq {
class MQ;
}
namespace core::oplog {
class Log;
}

namespace core::settings {

// The request type of other services and of the backup restore: no change log, no notices.
inline constexpr std::string_view kRequestTypeService = "service";

// The log types of the changes.
inline constexpr std::string_view kLogVariableAdd = "系统变量增加";
inline constexpr std::string_view kLogVariableEdit = "系统变量修改";
inline constexpr std::string_view kLogVariableDelete = "系统变量删除";

class SystemVariableService {
 public:
  // `log` and `mq` may be null: nothing is logged, respectively announced; `caches` null: nothing is dropped.
  SystemVariableService(std::shared_ptr<const SystemVariableStore> store, std::shared_ptr<const oplog::Log> log,
                        std::shared_ptr<mq::MQ> mq, std::shared_ptr<cache::Caches> caches);

  // Creates the variable; `doc.id` is filled with a fresh object id when empty, so the caller can answer it.
  Status Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                std::string_view request_type, const std::string& user_id, entity::SystemVariableSchema& doc) const;
  // Writes the set fields of `doc` onto the variable `id`; the others keep their stored values.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                std::string_view request_type, const std::string& id, const std::string& user_id,
                const entity::SystemVariableSchema& doc) const;
  // Replaces the variable `id` whole, keeping its creation time.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                 std::string_view request_type, const std::string& id, const std::string& user_id,
                 const entity::SystemVariableSchema& doc) const;
  // The variable; the empty form when no variable has the id.
  Result<entity::SystemVariableSchema> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  struct List {
    int64_t count = 0;
    std::vector<entity::SystemVariableSchema> items;
  };
  // The variables the option selects (id, name, uid and type always; more when its projection names them) and the
  // total when the option asks for it.
  Result<List> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                std::string_view request_type, const std::string& id, const std::string& user_id) const;

  const SystemVariableStore& Store() const { return *store_; }

  // Drops the variable's cached entries in process and in Redis. A variable that was never cached has nothing to
  // drop, so the outcome does not concern the caller.
  void DropCache(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  // The change log and its two notices. `old_data` absent: the entry of a deletion, without old data. Failures end
  // it without reaching the caller: the change itself is stored.
  void WriteLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr, const std::string& user_id,
                std::string_view type, const std::string& id, const Json& content,
                const std::optional<Json>& old_data) const;
  // The stored variable as a form, for the log's old data.
  Result<Json> StoredForm(const Ctx& ctx, std::string_view project, const std::string& id) const;

  std::shared_ptr<const SystemVariableStore> store_;
  std::shared_ptr<const oplog::Log> log_;
  std::shared_ptr<mq::MQ> mq_;
  std::shared_ptr<cache::Caches> caches_;
};

}  // namespace core::settings
