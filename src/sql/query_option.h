// The query option: which rows, which columns, in which order, which page, whether to count, how to group.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/base/error.h"

namespace core::sql {

// Sort maps: column (or alias) to 1 (ascending) or -1 (descending); other values add no ordering term.
using SortMap = std::map<std::string, int64_t>;

// A fixed list of texts a column is matched against (a caller's granted record ids): each text once, in the order
// first met, with the PostgreSQL array text that binds it built once. Shared, unchanged, by every read that uses it.
class TextList {
 public:
  explicit TextList(std::vector<std::string> texts);
  const std::vector<std::string>& Texts() const { return texts_; }
  // {"a","b"}: each text quoted, quotes and backslashes escaped.
  const std::string& PgArray() const { return pg_array_; }
  // ('a','b'): the texts as PostgreSQL literals, for a list the server should see as constants. Made only for
  // lists of 9 to 2000 texts of printable ASCII without quotes or backslashes (nothing in them needs escaping);
  // empty otherwise.
  [[nodiscard]] const std::string& PgLiterals() const { return pg_literals_; }
  size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }

 private:
  std::vector<std::string> texts_;
  std::string pg_array_;
  std::string pg_literals_;
};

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
  // "id" among these texts, ANDed with the filter: the same rows as {"$and": [..., {"id": {"$in": texts}}]} in
  // `filter`, without turning the list into a document and back on every read. Null: no such condition.
  std::shared_ptr<const TextList> id_in;
  // The column `id_in` matches; empty: "id". (The configuration records' grant of one table names "tableData".)
  std::string id_in_column;
  // Inside a transaction: the rows read stay locked against other writers until it ends (FOR UPDATE on
  // PostgreSQL and MySQL; on SQLite the transaction takes the project file's write lock before the read). Never in
  // the JSON form; a read-modify-write sets it for the read it writes back from.
  bool lock_rows = false;

  // The JSON form: every empty member left out; a present optional value written even when it is 0 or false.
  // `id_in` is written into the filter as the "$in" item of its "$and".
  Json ToJson() const;
  // Reads the JSON form ("query" parameter, platform calls). Wrong shapes fail with a plain error; a document
  // nested deeper than kMaxDocumentDepth (sql/value.h) with 400 / 100030001.
  static Result<QueryOption> FromJson(const Json& j);
  // The same, taking the documents out of `j` instead of copying them.
  static Result<QueryOption> FromJson(Json&& j);
  static Result<QueryOption> Parse(std::string_view text);

  // 400 / 100030001 when the filter, projection or grouping nests deeper than kMaxDocumentDepth: checked before
  // anything copies or walks them.
  Status CheckDepth() const;

  bool Groups() const { return group_by.is_object() && !group_by.empty(); }

  // A copy of every member but the filter document: the working option of a read, which reshapes its projection
  // and sort while the conditions are read from the caller's option where they lie.
  [[nodiscard]] QueryOption WithoutFilter() const;
};

}  // namespace core::sql
