// The replace of one record: the update's steps with the document taken as the whole record. Only null values
// go through the empty-value map, schema properties the document lacks are cleared, the modification time is
// always the time of the replace, a missing creator is the caller, device records must carry their name, the
// data interface's "replace" key applies, and the flows start for service requests too. Device-setting keys are
// ordinary keys here.
#include "tabledata/table_data_writer.h"

namespace core::tabledata {

Status TableDataWriter::Replace(const Ctx& ctx, InputParam in) const {
  if (!in.doc || !in.doc->is_object()) return Fail(New400Response(kCodeProxyEmpty, "记录数据为空"));
  return ChangeSteps(ctx, in, ChangeMode::kReplace);
}

}  // namespace core::tabledata
