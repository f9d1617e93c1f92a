// Call metadata in both directions, in plain types: the caller's project and token read from an incoming call, the
// outgoing metadata of a platform call, and the headers of an HTTP platform call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::platform {

inline constexpr const char* kProjectKey = "x-request-project";
inline constexpr const char* kAuthorizationKey = "authorization";

using MetadataMap = std::map<std::string, std::string>;

// The caller of an incoming gRPC call.
struct MetaData {
  std::string project_id;  // first value of "x-request-project"; empty when not sent
  std::string token;       // first value of "authorization", as sent ("Bearer " included if the caller wrote it)
};

// Reads the incoming metadata that the gRPC edge put into the context. A context that did not come from a gRPC
// call carries none: "无法获取元数据".
Result<MetaData> GetMetaData(const Ctx& ctx);

// The context of one outgoing gRPC call: the caller's context (deadline, cancellation, trace) and exactly the
// metadata to send, keys in lower case.
struct CallContext {
  Ctx ctx;
  MetadataMap metadata;
};

// A call context whose outgoing metadata is exactly `data` (keys lowered).
CallContext GetGrpcContext(const Ctx& ctx, const MetadataMap& data);
// A context whose incoming metadata is exactly `data` (keys lowered); its project and token are read from it.
Ctx GetGrpcInContext(const Ctx& ctx, const MetadataMap& data);

// The per-call carrier of HTTP request headers, copied onto the request by the rest client's middleware.
struct Transport {
  MetadataMap req_header;
};

// The context of one HTTP platform call.
struct RestContext {
  Ctx ctx;
  std::optional<Transport> transport;
};

RestContext NewClientContext(const Ctx& ctx, Transport tt);
// The transport that the context carries, and whether there is one.
std::optional<Transport> FromClientContext(const RestContext& ctx);

// Whether every entry can travel as gRPC metadata: keys of lower-case letters, digits, "-", "_" and "."; values of
// printable ASCII (keys ending in "-bin" carry any bytes). gRPC aborts the process on anything else, so a call
// checks its metadata before it is sent. The error names the key, never the value (it may be a token).
Status CheckGrpcMetadata(const MetadataMap& md);
// Whether the entry can travel as an HTTP header: a token as the name, no control character but tab in the value
// (a CR or LF would end the header and start another).
Status CheckHttpHeader(std::string_view name, std::string_view value);

// The standard metadata of a project-scoped call: "x-request-project", "default" for an empty project.
MetadataMap ProjectMetadata(const std::string& project_id);

}  // namespace core::platform
