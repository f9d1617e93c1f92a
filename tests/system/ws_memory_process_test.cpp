// Websocket clients that send what no route takes, against the running process under an address-space limit: 300
// anonymous clients of the clocks, each sending one 15 MiB frame and staying, are refused before the process holds
// their bytes, and root's login answers while they stay and after they have gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

long WsMemoryResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One client: the upgrade, one binary frame of `payload` (masked with a zero key, so sent as it is), then the
// frames the server sends until its close frame. The socket stays open; the result is the close code (0: none came,
// -1: no upgrade).
int WsMemoryClient(int port, const std::string& path, const std::string& payload, int* fd_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  *fd_out = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string upgrade = "GET " + path +
                              " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) <= 0) return -1;
  std::string in;
  char buf[65536];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    in.append(buf, static_cast<size_t>(n));
  }
  if (in.compare(0, 12, "HTTP/1.1 101") != 0) return -1;
  in.erase(0, in.find("\r\n\r\n") + 4);

  std::string head = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((payload.size() >> shift) & 0xff);
  head.append(4, '\0');
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The server may refuse before the payload is through; the rest then goes nowhere, which is fine.
  for (size_t sent = 0; sent < payload.size();) {
    ssize_t k = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) break;
    sent += static_cast<size_t>(k);
  }
  // Unmasked server frames with short lengths: take them until the close frame.
  for (;;) {
    while (in.size() >= 2) {
      const auto op = static_cast<unsigned char>(in[0]) & 0x0f;
      size_t len = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        at = 4;
      }
      if (in.size() < at + len) break;
      if (op == 0x8) {
        return len >= 2 ? (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]) : 0;
      }
      in.erase(0, at + len);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

TEST(WsMemoryProcess, LargeFramesOfAnonymousClientsAreRefusedUnderAnAddressSpaceLimit) {
  TempDir dir;
  const int http = FreePort(), grpc = FreePort();
  auto cfg = dir.Write("config.yaml", CoreConfig("core-wsmem-" + std::to_string(http), http, grpc)
                                          .Locales()
                                          .Set("App.JWTAuth.SigningKey", "ws-memory-signing-key")
                                          .SqliteIn(dir.path())
                                          .Yaml());
  CoreProcess core;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The child inherits the limit (4 GiB, as `ulimit -v 4194304`); the test gets its own back at once. A sanitizer's
  // shadow memory cannot live under such a limit: the instrumented lanes send the same frames without it.
  rlimit saved{};
  ::getrlimit(RLIMIT_AS, &saved);
  rlimit lower{rlim_t{4194304} * 1024, saved.rlim_max};
  ::setrlimit(RLIMIT_AS, &lower);
  core.Start({"-c", cfg});
  ::setrlimit(RLIMIT_AS, &saved);
#else
  core.Start({"-c", cfg});
#endif
  ASSERT_TRUE(core.WaitForPort(http, 30s)) << core.Stdout() << core.Stderr();

  const std::string base = "http://127.0.0.1:" + std::to_string(http);
  const std::string project = "wsmem_" + std::to_string(::getpid());
  const std::vector<std::string> headers = {"x-request-project: " + project, "Content-Type: application/json"};
  const std::string password = "WsMemory-Passw0rd!";
  Client client;
  auto registered = client.Do("POST", base + "/core/register/admin", headers, Json{{"password", password}}.dump());
  ASSERT_EQ(registered.status, 200) << registered.body;
  auto login = [&] {
    return client.Do("POST", base + "/core/auth/login", headers,
                     Json{{"username", "root"}, {"password", password}}.dump());
  };
  ASSERT_EQ(login().status, 200);

  const long before = WsMemoryResidentKiB(core.pid());
  const std::string frame(size_t{15} << 20, '\0');
  constexpr int kClients = 300, kThreads = 20;
  std::vector<int> fds(kClients, -1), codes(kClients, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kThreads) {
        // The server clock of both routes: the time route's own and the live-push type "time".
        codes[i] = WsMemoryClient(http, i % 2 ? "/core/time/ws" : "/core/ws/time", frame, &fds[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  const long during = WsMemoryResidentKiB(core.pid());

  // The clock route reads no message past a few KiB (1009); the live-push clock ends an anonymous client with its
  // error frame and a normal close (1000), unless the frame's head came first (1009).
  int time_refused = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(codes[i] == 1009 || (i % 2 == 0 && codes[i] == 1000)) << "client " << i << " ended with " << codes[i];
    if (i % 2 && codes[i] == 1009) ++time_refused;
  }
  EXPECT_EQ(time_refused, kClients / 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(during - before, 128 * 1024) << "resident KiB before " << before << ", with 300 clients " << during;
#else
  (void)during;
  (void)before;
#endif
  // While they stay, and after they have gone.
  EXPECT_EQ(login().status, 200);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(login().status, 200);
  auto time = client.Do("GET", base + "/core/time", headers, "");
  EXPECT_EQ(time.status, 200);

  core.Signal(SIGTERM);
  EXPECT_TRUE(core.Wait(15s).has_value());
  EXPECT_EQ(core.Stderr().find("bad_alloc"), std::string::npos) << core.Stderr();
}

}  // namespace
}  // namespace core::testing
