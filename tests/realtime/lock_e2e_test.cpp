// Document locks over "lock" websocket sessions of the running process: viewers, the lock and its release, the
// refusals, the heartbeat, the separation of projects, and hostile clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>

#include "app/seeded_core.h"
#include "realtime/ws_client.h"

namespace core::realtime {
namespace {

using core::testing::SeededCore;
using core::testing::SeededProject;
using testing::Client;
using testing::UrlEncode;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The resident size of the process in KiB.
long LockResidentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class LockE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core_ = SeededCore::Get(&why);
    if (!core_) {
      failure_ = why;
      return;
    }
    auto p = core_->Seed("lk_p" + std::to_string(core_->HttpPort()), &why);
    auto q = core_->Seed("lk_q" + std::to_string(core_->HttpPort()), &why);
    if (!p || !q) {
      failure_ = why;
      return;
    }
    p_ = *p;
    q_ = *q;
  }
  static void TearDownTestSuite() {
    if (!p_.id.empty()) SeededCore::DropProject(p_.id);
    if (!q_.id.empty()) SeededCore::DropProject(q_.id);
  }
  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }

  static std::unique_ptr<Client> Open(const std::string& token, const std::string& project) {
    return std::make_unique<Client>(core_->HttpPort(),
                                    "/core/ws/lock?token=" + UrlEncode(token) + "&x-request-project=" + project);
  }
  static std::string Op(const std::string& doc, const std::string& op) {
    return Json{{"type", "x"}, {"data", {{"docId", doc}, {"op", op}}}}.dump();
  }
  // A session that views the document; its joining frame is taken.
  static std::unique_ptr<Client> View(const std::string& token, const std::string& project, const std::string& doc,
                                      Json* joined = nullptr) {
    auto c = Open(token, project);
    // The first message as the editor sends it: no "type".
    c->Send(Json{{"data", {{"docId", doc}, {"op", "query"}}}}.dump());
    Json f = c->NextJson(5s);
    EXPECT_EQ(f["code"], 200) << f.dump();
    if (joined) *joined = f;
    return c;
  }
  // The frames that arrive within the time.
  static std::vector<Json> Frames(Client& c, std::chrono::milliseconds wait = 1500ms) {
    std::vector<Json> out;
    for (auto f = c.Next(wait); f; f = c.Next(300ms)) out.push_back(Json::parse(*f, nullptr, false));
    return out;
  }
  static Json Users(const Json& frame) {
    Json u = frame["data"]["viewUsers"];
    std::sort(u.begin(), u.end());
    return u;
  }
  static Json Error(const std::string& item, const std::string& message) {
    return Json{{"code", 400}, {"error", item}, {"message", message}};
  }

  static inline SeededCore* core_ = nullptr;
  static inline SeededProject p_, q_;
  static inline std::string failure_;
};

TEST_F(LockE2E, TwoViewersTheLockAndTheHoldersDeparture) {
  Json first, second;
  auto a = View(p_.admin_token, p_.id, "D", &first);
  EXPECT_EQ(first["data"], (Json{{"docId", "D"}, {"lock", false}, {"lockUser", Json::object()},
                                 {"viewUsers", Json::array({p_.admin_id})}}));
  auto b = View(p_.user_token, p_.id, "D", &second);
  Json both = Json::array({p_.admin_id, p_.user_id});
  std::sort(both.begin(), both.end());
  EXPECT_EQ(Users(second), both) << second.dump();
  EXPECT_FALSE(a->Next(500ms).has_value()) << "the other viewer is not told of a join";

  b->Send(R"({"type":"x","data":{"docId":"D","op":"lock"}})");
  Json la = a->NextJson(5s), lb = b->NextJson(5s);
  for (const Json* f : {&la, &lb}) {
    EXPECT_EQ((*f)["data"]["lock"], true) << f->dump();
    EXPECT_EQ((*f)["data"]["lockUser"]["userId"], p_.user_id) << f->dump();
    EXPECT_EQ((*f)["data"]["lockUser"]["sessionId"].get<std::string>().size(), 36u) << f->dump();
  }
  EXPECT_EQ(la["data"]["lockUser"], lb["data"]["lockUser"]);

  b->Close();
  Json left = a->NextJson(5s);
  EXPECT_EQ(left["data"], (Json{{"docId", "D"}, {"lock", false}, {"lockUser", Json::object()},
                                {"viewUsers", Json::array({p_.admin_id})}}))
      << left.dump();
}

