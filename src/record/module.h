// Table records, catalogs and the users' saved queries. The module owns the stores, services and handlers of its
// resources as members and adds their route rows, each with its token rule.
#pragma once

#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/base/module.h"
#include "record/data_record_api.h"
#include "record/data_record_service.h"
#include "record/data_record_store.h"

namespace core::sql {
class Client;
}

namespace core::record {

class Module final : public core::Module {
 public:
  // `root_user`: the configured root user id (Root.UserName).
  Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db, std::string root_user);

  std::string_view Name() const override { return "record"; }
  void Routes(http::RouteTable& routes) override;

 private:
  // Members in dependency order: stores, services, handlers.
  std::shared_ptr<DataRecordStore> data_record_store_;
  std::shared_ptr<DataRecordService> data_record_service_;
  DataRecordAPI data_record_api_;
};

}  // namespace core::record
