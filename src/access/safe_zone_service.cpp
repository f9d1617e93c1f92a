/*
 * Applies the safe zone rules between the HTTP handler and SafeZoneStore: API forms go in,
 * entities go to the store, and rows come back as forms. Writes run the uniqueness checks first,
 * so a refused form never reaches the table. Listing may also write, because an empty table is
 * seeded before it is read. The class keeps no state beyond the shared store pointer.
 */
#include "access/safe_zone_service.h"

#include "access/checks.h"
#include "entity/base.h"

namespace core::access {

std::vector<entity::SafeZoneSchema> DefaultSafeZones() {
  std::vector<entity::SafeZoneSchema> out;
  out.reserve(256);
  for (int n = 1; n <= 256; ++n) {
    entity::SafeZoneSchema z;
    z.id = entity::NewObjectId();
    // For n = 26, 'A' + 25 gives "Z"; n = 27 is past the letters and gives "27".
    z.name = n <= 26 ? std::string(1, static_cast<char>('A' + n - 1)) : std::to_string(n);
    z.num = static_cast<double>(n);
    out.push_back(std::move(z));
  }
  return out;
}

SafeZoneService::SafeZoneService(std::shared_ptr<const SafeZoneStore> store) : store_(std::move(store)) {}

Result<SafeZoneService::List> SafeZoneService::Query(const Ctx& ctx, std::string_view project,
                                                     const sql::QueryOption& option) const {
  // Counted with an empty option, not the caller's: a filter that matches none of 256 stored zones
  // must not look like an empty table and seed it again.
  auto total = store_->Count(ctx, project, sql::QueryOption{});
  if (!total) return Fail(total.error());
  if (*total == 0) {
    std::vector<entity::SafeZone> rows;
    for (const auto& form : DefaultSafeZones()) {
      // All forms are converted before Seed is called, so a conversion error leaves the table
      // untouched.
      auto row = form.ToEntity();
      if (!row) return Fail(row.error());
      rows.push_back(std::move(*row));
    }
    if (auto st = store_->Seed(ctx, project, rows); !st) return Fail(st.error());
  }
  auto page = store_->Query(ctx, project, option);
  if (!page) return Fail(page.error());
  List out;
  out.count = page->count;
  out.items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    Form form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    out.items.push_back(std::move(form));
  }
  return out;
}

Result<SafeZoneService::Form> SafeZoneService::Get(const Ctx& ctx, std::string_view project,
                                                   const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  Form form;
  // The store reports an unknown id as a row with an empty id, which becomes a default form rather
  // than an error.
  if (row->id.empty()) return form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Status SafeZoneService::Create(const Ctx& ctx, std::string_view project, Form& form) const {
  // Must come before CheckID, which refuses a blank id. The form is the caller's own object, so
  // ResourceAPI::Create can answer with the id made here.
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (auto st = store_->CheckID(ctx, project, form.id); !st) return Fail(WithField(st.error(), "id"));
  if (auto st = store_->CheckName(ctx, project, form.id, form.name); !st) return Fail(WithField(st.error(), "name"));
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Insert(ctx, project, *row);
}

Status SafeZoneService::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                               const Form& form) const {
  Form f = form;
  // The id argument wins over any id in the form, so a body cannot redirect the write to another
  // zone.
  f.id = id;
  // An empty name skips the check, since CheckName would refuse it as blank. Passing the id lets a
  // zone keep its present name.
  if (!f.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, f.name); !st) return Fail(WithField(st.error(), "name"));
  }
  auto row = f.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Update(ctx, project, *row);
}

Status SafeZoneService::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                const Form& form) const {
  Form f = form;
  f.id = id;
  if (!f.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, f.name); !st) return Fail(WithField(st.error(), "name"));
  }
  auto row = f.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Replace(ctx, project, *row);
}

Status SafeZoneService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto row = store_->Get(ctx, project, id);
  if (!row) return Fail(row.error());
  // An unknown id is not an error in the store's Get, so it is turned into NotFound here, before
  // any delete is issued.
  if (row->id.empty()) return Fail(errs::NotFound());
  return store_->Delete(ctx, project, id);
}

}  // namespace core::access
