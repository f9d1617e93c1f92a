// The provider registry: one provider per core service, nothing else; what it holds is what the router registers.
#include <gtest/gtest.h>

#include "core/core.grpc.pb.h"
#include "frame/grpc/chain.h"
#include "frame/grpc/router.h"

namespace core::grpcserver {
namespace {

TEST(ProviderRegistry, OneProviderPerCoreServiceAndNothingElse) {
  UnaryChain chain(ChainOptions{});
  ProviderRegistry registry(chain);
  ::core::RoleService::Service role;
  ::core::RoleService::Service second_role;
  ::core::UserService::Service user;

  ASSERT_TRUE(registry.Add<::core::RoleService>(&role).has_value());
  EXPECT_EQ(registry.Find("core.RoleService"), &role);
  EXPECT_EQ(registry.Find("core.UserService"), nullptr);

  struct Case {
    std::string_view service;
    grpc::Service* provider;
    const char* text;
  };
  const Case refused[] = {
      {"core.RoleService", &second_role, "gRPC服务重复注册: core.RoleService"},
      {"core.NoSuchService", &user, "未知的gRPC服务: core.NoSuchService"},
      {"grpc.health.v1.Health", &user, "未知的gRPC服务: grpc.health.v1.Health"},
      {"core.UserService", nullptr, "gRPC服务缺少实现: core.UserService"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(std::string(k.service));
    auto st = registry.Add(k.service, k.provider);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), k.text);
  }
  // A refusal changes nothing.
  EXPECT_EQ(registry.Find("core.RoleService"), &role);
  EXPECT_EQ(registry.Find("core.UserService"), nullptr);
  EXPECT_EQ(&registry.Chain(), &chain);
}

}  // namespace
}  // namespace core::grpcserver
