// The places of a list filter that the translations of user-related keys look at. A filter names conditions at its
// top level and inside the lists of "$and" and "$or"; the translations rewrite keys there and nowhere deeper, so
// that a condition means the same whether it stands alone or is combined with others.
#pragma once

#include <functional>

#include "frame/base/error.h"  // Json

namespace core::user {

enum class FilterPlace {
  kTop,    // the filter document itself
  kAnd,    // an object element of the list under the top-level "$and"
  kAndOr,  // an object element of a list held, inside such an "$and" element, by a key that contains "$or"
  kOr,     // an object element of the list under the top-level "$or"
};

// `and_element` is the enclosing "$and" element for kAndOr, nullptr otherwise.
using FilterPlaceFn = std::function<void(Json& doc, FilterPlace place, Json* and_element)>;

// Calls `fn` on each of the four places in this order: the top level, then each "$and" element followed by the
// "$or" lists inside it, then each "$or" element. Elements that are not objects and lists nested deeper are not
// visited. The top-level keys "$and" and "$or" are matched exactly; the inner key only has to contain "$or". `fn`
// may change the keys of the document it gets; elements appended to a list while it is walked are not visited
// (a kAndOr callback appends to the element's own "$or" only after it is done with `doc`).
void VisitFilterPlaces(Json& filter, const FilterPlaceFn& fn);

}  // namespace core::user
