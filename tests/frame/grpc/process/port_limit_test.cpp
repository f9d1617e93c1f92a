// The running process under a descriptor limit of 1024 with far more idle connections to its gRPC port than that:
// HTTP keeps answering meanwhile, and once they are gone a gRPC call is answered again.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/core.grpc.pb.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kIdle = 1100;
constexpr unsigned long kDescriptors = 1024;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A connection the server neither takes nor refuses would hold the test at connect.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// AppService.GetToken needs no token: any envelope back means the call was received and answered.
bool GrpcAnswers(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  ctx.AddMetadata("x-request-project", "default");
  api::TokenRequest req;
  api::Response resp;
  return ::core::AppService::NewStub(channel)->GetToken(&ctx, req, &resp).ok();
}

TEST(GrpcPortProcess, IdleConnectionsPastTheDescriptorLimitLeaveHttpAnsweringAndGrpcServingAfter) {
  // This process holds the idle connections' own ends: it needs more descriptors than the child may have.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, static_cast<rlim_t>(kIdle + 256)) << "the test needs a hard descriptor limit past " << kIdle;
  rlimit raised{mine.rlim_max, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  TempDir dir;
  const int http = FreePort();
  const int grpc_port = FreePort();
  const std::string cfg = dir.Write(
      "config.yaml",
      CoreConfig("core-grpc-port-" + std::to_string(http), http, grpc_port).Locales().SqliteIn(dir.path()).Yaml());
  CoreProcess core;
  core.LimitDescriptors(kDescriptors);
  core.Start({"-c", cfg});
  ASSERT_TRUE(core.WaitForPort(http, 30s) && core.WaitForPort(grpc_port, 30s)) << core.Stdout() << core.Stderr();
  ASSERT_TRUE(GrpcAnswers(grpc_port));
  const std::string base = "http://127.0.0.1:" + std::to_string(http);

  std::vector<int> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    const int fd = Connect(grpc_port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<size_t>(kIdle));

  // While they are open, HTTP answers each time.
  Client client;
  for (int i = 0; i < 5; ++i) {
    auto reply = client.Do("GET", base + "/core/time");
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_TRUE(core.Running());

  for (int fd : idle) ::close(fd);
  idle.clear();
  EXPECT_TRUE(WaitUntil([&] { return GrpcAnswers(grpc_port); }, 20s)) << core.Stdout() << core.Stderr();
  EXPECT_EQ(client.Do("GET", base + "/core/time").status, 200);
  // The library's own listener gave up for good after this line; the port's loop never writes it.
  EXPECT_EQ(core.Stderr().find("Failed accept4"), std::string::npos);
  EXPECT_EQ(core.Stdout().find("Failed accept4"), std::string::npos);
  // Connections refused for load are warnings, folded; none is an error.
  EXPECT_NE(core.Stdout().find("connections closed past the cap of"), std::string::npos);
  EXPECT_EQ(core.Stdout().find("level=ERROR"), std::string::npos) << core.Stdout();

  core.Signal(SIGTERM);
  EXPECT_TRUE(core.Wait(20s).has_value());
}

}  // namespace
}  // namespace core::testing
