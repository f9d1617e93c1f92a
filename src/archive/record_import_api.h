// POST /core/t/:table/d/import/excel/:notSkip/:replaceAll: the spreadsheet import of records. The body is a
// multipart form streamed by the transport: the workbook "file" lands in a temporary file of the server's naming
// (removed with the request), the text "columns" in memory.
#pragma once

#include <memory>

#include "frame/http/context.h"
#include "frame/http/route_table.h"

namespace core::auth {
class Auther;
}

namespace core::archive {

class RecordImport;

class RecordImportAPI {
 public:
  RecordImportAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const RecordImport> service);

  void ImportExcel(http::Context& c) const;
  // The route's row (a streamed multipart body, the caller's token required).
  [[nodiscard]] http::RouteRow Row() const;

 private:
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const RecordImport> service_;
};

}  // namespace core::archive
