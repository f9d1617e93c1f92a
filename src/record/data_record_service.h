// The saved queries of a project: who sees which (by permission type), the name rule, and the writes.
//
// Visibility: "public" is seen by every user; "self" by its creator only, the root user and the administrators
// included; any other type (or none) by its creator and by the root user and the administrators. Reading one that
// the caller may not see answers an empty form; changing or deleting it is refused with "无访问权限".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entity/data_record.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "record/data_record_store.h"
#include "sql/query_option.h"

namespace core::record {

class DataRecordService {
 public:
  // `root_user`: the user id of the root user (configuration Root.UserName).
  DataRecordService(std::shared_ptr<const DataRecordStore> store, std::string root_user);

  struct List {
    int64_t count = 0;
    std::vector<entity::DataRecordSchema> items;
  };
  // The saved queries of the option that the caller may see. "Count" is the store's: the matches before paging
  // when the option asks for it, else 0.
  Result<List> Query(const Ctx& ctx, std::string_view project, const std::string& user_id,
                     const sql::QueryOption& option) const;
  // One saved query; an empty form when the caller may not see it.
  Result<entity::DataRecordSchema> Get(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                       const std::string& id) const;
  // Stores the form (its `id` holds the stored id afterwards). A refusal of the name rule carries the field "name".
  Status Create(const Ctx& ctx, std::string_view project, const std::string& user_id,
                entity::DataRecordSchema& form) const;
  // Writes the columns the form sets.
  Status Update(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                const entity::DataRecordSchema& form) const;
  // Writes every column (those the form leaves out become empty), keeping the creation time; an unknown id is
  // inserted.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id,
                 const entity::DataRecordSchema& form) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& user_id, const std::string& id) const;

 private:
  // The root user (read nothing) or an administrator.
  Result<bool> Privileged(const Ctx& ctx, std::string_view project, const std::string& user_id) const;
  // For a privileged caller the ids hidden from it, for any other caller the ids it may see.
  Result<std::vector<std::string>> VisibilityIds(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                                 bool privileged) const;
  // The stored row, or "无访问权限" when it exists and the caller may not see it.
  Result<entity::DataRecord> Writable(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                      const std::string& id) const;
  // Steps shared by Update and Replace: the form with the path id, the name rule within the stored type, and the
  // permission type of the sharing object.
  Result<entity::DataRecordSchema> Prepare(const Ctx& ctx, std::string_view project, const std::string& id,
                                           const entity::DataRecordSchema& form,
                                           const entity::DataRecord& stored) const;

  std::shared_ptr<const DataRecordStore> store_;
  std::string root_user_;
};

}  // namespace core::record
