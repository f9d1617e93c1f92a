// The store of one kind of record archive or clean-up setting: one SQL table of the project, created on the first
// insert from the kind's row type. Both kinds use it; only the table and its row type differ.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/model.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::archive {

class TableDataSettingStore {
 public:
  // `db` may be null (a process built without the SQL store): every operation then answers an error.
  TableDataSettingStore(std::shared_ptr<sql::Client> db, sql::TableModel model);

  const sql::TableModel& model() const { return model_; }

  // The row of the id: an empty object when no row has it; a project without the table: 400 / 100030002.
  Result<sql::Row> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  struct Page {
    int64_t total = 0;  // counted only when the option asks withCount or withoutBody, else 0
    std::vector<sql::Row> rows;
  };
  // The rows of the option with "id" put into its projection and "uid" taken out of it, so only the projected
  // columns are read. A project without the table lists nothing.
  Result<Page> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q) const;

  // 120010002 when the trimmed name is empty; 120010003 "名称[%s]已被占用" when a row other than `id` has exactly
  // this name. The name is a bound value of an equality: no character of it is read as a pattern.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;

  // Inserts the row, creating the project's database, the table or missing columns on demand.
  Status Save(const Ctx& ctx, std::string_view project, const sql::Row& row) const;
  // Writes the columns the row holds (an explicit false or 0 among them) on the row of its id; an id that no row
  // has changes nothing. A project without the table: 404 / 100030001.
  Status UpdateModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const;
  // Writes every column of the row on the row of its id, absent ones becoming null; inserts it when no row has the
  // id. A project without the table: 404 / 100030001.
  Status ReplaceModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const;
  Status DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  Result<sql::Client*> Db() const;

  std::shared_ptr<sql::Client> db_;
  sql::TableModel model_;
};

}  // namespace core::archive
