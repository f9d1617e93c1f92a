// Hostile input against the running process: refused project ids, JSON nested far beyond the limit, bad import
// rows and an oversized import each get a plain error, and the process keeps serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "endpoint_fixture.h"
#include "frame/auth/jwt.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

std::string Config(int http, int grpc, const std::string& dir) {
  return CoreConfig("core-edge-" + std::to_string(http), http, grpc)
      .Set("App.JWTAuth.SigningKey", "edge-test-signing-key")
      .Set("App.Server.MaxConfigDbSize", 8388608)
      .SqliteIn(dir)
      .Yaml();
}

// The peak resident size of the process in KiB.
long PeakRssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends the head of a request and as much of a body as the server takes, then reads the status line.
std::string RawRequest(int port, const std::string& head, size_t body_bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk(1 << 20, 'x');
  for (size_t sent = 0; sent < body_bytes; sent += chunk.size()) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Multipart(const std::string& collections, const std::string& file) {
  return "--b\r\nContent-Disposition: form-data; name=\"collections\"\r\n\r\n" + collections +
         "\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e.json\"\r\n\r\n" + file +
         "\r\n--b--\r\n";
}

TEST(EdgeProcessTest, HostileInputGetsPlainErrorsAndTheProcessStaysUp) {
  TempDir dir;
  int http = FreePort(), grpc = FreePort();
  auto cfg = dir.Write("config.yaml", Config(http, grpc, dir.path()));
  CoreProcess p;
  p.Start({"-c", cfg});
  ASSERT_TRUE(p.WaitForPort(http)) << p.Stdout() << p.Stderr();
  const std::string base = fmt::format("http://127.0.0.1:{}", http);
  Client client;

  // Project ids that cannot name a database: refused at the edge with the store's code.
  for (const char* target : {"/core/time?x-request-project=p%0D%0Ax-evil:%201", "/core/time?x-request-project=p%00",
                             "/core/time?x-request-project=a%22b"}) {
    auto r = client.Do("GET", base + target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_NE(r.body.find("100030001"), std::string::npos) << r.body;
  }
  auto quoted = client.Do("GET", base + "/core/time", {"x-request-project: p'1"});
  EXPECT_EQ(quoted.status, 400);

  auth::Options o;
  o.signing_key = "edge-test-signing-key";
  o.expired = 3600;
  auth::JWTAuth minter(o, std::make_shared<system::testing::MemoryStorer>(), core::SystemClock());
  const std::string project = "edge_" + std::to_string(http) + "_" + std::to_string(::getpid());
  const std::string root = system::testing::TokenFor(minter, project, "root");
  const std::string plain = system::testing::TokenFor(minter, project, "someone");
  std::vector<std::string> headers = {"x-request-project: " + project, "Authorization: Bearer " + root,
                                      "Content-Type: multipart/form-data; boundary=b"};

  // JSON nested 250,000 deep in the file, in the collections list of an upload and of a download.
  const std::string deep = std::string(250000, '[') + std::string(250000, ']');
  auto up = client.Do("POST", base + "/core/configDb/upload", headers,
                      Multipart(R"(["role"])", R"({"collections":{"role":[{"id":"r1","name":"n","permission":)" +
                                                   deep + "}]},\"format\":\"core-configdb\",\"version\":1}"));
  EXPECT_EQ(up.status, 400) << up.body;
  EXPECT_NE(up.body.find("json: nesting depth exceeds 64"), std::string::npos) << up.body;
  auto list = client.Do("POST", base + "/core/configDb/upload", headers, Multipart(deep, "{}"));
  EXPECT_EQ(list.status, 400) << list.body;
  std::string deep_query;
  for (int i = 0; i < 100000; ++i) deep_query += "%5B";
  for (int i = 0; i < 100000; ++i) deep_query += "%5D";
  auto down = client.Do("GET", base + "/core/configDb/download?collections=" + deep_query,
                        {"x-request-project: " + project, "Authorization: Bearer " + root});
  EXPECT_EQ(down.status, 400) << down.body;

  // A bad row, and a caller who is no administrator.
  auto bad_row = client.Do("POST", base + "/core/configDb/upload", headers,
                           Multipart(R"(["role"])", R"({"collections":{"role":[{"name":"n"}]},)"
                                                    R"("format":"core-configdb","version":1})"));
  EXPECT_EQ(bad_row.status, 400) << bad_row.body;
  EXPECT_NE(bad_row.body.find("集合 role 的第 1 行没有 id"), std::string::npos) << bad_row.body;
  auto stranger = client.Do("POST", base + "/core/configDb/upload",
                            {"x-request-project: " + project, "Authorization: Bearer " + plain,
                             "Content-Type: multipart/form-data; boundary=b"},
                            Multipart(R"(["role"])", R"({"collections":{"role":[]},"format":"core-configdb",)"
                                                     R"("version":1})"));
  EXPECT_EQ(stranger.status, 401) << stranger.body;

  // 200 MB declared for an import limited to 8 MiB: refused from the head, the body never held.
  long before = PeakRssKiB(p.pid());
  std::string head = "POST /core/configDb/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                     "boundary=b\r\nx-request-project: " + project + "\r\nAuthorization: Bearer " + root +
                     "\r\nContent-Length: " + std::to_string(200 << 20) + "\r\n\r\n";
  auto refused = RawRequest(http, head, 200 << 20);
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused.substr(0, 200);
  long after = PeakRssKiB(p.pid());
  EXPECT_GT(after, 0);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer's shadow memory and quarantine of freed blocks add far more than the bound to the resident size
  // of an instrumented process, whatever it holds; the status line above still shows the body was refused.
  EXPECT_LT(after, 100 * 1024) << "peak resident KiB before " << before << ", after " << after;
#else
  (void)before;
#endif

  // A forged token whose segments nest 20,000 deep (as deep as fits in one header field): an invalid token.
  const std::string deep_claims = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  for (const auto& forged : {auth::jwt::Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                                 auth::jwt::Base64UrlEncode(deep_claims) + ".c2ln",
                             auth::jwt::Base64UrlEncode(deep_claims) + ".e30.c2ln"}) {
    auto r = client.Do("GET", base + "/core/configDb/collectionNames",
                       {"x-request-project: " + project, "Authorization: Bearer " + forged});
    EXPECT_EQ(r.status, 401) << r.body.substr(0, 200);
  }

  // Still serving.
  auto time = client.Do("GET", base + "/core/time");
  EXPECT_EQ(time.status, 200);
  p.Signal(SIGTERM);
  auto rc = p.Wait(15s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << p.Stdout();
}

}  // namespace
}  // namespace core::testing
