// The repair of the self-healing operations: run once, classify the failure, repair what the class allows, run
// once more. Private to src/sql.
#pragma once

#include "frame/base/codes.h"
#include "sql/store.h"

namespace core::sql {

enum class RepairKind { kDBMissing, kTableMissing, kColumnMissing, kCachePlan, kOther };

// What a missing project database or table means to an operation.
enum class Missing {
  kZero,         // count and list reads, filter writes: nothing matches, count 0 and no error
  kNotFound400,  // FindByID: 400 / 100030002 "资源不存在"
  kNotFound404,  // keyed writes: 404 / 100030001 "资源不存在"
  kCreate,       // Save: create the database and the table, then insert again
};

// The class of a failure; an unclassified error whose text says "does not exist" counts as a missing column.
RepairKind ClassifyForRepair(const Store& s, std::string_view project, const Error& err);
// A driver error as the store error (400 / 100030001); errors the store made itself stay as they are.
Error AsStoreError(const Error& e);
// The qualified name of a project's table, after the project id is checked.
Result<std::string> QualifiedTable(const Store& s, std::string_view project, std::string_view table);

template <class F>
Result<int64_t> Heal(Store& s, const Ctx& ctx, std::string_view project, std::string_view table,
                     const TableModel* model, Missing missing, F&& base) {
  auto r = base();
  if (r) return r;
  const Error err = r.error();
  RepairKind kind = ClassifyForRepair(s, project, err);
  switch (kind) {
    case RepairKind::kDBMissing:
    case RepairKind::kTableMissing:
      switch (missing) {
        case Missing::kZero:
          return 0;
        case Missing::kNotFound400:
          return Fail(WrapResponse(err, 400, kCodeNoSuchRow, Json(), "资源不存在"));
        case Missing::kNotFound404:
          return Fail(WrapResponse(err, 404, kCodeStore, Json(), "资源不存在"));
        case Missing::kCreate:
          // MySQL reports a missing database as a missing table when it inserts: create the database as well.
          if (kind == RepairKind::kDBMissing || s.dialect() == Dialect::kMySQL) {
            if (auto st = s.CreateDB(ctx, project); !st) return Fail(st.error());
          }
          if (auto st = s.CreateTable(ctx, project, table, model); !st) return Fail(st.error());
          return base();
      }
      return r;
    case RepairKind::kColumnMissing:
      if (auto st = s.UpdateTable(ctx, project, table, model); !st) return Fail(st.error());
      return base();
    case RepairKind::kCachePlan:
      return base();
    case RepairKind::kOther:
      break;
  }
  return r;
}

}  // namespace core::sql
