#include "tabledata/record_eraser.h"

#include "sql/query_option.h"
#include "tabledata/table_data_writer.h"

namespace core::tabledata {
namespace {

class WriterRecordEraser final : public schema::TableRecordEraser {
 public:
  explicit WriterRecordEraser(std::shared_ptr<const TableDataWriter> writer) : writer_(std::move(writer)) {}

  // An empty option selects every record; the caller is the table service itself, so no rights are checked.
  Status DeleteAllRecords(const Ctx& ctx, std::string_view project, const std::string& table_id) const override {
    sql::QueryOption all;
    auto deleted = writer_->DeleteMany(ctx, project, table_id, all);
    if (!deleted) return Fail(deleted.error());
    return Ok();
  }

 private:
  std::shared_ptr<const TableDataWriter> writer_;
};

}  // namespace

std::shared_ptr<const schema::TableRecordEraser> RecordEraserOf(std::shared_ptr<const TableDataWriter> writer) {
  if (!writer) return nullptr;
  return std::make_shared<WriterRecordEraser>(std::move(writer));
}

}  // namespace core::tabledata
