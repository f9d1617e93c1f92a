// The three rules that keep a definition's record documents consistent when it is written: the display columns of
// shown data points in "defaultProperties", the merge of default properties into "schema" and "draft", and the
// property rules (keys cleaned and checked, byte arrays typed, translated copies of text properties). They work on
// the posted definition document in place and read nothing else.
#pragma once

#include <string>
#include <vector>

#include "frame/base/codes.h"
#include "frame/base/error.h"

namespace core::schema {

// Which write applies a rule: a creation has no stored definition to compare with.
enum class WriteKind { kCreate, kUpdate, kReplace };

// The column document of a shown data point that brings no field schema of its own.
Json DefaultShowColumn(const std::string& key, const Json& title);

// Display columns: a data point whose showInTableSetting.showInTable is true gets the column "tags_<id>" in
// `default_properties`; one hidden (or, for updates and replacements, removed) loses it. The tag lists may be null.
void SyncShowInTableColumns(const Json& device_tags, const Json& computed_tags, const Json& old_device_tags,
                            const Json& old_computed_tags, Json& default_properties, WriteKind kind);

// Default properties new to the definition go into "schema" and "draft" of `doc` (or make model-properties schemas
// of them); under updates, those that disappeared are taken out again. `stored_default` is the stored
// "defaultProperties" (updates only).
void MergeDefaultProperties(Json& doc, const Json& stored_default, WriteKind kind);

// Property rules over "schema" and then "draft" of `doc`. `languages`: the translated copies due (empty: none).
// Errors: 400 / 120200010 or 120200011 with data {"id": key}; 400 / 120200002 for a schema "id" property that is
// not text (updates and replacements).
Status FormatSchemaProperties(Json& doc, const std::vector<std::string>& languages, WriteKind kind);

}  // namespace core::schema
