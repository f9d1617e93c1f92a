// The backup's one list of module files: each file once under its own key, each run's order a full sequence.
#include <gtest/gtest.h>

#include <set>

#include "backup/catalogue.h"
#include "backup/module_source.h"

namespace core::backup {
namespace {

TEST(BackupCatalogue, EachFileOnceAndBothOrdersWithoutGaps) {
  std::set<std::string> files;
  std::set<int> exports, restores;
  for (const auto& e : Catalogue()) {
    EXPECT_TRUE(files.insert(e.file).second) << e.file;
    EXPECT_TRUE(exports.insert(e.export_step).second) << e.file;
    EXPECT_TRUE(restores.insert(e.restore_step).second) << e.file;
    EXPECT_EQ(CatalogueEntryOf(e.file), &e);
    EXPECT_EQ(&CatalogueEntryOf(e.key), &e);
  }
  const int n = static_cast<int>(Catalogue().size());
  EXPECT_EQ(*exports.begin(), 1);
  EXPECT_EQ(*exports.rbegin(), n);
  EXPECT_EQ(*restores.begin(), 1);
  EXPECT_EQ(*restores.rbegin(), n);
  // The restore writes the users before their roles, the catalogs before their dashboards and the definitions before
  // their records.
  auto at = [](const char* f) { return CatalogueEntryOf(f)->restore_step; };
  EXPECT_LT(at("user.json"), at("role.json"));
  EXPECT_LT(at("catalog.json"), at("dashboard.json"));
  EXPECT_LT(at("table.json"), at(kRecordFiles));
}

}  // namespace
}  // namespace core::backup
