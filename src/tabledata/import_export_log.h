// The operation-log entry of a bulk import or export of records: who did it, when, on which table or record, what
// kind of data and how many items. The record import and the spreadsheet import of per-asset configurations write
// one each. Fire and forget: a failure anywhere only ends the write (the entry is then missing, the caller goes on).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/base/clock.h"
#include "frame/base/ctx.h"

namespace core::oplog {
class Log;
}
namespace core::user {
class UserStore;
}

namespace core::tabledata {

class ImportExportLog {
 public:
  // `users` null: the sentence names nobody. `log` null: nothing is written.
  // `clock` dates the entries.
  ImportExportLog(std::shared_ptr<const oplog::Log> log, std::shared_ptr<const user::UserStore> users,
                  std::shared_ptr<Clock> clock);

  // `data_content` chooses the entry's form: "数据点" and "报警规则" name the configuration record
  // (`table_data_id`) and the table (`table_name`), "表记录" the table, anything else neither. The log writer
  // applies the project's quota, the type's level and its save rule.
  void WriteImportExportLog(const Ctx& ctx, std::string_view project, const std::string& remote_addr,
                            const std::string& user_id, std::string_view ops_message, std::string_view ops_type,
                            std::string_view port_type, const std::string& data_content,
                            const std::string& old_data_content, int64_t op_count, const std::string& table_name,
                            const std::string& table_data_id) const;

 private:
  std::shared_ptr<const oplog::Log> log_;
  std::shared_ptr<const user::UserStore> users_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace core::tabledata
