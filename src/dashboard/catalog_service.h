// The service of a plain catalog: the name rule around the store's writes, and the conversion between the API
// form and the row. One template serves themes, script settings, tree structures and resource types; what differs
// between them is in their Traits (catalogs.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/catalog_store.h"
#include "entity/base.h"

namespace core::dashboard {

// How one catalog departs from the common rules.
struct CatalogRules {
  bool id_is_name = false;             // the entry's id is its name at creation (a body id is ignored)
  bool replace_checks_always = false;  // a replacement checks the name even when it is empty
  bool delete_unknown_ok = false;      // deleting an id that names no entry succeeds
  bool patch_expands_dots = true;      // PATCH bodies have their dotted keys expanded
  bool null_empty_list = false;        // an empty list is answered as null (rows passed on unconverted)
  bool write_by_id = false;            // updates and replacements go by the path id (UpdateByID/ReplaceByID)
};

// A list and its total (counted when the option asks withCount or withoutBody, else 0).
template <class Form>
struct Page {
  int64_t total = 0;
  std::vector<Form> items;
};

template <class Traits>
class CatalogService {
 public:
  using Form = typename Traits::Form;
  using RowT = typename Traits::Row;
  static constexpr CatalogRules kRules = Traits::kRules;

  explicit CatalogService(std::shared_ptr<const CatalogStore> store) : store_(std::move(store)) {}

  // On success the document carries its id.
  Status Create(const Ctx& ctx, std::string_view project, Form& doc) const {
    if (kRules.id_is_name) doc.id = doc.name;
    if (doc.id.empty()) doc.id = entity::NewObjectId();
    if (auto st = store_->CheckName(ctx, project, doc.id, doc.name); !st) return Fail(WithField(st.error(), "name"));
    auto row = Traits::ToRow(doc);
    if (!row) return Fail(row.error());
    return store_->Save(ctx, project, row->ToRow());
  }

  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
    return Write(ctx, project, id, std::move(doc), false);
  }

  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
    return Write(ctx, project, id, std::move(doc), true);
  }

  // An id that names no entry gives an empty form.
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
    auto row = Load(ctx, project, id);
    if (!row) return Fail(row.error());
    return Traits::FromRow(*row);
  }

  Result<Page<Form>> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q) const {
    std::vector<sql::Row> rows;
    auto total = store_->Query(ctx, project, std::move(q), {"id", "name"}, rows);
    if (!total) return Fail(total.error());
    Page<Form> page;
    page.total = *total;
    page.items.reserve(rows.size());
    for (const auto& r : rows) {
      RowT row;
      if (auto st = row.FromRow(r); !st) return Fail(st.error());
      auto form = Traits::FromRow(row);
      if (!form) return Fail(form.error());
      page.items.push_back(std::move(*form));
    }
    return page;
  }

  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
    if (kRules.delete_unknown_ok) return store_->DeleteIfPresent(ctx, project, id);
    auto row = Load(ctx, project, id);
    if (!row) return Fail(row.error());
    if (row->id.empty()) return Fail(errs::NotFound());
    return store_->DeleteByID(ctx, project, id);
  }

 private:
  Result<RowT> Load(const Ctx& ctx, std::string_view project, const std::string& id) const {
    auto r = store_->Get(ctx, project, id);
    if (!r) return Fail(r.error());
    RowT row;
    if (auto st = row.FromRow(*r); !st) return Fail(st.error());
    return row;
  }

  Status Write(const Ctx& ctx, std::string_view project, const std::string& id, Form doc, bool replace) const {
    doc.id = id;
    if (!doc.name.empty() || (replace && kRules.replace_checks_always)) {
      if (auto st = store_->CheckName(ctx, project, id, doc.name); !st) return Fail(WithField(st.error(), "name"));
    }
    auto row = Traits::ToRow(doc);
    if (!row) return Fail(row.error());
    sql::Row r = row->ToRow();
    Result<int64_t> n;
    if (kRules.write_by_id) {
      n = replace ? store_->ReplaceByID(ctx, project, id, r) : store_->UpdateByID(ctx, project, id, r);
    } else {
      n = replace ? store_->ReplaceModel(ctx, project, r) : store_->UpdateModel(ctx, project, r);
    }
    if (!n) return Fail(n.error());
    return Ok();
  }

  std::shared_ptr<const CatalogStore> store_;
};

}  // namespace core::dashboard
