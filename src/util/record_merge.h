// Record maps merged per record, data-point (tag) lists built without repeats, old and changed values picked from
// documents, and the field name of a history query entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"

namespace core::util {

// Merges the record map ({"tableId", "tableDataId", "fields", ...}) into the list: its fields are written into the
// first entry of the same table and record, or the map is appended when there is none. The call changes nothing when
// the map's ids are not texts or an entry examined before the match has no "fields" document.
void MergeDataMapList(const Json& data, Json& data_map_list);

// Append the tags (documents with a text "id") of `tags_list` to `point_list` without repeating an id. The plain
// members skip the excluded ids and leave out a repeated tag; the Node members update the entry already there with
// the tag's members that are neither null nor the empty text. The time-out members stamp "timeout" into the source
// tag itself (the plain one before the repeat test, the Node one only for a tag that is not yet in the list).
// A list entry that is not a document with a text id stops the scan: the tag is then not added.
void NonRepTagAppend(Json& point_list, const Json& tags_list, const std::vector<std::string>& excluded_ids);
void NonRepTagAppendWithTimeout(Json& point_list, Json& tags_list, const std::vector<std::string>& excluded_ids,
                                int64_t timeout);
void NonRepTagAppendNode(Json& point_list, const Json& tags_list);
void NonRepTagAppendWithTimeoutNode(Json& point_list, Json& tags_list, int64_t timeout);

// The old values of exactly the keys that the change touches (keys of `ops_content` present in `old_data`).
Result<Json> GenerateTotalMatchOldData(const Json& old_data, const Json& ops_content);
// The submitted values that are new or differ from the stored ones. Values of different kinds differ even when they
// read alike (1 and "1", an integer and a float).
Result<Json> GenerateTotalMatchOldDataMap(const Json& old_data, const Json& ops_content);

// The field of a query entry: the first "(...)" stretch without "(", ")" and '"' (last("temp") gives temp); the text
// itself when there is none.
std::string GetDataQueryField(std::string_view data);

}  // namespace core::util
