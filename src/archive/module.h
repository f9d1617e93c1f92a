// Record archive and clean-up: the two kinds of settings that the nightly jobs turn into runs, with their stores,
// services and handlers. The module adds their route rows, each with its token rule.
#pragma once

#include <memory>
#include <string>

#include "archive/table_data_setting_api.h"
#include "archive/table_data_setting_service.h"
#include "archive/table_data_setting_store.h"
#include "frame/base/module.h"

namespace core::sql {
class Client;
}
namespace core::cache {
class Caches;
}
namespace core::auth {
class Auther;
}

namespace core::archive {

struct ModuleDeps {
  std::shared_ptr<const auth::Auther> auther;
  std::shared_ptr<sql::Client> db;  // null: every request answers an error
  std::shared_ptr<cache::Caches> caches;  // the administrator answers; null: asked every time
  std::string root_user;
};

class Module final : public core::Module {
 public:
  explicit Module(ModuleDeps deps);

  std::string_view Name() const override { return "archive"; }
  void Routes(http::RouteTable& routes) override;

  const std::shared_ptr<const TableDataArchiveService>& archive_settings() const { return archive_service_; }
  const std::shared_ptr<const TableDataCleanService>& clean_settings() const { return clean_service_; }

 private:
  // Members in dependency order: the writers' check, stores, services, handlers.
  ModuleDeps deps_;
  std::shared_ptr<const SettingWriters> writers_;
  std::shared_ptr<const TableDataSettingStore> archive_store_;
  std::shared_ptr<const TableDataSettingStore> clean_store_;
  std::shared_ptr<const TableDataArchiveService> archive_service_;
  std::shared_ptr<const TableDataCleanService> clean_service_;
  TableDataArchiveAPI archive_api_;
  TableDataCleanAPI clean_api_;
};

}  // namespace core::archive
