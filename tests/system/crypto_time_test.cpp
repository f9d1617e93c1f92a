// The crypto and time endpoints: in process on the engine, and the time websocket through a real server.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <regex>
#include <thread>

#include "endpoint_fixture.h"
#include "frame/crypto/crypto.h"
#include "frame/crypto/sm2.h"
#include "frame/http/server.h"
#include "support/wait.h"
#include "system/crypto_api.h"
#include "system/time_api.h"
#include "util/time_util.h"

namespace core::system {
namespace {

using testing::Reply;
using testing::Serve;

// The route table binds operations of the form void (Handler::*)(http::Context&).
using CryptoOp = void (CryptoAPI::*)(http::Context&);
static_assert(std::is_same_v<decltype(&CryptoAPI::Decrypt), CryptoOp> &&
              std::is_same_v<decltype(&CryptoAPI::GetSm2PublicKeyHex), CryptoOp>);
static_assert(std::is_same_v<decltype(&TimeAPI::GetTime), void (TimeAPI::*)(http::Context&)> &&
              std::is_same_v<decltype(&TimeAPI::RealTime), void (TimeAPI::*)(http::Context&)>);

// The key settings for the life of a test; the previous environment comes back afterwards.
class ScopedKeyEnv {
 public:
  explicit ScopedKeyEnv(const char* private_hex) {
    for (const char* n : {crypto::sm2::kPrivateKeyEnv, crypto::sm2::kPrivateKeyFileEnv, crypto::sm2::kPublicKeyEnv,
                          crypto::sm2::kPublicKeyFileEnv}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    if (private_hex != nullptr) ::setenv(crypto::sm2::kPrivateKeyEnv, private_hex, 1);
  }
  ~ScopedKeyEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CryptoTest : public ::testing::Test {
 protected:
  void Bind(std::shared_ptr<const CryptoBll> bll) {
    api_ = std::make_shared<CryptoAPI>(std::move(bll), auther_);
    engine_ = std::make_unique<http::Engine>("test");
    auto g = engine_->Group("/core/crypto");
    g.GET("/decrypt", [api = api_](http::Context& c) { api->Decrypt(c); });
    g.GET("/getPublicKey", [api = api_](http::Context& c) { api->GetSm2PublicKeyHex(c); });
  }
  void SetUp() override {
    auto keys = crypto::sm2::GenerateKeyPair();
    ASSERT_TRUE(keys.has_value());
    keys_ = *keys;
    ScopedKeyEnv env(keys_.private_hex.c_str());
    auto bll = CryptoBll::FromEnvironment();
    ASSERT_TRUE(bll.has_value()) << bll.error().Text();
    ASSERT_TRUE((*bll)->HasKey());
    Bind(*bll);
  }
  Reply Decrypt(const std::string& query, bool with_token = true) {
    std::vector<std::pair<std::string, std::string>> h;
    if (with_token) h.emplace_back("Authorization", "Bearer " + testing::TokenFor(*auther_, "default", "u1"));
    return Serve(*engine_, "GET", "/core/crypto/decrypt" + query, h);
  }

  std::shared_ptr<auth::JWTAuth> auther_ = testing::TestAuther();
  crypto::sm2::KeyPair keys_;
  std::shared_ptr<CryptoAPI> api_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_F(CryptoTest, DecryptNeedsAValidToken) {
  auto none = Decrypt("?cipherText=abc", false);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Doc()["code"], 100010002);
  EXPECT_EQ(none.Doc()["detail"], "未找到令牌");
  auto bad = Serve(*engine_, "GET", "/core/crypto/decrypt?cipherText=abc", {{"Authorization", "Bearer nonsense"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Doc()["code"], core::kCodeTokenInvalid);
  // A token signed with another key is the authenticator's refusal too.
  auth::Options other;
  other.signing_key = "another-key";
  other.expired = 60;
  auth::JWTAuth foreign(other, std::make_shared<testing::MemoryStorer>(), core::SystemClock());
  auto forged = Serve(*engine_, "GET", "/core/crypto/decrypt?cipherText=abc",
                      {{"Authorization", "Bearer " + testing::TokenFor(foreign, "default", "u1")}});
  EXPECT_EQ(forged.status, 401);
}

TEST_F(CryptoTest, DecryptFailuresAreBadRequests) {
  struct Case {
    const char* query;
    const char* detail;
  } cases[] = {
      {"", "传入的密文信息不能为空"},
      {"?cipherText=", "传入的密文信息不能为空"},
      {"?cipherText=abc", "解密数据错误:密码格式不对"},
      {"?cipherText=sm2(0g)", "解密数据错误:密码[0g]十六进制解码失败:encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.Doc()["code"], 400) << c.query;
    EXPECT_EQ(r.Doc()["detail"], c.detail) << c.query;
  }
  auto short_cipher = Decrypt("?cipherText=sm2(00)");
  EXPECT_EQ(short_cipher.status, 400);
  EXPECT_EQ(short_cipher.Doc()["detail"].get<std::string>().rfind("解密数据错误:密码[sm2(00)]sm2解码失败:", 0), 0u);
}

TEST_F(CryptoTest, TextEncryptedWithThePublishedKeyDecrypts) {
  auto pk = Serve(*engine_, "GET", "/core/crypto/getPublicKey");  // open: no token
  ASSERT_EQ(pk.status, 200) << pk.body;
  EXPECT_EQ(pk.Doc()["type"], "Hex");
  std::string public_hex = pk.Doc()["content"];
  EXPECT_EQ(public_hex, keys_.public_hex);
  EXPECT_EQ(public_hex.size(), 130u);

  const std::string secret = "Passw0rd!<&> 密码";
  auto cipher = crypto::sm2::Encrypt(secret, public_hex);
  ASSERT_TRUE(cipher.has_value());
  auto r = Decrypt("?cipherText=" + testing::Escape("sm2(" + crypto::HexEncode(*cipher) + ")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Doc(), Json({{"plainText", secret}}));
  EXPECT_NE(r.body.find("\\u003c\\u0026\\u003e"), std::string::npos) << r.body;
}

TEST_F(CryptoTest, WithoutConfiguredKeyBothRoutesAnswerAnError) {
  {
    ScopedKeyEnv none(nullptr);
    auto bll = CryptoBll::FromEnvironment();
    ASSERT_TRUE(bll.has_value());
    EXPECT_FALSE((*bll)->HasKey());
    Bind(*bll);
  }
  // An optional setting left out: unavailable, naming the setting, and nothing for the log.
  auto pk = Serve(*engine_, "GET", "/core/crypto/getPublicKey");
  EXPECT_EQ(pk.status, 503);
  EXPECT_EQ(pk.Doc()["code"], 503);
  EXPECT_NE(pk.Doc()["message"].get<std::string>().find("CORE_SM2_PRIVATE_KEY"), std::string::npos) << pk.body;
  auto r = Decrypt("?cipherText=sm2(00)");
  EXPECT_EQ(r.status, 503);
  // A configured key that cannot be used stops the component from being built.
  ScopedKeyEnv broken("not-a-key");
  EXPECT_FALSE(CryptoBll::FromEnvironment().has_value());
}

class TimeTest : public ::testing::Test {
 protected:
  void Bind(std::chrono::milliseconds interval, std::shared_ptr<Clock> clock = SystemClock()) {
    api_ = std::make_shared<TimeAPI>(std::make_shared<TimeBll>(std::move(clock)), interval);
    engine_ = std::make_shared<http::Engine>("test");
    auto g = engine_->Group("/core/time");
    g.GET("", [api = api_](http::Context& c) { api->GetTime(c); });
    g.GET("/ws", [api = api_](http::Context& c) { api->RealTime(c); });
  }
  void StartServer() {
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{});
    ASSERT_TRUE(server_->Start().has_value());
  }
  void TearDown() override {
    if (server_) server_->Stop(std::chrono::milliseconds(500));
  }

  using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  std::unique_ptr<WsStream> Connect(boost::asio::io_context& ioc) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
    auto ws = std::make_unique<WsStream>(std::move(sock));
    ws->set_option(boost::beast::websocket::stream_base::decorator(
        [](boost::beast::websocket::request_type& req) { req.set("Origin", "http://anywhere.example"); }));
    ws->handshake("127.0.0.1", "/core/time/ws");
    return ws;
  }
  static int64_t ReadFrame(WsStream& ws) {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    std::string text = boost::beast::buffers_to_string(buf.data());
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{13}"))) << text;
    return std::stoll(text);
  }

  std::shared_ptr<TimeAPI> api_;
  std::shared_ptr<http::Engine> engine_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(TimeTest, GetTimeIsABareThirteenDigitNumber) {
  auto clock = std::make_shared<FakeClock>(SystemClock()->Now());
  Bind(kTimeFrameInterval, clock);
  auto r = Serve(*engine_, "GET", "/core/time");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_match(r.body, std::regex("[0-9]{13}"))) << r.body;
  clock->Set(util::Time::Unix(1714521600, 250000000).SysTime());
  EXPECT_EQ(Serve(*engine_, "GET", "/core/time").body, "1714521600250");
}

TEST_F(TimeTest, WebSocketSendsAtOnceThenEveryTenSeconds) {
  Bind(kTimeFrameInterval);
  StartServer();
  boost::asio::io_context ioc;
  auto ws = Connect(ioc);
  int64_t first = ReadFrame(*ws);
  int64_t second = ReadFrame(*ws);  // one real interval
  EXPECT_GE(second - first, kTimeFrameInterval.count());
  EXPECT_EQ(kTimeFrameInterval, std::chrono::seconds(10));
  ws->close(boost::beast::websocket::close_code::normal);
}

TEST_F(TimeTest, StreamsEndWhenTheirSendFails) {
  Bind(std::chrono::milliseconds(100));
  StartServer();
  boost::asio::io_context ioc;
  auto a = Connect(ioc);
  auto b = Connect(ioc);
  int64_t a1 = ReadFrame(*a);
  ReadFrame(*b);
  int64_t a2 = ReadFrame(*a);
  EXPECT_GE(a2 - a1, 100);
  EXPECT_EQ(api_->Streams(), 2u);
  // The client goes away without a close handshake; the next send fails and ends that stream only.
  a->next_layer().close();
  core::testing::WaitUntil([&] { return api_->Streams() == 1; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(50));
  EXPECT_EQ(api_->Streams(), 1u);
  ReadFrame(*b);  // the other stream goes on
  // A plain GET of the websocket route is answered through the error reply.
  auto plain = Serve(*engine_, "GET", "/core/time/ws");
  EXPECT_EQ(plain.status, 400);
}

// The server destroys its loops when it stops, while the component and its ticker live on (the module outlives the
// server): the streams must be let go of by then, or the ticker's next frame goes to a connection of a loop that is
// gone.
TEST_F(TimeTest, StreamsAreLetGoOfWhenTheServerStops) {
  Bind(std::chrono::milliseconds(20));
  StartServer();
  boost::asio::io_context ioc;
  auto a = Connect(ioc);
  auto b = Connect(ioc);
  ReadFrame(*a);
  ReadFrame(*b);
  ReadFrame(*a);
  EXPECT_EQ(api_->Streams(), 2u);
  server_->Stop(std::chrono::milliseconds(500));
  EXPECT_EQ(api_->Streams(), 0u);
  server_.reset();
  // The same component behind a new server: its ticker runs on through many intervals of the old streams.
  StartServer();
  auto c = Connect(ioc);
  int64_t first = ReadFrame(*c);
  int64_t last = first;
  for (int i = 0; i < 5; ++i) last = ReadFrame(*c);
  EXPECT_GE(last - first, 5 * 20);
  EXPECT_EQ(api_->Streams(), 1u);
}

}  // namespace
}  // namespace core::system
