// The writing interface of the operation log: what every writer of log entries in the system holds (as a shared
// pointer to `Log`), apart from the log itself. A library of its own so that a writer links this interface and not
// the log, which reads the settings, the schema and the users that write entries in turn; `oplog::LogService`
// (oplog/log_service.h) is the one implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entity/log.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::sql {
struct QueryOption;
}
namespace core::http {
class Context;
}

namespace core::oplog {

// The answer of a list: the total, and the entries in their API form (or the grouped rows as read).
struct LogList {
  int64_t total = 0;
  std::vector<Json> items;
};

class Log {
 public:
  virtual ~Log() = default;

  // Completes the entry in place and stores it. At the project's maximum, or with the type switched off by the
  // log-save rule, nothing is stored and the call still succeeds: the entry keeps its new id. `remote_addr` and
  // `user_id` fill an entry that names neither (writers outside a request pass "" and the root user).
  virtual Status Create(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                        const std::string& user_id, entity::LogSchema& entry) const = 0;
  // Writes the entry's non-empty columns onto the entry with that id; an unknown id changes nothing.
  [[nodiscard]] virtual Status Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                      const entity::LogSchema& entry) const = 0;
  // Writes the whole entry over the stored one, keeping its time; 120050015 "数据为空" for an unknown id.
  [[nodiscard]] virtual Status Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                       const entity::LogSchema& entry) const = 0;
  // 120050015 "数据为空" for an unknown id.
  [[nodiscard]] virtual Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const = 0;
  // One stored entry with its related objects: the read-back of writers that announce what they stored.
  virtual Result<entity::Log> Get(const Ctx& ctx, std::string_view project, const std::string& id) const = 0;
  // Get as the writers that announce an entry read it back right after storing it: the users attached may be as
  // the process saw them within the last minute.
  virtual Result<entity::Log> GetStored(const Ctx& ctx, std::string_view project, const std::string& id) const {
    return Get(ctx, project, id);
  }
  // Create for the writers that announce what they stored: the entry as GetStored reads it back right after, or
  // nothing when it was not stored (maximum reached, type switched off) or cannot be read back. Fails only when
  // the write fails.
  virtual Result<std::optional<entity::Log>> CreateStored(const Ctx& ctx, std::string_view project,
                                                          const std::string& remote_addr, const std::string& user_id,
                                                          entity::LogSchema& entry) const;

  // ---- reads under the caller's rights ----
  // The entry in its API form as `user_id` may see it: an empty object when he may not.
  virtual Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                           const std::string& id) const;
  // The entries the option selects that `user_id` may see, with the related objects its projection and filter
  // name. The option is rewritten in place.
  virtual Result<LogList> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                sql::QueryOption& option) const;
  // Sends the entries Query answers as a file on `c`: a workbook for the type "excel", a PDF for any other. Every
  // outcome is recorded as an entry "导出操作日志" of the caller; on failure nothing has been written to `c`.
  virtual Status Export(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                        const std::string& user_id, const std::string& type, sql::QueryOption& option,
                        http::Context& c) const;
};

}  // namespace core::oplog
