#include "tabledata/create_api.h"

#include "entity/base.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "tabledata/request_steps.h"

namespace core::tabledata {

TableDataWriteAPI::TableDataWriteAPI(std::shared_ptr<const TableDataWriter> writer,
                                     std::shared_ptr<const auth::Auther> auther)
    : writer_(std::move(writer)), auther_(std::move(auther)) {}

void TableDataWriteAPI::Create(http::Context& c) {
  auto doc = std::make_shared<Json>();
  // A body of null or anything but an object is refused here: the writer always gets a document.
  if (auto st = http::ParseObject(c, *doc); !st) return http::ResError(c, st.error());
  InputParam in;
  if (auto st = FillCaller(c, in); !st) return http::ResError(c, st.error());
  if (!doc->contains("id")) {
    in.fresh_id = entity::NewObjectId();
    (*doc)["id"] = in.fresh_id;
  }
  in.doc = std::move(doc);
  auto out = writer_->Create(c.ctx(), std::move(in));
  if (!out) return http::ResError(c, out.error());
  http::ResJSON(c, 200, *out);
}

}  // namespace core::tabledata
