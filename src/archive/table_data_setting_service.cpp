/*
 * Applies the rules of a setting between the API forms and the stored rows. Writes turn a form
 * into an entity and the entity into a row, after the name check; reads go the other way. Change
 * and replace share one path and part only at the last step. The service holds nothing but the
 * store, and errors come back unchanged except that a refused name is marked with its field.
 */
#include "archive/table_data_setting_service.h"

#include "entity/base.h"
#include "sql/client.h"

namespace core::archive {
namespace {

// The failure of a check, naming the request field it concerns.
Error NamingField(Error e, std::string field) {
  // Only a response error gets the field; a failure of another sort, such as a missing store,
  // passes through untouched.
  if (e.IsResponse()) e.field = std::move(field);
  return e;
}

}  // namespace

template <class Kind>
TableDataSettingService<Kind>::TableDataSettingService(std::shared_ptr<const TableDataSettingStore> store)
    : store_(std::move(store)) {}

template <class Kind>
Status TableDataSettingService<Kind>::Create(const Ctx& ctx, std::string_view project, Form& form) const {
  // The id must be settled before the name check, which leaves the row of this id out of its
  // search. A caller's own id is kept, and the caller's form holds the new one even if a later
  // step fails.
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (auto st = store_->CheckName(ctx, project, form.id, form.name); !st) return Fail(NamingField(st.error(), "name"));
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Save(ctx, project, row->ToRow());
}

template <class Kind>
Status TableDataSettingService<Kind>::Update(const Ctx& ctx, std::string_view project, const std::string& id,
                                             Form form) const {
  return Write(ctx, project, id, std::move(form), false);
}

template <class Kind>
Status TableDataSettingService<Kind>::Replace(const Ctx& ctx, std::string_view project, const std::string& id,
                                              Form form) const {
  return Write(ctx, project, id, std::move(form), true);
}

// The shared path of change and replace. The form is taken by value so that its id can be
// overwritten with the path's, which makes an id in the body harmless to other rows.
template <class Kind>
Status TableDataSettingService<Kind>::Write(const Ctx& ctx, std::string_view project, const std::string& id, Form form,
                                            bool replace) const {
  form.id = id;
  // Only a name that is given is checked: a change without one keeps the stored name (a replace clears it).
  if (!form.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, form.name); !st) return Fail(NamingField(st.error(), "name"));
  }
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  sql::Row r = row->ToRow();
  // A replace leaves before the name is taken out below, so an empty name is written as such.
  if (replace) return store_->ReplaceModel(ctx, project, r);
  // The required name is always in the row; an empty one is no change.
  if (auto it = r.find("name"); it != r.end() && it->is_string() && it->template get_ref<const std::string&>().empty()) {
    r.erase(it);
  }
  // The store skips null values, so what the form left null keeps its stored value.
  return store_->UpdateModel(ctx, project, r);
}

template <class Kind>
Status TableDataSettingService<Kind>::Delete(const Ctx& ctx, std::string_view project, const std::string& id) const {
  // The read first: a project without settings answers as a read does (100030002).
  if (auto row = store_->Get(ctx, project, id); !row) return Fail(row.error());
  return store_->DeleteByID(ctx, project, id);
}

// Fetches and decodes one row. The store gives an empty object for an unknown id, which is decoded
// like any other row, so this is not reported as an error here.
template <class Kind>
Result<typename Kind::Row> TableDataSettingService<Kind>::Load(const Ctx& ctx, std::string_view project,
                                                               const std::string& id) const {
  auto r = store_->Get(ctx, project, id);
  if (!r) return Fail(r.error());
  Row row;
  if (auto st = row.FromRow(*r); !st) return Fail(st.error());
  return row;
}

template <class Kind>
Result<typename Kind::Form> TableDataSettingService<Kind>::Get(const Ctx& ctx, std::string_view project,
                                                               const std::string& id) const {
  auto row = Load(ctx, project, id);
  if (!row) return Fail(row.error());
  Form form;
  if (auto st = form.FromEntity(*row); !st) return Fail(st.error());
  return form;
}

template <class Kind>
Result<typename TableDataSettingService<Kind>::Page> TableDataSettingService<Kind>::Query(
    const Ctx& ctx, std::string_view project, sql::QueryOption q) const {
  auto got = store_->Query(ctx, project, std::move(q));
  if (!got) return Fail(got.error());
  Page page;
  // The total comes from the store and may differ from the number of items, for instance when the
  // option limits the page or asks for no count.
  page.total = got->total;
  page.items.reserve(got->rows.size());
  for (const auto& r : got->rows) {
    Row row;
    // One row that cannot be decoded fails the whole query; no partial page is returned.
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    Form form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    page.items.push_back(std::move(form));
  }
  return page;
}

// These are the instances that the header promises as extern; both kinds are compiled here once.
template class TableDataSettingService<ArchiveSetting>;
template class TableDataSettingService<CleanSetting>;

}  // namespace core::archive
