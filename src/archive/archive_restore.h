// The restore of one archived record: back from the table's archive twin into the table, with its configuration
// rows from "table_record_archive" into "table_record", each under its old id. Not one transaction: a failure part
// way leaves the record (or a configuration row) in both places, and a repeated restore then refuses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_run.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::archive {

class ArchiveRestore {
 public:
  explicit ArchiveRestore(std::shared_ptr<const RunDeps> deps);

  // `caller`: the requesting user, who must be the root user, an administrator, or see and be able to change the
  // archived record (else 401 / 120210039, nothing moved). 120150001 for an empty table id, 120150002 for an absent
  // or null record id; a refused creation is the plain error "存储表记录失败: %s".
  Status ArchiveTableDataRestore(const Ctx& ctx, std::string_view project, const std::string& caller,
                                 const Json& record_id, const std::string& table_id) const;

 private:
  std::shared_ptr<const RunDeps> d_;
};

}  // namespace core::archive
