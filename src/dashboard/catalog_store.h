// The store behind a small per-project catalog of named entries (themes, script settings, tree structures, resource
// types, translation settings): one SQL table of the project, created on the first insert from its row type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/model.h"
#include "sql/query_option.h"

namespace core::sql {
class Client;
}

namespace core::dashboard {

// "名称[%s]已被占用" with field "name".
Error NameTaken(const std::string& name);
// The error of a check with the request field set on a response error; a plain error stays as it is.
Error WithField(const Error& err, const std::string& field);

class CatalogStore {
 public:
  CatalogStore(std::shared_ptr<sql::Client> db, sql::TableModel model);

  const sql::TableModel& model() const { return model_; }
  std::string_view table() const { return model_.name; }

  // Fails when the name is blank (120010002) or another entry (any id but `id`) has exactly this name (120010003).
  // The name is a bound value of an equality: no character of it is read as a pattern.
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;

  // The rows of the option, with the keys of `always` added to the projection (an option without one gets a
  // projection of exactly those keys). The total is counted only when the option asks withCount or withoutBody.
  Result<int64_t> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q,
                        const std::vector<std::string>& always, std::vector<sql::Row>& rows) const;
  // The row of the id; an empty object when no row has it.
  Result<sql::Row> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

  Status Save(const Ctx& ctx, std::string_view project, const sql::Row& row) const;
  // Writes the non-empty columns of the row, and those set to false, into the row of its id; an id that names no
  // row changes nothing. UpdateByID does the same by the id given.
  Result<int64_t> UpdateModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const;
  // Writes every column of the row by its id, inserting it when no row has that id.
  Result<int64_t> ReplaceModel(const Ctx& ctx, std::string_view project, const sql::Row& row) const;
  Result<int64_t> UpdateByID(const Ctx& ctx, std::string_view project, const std::string& id,
                             const sql::Row& row) const;
  Result<int64_t> ReplaceByID(const Ctx& ctx, std::string_view project, const std::string& id,
                              const sql::Row& row) const;
  Status DeleteByID(const Ctx& ctx, std::string_view project, const std::string& id) const;
  // The same, where a database or table that does not exist yet has nothing to delete.
  Status DeleteIfPresent(const Ctx& ctx, std::string_view project, const std::string& id) const;

  // Counts the rows of a filter (a missing table counts 0).
  Result<int64_t> Count(const Ctx& ctx, std::string_view project, const Json& filter) const;

 private:
  Status WriteFalses(const Ctx& ctx, std::string_view project, const std::string& id, const sql::Row& row) const;

  std::shared_ptr<sql::Client> db_;
  sql::TableModel model_;
};

}  // namespace core::dashboard
