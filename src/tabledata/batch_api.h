// The batch write routes under /core/t/:table/d: GET checkAdd, POST many, DELETE many, DELETE drop, and the two
// answers of the PATCH catch-all that are not a single-record update ("many" and "change/<id>").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "tabledata/table_data_writer.h"

namespace core::tabledata {

class TableDataBatchAPI {
 public:
  TableDataBatchAPI(std::shared_ptr<const TableDataWriter> writer, std::shared_ptr<const auth::Auther> auther);

  // {"addPermission": bool} with the header "Count" 0.
  void CheckAdd(http::Context& c) const;
  // A JSON list of objects; each without "id" gets a new one. {"InsertedIDs": [...]}.
  void SaveMany(http::Context& c) const;
  // PATCH .../d/many?query=<filter>: the body written into every selected record; {"count": n} and "Count".
  // The filter is required: a missing or empty one answers 400 / 400.
  void UpdateManyHandler(http::Context& c) const;
  // PATCH .../d/change/<old id> with {"id": new id}: {"status":"OK"}.
  void ChangeHandler(http::Context& c, const std::string& old_id) const;
  // DELETE .../d/many?query=<filter>: {"count": n} and "Count". Without a filter every record goes, which only the
  // root user, administrators and services may ask.
  void DeleteMany(http::Context& c) const;
  // DELETE .../d/drop: {"status":"OK"} when the table exists; nothing is dropped.
  void Drop(http::Context& c) const;

 private:
  std::shared_ptr<const TableDataWriter> writer_;
  std::shared_ptr<const auth::Auther> auther_;
};

// The PATCH catch-all's batch answers: `rest` is the path after ".../d" (it begins with "/"). Anything holding
// "many" is the batch update, else anything holding "change/" the id change of the record named after "/change/".
// False when neither applies: the caller answers with the single-record update.
bool DispatchBatchPatch(const TableDataBatchAPI& api, http::Context& c, std::string_view rest);

}  // namespace core::tabledata
