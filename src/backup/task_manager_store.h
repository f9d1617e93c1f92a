// Reads and writes of the background-task records (table "task_manager"), and the broker client their updates
// announce a resumed record through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/row_page.h"
#include "entity/task_manager.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/mq/mq.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::backup {

class TaskManagerStore {
 public:
  // `mq` may be null: announcements are then refused with an error (the callers log it and go on).
  TaskManagerStore(std::shared_ptr<sql::Client> db, std::shared_ptr<mq::MQ> mq);

  using Page = RowPage<entity::TaskManager>;
  // The rows of the option with "id" added to its projection (and "name", which no column has); only projected
  // columns are read. A project without the table lists nothing.
  Result<Page> Query(const Ctx& ctx, std::string_view project, const sql::QueryOption& option) const;
  // The row; an id that no row has gives the empty row. A project without the table: 400 / 100030002.
  Result<entity::TaskManager> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // Inserts the row (creating the table when missing); a row without a start time gets the insertion time.
  Status Insert(const Ctx& ctx, std::string_view project, const entity::TaskManager& row) const;
  // Writes the columns the row carries (present values, a progress of 0 included) on the row of its id.
  Status Update(const Ctx& ctx, std::string_view project, const entity::TaskManager& row) const;
  // Writes every column of the row on the row of its id; inserts it when no row has the id.
  Status Replace(const Ctx& ctx, std::string_view project, const entity::TaskManager& row) const;
  // Deletes the row of the id in one transaction; a failure is 400 / 120020016.
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

  Status Publish(const Ctx& ctx, const mq::Parts& topic, std::string_view payload) const;

 private:
  // The SQL store; a module built without one answers every request with an error instead of failing the process.
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
  std::shared_ptr<mq::MQ> mq_;
};

}  // namespace core::backup
