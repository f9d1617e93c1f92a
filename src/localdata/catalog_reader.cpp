#include <memory>

#include "entity/catalog.h"
#include "entity/site.h"
#include "entity/user.h"
#include "localdata/data_local_acquire.h"
#include "sql/client.h"

namespace core::localdata {
namespace {

template <class R>
const sql::TableModel& ModelOf() {
  static const sql::TableModel m = R::Model();
  return m;
}

template <class R>
Result<R> ReadOne(const Ctx& ctx, sql::Client& db, std::string_view project, const std::string& id) {
  sql::Row row = sql::Row::object();
  if (auto st = db.FindByID(ctx, project, R::TableName(), Json(id), sql::Dest(row, &ModelOf<R>())); !st) {
    return Fail(st.error());
  }
  R x;
  if (auto st = x.FromRow(row); !st) return Fail(st.error());
  return x;
}

class SqlCatalogs final : public CatalogReader {
 public:
  explicit SqlCatalogs(std::shared_ptr<sql::Client> db) : db_(std::move(db)) {}

  Result<entity::Catalog> Get(const Ctx& ctx, std::string_view project, const std::string& id) const override {
    auto c = ReadOne<entity::Catalog>(ctx, *db_, project, id);
    if (!c) return Fail(c.error());
    if (!c->user_id.empty()) {
      auto u = ReadOne<entity::User>(ctx, *db_, project, c->user_id);
      if (!u) return Fail(u.error());
      // The folder's owner travels on to caches and templates: never with a password.
      u->password.clear();
      u->old_pwd_list.reset();
      c->user = std::make_shared<entity::User>(std::move(*u));
    }
    if (!c->parent.empty()) {
      auto p = ReadOne<entity::Catalog>(ctx, *db_, project, c->parent);
      if (!p) return Fail(p.error());
      c->parent_obj = p->ToRowJson();
    }
    if (!c->site_id.empty()) {
      auto site = ReadOne<entity::Site>(ctx, *db_, project, c->site_id);
      if (!site) return Fail(site.error());
      if (!site->theme_id.empty()) {
        // A site whose theme is gone still files its folders.
        if (auto theme = ReadOne<entity::Theme>(ctx, *db_, project, site->theme_id); theme) {
          site->theme = std::make_shared<entity::Theme>(std::move(*theme));
        }
      }
      c->site = std::make_shared<entity::Site>(std::move(*site));
    }
    return c;
  }

 private:
  std::shared_ptr<sql::Client> db_;
};

}  // namespace

std::shared_ptr<const CatalogReader> SqlCatalogReader(std::shared_ptr<sql::Client> db) {
  return std::make_shared<SqlCatalogs>(std::move(db));
}

}  // namespace core::localdata
