// The rights table's promises probed with real ids against the running core: a deleted user's earlier token on every
// method kind, and the refusal of an upload from its head.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"
#include "realtime/ws_client.h"

namespace core::testing {
namespace {

// A project of its own with root's table "pump" and one record in it.
class RightsProbes : public SeededSuite<RightsProbes> {
 protected:
  static void SetUpTestSuite() {
    if (!StartSeeded("rights_probe")) return;
    const Json props{{"properties", {{"name", {{"type", "string"}, {"title", "name"}}}}}};
    Answer table = Call("POST", "/core/t/schema", p_.root_token, Json{{"id", "pump"}, {"title", "pump"}, {"schema", props}});
    if (table.status != 200) failure_ = "table: " + table.text;
    Answer record = Call("POST", "/core/t/pump/d", p_.root_token, Json{{"name", "root's pump"}});
    if (record.status != 200) failure_ = "record: " + record.text;
    record_id = record.body.is_object() ? record.body.value("id", record.body.value("InsertedID", "")) : "";
    if (record_id.empty()) failure_ = "record id: " + record.text;
  }
  static std::string Count(const std::string& table, const std::string& where, const std::vector<std::string>& args) {
    auto rows = SeededCore::Sql(fmt::format("SELECT count(*) FROM \"{}\".\"{}\" WHERE {}", p_.id, table, where), args);
    return rows.empty() ? "?" : rows[0];
  }
  static grpc::ClientContext* Meta(grpc::ClientContext& ctx, const std::string& token) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    ctx.AddMetadata("x-request-project", p_.id);
    ctx.AddMetadata("authorization", token.substr(token.find(' ') + 1));
    return &ctx;
  }

