// The failure builders of the platform client. Every failure a caller gets back is a response error; the builders
// here set only what their names say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "frame/base/error.h"

namespace core::platform {

// A response error that carries only its message (no status, no code, no cause).
Error NewMsgText(std::string message);

// The same with the message formatted from `f` and `args`.
template <class... A>
Error NewMsg(fmt::format_string<A...> f, A&&... args) {
  return NewMsgText(fmt::format(f, std::forward<A>(args)...));
}

// A response error with that cause and that message and nothing else; its text is the cause's text.
Error NewErrorMsg(const Error& cause, std::string message);

// The error of a failed HTTP reply: the JSON body's "code", "message", "statusCode", "field" and "data" (keys
// matched without regard to case, other keys ignored); a body that is not such an object becomes the message.
// The status is the reply's in every case.
Error ParseBody(int64_t status, std::string_view body);

}  // namespace core::platform
