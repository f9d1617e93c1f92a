// The HTTP face of the table definitions under "/core/t/schema": it reads the project, the caller and the request,
// calls one operation of the business service and writes its answer.
#pragma once

#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "schema/table_schema_service.h"

namespace core::schema {

class TableSchemaAPI {
 public:
  TableSchemaAPI(std::shared_ptr<const TableSchemaService> service, std::shared_ptr<const auth::Auther> auther);

  // GET: the definitions the caller may see; parameter "query" (a query option as JSON); header "Count".
  void Query(http::Context& c);
  // GET /:id: one definition, {} when the caller may not see it.
  void Get(http::Context& c);
  // POST, body: the definition; {"InsertedID": id}.
  void Create(http::Context& c);

  // PUT /:id, body: the whole definition; {"status":"OK"}.
  void Replace(http::Context& c);
  // PATCH /*id: "change/<id>" changes the id to the body's "id", any other path updates that definition.
  void GetHandler(http::Context& c);
  void Update(http::Context& c, const std::string& id);
  void Change(http::Context& c, const std::string& id);
  // DELETE /:id; {"status":"OK"}.
  void Delete(http::Context& c);
  // GET tag/:id, command/:id; POST commands (body: a list of table ids).
  void FindTagByID(http::Context& c);
  void FindCommandsByID(http::Context& c);
  void FindCommandsByIDs(http::Context& c);
  // GET child/:id, parent/:id, relations/:id (parameter "type"); POST batch/relations, batch/deptmapping (body: a
  // list of table ids).
  void GetChildTable(http::Context& c);
  void GetParentTable(http::Context& c);
  void GetTableRelations(http::Context& c);
  void GetTableRelationsBatch(http::Context& c);
  void GetDeptMappingBatch(http::Context& c);
  // GET /core/t/count (header "Count") and /core/t/status/stats (parameter "query": a document).
  void StatsNodeUnderModel(http::Context& c);
  void StatsQuery(http::Context& c);

  // The client address: the first element of "X-Forwarded-For", else "X-Real-Ip", else the peer.
  static std::string RemoteAddr(const http::Context& c);
  // The header "Request-Type" ("user" when absent) as it counts for the caller of the request's token: "service" only
  // from root and applications.
  std::string RequestType(http::Context& c) const;

 private:
  std::shared_ptr<const TableSchemaService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::schema
