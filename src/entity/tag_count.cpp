/*
 * Counts data points by collecting their ids from JSON documents and adding up the distinct ones.
 * The two FromJson readers check the documents and gather the ids of the "device" and "computed"
 * blocks, and GenerateTagCount turns the results into four totals. Ids are made distinct within
 * one block of one table or record, never across them. TagCountStats holds the same totals under
 * other names.
 */
#include "entity/tag_count.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "entity/base.h"
#include "entity/codec.h"

namespace core::entity {
namespace {

Error Mismatch(const Json& v, std::string_view at, std::string_view want) {
  return Errorf(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v), at, want));
}

// The point ids of one block ({"tags": [{"id": ...}, ...]}); an absent or null block has none.
Status ReadTags(const Json& parent, std::string_view block, std::string_view at, std::vector<std::string>& out) {
  auto b = parent.find(std::string(block));
  // A missing block has to be caught first, since the end iterator must not be dereferenced.
  if (b == parent.end() || b->is_null()) return Ok();
  if (!b->is_object()) return Fail(Mismatch(*b, fmt::format("{}.{}", at, block), "object"));
  auto tags = b->find("tags");
  if (tags == b->end() || tags->is_null()) return Ok();
  std::string where = fmt::format("{}.{}.tags", at, block);
  if (!tags->is_array()) return Fail(Mismatch(*tags, where, "array"));
  // Ids are appended as they are read, so out may be partly filled when an error is returned. The
  // callers then return the error and drop the object.
  for (const auto& tag : *tags) {
    if (tag.is_null()) {
      out.emplace_back();  // a null element decodes to a point with an empty id
      continue;
    }
    if (!tag.is_object()) return Fail(Mismatch(tag, where, "object"));
    auto id = tag.find("id");
    // An element without an id still counts as a point. All such points share the empty id, so
    // [null, {}, {"id":"a"}] yields "", "", "a", which is two distinct points.
    if (id == tag.end() || id->is_null()) {
      out.emplace_back();
      continue;
    }
    if (!id->is_string()) return Fail(Mismatch(*id, where + ".id", "string"));
    out.push_back(id->get<std::string>());
  }
  return Ok();
}

int64_t Distinct(const std::vector<std::string>& ids) {
  // The set drops repeats: a, b, a counts as 2, and an empty list as 0.
  return static_cast<int64_t>(std::set<std::string>(ids.begin(), ids.end()).size());
}

}  // namespace

Result<TagCountTable> TagCountTable::FromJson(const Json& doc) {
  if (!doc.is_object()) return Fail(Mismatch(doc, "table", "object"));
  TagCountTable t;
  if (auto id = doc.find("id"); id != doc.end() && !id->is_null()) {
    if (!id->is_string()) return Fail(Mismatch(*id, "id", "string"));
    t.id = id->get<std::string>();
  }
  if (auto st = ReadTags(doc, "device", "", t.device_tags); !st) return Fail(st.error());
  if (auto st = ReadTags(doc, "computed", "", t.computed_tags); !st) return Fail(st.error());
  return t;
}

Result<TagCountRecord> TagCountRecord::FromJson(const Json& doc) {
  if (!doc.is_object()) return Fail(Mismatch(doc, "record", "object"));
  TagCountRecord r;
  // The id is taken without a kind check; GenerateTagCount turns it into text when it builds its
  // key.
  if (auto id = doc.find("id"); id != doc.end()) r.id = *id;
  // Without "_table" the table name stays empty, and GenerateTagCount skips the record.
  if (auto table = doc.find("_table"); table != doc.end() && !table->is_null()) {
    if (!table->is_string()) return Fail(Mismatch(*table, "_table", "string"));
    r.table = table->get<std::string>();
  }
  auto settings = doc.find("_settings");
  if (settings != doc.end() && !settings->is_null()) {
    if (!settings->is_object()) return Fail(Mismatch(*settings, "_settings", "object"));
    if (auto st = ReadTags(*settings, "device", "_settings", r.device_tags); !st) return Fail(st.error());
    if (auto st = ReadTags(*settings, "computed", "_settings", r.computed_tags); !st) return Fail(st.error());
  }
  return r;
}

Json TagPointCount::ToJson() const {
  return Json{{"modelDevCounts", model_dev_counts},
              {"modelComCounts", model_com_counts},
              {"nodeDevCounts", node_dev_counts},
              {"nodeComCounts", node_com_counts}};
}

TagCountStats TagCountStats::From(const TagPointCount& c) {
  // The values are matched by position, model to table and node to data, so the order here must
  // follow the member order of TagCountStats.
  return TagCountStats{c.model_dev_counts, c.model_com_counts, c.node_dev_counts, c.node_com_counts};
}

Json TagCountStats::ToJson() const {
  return Json{{"tableDevCounts", table_dev_counts},
              {"tableComCounts", table_com_counts},
              {"dataDevCounts", data_dev_counts},
              {"dataComCounts", data_com_counts}};
}

Result<TagPointCount> GenerateTagCount(const std::vector<TagCountTable>& tables,
                                       const std::vector<TagCountRecord>& records) {
  struct Counts {
    int64_t dev = 0;
    int64_t com = 0;
  };
  std::map<std::string, Counts> by_table;
  // Assignment replaces, so a repeated table id counts once, with its last entry: 3 and then 5
  // device points for t1 give 5, not 8.
  for (const auto& t : tables) by_table[t.id] = Counts{Distinct(t.device_tags), Distinct(t.computed_tags)};
  std::map<std::string, Counts> by_record;
  for (const auto& r : records) {
    if (r.table.empty()) continue;
    // The table is part of the key, which keeps records with equal ids in different tables apart.
    // The table need not occur in tables for its records to count.
    by_record[r.table + "|" + entity::ToString(r.id)] = Counts{Distinct(r.device_tags), Distinct(r.computed_tags)};
  }
  TagPointCount out;
  // A point used by two tables counts in both: {a, b} and {b, c} add up to 4.
  for (const auto& [_, c] : by_table) {
    out.model_dev_counts += c.dev;
    out.model_com_counts += c.com;
  }
  for (const auto& [_, c] : by_record) {
    out.node_dev_counts += c.dev;
    out.node_com_counts += c.com;
  }
  return out;
}

}  // namespace core::entity
