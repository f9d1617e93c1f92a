/*
 * Turns translation documents into stored rows and back. The writes run the code and name checks
 * first, then convert the document to an entity and hand its row to the catalog behind the store;
 * reads take the same path in reverse, from row to entity to form. The first error ends a call and
 * is returned, so a failed check or conversion writes nothing.
 */
#include "dashboard/i18n_service.h"

#include "entity/base.h"

namespace core::dashboard {
namespace {

// An empty row is not an error here: the entity then comes back with an empty id, which Delete
// relies on to detect a missing entry.
Result<entity::I18N> Load(const I18NStore& store, const Ctx& ctx, std::string_view project, const std::string& id) {
  auto r = store.Get(ctx, project, id);
  if (!r) return Fail(r.error());
  entity::I18N row;
  if (auto st = row.FromRow(*r); !st) return Fail(st.error());
  return row;
}

}  // namespace

I18NService::I18NService(std::shared_ptr<const I18NStore> store) : store_(std::move(store)) {}

// A missing or non-string key is skipped, so a partial update such as {"name":"A"} has just its
// name checked; an empty string is still checked and fails as blank. When both texts are taken,
// the code's error is the one reported.
Status I18NService::Check(const Ctx& ctx, std::string_view project, const Form& doc) const {
  if (!doc.basic.is_object()) return Ok();
  if (auto code = doc.basic.find("code"); code != doc.basic.end() && code->is_string()) {
    if (auto st = store_->CheckID(ctx, project, doc.id, code->get<std::string>()); !st) {
      return Fail(WithField(st.error(), "code"));
    }
  }
  if (auto name = doc.basic.find("name"); name != doc.basic.end() && name->is_string()) {
    if (auto st = store_->CheckName(ctx, project, doc.id, name->get<std::string>()); !st) {
      return Fail(WithField(st.error(), "name"));
    }
  }
  return Ok();
}

Status I18NService::Create(const Ctx& ctx, std::string_view project, Form& doc) const {
  // Set before the check, which leaves the row with this id out of its search for duplicates.
  if (doc.id.empty()) doc.id = entity::NewObjectId();
  if (auto st = Check(ctx, project, doc); !st) return st;
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  return store_->catalog().Save(ctx, project, row->ToRow());
}

Status I18NService::Update(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
  // The id argument replaces the one in the body, so an entry that keeps its own code or name does
  // not collide with itself.
  doc.id = id;
  if (auto st = Check(ctx, project, doc); !st) return st;
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  if (auto n = store_->catalog().UpdateModel(ctx, project, row->ToRow()); !n) return Fail(n.error());
  return Ok();
}

Status I18NService::Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const {
  doc.id = id;
  if (auto st = Check(ctx, project, doc); !st) return st;
  auto row = doc.ToEntity();
  if (!row) return Fail(row.error());
  if (auto n = store_->catalog().ReplaceModel(ctx, project, row->ToRow()); !n) return Fail(n.error());
  return Ok();
}

Result<I18NService::Form> I18NService::Get(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto row = Load(*store_, ctx, project, id);
  if (!row) return Fail(row.error());
  Form form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

Result<Page<I18NService::Form>> I18NService::Query(const Ctx& ctx, std::string_view project,
                                                   sql::QueryOption q) const {
  std::vector<sql::Row> rows;
  auto total = store_->Query(ctx, project, std::move(q), rows);
  if (!total) return Fail(total.error());
  Page<Form> page;
  page.total = *total;
  for (const auto& r : rows) {
    entity::I18N row;
    // One row that cannot be decoded fails the whole page instead of being left out.
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    Form form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    page.items.push_back(std::move(form));
  }
  return page;
}

Status I18NService::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  auto row = Load(*store_, ctx, project, id);
  if (!row) return Fail(row.error());
  if (row->id.empty()) return Fail(errs::NotFound());
  return store_->catalog().DeleteByID(ctx, project, id);
}

}  // namespace core::dashboard
