// GET /core/t/:table/d/tag/:id (the data points of a record, their number in the header "Count"), POST
// /core/t/:table/d/tags (the data points of several records, by id) and GET /core/t/:table/d/command/:id (the
// commands of a record). Every read runs in the caller's name, so a record he may not see answers nothing.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "tabledata/command_service.h"
#include "tabledata/tag_service.h"

namespace core::tabledata {

class TagAPI {
 public:
  TagAPI(std::shared_ptr<const TagService> tags, std::shared_ptr<const CommandService> commands,
         std::shared_ptr<const auth::Auther> auther);

  // Query "query": a query option as JSON whose filter further narrows the record.
  void FindQueryTagByID(http::Context& c);
  // Body: a JSON list of record ids.
  void FindQueryTagByIDs(http::Context& c);
  void FindQueryCommandsByID(http::Context& c);

 private:
  std::shared_ptr<const TagService> tags_;
  std::shared_ptr<const CommandService> commands_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::tabledata
