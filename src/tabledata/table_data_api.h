// GET /core/t/:table/d (the records of a table, the total in the header "Count") and GET /core/t/:table/d/:id
// (one record, {} when it cannot be seen).
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "tabledata/table_data_service.h"

namespace core::tabledata {

class TableDataAPI {
 public:
  TableDataAPI(std::shared_ptr<const TableDataService> service, std::shared_ptr<const auth::Auther> auther);

  // Query "query": the query option as JSON; "archive": "true" reads the archived records.
  void Query(http::Context& c);
  // Query "archive" as above.
  void Get(http::Context& c);

 private:
  std::shared_ptr<const TableDataService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::tabledata
