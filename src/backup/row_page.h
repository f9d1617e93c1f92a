// The listing the backup stores share: a page of rows of one row type, with the store's own columns always
// projected.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/client.h"

namespace core::backup {

template <class R>
struct RowPage {
  int64_t count = 0;
  std::vector<R> rows;
  // The columns the read selected: a list answers these only, the others being no value of the rows.
  std::set<std::string> read;
};

// Adds the columns of a read row to the page's `read`.
inline void NoteReadColumns(const sql::Row& row, std::set<std::string>& read) {
  if (!row.is_object()) return;
  for (const auto& [k, v] : row.items()) read.insert(k);
}

// Leaves out of an API form the members whose column the read did not select (the form's keys are its columns).
inline void KeepReadColumns(Json& form, const std::set<std::string>& read) {
  if (!form.is_object()) return;
  for (auto it = form.begin(); it != form.end();) {
    if (read.contains(it.key())) {
      ++it;
    } else {
      it = form.erase(it);
    }
  }
}

// The rows of the option with `always` (by default "id" and "name") added to its projection (only projected
// columns are read), each decoded into its row type; `db` null: the store has no database.
template <class R>
Result<RowPage<R>> QueryRows(const Ctx& ctx, sql::Client* db, std::string_view project, const sql::QueryOption& option,
                             const sql::TableModel& model,
                             std::initializer_list<std::string_view> always = {"id", "name"}) {
  if (db == nullptr) return Fail(KindError(ErrorKind::kUnavailable, "数据库未配置"));
  sql::QueryOption q = option;
  if (!q.project.is_object()) q.project = Json::object();
  for (std::string_view col : always) q.project[std::string(col)] = 1;
  std::vector<sql::Row> rows;
  auto count = db->FindFilter(ctx, project, R::TableName(), q, sql::Dest(rows, &model));
  if (!count) return Fail(count.error());
  RowPage<R> page;
  page.count = *count;
  page.rows.reserve(rows.size());
  for (const auto& row : rows) {
    R r;
    if (auto st = r.FromRow(row); !st) return Fail(st.error());
    NoteReadColumns(row, page.read);
    page.rows.push_back(std::move(r));
  }
  return page;
}

}  // namespace core::backup
