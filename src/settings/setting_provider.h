// SettingService over gRPC: the full settings document of the caller's project.
#pragma once

#include <memory>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "frame/grpc/provider.h"
#include "settings/setting_service.h"

namespace core::settings {

class SettingProvider final : public grpcserver::Provider<::core::SettingService> {
 public:
  SettingProvider(const grpcserver::UnaryChain& chain, std::shared_ptr<const SettingService> service,
                  std::shared_ptr<const auth::Auther> auther);

  // `query`: a query option as JSON (may be empty). The reply's `result` is the document as JSON.
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;

 private:
  std::shared_ptr<const SettingService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::settings
