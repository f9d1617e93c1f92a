// One row of a row type by id, as the log reads attach related objects: a missing row reads as an empty row.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "entity/convert.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/client.h"

namespace core::oplog::detail {

template <class R>
Result<std::shared_ptr<R>> FindRow(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id) {
  static const sql::TableModel model = R::Model();
  sql::Row found = Json::object();
  if (auto st = db.FindByID(ctx, project, R::TableName(), id, sql::Dest(found, &model)); !st) {
    return Fail(st.error());
  }
  auto row = std::make_shared<R>();
  if (!found.empty()) {
    if (auto st = row->FromRow(found); !st) return Fail(st.error());
  }
  return row;
}

}  // namespace core::oplog::detail
