// The gRPC port as callers see it: the connection cap, the place a closed connection gives back, silent
// connections, and accepting again after the descriptors ran out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "fixture.h"
#include "frame/grpc/port.h"
#include "support/wait.h"

namespace core::grpcserver::testing {
namespace {

using namespace std::chrono_literals;
using ::core::testing::WaitUntil;

// What a gRPC client sends first: the HTTP/2 preface and an empty SETTINGS frame.
const std::string kPreface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

int Talking(int port) {
  const int fd = Connect(port);
  if (fd >= 0) (void)::send(fd, kPreface.data(), kPreface.size(), MSG_NOSIGNAL);
  return fd;
}

// Whether the server ends the connection within the time: what it sends on the way (its own SETTINGS) is read.
bool EndedByServer(int fd, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// A core call on a connection of its own, to the server's address or to `target`.
bool Answers(GrpcServer& server, std::chrono::milliseconds deadline = 2000ms, const std::string& target = "") {
  static int caller = 0;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("test.caller", ++caller);
  auto channel =
      grpc::CreateCustomChannel(target.empty() ? server.Address() : target, grpc::InsecureChannelCredentials(), args);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  api::TokenRequest req;
  api::Response resp;
  return ::core::AppService::NewStub(channel)->GetToken(&ctx, req, &resp).ok() && resp.status();
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

TEST(GrpcPort, PastTheCapAConnectionIsClosedAndAClosedOneGivesItsPlaceBack) {
  auto options = TestOptions();
  options.max_connections = 4;
  TestServer server(std::move(options));
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(Talking(server.Server().Port()));
  ASSERT_TRUE(WaitUntil([&] { return server.Server().Connections().open == 4; }, 5s));
  // Held by the server, not merely waiting: they stay open.
  EXPECT_FALSE(EndedByServer(held[0], 300ms));

  const int over = Talking(server.Server().Port());
  EXPECT_TRUE(EndedByServer(over, 2s));
  ::close(over);
  EXPECT_FALSE(Answers(server.Server(), 1000ms));
  EXPECT_GE(server.Server().Connections().refused, 2u);

  // The server closes its side of the two once they hang up; their places are free again.
  ::close(held.back());
  held.pop_back();
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return Answers(server.Server()); }, 5s));
  // The call knows its caller's address although the library only knows the connection by its descriptor.
  EXPECT_EQ(server.app_seen.Last().values["peer"], "127.0.0.1");
  CloseAll(held);
}

// An empty host is every address: one socket takes IPv4 and IPv6 callers, each named by its own address.
TEST(GrpcPort, AnEmptyHostServesIPv4AndIPv6Callers) {
  auto options = TestOptions();
  options.host = "";
  TestServer server(std::move(options));
  const std::string port = std::to_string(server.Server().Port());
  EXPECT_TRUE(Answers(server.Server(), 2000ms, "127.0.0.1:" + port));
  EXPECT_EQ(server.app_seen.Last().values["peer"], "127.0.0.1");
  EXPECT_TRUE(Answers(server.Server(), 2000ms, "[::1]:" + port));
  EXPECT_EQ(server.app_seen.Last().values["peer"], "[::1]");
}

// A connection that sends nothing is closed once its wait is over and its place goes to the next caller; one that
// sent the preface stays.
TEST(GrpcPort, SilentConnectionsAreClosedAfterTheirWait) {
  auto options = TestOptions();
  options.max_connections = 3;
  options.first_bytes_wait = 300ms;
  TestServer server(std::move(options));
  std::vector<int> silent = {Connect(server.Server().Port()), Connect(server.Server().Port())};
  std::vector<int> talking = {Talking(server.Server().Port())};
  for (int fd : silent) EXPECT_TRUE(EndedByServer(fd, 3s));
  EXPECT_FALSE(EndedByServer(talking[0], 500ms));
  EXPECT_EQ(server.Server().Connections().silent, 2u);
  EXPECT_TRUE(Answers(server.Server()));
  CloseAll(silent);
  CloseAll(talking);
}

// The cap beside HTTP's three quarters of the descriptor limit and what the process holds already: half of the
// rest, 16 at least, and the configured figure (1000 when none) when it is lower.
TEST(GrpcPort, TheCapLeavesAReserveUnderTheDescriptorLimit) {
  struct Case {
    size_t limit;
    size_t open;
    int64_t configured;
    size_t cap;
  } cases[] = {
      {1024, 140, 0, 58},        // a core on SQLite under ulimit -n 1024
      {1024, 140, 20, 20},       // configured lower
      {1024, 300, 0, 16},        // nothing left beside HTTP's share: the floor
      {65536, 140, 0, 1000},     // the default
      {65536, 140, 5000, 5000},  // configured higher, with room for it
      {65536, 140, 10000, 8122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " descriptors, " + std::to_string(c.open) + " open, " +
                 std::to_string(c.configured) + " configured");
    EXPECT_EQ(ConnectionCap(c.configured, c.limit, c.open), c.cap);
  }
}

TEST(GrpcPort, AcceptRestsWhileDescriptorsAreOutAndResumesWhenTheyAreBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open files as they go; with every descriptor taken they report errors of their own.
  GTEST_SKIP() << "descriptors cannot run out under a sanitizer";
#endif
  TestServer server(TestOptions());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for a few more descriptors than this process holds now: the clients' own sockets take them first.
  int open_now = 0;
  for (int fd = 0; fd < 4096; ++fd) open_now += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_now + 24);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    const int fd = Connect(server.Server().Port());
    if (fd < 0) break;
    clients.push_back(fd);
  }
  const bool failed = WaitUntil([&] { return server.Server().Connections().accept_failures > 0; }, 5s);
  // Out of descriptors for a whole second, the loop tries about ten times, not millions.
  const uint64_t before = server.Server().Connections().accept_failures;
  std::this_thread::sleep_for(1s);
  const uint64_t in_a_second = server.Server().Connections().accept_failures - before;
  CloseAll(clients);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(failed);
  EXPECT_GE(in_a_second, 1u);
  EXPECT_LE(in_a_second, 20u);
  // Once descriptors are back, the port accepts again.
  EXPECT_TRUE(WaitUntil([&] { return Answers(server.Server()); }, 5s));
}

}  // namespace
}  // namespace core::grpcserver::testing
