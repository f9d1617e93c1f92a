// The query option: which rows, which columns, in which order, which page, whether to count, how to group.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/base/error.h"

namespace core::sql {

// Sort maps: column (or alias) to 1 (ascending) or -1 (descending); other values add no ordering term.
using SortMap = std::map<std::string, int64_t>;

struct QueryOption {
  std::optional<int64_t> limit;
  std::optional<int64_t> skip;
  SortMap sort;
  Json filter;  // the filter document (an object), or null
  std::optional<bool> with_count;
  Json project;       // projection: the keys select, whatever their values
  Json group_by;      // alias -> field reference or date-word document
  Json group_fields;  // alias -> accumulator document
  std::optional<bool> without_body;
  std::optional<bool> with_tags;  // carried only
  Json distinct;                  // carried only
  std::vector<SortMap> sorts;

  // The JSON form: every empty member left out; a present optional value written even when it is 0 or false.
  Json ToJson() const;
  // Reads the JSON form ("query" parameter, platform calls). Wrong shapes fail with a plain error; a document
  // nested deeper than kMaxDocumentDepth (sql/value.h) with 400 / 100030001.
  static Result<QueryOption> FromJson(const Json& j);
  static Result<QueryOption> Parse(std::string_view text);

  // 400 / 100030001 when the filter, projection or grouping nests deeper than kMaxDocumentDepth: checked before
  // anything copies or walks them.
  Status CheckDepth() const;

  bool Groups() const { return group_by.is_object() && !group_by.empty(); }
};

}  // namespace core::sql
