// The typed reads the stores of the dashboard module share: a row type's table model, and rows read back as a
// row type.
#pragma once

#include <vector>

#include "frame/base/error.h"
#include "sql/client.h"

namespace core::dashboard {

template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

template <class R>
Result<std::vector<R>> RowsOf(const std::vector<sql::Row>& rows) {
  std::vector<R> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    R r;
    if (auto st = r.FromRow(row); !st) return Fail(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace core::dashboard
