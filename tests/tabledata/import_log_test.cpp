// The sentence of an import or export entry: the names in it come from outside (the table, the record, the user)
// and the sentence is shown as markup, so they are stored as text.
#include <gtest/gtest.h>

#include "entity/log.h"
#include "oplog/log_service.h"
#include "tabledata/import_export_log.h"

namespace core::tabledata {
namespace {

class ImportLogSentences final : public oplog::Log {
 public:
  Status Create(const Ctx&, std::string_view, const std::string&, const std::string&,
                entity::LogSchema& entry) const override {
    diffs.push_back(entry.diff);
    return Ok();
  }
  Status Update(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Replace(const Ctx&, std::string_view, const std::string&, const entity::LogSchema&) const override {
    return Ok();
  }
  Status Delete(const Ctx&, std::string_view, const std::string&) const override { return Ok(); }
  Result<entity::Log> Get(const Ctx&, std::string_view, const std::string&) const override {
    return Fail(Errorf("not kept"));
  }
  mutable std::vector<std::string> diffs;
};

TEST(ImportLogText, OutsideNamesAreStoredAsText) {
  auto log = std::make_shared<ImportLogSentences>();
  ImportExportLog writer(log, nullptr, core::SystemClock());
  const std::string typed = "<img src=x onerror=alert(1)>";
  for (const char* kind : {"表记录", "数据点", "其他"}) {
    writer.WriteImportExportLog(Ctx{}, "p", "10.0.0.1", "u1", "导入", "导入", "excel", kind, typed, 3, typed, "r1");
  }
  ASSERT_EQ(log->diffs.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(log->diffs[i].find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << log->diffs[i];
  }
  for (const auto& d : log->diffs) {
    EXPECT_EQ(d.find("<img"), std::string::npos) << d;
    // The sentence's own markup stays.
    EXPECT_NE(d.find("<span style=\"color: blue\">excel3条数据</span>"), std::string::npos) << d;
  }
}

}  // namespace
}  // namespace core::tabledata
