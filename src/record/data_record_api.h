// The saved queries under "/core/dataRecord": list, get, create, partial update, replace and delete. Every route
// needs a valid token; the caller's user id decides what it sees and may change.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "record/data_record_service.h"

namespace core::record {

class DataRecordAPI {
 public:
  DataRecordAPI(std::shared_ptr<const DataRecordService> service, std::shared_ptr<const auth::Auther> auther);

  // Query parameter "query": a query option as JSON. The list, with the header "Count".
  void Query(http::Context& c);
  void Get(http::Context& c);
  // {"InsertedID": id}.
  void Create(http::Context& c);
  // A partial form; a key "<object>.<member>" sets that member of the object.
  void Update(http::Context& c);
  void Replace(http::Context& c);
  void Delete(http::Context& c);

 private:
  std::shared_ptr<const DataRecordService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::record
