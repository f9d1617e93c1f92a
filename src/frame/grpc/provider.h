// The base of every gRPC provider of the core: the generated service plus the one way into the unary chain.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "frame/grpc/chain.h"
#include "frame/grpc/service_bases.h"

namespace core::grpcserver {

// `Generated` is the generated class of one service (::core::AppService); the provider derives from the service's
// server side (ServiceOf, written from the schema), so every method it does not override answers UNIMPLEMENTED
// "method <Name> not implemented".
template <class Generated>
class Provider : public ServiceOf<Generated>::type {
 public:
  explicit Provider(const UnaryChain& chain) : chain_(chain) {}

 protected:
  // Every unary method of a provider is one call of Serve, with __func__ as `method`:
  //   grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
  //                    api::Response* reply) override {
  //     return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status { ... });
  //   }
  grpc::Status Serve(grpc::ServerContextBase* sc, std::string_view method, const google::protobuf::Message& request,
                     api::Response* reply, const UnaryChain::Method& fn) const {
    return chain_.Serve(sc, FullMethod(method), request, reply, fn);
  }
  // Stream methods check the caller themselves; every failure ends the stream with an internal error.
  grpc::Status ServeStream(grpc::ServerContextBase* sc, std::string_view method,
                           const UnaryChain::StreamMethod& fn) const {
    return chain_.ServeStream(sc, FullMethod(method), fn);
  }
  static std::string FullMethod(std::string_view method) {
    return fmt::format("/{}/{}", Generated::service_full_name(), method);
  }

  const UnaryChain& chain_;
};

}  // namespace core::grpcserver
