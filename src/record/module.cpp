#include "record/module.h"

#include "frame/http/route_table.h"

namespace core::record {

Module::Module(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<sql::Client> db, std::string root_user)
    : data_record_store_(std::make_shared<DataRecordStore>(std::move(db))),
      data_record_service_(std::make_shared<DataRecordService>(data_record_store_, std::move(root_user))),
      data_record_api_(data_record_service_, std::move(auther)) {}

void Module::Routes(http::RouteTable& routes) {
  using http::TokenRule;
  auto bind = [](auto& api, auto op) { return [&api, op](http::Context& c) { (api.*op)(c); }; };
  // Saved queries belong to users: every route needs the caller's token.
  routes.Add({
      {"GET", "/core/dataRecord", bind(data_record_api_, &DataRecordAPI::Query), "DataRecordAPI.Query",
       "list saved queries", TokenRule::kRequired},
      {"GET", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Get), "DataRecordAPI.Get",
       "read a saved query", TokenRule::kRequired},
      {"POST", "/core/dataRecord", bind(data_record_api_, &DataRecordAPI::Create), "DataRecordAPI.Create",
       "create a saved query", TokenRule::kRequired},
      {"PATCH", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Update), "DataRecordAPI.Update",
       "update a saved query", TokenRule::kRequired},
      {"PUT", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Replace), "DataRecordAPI.Replace",
       "replace a saved query", TokenRule::kRequired},
      {"DELETE", "/core/dataRecord/:id", bind(data_record_api_, &DataRecordAPI::Delete), "DataRecordAPI.Delete",
       "delete a saved query", TokenRule::kRequired},
  });
}

}  // namespace core::record
