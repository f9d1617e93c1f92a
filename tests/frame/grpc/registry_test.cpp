// The provider registry: one provider per core service, nothing else; what it holds is what the router registers.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/core.grpc.pb.h"
#include "frame/grpc/chain.h"
#include "frame/grpc/router.h"
#include "frame/grpc/service_bases.h"

namespace core::grpcserver {
namespace {

// Every method of a service with one right.
ProviderRegistry::MethodRights AllMethods(std::string_view service, Who who) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  ProviderRegistry::MethodRights out;
  for (int i = 0; desc && i < desc->method_count(); ++i) out.emplace_back(desc->method(i)->name(), who);
  return out;
}

TEST(ProviderRegistry, OneProviderPerCoreServiceAndNothingElse) {
  UnaryChain chain(ChainOptions{});
  ProviderRegistry registry(chain);
  RoleServiceBase role;
  RoleServiceBase second_role;
  UserServiceBase user;

  ASSERT_TRUE(registry.Add<::core::RoleService>(&role, AllMethods("core.RoleService", Who::kAnyCaller)).has_value());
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
    auto st = registry.Add(k.service, k.provider, AllMethods(k.service, Who::kAnyCaller));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), k.text);
  }
  // A refusal changes nothing.
  EXPECT_EQ(registry.Find("core.RoleService"), &role);
  EXPECT_EQ(registry.Find("core.UserService"), nullptr);
  EXPECT_EQ(&registry.Chain(), &chain);
}

// Every method names who may call it, once: a list that leaves one out, names one twice or names one the service
// lacks adds nothing; the declared rights are what the chain's rights check reads.
TEST(ProviderRegistry, EveryMethodDeclaresItsRightOnce) {
  UnaryChain chain(ChainOptions{});
  ProviderRegistry registry(chain);
  UserServiceBase user;
  auto all = AllMethods("core.UserService", Who::kAnyCaller);
  ASSERT_GT(all.size(), 3u);
  auto missing = all;
  std::erase_if(missing, [](const auto& m) { return m.first == "Update"; });
  auto twice = all;
  twice.emplace_back("Update", Who::kAdmins);
  auto unknown = all;
  unknown.emplace_back("UpdateEverything", Who::kAdmins);
  struct Case {
    const char* name;
    ProviderRegistry::MethodRights rights;
    const char* text;
  };
  const Case refused[] = {
      {"missing", missing, "gRPC方法未声明权限: core.UserService/Update"},
      {"twice", twice, "gRPC方法权限重复: core.UserService/Update"},
      {"unknown", unknown, "gRPC方法不存在: core.UserService/UpdateEverything"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.name);
    auto st = registry.Add<::core::UserService>(&user, k.rights);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), k.text);
    EXPECT_EQ(registry.Find("core.UserService"), nullptr);
    EXPECT_FALSE(registry.RightOf("/core.UserService/Get").has_value());
  }
  for (auto& m : all) {
    if (m.first == "Update") m.second = Who::kSelfOrAdmin;
  }
  ASSERT_TRUE(registry.Add<::core::UserService>(&user, all).has_value());
  EXPECT_EQ(registry.RightOf("/core.UserService/Update"), Who::kSelfOrAdmin);
  EXPECT_EQ(registry.RightOf("/core.UserService/Get"), Who::kAnyCaller);
  EXPECT_FALSE(registry.RightOf("/core.RoleService/Get").has_value());
}

}  // namespace
}  // namespace core::grpcserver
