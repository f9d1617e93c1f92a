// The cleaning of table definitions read as maps through their run-time row type: the function list decoded, empty
// standard keys and unset times dropped, function columns decoded from their JSON text, everything else dropped.
#pragma once

#include <set>
#include <string>

#include "frame/base/error.h"

namespace core::localdata {

// Cleans one definition map in place. `selected` (the list reads' projection set) drops every key it does not name
// before any other rule, and limits the empty objects given to functions without a column to the names it holds.
// A function list that is not a JSON list of texts fails with the decoder's error.
Status CleanTableMap(Json& m, const std::set<std::string>* selected = nullptr);

}  // namespace core::localdata
