// The configuration records under "/core/t/record": read, create (an upsert of the asset's record), replace,
// partial update and delete, and the list through the record query. Every route needs a valid token.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "record/record_query.h"
#include "record/table_record_service.h"

namespace core::record {

class TableRecordAPI {
 public:
  // A null service answers every route with a clear refusal.
  TableRecordAPI(std::shared_ptr<const TableRecordService> service, std::shared_ptr<const RecordQuery> query,
                 std::shared_ptr<const auth::Auther> auther);

  // Query parameters "query" (a query option) and "archive" ("true" lists the archive); the total in "Count". A
  // filter naming a column the records lack answers an empty list.
  void Query(http::Context& c);
  // Query parameter "archive": "true" reads the archive. {} for an id without a record.
  void Get(http::Context& c);
  // A body without "id" gets a new one. {"InsertedID": id}.
  void Create(http::Context& c);
  void Replace(http::Context& c);
  // Keys "<function>.<path>" change one nested value of a stored record.
  void Update(http::Context& c);
  void Delete(http::Context& c);
  // A multipart form: "prop" (the dotted path of the list, required), "index", "override", "columns" and the
  // workbook "file"; the path id names the table. The import outlives the request for up to 9999 s.
  void UpdatePropExcel(http::Context& c);

 private:
  std::shared_ptr<const TableRecordService> service_;
  std::shared_ptr<const RecordQuery> query_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::record
