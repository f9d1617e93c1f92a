// Builders that add one more condition to a filter document (the `filter` member of a query option) so that it holds
// together with what the filter already says, without overwriting a member of the same name. A "$and" or "$or" that
// is not a list is first normalised: a document becomes the single item of a list, any other value is dropped.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::util {

// Adds the id condition {"id": {dollar_key: ids}}. Merge type "and": appended to "$and"; "or": appended to "$or".
// A top-level "id" member moves into "$and" as {"id": value} first. A null filter becomes a document first.
Status RelateFieldQueryToIDQuery(Json& filter, std::string_view merge_type, std::string_view dollar_key,
                                 const std::vector<std::string>& ids);
// The shape RelateFieldQueryToIDQuery gives the filter, without the id condition itself: a document, a top-level
// "id" moved into "$and", the list of the merge type normalised (absent stays absent). For a reader that ANDs the
// id condition by itself.
void PrepareIDQuery(Json& filter, std::string_view merge_type);
// ANDs the OR-group with the whole filter: an existing "$or" and the group become two items of "$and"; an empty
// filter takes the group as its "$or".
void RelateFieldQueryToTableDataQueryOr(Json& filter, Json or_list);
// {"$or": or_list} appended to "$and".
void RelateFieldQueryToTableDataQueryDeptAnd(Json& filter, Json or_list);
// The group's alternatives appended to an existing "$or"; otherwise as RelateFieldQueryToTableDataQueryOr.
void RelateFieldQueryToTableDataQueryDeptOr(Json& filter, Json or_list);
// The group's alternatives appended to the "$or" of one condition document (an item of "$and").
void RelateFieldQueryToTableDataQueryDeptOrInAnd(Json& and_map, Json or_list);

// The condition documents of a filter that the relation rewrites of the list reads reach, in this order: the filter
// itself; each document of its "$and" list, and in each of them each document of a list held by a key containing
// "$or"; each document of its "$or" list. Values that are no documents are passed over; nothing deeper is reached.
void ForEachFilterDocument(Json& filter, const std::function<void(Json& doc)>& visit);

// Moves the relation id keys of every document ForEachFilterDocument reaches to the stored column: a key of
// `id_keys` whose value is text, or a map with at least one key containing "$", moves to the key without its
// first "Id" ("tableId" to "table"); any other value stays under its key. `found`, when given, is called with the
// column name for every id key met, moved or not (a list read adds the relation to its projection there).
void RewriteFilterIdKeys(Json& filter, std::span<const std::string_view> id_keys,
                         const std::function<void(const std::string& column)>& found = nullptr);

// Rewrites each top-level condition of `keys` whose value is a map with `rewrite` (a list read turns the time
// texts of its time columns into times there); the first failure is returned as it is.
Status RewriteFilterConditions(Json& filter, std::span<const std::string_view> keys,
                               const std::function<Status(Json& condition)>& rewrite);

}  // namespace core::util
