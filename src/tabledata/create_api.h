// The single-record writes of /core/t/:table/d: POST creates a record from the JSON object of the body
// ({"InsertedID": id}); PATCH *id merges the body into a record (or dispatches to the batch update and the id
// change); PUT :id replaces a record; DELETE :id deletes one. Updates, replacements and deletions answer
// {"status":"OK"}.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "tabledata/create_service.h"

namespace core::tabledata {

class TableDataWriteAPI {
 public:
  TableDataWriteAPI(std::shared_ptr<const TableDataWriter> writer, std::shared_ptr<const auth::Auther> auther);

  // Headers "Request-Type" (default "user"; "service" only counts for the root user and applications),
  // "X-Forwarded-For"/"X-Real-Ip" for the client address. A body without "id" gets a new one.
  void Create(http::Context& c);
  // PATCH /core/t/:table/d/*id: "many" anywhere in the rest of the path is the batch update, "change/" the id
  // change of the record named after it; anything else updates the record named by the rest.
  void GetHandler(http::Context& c);
  void Update(http::Context& c, std::string id);
  void Replace(http::Context& c);
  // URL parameters "archive" and "attachment" ("true": the archive twin; its attached files too).
  void Delete(http::Context& c);
  // The batch update and the id change reached through the PATCH catch-all.
  void UpdateManyHandler(http::Context& c);
  void ChangeHandler(http::Context& c, std::string old_id);

 private:
  std::shared_ptr<const TableDataWriter> writer_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::tabledata
