// The single-record writes of /core/t/:table/d: POST creates a record from the JSON object of the body
// ({"InsertedID": id}); PATCH *id merges the body into a record (or dispatches to the batch update and the id
// change); PUT :id replaces a record; DELETE :id deletes one. Updates, replacements and deletions answer
// {"status":"OK"}.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "tabledata/table_data_writer.h"

namespace core::tabledata {

class TableDataWriteAPI {
 public:
  TableDataWriteAPI(std::shared_ptr<const TableDataWriter> writer, std::shared_ptr<const auth::Auther> auther);

  // Headers "Request-Type" (default "user"; "service" only counts for the root user and applications),
  // "X-Forwarded-For"/"X-Real-Ip" for the client address. A body without "id" gets a new one.
  void Create(http::Context& c);
  // PATCH /core/t/:table/d/*id once the batch answers (DispatchBatchPatch: "many" and "change/") passed it on:
  // updates the record named by the rest of the path.
  void GetHandler(http::Context& c);
  void Update(http::Context& c, std::string id);
  void Replace(http::Context& c);
  // URL parameters "archive" and "attachment" ("true": the archive twin; its attached files too).
  void Delete(http::Context& c);

 private:
  // Who asks for which project and table: the caller's user (401 without one), the table parameter, the client
  // address and the request type the caller may claim.
  Status FillCaller(http::Context& c, InputParam& in) const;

  std::shared_ptr<const TableDataWriter> writer_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::tabledata