TEST_F(LockE2E, RefusalsAndTheHeartbeat) {
  auto a = View(p_.admin_token, p_.id, "R");
  auto b = View(p_.user_token, p_.id, "R");
  b->Send(Op("R", "lock"));
  (void)Frames(*a);
  b->Send(Op("R", "lock"));
  auto got = Frames(*b);
  EXPECT_NE(std::find(got.begin(), got.end(), Error("lock", "文档已锁")), got.end()) << Json(got).dump();

  a->Send(Op("R", "unlock"));
  EXPECT_EQ(a->NextJson(3s), Error("unlock", "不能解锁其他用户的锁"));
  b->Send(Op("R", "unlock"));
  (void)Frames(*b);
  (void)Frames(*a);
  b->Send(Op("R", "unlock"));
  EXPECT_EQ(b->NextJson(3s), Error("unlock", "文档未锁"));
  a->Send(Op("R", "other"));
  EXPECT_EQ(a->NextJson(3s), Error("query", "websocket请求参数不支持:other"));

  // The heartbeat gets no answer and the session goes on.
  a->Send("client send keeplive message!");
  EXPECT_FALSE(a->Next(800ms).has_value());
  EXPECT_FALSE(a->closed());

  // After the last viewer left, the document has no state.
  a->Close();
  b->Close();
  auto c = View(p_.admin_token, p_.id, "elsewhere");
  std::this_thread::sleep_for(300ms);
  c->Send(Op("R", "lock"));
  EXPECT_EQ(c->NextJson(3s), Error("lock", "未找到文档状态"));
  c->Send(Op("R", "unlock"));
  EXPECT_EQ(c->NextJson(3s), Error("unlock", "未找到文档状态"));

  // The heartbeat text with a space added is no heartbeat: it ends the session.
  c->Send("client send keeplive message! ");
  Json end = c->NextJson(3s);
  EXPECT_EQ(end["error"], "query") << end.dump();
  EXPECT_TRUE(end["message"].get<std::string>().starts_with("解序列化发送过来的请求参数失败:")) << end.dump();
  EXPECT_TRUE(c->WaitClosed(3s));

  // A first request that is not a "query" is refused and the session ends.
  auto d = Open(p_.admin_token, p_.id);
  d->Send(Op("R", "lock"));
  EXPECT_EQ(d->NextJson(3s), Error("query", "websocket请求参数不支持:lock"));
  EXPECT_TRUE(d->WaitClosed(3s));
}

TEST_F(LockE2E, ProjectsDoNotSeeEachOthersDocuments) {
  auto a = View(p_.admin_token, p_.id, "S");
  auto b = View(p_.user_token, p_.id, "S");
  Json theirs;
  auto other = View(q_.admin_token, q_.id, "S", &theirs);
  EXPECT_EQ(theirs["data"]["viewUsers"], Json::array({q_.admin_id})) << theirs.dump();

  b->Send(Op("S", "lock"));
  EXPECT_EQ(a->NextJson(5s)["data"]["lock"], true);
  EXPECT_FALSE(other->Next(800ms).has_value()) << "another project's viewer of S is not told";

  // Its own S is not locked: it takes that lock, and only it hears of it.
  other->Send(Op("S", "lock"));
  Json mine = other->NextJson(5s);
  EXPECT_EQ(mine["data"]["lock"], true) << mine.dump();
  EXPECT_EQ(mine["data"]["lockUser"]["userId"], q_.admin_id) << mine.dump();
  EXPECT_EQ(mine["data"]["viewUsers"], Json::array({q_.admin_id})) << mine.dump();
  (void)Frames(*b);
  EXPECT_FALSE(a->Next(500ms).has_value());

  other->Close();
  EXPECT_FALSE(a->Next(800ms).has_value()) << "its departure is not announced here";
  b->Send(Op("S", "unlock"));
  EXPECT_EQ(a->NextJson(5s)["data"]["lock"], false);
}

