// The PATCH catch-all of /core/t/:table/d: its batch update and id change answers, picked as the front end has
// always addressed them (a record id holding "many" reaches the batch update).
#include <string>

#include "frame/http/reply.h"
#include "tabledata/batch_api.h"

namespace core::tabledata {

bool DispatchBatchPatch(const TableDataBatchAPI& api, http::Context& c, std::string_view rest) {
  if (rest.find("many") != std::string_view::npos) {
    api.UpdateManyHandler(c);
    return true;
  }
  if (rest.find("change/") != std::string_view::npos) {
    std::string old_id(rest);
    if (auto at = old_id.find("/change/"); at != std::string::npos) old_id.erase(at, 8);
    api.ChangeHandler(c, http::LookupText(c, old_id));
    return true;
  }
  return false;
}

}  // namespace core::tabledata