  static inline std::string record_id;
};

// A user deleted while his token lives: the token is refused on "any caller" rows of every method kind, on the
// websocket and over gRPC, unary and streamed, as "令牌失效"; nothing he asks for is made.
TEST_F(RightsProbes, ADeletedUsersEarlierTokenIsRefusedEverywhere) {
  Answer made = Call("POST", "/core/user", p_.root_token, Json{{"name", "leaver"}, {"password", kSeedPassword}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string id = made.body.value("InsertedID", "");
  Answer in = Call("POST", "/core/auth/login", "", Json{{"username", "leaver"}, {"password", kSeedPassword}});
  ASSERT_EQ(in.status, 200) << in.text;
  const std::string token = in.body.is_object() && in.body.contains("token") ? in.body.value("token", "") : in.token;
  ASSERT_FALSE(token.empty()) << in.text;
  Answer before = Call("GET", "/core/t/pump/d", token);
  ASSERT_EQ(before.status, 200) << "the token works while its user is there: " << before.text;
  const std::string shares_before = Count("user", "type = 'share'", {});

  Answer removed = Call("DELETE", "/core/user/" + id, p_.root_token);
  ASSERT_EQ(removed.status, 200) << removed.text;

  struct Probe {
    std::string method;
    std::string path;
    Json body;
  };
  const Probe probes[] = {
      {"GET", "/core/t/pump/d", Json()},
      {"POST", "/core/user", Json{{"name", "by-leaver"}, {"password", kSeedPassword}, {"type", "app"}}},
      {"POST", "/core/t/schema", Json{{"id", "leavers"}, {"title", "leavers"}}},
      {"POST", "/core/auth/share/x", Json{{"shareUserType", "new"}, {"expireUse", 3600}}},
      {"PATCH", "/core/user/" + id, Json{{"phone", "1"}}},
  };
  for (const auto& pr : probes) {
    SCOPED_TRACE(pr.method + " " + pr.path);
    Answer a = Call(pr.method, pr.path, token, pr.body);
    EXPECT_EQ(a.status, 401) << a.text;
    EXPECT_EQ(a.Code(), 401) << a.text;
    EXPECT_NE(a.text.find("令牌失效"), std::string::npos) << a.text;
  }
  EXPECT_EQ(Count("user", "name = $1 OR id = $2", {"by-leaver", id}), "0");
  EXPECT_EQ(Count("table", "id = $1", {"leavers"}), "0");
  EXPECT_EQ(Count("user", "type = 'share'", {}), shares_before);

  {
    realtime::testing::Client ws(core_->HttpPort(), "/core/ws/data?token=" + realtime::testing::UrlEncode(token) +
                                                        "&x-request-project=" + p_.id);
    Json f = ws.NextJson();
    EXPECT_EQ(f.value("code", 0), 401) << f.dump();
    EXPECT_NE(f.value("message", "").find("令牌失效"), std::string::npos) << f.dump();
    EXPECT_TRUE(ws.WaitClosed());
  }
  {
    grpc::ClientContext ctx;
    ::core::LoginUserRequest req;
    api::Response reply;
    auto st = ::core::UserService::NewStub(core_->Channel())->GetCurrentUserInfo(Meta(ctx, token), req, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(reply.status());
    EXPECT_EQ(reply.code(), 401) << reply.info();
  }
  {
    grpc::ClientContext ctx;
    api::CreateRequest req;
    req.set_data(Json{{"name", "by-leaver-grpc"}, {"password", kSeedPassword}}.dump());
    api::Response reply;
    auto st = ::core::UserService::NewStub(core_->Channel())->Create(Meta(ctx, token), req, &reply);
    EXPECT_TRUE(!st.ok() || (!reply.status() && reply.code() == 401)) << st.error_message() << reply.info();
    EXPECT_EQ(Count("user", "name = $1", {"by-leaver-grpc"}), "0");
  }
  {
    grpc::ClientContext ctx;
    api::GetOrDeleteRequest req;
    auto stub = ::core::BackupService::NewStub(core_->Channel());
    auto reader = stub->Download(Meta(ctx, token), req);
    ::core::DownloadFileResponse chunk;
    EXPECT_FALSE(reader->Read(&chunk));
    auto st = reader->Finish();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("令牌失效"), std::string::npos) << st.error_message();
  }
  // Root's table and record are as they were.
  Answer rows = Call("GET", "/core/t/pump/d", p_.root_token);
  EXPECT_EQ(rows.status, 200) << rows.text;
  EXPECT_NE(rows.text.find(record_id), std::string::npos) << rows.text;
}

// The bytes the process has written to storage so far.
int64_t WrittenBytes(pid_t pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  for (std::string key; io >> key;) {
    int64_t v = 0;
    io >> v;
    if (key == "write_bytes:") return v;
  }
  return -1;
}

// Sends a head that declares `length` bytes and then as much of the body as the server takes; the status line of
// the answer and the bytes sent.
std::pair<std::string, size_t> SendLargeBody(int port, const std::string& head, size_t length) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {"no connection", 0};
  }
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk(1 << 20, 'x');
  size_t sent = 0;
  std::string answer;
  while (sent < length) {
    pollfd pf{fd, POLLIN | POLLOUT, 0};
    if (::poll(&pf, 1, 5000) <= 0) break;
    if (pf.revents & (POLLIN | POLLHUP | POLLERR)) break;  // the server answered (or closed) before the body
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  for (int i = 0; i < 50 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {answer, sent};
}

// A caller the route refuses never makes the core read or spool the body: a share user's valid token and a forged
// one on the administrators' backup upload are answered 401 from the head, the connection closed, and the process
// writes (next to) nothing to disk.
TEST_F(RightsProbes, ARefusedUploadIsAnsweredBeforeItsBody) {
  constexpr size_t kSize = size_t{128} << 20;
  const pid_t pid = core_->Process().pid();
  ASSERT_GE(WrittenBytes(pid), 0) << "no /proc/<pid>/io";
  const std::string forged = "Bearer " + p_.share_token.substr(7, p_.share_token.rfind('.') - 7) + ".AAAA";
  for (const auto& [who, token] : {std::pair<std::string, std::string>{"share user", p_.share_token},
                                   std::pair<std::string, std::string>{"forged token", forged}}) {
    SCOPED_TRACE(who);
    const std::string head = fmt::format(
        "POST /core/backup/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\nx-request-project: {}\r\n"
        "Content-Type: multipart/form-data; boundary=probe\r\nContent-Length: {}\r\n\r\n",
        token, p_.id, kSize);
    const int64_t before = WrittenBytes(pid);
    auto [answer, sent] = SendLargeBody(core_->HttpPort(), head, kSize);
    const int64_t grown = WrittenBytes(pid) - before;
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
    EXPECT_LT(grown, int64_t{1} << 20) << "bytes written while refusing";
    EXPECT_LT(sent, kSize / 2) << "the body was read";
  }
}

}  // namespace
}  // namespace core::testing
