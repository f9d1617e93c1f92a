// The answer of an operation whose resource is not built yet: status 501 with an error naming the operation, so a
// caller never mistakes it for a success.
#pragma once

#include <string_view>

#include "frame/http/context.h"

namespace core::router {

inline constexpr int64_t kNotBuiltCode = 501;

// Writes status 501, code 501, message "<operation> 尚未实现" and stops the chain.
void AnswerNotBuilt(http::Context& c, std::string_view operation);

}  // namespace core::router
