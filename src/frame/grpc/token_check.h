// The call metadata keys of the gRPC edge and the slot for the caller check. No gRPC types here: the token
// middleware and its tests include this header alone.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace google::protobuf {
class Message;
}

namespace core::grpcserver {

inline constexpr std::string_view kProjectKey = "x-request-project";
inline constexpr std::string_view kAuthorizationKey = "authorization";
inline constexpr std::string_view kLangKey = "lang";
inline constexpr std::string_view kPasswordKey = "password";  // backup archives; never logged
inline constexpr std::string_view kIdKey = "id";              // backup downloads
inline constexpr std::string_view kTraceparentKey = "traceparent";

// The operation that passes the caller check unchecked: a caller gets its token there.
inline constexpr std::string_view kGetTokenMethod = "/core.AppService/GetToken";

// The caller check of the gRPC edge, run first for every unary call that the skip rule lets not through, and by the
// stream handlers themselves. On entry `ctx.metadata` holds the call's incoming metadata (first value per key, keys in
// lower case), `ctx.project_id` and `ctx.token` the first values of "x-request-project" and "authorization". The
// check either refuses the call with its error (a coded one reaches the caller in the reply like a method's failure
// when the error translation is on, a plain one as a gRPC error) or lets it through; it may
// replace `ctx.metadata` with what the rest of the chain is to see (the project and token are then read again from
// it). Installed by the wiring from the token authenticator.
using GrpcTokenCheck = std::function<Status(Ctx& ctx, std::string_view full_method)>;

// The rights check of the gRPC edge, run after the caller check passed: whether the call's caller may call
// `full_method` by the right its provider declared. `request` is the unary call's request (whose "id" names the item
// of a self-or-administrator method); null for streams. A refusal reaches the caller as the caller check's does.
// Installed by the wiring; empty: no check (the edge's own tests).
using GrpcRightsCheck =
    std::function<Status(Ctx& ctx, std::string_view full_method, const google::protobuf::Message* request)>;

// The skip rule of the caller check: the full method name begins with "/core.AppService/GetToken".
inline bool TokenCheckSkipped(std::string_view full_method) { return full_method.starts_with(kGetTokenMethod); }

// The first value of a metadata key, empty when absent.
inline std::string MetadataValue(const std::map<std::string, std::string>& md, std::string_view key) {
  auto it = md.find(std::string(key));
  return it == md.end() ? std::string() : it->second;
}

// The metadata as one line for the logs: secrets ("authorization", "password" and the configured secret key names)
// are masked, binary values shown by their size.
std::string MetadataForLog(const std::map<std::string, std::string>& md);

}  // namespace core::grpcserver