TEST_F(LockE2E, HostileDocumentIdsAndMessages) {
  // The longest id taken (1 KiB), line ends and NUL in an id: each is a document of its own, echoed as it came.
  for (const std::string& doc : {std::string(1024, 'd'), std::string("a\r\nb"), std::string("n\0l", 3)}) {
    Json joined;
    auto c = View(p_.admin_token, p_.id, doc, &joined);
    EXPECT_EQ(joined["data"]["docId"], doc);
    c->Send(Op(doc, "lock"));
    Json locked = c->NextJson(5s);
    EXPECT_EQ(locked["data"]["docId"], doc);
    EXPECT_EQ(locked["data"]["lock"], true);
  }

  // A longer id is refused with its frame before the session keeps it; 8 MiB ids are not even read.
  {
    auto c = Open(p_.admin_token, p_.id);
    c->Send(Json{{"data", {{"docId", std::string(1025, 'd')}, {"op", "query"}}}}.dump());
    EXPECT_EQ(c->NextJson(5s), Error("query", "websocket请求参数不支持:文档编号长1025字节,超过1024字节"));
    EXPECT_TRUE(c->WaitClosed(5s));
  }
  const pid_t pid = core_->Process().pid();
  const long before = LockResidentKiB(pid);
  std::vector<std::unique_ptr<Client>> huge;
  for (int i = 0; i < 8; ++i) {
    huge.push_back(Open(p_.admin_token, p_.id));
    huge.back()->Send(Json{{"data", {{"docId", std::string(size_t{8} << 20, 'h')}, {"op", "query"}}}}.dump());
  }
  for (auto& h : huge) {
    EXPECT_TRUE(h->WaitClosed(10s));
    EXPECT_EQ(h->close_code(), 1009);
  }
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(LockResidentKiB(pid) - before, 64 * 1024) << "8 sessions sent 64 MiB of ids";
#else
  (void)before;
#endif

  // One session views a thousand documents in turn: only the last one keeps a state.
  auto walker = View(p_.admin_token, p_.id, "walk-0");
  for (int i = 1; i < 1000; ++i) walker->Send(Op("walk-" + std::to_string(i), "query"));
  int frames = 0;
  while (frames < 999 && walker->Next(5s)) ++frames;
  EXPECT_EQ(frames, 999);
  auto probe = View(p_.user_token, p_.id, "probe");
  probe->Send(Op("walk-0", "lock"));
  EXPECT_EQ(probe->NextJson(3s), Error("lock", "未找到文档状态"));
  probe->Send(Op("walk-500", "lock"));
  EXPECT_EQ(probe->NextJson(3s), Error("lock", "未找到文档状态"));
  probe->Send(Op("walk-999", "lock"));
  Json held = walker->NextJson(5s);
  EXPECT_EQ(held["data"]["lock"], true) << held.dump();
  EXPECT_EQ(held["data"]["viewUsers"], Json::array({p_.admin_id})) << held.dump();

  // Nested thousands deep (within the 8 KiB of a lock message), a huge frame, a NUL: the session ends with its
  // frame (or the transport closes it), and the process goes on.
  struct Case {
    std::string message;
    bool framed;
  } cases[] = {
      {std::string(3000, '[') + std::string(3000, ']'), true},
      {R"({"data":)" + std::string(3000, '{') + std::string(3000, '}') + "}", true},
      {std::string("\0", 1), true},
      {R"({"data":{"docId":1,"op":"query"}})", true},
      {std::string(20 << 20, 'x'), false},
  };
  for (const auto& c : cases) {
    auto s = View(p_.admin_token, p_.id, "hostile");
    s->Send(c.message);
    if (c.framed) {
      Json f = s->NextJson(5s);
      EXPECT_EQ(f["error"], "query") << f.dump();
    }
    EXPECT_TRUE(s->WaitClosed(10s)) << c.message.substr(0, 40);
  }
  Json again;
  auto after = View(p_.admin_token, p_.id, "hostile", &again);
  EXPECT_EQ(again["data"]["viewUsers"], Json::array({p_.admin_id})) << "the ended sessions left: " << again.dump();
}

// A session that asks about document after document, each id near the longest taken, and reads none of the
// replies: the transport closes it once its replies pass the connection's send bound, and the process goes on.
TEST_F(LockE2E, ASessionThatReadsNothingIsClosed) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(core_->HttpPort())});
  int small = 4096;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{20, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
  ws.handshake("127.0.0.1", "/core/ws/lock?token=" + UrlEncode(p_.admin_token) + "&x-request-project=" + p_.id);
  boost::beast::error_code ec;
  int sent = 0;
  for (; sent < 20000 && !ec; ++sent) {
    const std::string doc = std::string(1000, 'm') + std::to_string(sent);
    ws.write(asio::buffer(Json{{"data", {{"docId", doc}, {"op", "query"}}}}.dump()), ec);
  }
  EXPECT_TRUE(ec) << "all 20000 messages were taken by a session that reads nothing";
  EXPECT_LT(sent, 20000);
  // The process serves a new session.
  Json joined;
  auto after = View(p_.admin_token, p_.id, "after-the-reader-that-did-not", &joined);
  EXPECT_EQ(joined["code"], 200) << joined.dump();
}

}  // namespace
}  // namespace core::realtime
