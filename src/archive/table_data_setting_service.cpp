#include "archive/table_data_setting_service.h"

#include "cache/caches.h"
#include "entity/base.h"
#include "entity/permission.h"
#include "sql/client.h"

namespace core::archive {
namespace {

// The failure of a check, naming the request field it concerns.
Error NamingField(Error e, std::string field) {
  if (e.IsResponse()) e.field = std::move(field);
  return e;
}

}  // namespace

SettingWriters::SettingWriters(std::shared_ptr<sql::Client> db, std::shared_ptr<cache::Caches> caches,
                               std::string root_user)
    : db_(std::move(db)), caches_(std::move(caches)), root_user_(std::move(root_user)) {}

Status SettingWriters::Check(const Ctx& ctx, std::string_view project, const std::string& caller) const {
  if (caller.empty()) return Fail(errs::NoPerm());
  if (!root_user_.empty() && caller == root_user_) return Ok();
  if (!db_) return Fail(KindError(ErrorKind::kUnavailable, "SQL存储未配置"));
  auto load = [&] { return entity::AdminRoleCheck(ctx, *db_, project, caller); };
  Result<bool> admin = caches_ ? caches_->admin_checks.Get(std::string(project), caller, load) : load();
  if (!admin && (Is(admin.error(), ErrorKind::kConnection) || Is(admin.error(), ErrorKind::kCancelled) ||
                 Is(admin.error(), ErrorKind::kDeadline))) {
    return Fail(admin.error());
  }
  if (admin && *admin) return Ok();
  return Fail(errs::NoPerm());
}

template <class Kind>
TableDataSettingService<Kind>::TableDataSettingService(std::shared_ptr<const TableDataSettingStore> store,
                                                       std::shared_ptr<const SettingWriters> writers)
    : store_(std::move(store)), writers_(std::move(writers)) {}

template <class Kind>
Status TableDataSettingService<Kind>::Create(const Ctx& ctx, std::string_view project, const std::string& caller,
                                             Form& form) const {
  if (auto st = writers_->Check(ctx, project, caller); !st) return st;
  if (form.id.empty()) form.id = entity::NewObjectId();
  if (auto st = store_->CheckName(ctx, project, form.id, form.name); !st) return Fail(NamingField(st.error(), "name"));
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  return store_->Save(ctx, project, row->ToRow());
}

template <class Kind>
Status TableDataSettingService<Kind>::Update(const Ctx& ctx, std::string_view project, const std::string& caller,
                                             const std::string& id, Form form) const {
  return Write(ctx, project, caller, id, std::move(form), false);
}

template <class Kind>
Status TableDataSettingService<Kind>::Replace(const Ctx& ctx, std::string_view project, const std::string& caller,
                                              const std::string& id, Form form) const {
  return Write(ctx, project, caller, id, std::move(form), true);
}

template <class Kind>
Status TableDataSettingService<Kind>::Write(const Ctx& ctx, std::string_view project, const std::string& caller,
                                            const std::string& id, Form form, bool replace) const {
  if (auto st = writers_->Check(ctx, project, caller); !st) return st;
  form.id = id;
  // Only a name that is given is checked: a change without one keeps the stored name (a replace clears it).
  if (!form.name.empty()) {
    if (auto st = store_->CheckName(ctx, project, id, form.name); !st) return Fail(NamingField(st.error(), "name"));
  }
  auto row = form.ToEntity();
  if (!row) return Fail(row.error());
  sql::Row r = row->ToRow();
  if (replace) return store_->ReplaceModel(ctx, project, r);
  // The required name is always in the row; an empty one is no change.
  if (auto it = r.find("name"); it != r.end() && it->is_string() && it->template get_ref<const std::string&>().empty()) {
    r.erase(it);
  }
  return store_->UpdateModel(ctx, project, r);
}

template <class Kind>
Status TableDataSettingService<Kind>::Delete(const Ctx& ctx, std::string_view project, const std::string& caller,
                                             const std::string& id) const {
  if (auto st = writers_->Check(ctx, project, caller); !st) return st;
  // The read first: a project without settings answers as a read does (100030002).
  if (auto row = store_->Get(ctx, project, id); !row) return Fail(row.error());
  return store_->DeleteByID(ctx, project, id);
}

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
  page.total = got->total;
  page.items.reserve(got->rows.size());
  for (const auto& r : got->rows) {
    Row row;
    if (auto st = row.FromRow(r); !st) return Fail(st.error());
    Form form;
    if (auto st = form.FromEntity(row); !st) return Fail(st.error());
    page.items.push_back(std::move(form));
  }
  return page;
}

template class TableDataSettingService<ArchiveSetting>;
template class TableDataSettingService<CleanSetting>;

}  // namespace core::archive
