// Reading rows of the shared resources and turning them into their API forms. Private to src/tabledata.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entity/base.h"
#include "sql/client.h"

namespace core::tabledata::detail {

template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

inline sql::QueryOption ByIds(Json ids, Json project = Json()) {
  sql::QueryOption q;
  q.filter = Json{{"id", std::move(ids)}};
  q.project = std::move(project);
  return q;
}

template <class R>
Result<std::vector<R>> ReadRows(const Ctx& ctx, sql::Client& db, std::string_view project, const sql::QueryOption& q,
                                int64_t* count = nullptr) {
  std::vector<sql::Row> rows;
  auto n = db.FindFilter(ctx, project, R::TableName(), q, sql::Dest(rows, &ModelOf<R>()));
  if (!n) return Fail(n.error());
  if (count != nullptr) *count = *n;
  std::vector<R> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    R x;
    if (auto st = x.FromRow(r); !st) return Fail(st.error());
    out.push_back(std::move(x));
  }
  return out;
}

// The API form's document of a row.
template <class Form, class R>
Result<Json> FormJson(const R& row) {
  Form f;
  if (auto st = f.FromEntity(row); !st) return Fail(st.error());
  return f.ToJson();
}

// The id's text form as the stores compare it: texts unchanged, numbers in shortest decimal form.
inline std::string IdText(const Json& id) { return entity::ToString(id); }

inline bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace core::tabledata::detail
