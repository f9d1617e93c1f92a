// What the driver tests over a loopback server share: the opening of a driver, the rows they write and the listing
// of the statements that reached the server.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tsdb/tsdb.h"

namespace core::tsdb::testing {

// The driver the settings open (a failure is the test's); null when none opened.
inline std::shared_ptr<TSDB> Open(const Config& c, const Constructors& constructors = DefaultConstructors()) {
  auto opened = NewTSDB(c, constructors);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text());
  return opened ? opened->client : nullptr;
}

// A row of `record` in `table` at a millisecond instant, tagged with the record's id and `tags`.
inline Row MakeRow(const std::string& table, const std::string& record, int64_t millis,
                   std::map<std::string, Json> fields, std::map<std::string, std::string> tags = {}) {
  Row r;
  r.TableName = table;
  r.SubTableName = record;
  r.Ts = util::Time::Unix(millis / 1000, (millis % 1000) * 1000000);
  r.Tags = std::move(tags);
  r.Tags["id"] = record;
  r.Fields = std::move(fields);
  return r;
}

// Statements one per line, for failure messages.
inline std::string All(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

}  // namespace core::tsdb::testing
