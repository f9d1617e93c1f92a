// The store of translation settings (table "i18n"): entries whose `basic` object holds a code and a name, each
// unique within the project.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/catalog_store.h"

namespace core::dashboard {

class I18NStore {
 public:
  explicit I18NStore(std::shared_ptr<sql::Client> db);

  const CatalogStore& catalog() const { return catalog_; }

  // Fails when the code is blank (120010004) or another entry's `basic` holds exactly this code (120010005).
  Status CheckID(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& code) const;
  // Fails when the name is blank (120010002) or another entry's `basic` holds exactly this name (120010003).
  Status CheckName(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& name) const;

  // The rows of the option, each with at least its id.
  Result<int64_t> Query(const Ctx& ctx, std::string_view project, sql::QueryOption q,
                        std::vector<sql::Row>& rows) const;
  Result<sql::Row> Get(const Ctx& ctx, std::string_view project, const std::string& id) const;

 private:
  // Whether an entry other than `id` holds the text under the key of its `basic`.
  Result<bool> Taken(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& key,
                     const std::string& value) const;

  CatalogStore catalog_;
};

}  // namespace core::dashboard
