// The catalogue of log types: a constant document, the same for every project and user.
#pragma once

#include <string_view>

namespace core::oplog {

// {"data": [{"title", "value", "children"?}, ...]} as JSON text.
std::string_view LogTypeCatalogue();

}  // namespace core::oplog
