// Secret columns in queries: a caller who may not read a secret may not select, order, group or filter by it either
// (a filter answers its count one guess at a time just as well as a projection answers the value).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {

// The secret columns of the stored resources, by table: user passwords (application secrets among them) and their
// history, OAuth client secrets, the mail and SMS secrets of the settings. An unknown table has none.
std::span<const std::string_view> SecretKeysOf(std::string_view table);

// The first of `keys` the option names, compared without regard to case (MySQL's column names are not case
// sensitive) on a key's first dotted segment: a filter key (inside "$and", "$or", "$not" too) or a field reference
// ("$key") in the filter, a sort key, a projected key, a grouping alias, field reference or accumulator, a distinct
// field. Empty when it names none.
std::string NamedSecretKey(const QueryOption& q, std::span<const std::string_view> keys);

// 400 / 100030001 naming the key (field and data "key") when the option names one of `keys`.
Status RefuseSecretKeys(const QueryOption& q, std::span<const std::string_view> keys);

}  // namespace core::sql
