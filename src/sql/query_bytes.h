// The query option a gRPC request carries as JSON bytes, read the one way every provider answers it.
#pragma once

#include <string_view>

#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::sql {

// Empty bytes are the empty option; bytes that are no JSON, or no query option, fail "unmarshal query err,<cause>"
// (a coded refusal of the option itself is passed on as it is).
Result<QueryOption> QueryOptionOfBytes(std::string_view bytes);

}  // namespace core::sql
