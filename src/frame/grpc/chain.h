// The chain every unary method of the core passes, written once: the caller and rights checks, recovery, tracing, the
// per-project rate limit and the error translation, in that order, around the provider's method. Streams bypass it
// and use ServeStream, which checks the caller itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "api/api.pb.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/grpc/token_check.h"
#include "frame/grpc/translate.h"
#include "frame/trace/trace.h"

namespace core::grpcserver {

// One unit of the per-project rate limit for `project` ("default" for calls without one): true when the call may go
// on, false when it is refused, an error when the limiter could not decide.
using RateCheck = std::function<Result<bool>(const Ctx& ctx, const std::string& project)>;

struct ChainOptions {
  GrpcTokenCheck token_check;                      // empty: every checked call is refused
  GrpcRightsCheck rights_check;                    // empty: no rights check after the caller check
  RateCheck rate_limit;                            // empty: no rate limit
  std::shared_ptr<const ErrorTranslator> translator;  // null: failures go out as gRPC errors
  std::shared_ptr<trace::Provider> tracer;         // null: the process-wide provider, if any
  std::chrono::seconds timeout{0};                 // per-call time limit; 0: none
};

// The refusal text of the rate limit.
inline constexpr const char* kTooManyRequests = "请求过于频繁";
// The text of a call that failed in an unexpected way (an exception out of a method).
inline constexpr const char* kUnknownRequestError = "unknown request error";

class UnaryChain {
 public:
  // The provider's part: fill `reply` on success (rpc::SetOk and friends) or return the failure.
  using Method = std::function<Status(Ctx& ctx, api::Response& reply)>;

  explicit UnaryChain(ChainOptions options);

  grpc::Status Serve(grpc::ServerContextBase* sc, std::string_view full_method,
                     const google::protobuf::Message& request, api::Response* reply, const Method& method) const;

  // The context of a call as the edge sees it: incoming metadata (first values), project, token, the call's
  // deadline and the full method name (value "method").
  static Ctx CallCtx(const grpc::ServerContextBase* sc, std::string_view full_method);

  // Streams: the caller check alone (no skip rule, rate limit or translation), then the handler. A refusal or a
  // failure ends the stream as a unary call's error would: status UNKNOWN with the failure's text. An exception ends
  // it like a unary call's: INTERNAL "unknown request error"; the process never goes down for one stream.
  using StreamMethod = std::function<Status(Ctx& ctx)>;
  grpc::Status ServeStream(grpc::ServerContextBase* sc, std::string_view full_method, const StreamMethod& method) const;

  const ChainOptions& Options() const { return options_; }

 private:
  grpc::Status Guarded(Ctx& ctx, std::string_view full_method, const google::protobuf::Message& request,
                       api::Response* reply, const Method& method) const;
  grpc::Status Traced(Ctx& ctx, std::string_view full_method, api::Response* reply, const Method& method) const;
  grpc::Status Limited(Ctx& ctx, api::Response* reply, const Method& method) const;
  grpc::Status Translated(Ctx& ctx, api::Response* reply, const Method& method) const;

  ChainOptions options_;
};

// A failure as the gRPC error the caller receives: status UNKNOWN with the error's text.
grpc::Status ToStatus(const Error& e);
// The request in compact text for the logs: text fields named like secrets masked, byte fields (JSON documents that
// may hold passwords) shown by their size.
std::string RequestForLog(const google::protobuf::Message& request);
// The error details of an internal failure: a google.rpc.Status carrying an ErrorInfo with the reason "UNKNOWN".
std::string UnknownReasonDetails(grpc::StatusCode code, std::string_view message);

}  // namespace core::grpcserver
