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

  // The client address: the first element of "X-Forwarded-For", else "X-Real-Ip", else the peer.
  static std::string RemoteAddr(const http::Context& c);
  // The header "Request-Type", "user" when absent.
  static std::string RequestType(const http::Context& c);

 private:
  std::shared_ptr<const TableSchemaService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::schema
