// The batch update and the id change that the PATCH catch-all of /core/t/:table/d dispatches to. Not built yet:
// both answer the not-built reply naming their operation.
#include "frame/http/route_table.h"
#include "tabledata/create_api.h"

namespace core::tabledata {

void TableDataWriteAPI::UpdateManyHandler(http::Context& c) { http::AnswerNotBuilt(c, "TableDataAPI.UpdateMany"); }

void TableDataWriteAPI::ChangeHandler(http::Context& c, std::string) { http::AnswerNotBuilt(c, "TableDataAPI.Change"); }

}  // namespace core::tabledata
