// The service of translation settings: the code and name checks on `basic` around the store's writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dashboard/catalog_service.h"
#include "dashboard/i18n_store.h"
#include "entity/dashboard.h"

namespace core::dashboard {

class I18NService {
 public:
  using Form = entity::I18NSchema;
  static constexpr CatalogRules kRules{};

  explicit I18NService(std::shared_ptr<const I18NStore> store);

  // On success the document carries its id.
  Status Create(const Ctx& ctx, std::string_view project, Form& doc) const;
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const;
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, Form doc) const;
  // An id that names no entry gives an empty form.
  Result<Form> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;
  Result<Page<Form>> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  // The code check, then the name check, for the texts `basic` holds under "code" and "name".
  Status Check(const Ctx& ctx, std::string_view project, const Form& doc) const;

  std::shared_ptr<const I18NStore> store_;
};

}  // namespace core::dashboard
