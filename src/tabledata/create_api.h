// POST /core/t/:table/d: one record created from the JSON object of the body, answered {"InsertedID": id}.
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

 private:
  std::shared_ptr<const TableDataWriter> writer_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::tabledata
