// Counts of the data points a project defines: those the table definitions declare for all their records and those
// single records declare for themselves, each split into device points and computed points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/base/error.h"

namespace core::entity {

// What the count reads of a table definition: its id and the ids of the data points of its device and computed
// settings ("device.tags[].id", "computed.tags[].id"), in their order.
struct TagCountTable {
  std::string id;
  std::vector<std::string> device_tags;
  std::vector<std::string> computed_tags;

  // Reads the typed table definition form ({"id", "device": {"tags": [{"id": ...}]}, "computed": {...}}). Absent
  // blocks and lists are empty; a member of another kind than the form's (a tag id that is not a text, tags that are
  // not a list) fails.
  static Result<TagCountTable> FromJson(const Json& doc);
};

// What the count reads of a record: its id (any JSON value), its table id ("_table") and the ids of the data points
// it declares itself ("_settings.device.tags[].id", "_settings.computed.tags[].id").
struct TagCountRecord {
  Json id;
  std::string table;
  std::vector<std::string> device_tags;
  std::vector<std::string> computed_tags;

  static Result<TagCountRecord> FromJson(const Json& doc);
};

// The statistics: JSON keys "modelDevCounts", "modelComCounts", "nodeDevCounts", "nodeComCounts".
struct TagPointCount {
  int64_t model_dev_counts = 0;  // over the table definitions: distinct device point ids of each, summed
  int64_t model_com_counts = 0;
  int64_t node_dev_counts = 0;   // over the records: distinct device point ids each declares itself, summed
  int64_t node_com_counts = 0;
  Json ToJson() const;
  friend bool operator==(const TagPointCount&, const TagPointCount&) = default;
};

// The same four values as the point statistics endpoint answers them: "tableDevCounts", "tableComCounts",
// "dataDevCounts", "dataComCounts".
struct TagCountStats {
  int64_t table_dev_counts = 0;
  int64_t table_com_counts = 0;
  int64_t data_dev_counts = 0;
  int64_t data_com_counts = 0;
  static TagCountStats From(const TagPointCount& c);
  Json ToJson() const;
};

// Counts exactly the lists given; nothing is read from the database. A later definition with the same table id
// replaces an earlier one; records are keyed by table id, "|" and the record id as text (a later record with the
// same key replaces an earlier one), and records without a table id are not counted. Point ids are compared as
// exact text, the empty id included. The error is always empty.
Result<TagPointCount> GenerateTagCount(const std::vector<TagCountTable>& tables,
                                       const std::vector<TagCountRecord>& records);

}  // namespace core::entity
