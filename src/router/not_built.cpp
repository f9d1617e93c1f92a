/*
 * Builds the shared 501 error reply for handlers, putting the operation's name into the message.
 */
#include "router/not_built.h"

#include <fmt/format.h>

#include "frame/http/reply.h"

namespace core::router {

void AnswerNotBuilt(http::Context& c, std::string_view operation) {
  http::ResError(c, NewResponse(501, kNotBuiltCode, Json(), fmt::format("{} 尚未实现", operation)));
}

}  // namespace core::router
