/*
 * Builds an INSERT ... SELECT and a DELETE over the same ids and runs them in that order, so a
 * failed copy returns before any source row is deleted; undoing the copy after a failed delete is
 * left to the caller's transaction.
 */
#include "sql/move.h"

#include "sql/heal.h"
#include "sql/store.h"

namespace core::sql {

Result<int64_t> MoveRows(const Ctx& ctx, SimpleClient& db, std::string_view project, std::string_view from,
                         std::string_view to, const std::vector<std::string>& columns,
                         const std::vector<std::string>& ids) {
  // Without ids the statements would end in "IN ()", a syntax error on PostgreSQL and MySQL.
  if (ids.empty()) return 0;
  auto* store = dynamic_cast<Store*>(&db);
  if (store == nullptr) return Fail(Errorf("moving rows needs the SQL store"));
  auto src = QualifiedTable(*store, project, from);
  if (!src) return Fail(src.error());
  auto dst = QualifiedTable(*store, project, to);
  if (!dst) return Fail(dst.error());
  std::string cols;
  for (const auto& c : columns) {
    if (!cols.empty()) cols += ',';
    cols += store->GetField(c);
  }
  auto in_ids = [&](SqlText& st) {
    st.Add(" WHERE " + store->GetField("id") + " IN (");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) st.Add(",");
      st.Arg(Value::Text(ids[i]));
    }
    st.Add(")");
  };
  // One column list serves both sides, so values cannot land in the wrong column.
  SqlText copy("INSERT INTO " + *dst + " (" + cols + ") SELECT " + cols + " FROM " + *src);
  in_ids(copy);
  auto n = store->Exec(ctx, project, copy);
  if (!n) return Fail(AsStoreError(n.error()));
  SqlText del("DELETE FROM " + *src);
  in_ids(del);
  if (auto d = store->Exec(ctx, project, del); !d) return Fail(AsStoreError(d.error()));
  return *n;
}

}  // namespace core::sql
