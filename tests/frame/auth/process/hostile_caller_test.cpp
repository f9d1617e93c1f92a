// Hostile callers against the running process: tokens of other projects on every kind of route and over gRPC,
// bodies far over the limit (with the peak resident size measured), secrets on read, refusals that carry a text and
// log sentences that quote what a caller typed.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <thread>

#include "core/core.grpc.pb.h"
#include "frame/auth/auther.h"
#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSigningKey = "hostile-caller-signing-key";

std::string Config(int http, int grpc, const std::string& dir, const std::string& extra = "") {
  return CoreConfig("core-hostile-" + std::to_string(http), http, grpc)
      .Locales()
      .Set("App.JWTAuth.SigningKey", kSigningKey)
      .Merge(extra, "App.Server")
      .SqliteIn(dir)
      .Yaml();
}

class NoRevocations : public auth::Storer {
 public:
  Result<bool> Check(const Ctx&, const std::string&) const override { return false; }
  Status Set(const Ctx&, const std::string&, std::chrono::milliseconds) const override { return Ok(); }
};

// `service`: the claim only the service-token job puts on its token.
std::string Mint(const std::string& type, const std::string& project, const std::string& user, bool service = false) {
  auth::Options o;
  o.signing_key = kSigningKey;
  o.expired = 3600;
  auth::JWTAuth minter(o, std::make_shared<NoRevocations>(), core::SystemClock());
  auto t = minter.GenerateToken(Ctx{}, auth::Custom{type, service}, project, user);
  EXPECT_TRUE(t.has_value());
  return t ? t->access_token : std::string();
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Sends a head and up to `body_bytes` of body (as long as the server takes them), then reads the reply's status
// line. `seconds` is how long the answer took from the connect on.
std::string RawRequest(int port, const std::string& head, size_t body_bytes, double* seconds = nullptr,
                       const std::string* content = nullptr) {
  auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The body is sent from another thread, so that an answer given before the body is read is seen at once.
  std::thread sender([fd, body_bytes, content] {
    if (content) {
      // The body as given, whole.
      for (size_t sent = 0; sent < content->size();) {
        ssize_t k = ::send(fd, content->data() + sent, content->size() - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
      }
      return;
    }
    std::string chunk(1 << 20, '0');
    for (size_t sent = 0; sent < body_bytes; sent += chunk.size()) {
      size_t n = std::min(chunk.size(), body_bytes - sent);
      if (::send(fd, chunk.data(), n, MSG_NOSIGNAL) <= 0) break;
    }
  });
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

std::string Head(const std::string& method, const std::string& path, const std::string& project,
                 const std::string& token, size_t length) {
  std::string h = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  h += "x-request-project: " + project + "\r\n";
  if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return h;
}

// "[0,0,...,0]" of about `bytes` bytes.
std::string FlatArray(size_t bytes) {
  std::string s;
  s.reserve(bytes + 2);
  s += '[';
  while (s.size() + 2 < bytes) s += "0,";
  s += "0]";
  return s;
}

class Core {
 public:
  explicit Core(const std::string& extra_server = "", std::optional<rlim_t> address_space = std::nullopt)
      : http_(FreePort()), grpc_(FreePort()) {
    auto cfg = dir_.Write("config.yaml", Config(http_, grpc_, dir_.path(), extra_server));
    rlimit saved{};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves terabytes of address space for its shadow memory at start, so neither this process nor
    // the child can live under an address-space limit (and its operator new ends the process where the real one
    // throws): the instrumented lanes send the same bodies without the limit.
    address_space.reset();
#endif
    if (address_space) {
      // The child inherits the limit; the test itself gets its own back at once.
      ::getrlimit(RLIMIT_AS, &saved);
      rlimit lower{*address_space, saved.rlim_max};
      ::setrlimit(RLIMIT_AS, &lower);
    }
    p_.Start({"-c", cfg});
    if (address_space) ::setrlimit(RLIMIT_AS, &saved);
    up_ = p_.WaitForPort(http_, 30s) && p_.WaitForPort(grpc_, 30s);
  }
  ~Core() {
    p_.Signal(SIGTERM);
    (void)p_.Wait(15s);
  }

  bool Up() const { return up_; }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", http_); }
  int Http() const { return http_; }
  int Grpc() const { return grpc_; }
  CoreProcess& Process() { return p_; }
  const std::string& Dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int http_, grpc_;
  CoreProcess p_;
  bool up_ = false;
};

std::vector<std::string> Headers(const std::string& project, const std::string& token) {
  std::vector<std::string> h = {"x-request-project: " + project, "Content-Type: application/json"};
  if (!token.empty()) h.push_back("Authorization: Bearer " + token);
  return h;
}

int64_t CodeOf(const Reply& r) {
  auto doc = Json::parse(r.body, nullptr, false);
  return doc.is_object() && doc.contains("code") && doc["code"].is_number() ? doc["code"].get<int64_t>() : -1;
}

class HostileCallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { core_ = new Core(); }
  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(core_->Up()) << core_->Process().Stdout() << core_->Process().Stderr();
  }

  static Core* core_;
  const std::string p_ = "hostile_p_" + std::to_string(::getpid());
  const std::string q_ = "hostile_q_" + std::to_string(::getpid());
};
Core* HostileCallerTest::core_ = nullptr;

TEST_F(HostileCallerTest, TokensOfAnotherProjectAreRefusedOnEveryKindOfRoute) {
  struct Token {
    const char* name;
    std::string text;
  };
  const Token others[] = {
      {"a user token of q", Mint("user", q_, "u1")},
      {"a project token of q", Mint("project", q_, "u1")},
      {"a user that exists nowhere", Mint("project", q_, "nobody-anywhere-" + std::to_string(::getpid()))},
      // Root's own login token of "default" has the service token's project and subject, not its claim.
      {"root's login token of default", Mint("project", "default", "root")},
  };
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  };
  // Skip-listed (settings, system variables, themes), guarded (task manager) and plain routes (records).
  const Route routes[] = {
      {"GET", "/core/setting", ""},
      {"PATCH", "/core/setting", R"({"logo":"HACKED"})"},
      {"POST", "/core/systemVariable", R"({"name":"hacked","value":"1"})"},
      {"POST", "/core/theme", R"({"name":"hacked"})"},
      {"GET", "/core/taskmanager", ""},
      {"POST", "/core/t/T1/d", R"({"name":"hacked"})"},
  };
  Client client;
  for (const auto& t : others) {
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(t.name) + ": " + r.method + " " + r.path);
      auto reply = client.Do(r.method, core_->Base() + r.path, Headers(p_, t.text), r.body);
      EXPECT_EQ(reply.status, 401) << reply.body;
      EXPECT_EQ(CodeOf(reply), 100010005) << reply.body;
    }
  }
  // Nothing of it was stored: the project's own caller reads no "HACKED" logo.
  auto own = client.Do("GET", core_->Base() + "/core/setting", Headers(p_, Mint("project", p_, "root")));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body.find("HACKED"), std::string::npos) << own.body;

  // The service token (project "default", the root user, the service claim) still acts in any project.
  auto service =
      client.Do("GET", core_->Base() + "/core/setting", Headers(p_, Mint("project", "default", "root", true)));
  EXPECT_EQ(service.status, 200) << service.body;

  // No token on a route that needs one.
  auto none = client.Do("GET", core_->Base() + "/core/taskmanager", Headers(p_, ""));
  EXPECT_EQ(none.status, 401) << none.body;
  EXPECT_EQ(CodeOf(none), 100010002) << none.body;
}

TEST_F(HostileCallerTest, TokensOfAnotherProjectAreRefusedOverGrpc) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(core_->Grpc()), grpc::InsecureChannelCredentials());
  auto settings = ::core::SettingService::NewStub(channel);
  auto data = ::core::TableDataService::NewStub(channel);
  auto call = [&](const std::string& token, bool table_data) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 20s);
    c.AddMetadata("x-request-project", p_);
    c.AddMetadata("authorization", token);
    api::Response out;
    grpc::Status st;
    if (table_data) {
      ::core::QueryDataRequest req;
      req.set_table("T1");
      st = data->Query(&c, req, &out);
    } else {
      api::QueryRequest req;
      st = settings->Query(&c, req, &out);
    }
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  };
  for (const auto& token : {Mint("user", q_, "u1"), Mint("project", q_, "u1"), Mint("project", q_, "nobody"),
                            Mint("project", "default", "root")}) {
    for (bool table_data : {false, true}) {
      SCOPED_TRACE(table_data ? "TableDataService.Query" : "SettingService.Query");
      auto out = call(token, table_data);
      EXPECT_FALSE(out.status());
      EXPECT_EQ(out.code(), 100010005) << out.info() << " " << out.detail();
      EXPECT_FALSE(out.info().empty());
    }
  }
  // The service token works across projects.
  auto served = call(Mint("project", "default", "root", true), false);
  EXPECT_NE(served.code(), 100010005) << served.info();
}

TEST_F(HostileCallerTest, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
  const pid_t pid = core_->Process().pid();
  const long idle = StatusKiB(pid, "VmRSS:");
  ASSERT_GT(idle, 0);
  // 64 callers at once, no token, 20 MiB of flat array each.
  constexpr size_t kBody = size_t{20} << 20;
  std::vector<std::thread> callers;
  std::vector<std::string> answers(64);
  std::vector<double> took(64);
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      answers[i] = RawRequest(core_->Http(), Head("POST", "/core/systemVariable", p_, "", kBody), kBody, &took[i]);
    });
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].rfind("HTTP/1.1 413", 0), 0u) << i << ": " << answers[i];
    EXPECT_LT(took[i], 1.0) << i;
  }
  const long peak = StatusKiB(pid, "VmHWM:");
  std::printf("resident KiB idle %ld, peak after 64 x 20 MiB %ld\n", idle, peak);
  EXPECT_LT(peak - idle, 200 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";

  Client client;
  // 8 MiB of flat array without a token, and one just under the limit with a token: answered at once, with a
  // refusal.
  const std::string flat = FlatArray((size_t{8} << 20) - 64);
  for (const auto& [method, path, token] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/core/systemVariable", ""},
           {"PUT", "/core/setting", ""},
           {"POST", "/core/systemVariable", Mint("project", p_, "root")},
           {"PUT", "/core/setting", Mint("project", p_, "root")},
           {"POST", "/core/theme", Mint("project", p_, "root")},
       }) {
    SCOPED_TRACE(method + " " + path + (token.empty() ? " without a token" : " with a token"));
    auto start = std::chrono::steady_clock::now();
    auto r = client.Do(method, core_->Base() + path, Headers(p_, token), flat);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(r.status, 400) << r.body.substr(0, 300);
    EXPECT_LT(r.status, 500) << r.body.substr(0, 300);
    // Bounded, not timed: a refusal that waited for anything (a stalled read, a lock) would take the client's
    // whole time-out; the parse of 8 MiB alone takes well under this on a busy machine.
    EXPECT_LT(seconds, 10.0);
  }
  EXPECT_EQ(client.Do("GET", core_->Base() + "/core/time").status, 200);
}

TEST_F(HostileCallerTest, SecretsAreMaskedForOrdinaryCallersAndKeptOnlyWhereTheyWere) {
  Client client;
  const std::string root = Mint("project", p_, "root");
  const std::string plain = Mint("project", p_, "plain-user");
  auto put = client.Do("PUT", core_->Base() + "/core/setting", Headers(p_, root),
                       R"({"email":{"host":"smtp.example","password":"smtp-secret"},"sms":{"appKey":"k","appSecret":"sms-secret"}})");
  ASSERT_EQ(put.status, 200) << put.body;

  auto read = [&](const std::string& token) {
    auto r = client.Do("GET", core_->Base() + "/core/setting", Headers(p_, token));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  };
  Json seen = read(plain);
  EXPECT_EQ(seen["email"]["password"], "******") << seen.dump();
  EXPECT_EQ(seen["sms"]["appSecret"], "******") << seen.dump();
  EXPECT_EQ(seen["email"]["host"], "smtp.example");

  // Root reads them masked too (a kept secret shows as the mask, a dropped one as empty).
  Json masked = read(root);
  EXPECT_EQ(masked["email"]["password"], "******") << masked.dump();

  // What an ordinary reader saw, sent back whole: the secrets stay.
  auto back = client.Do("PUT", core_->Base() + "/core/setting", Headers(p_, root), seen.dump());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(read(root)["email"]["password"], "******");
  // An ordinary user may not write the mail block at all.
  auto hostile = client.Do("PATCH", core_->Base() + "/core/setting", Headers(p_, plain),
                           R"({"email":{"host":"attacker.example:25","password":"******"}})");
  EXPECT_EQ(hostile.status, 401) << hostile.body;
  EXPECT_EQ(read(root)["email"], Json({{"host", "smtp.example"}, {"password", "******"}}));
  // The mask beside a new host stands for nothing: the secret is dropped, not carried to the new host.
  auto patch = client.Do("PATCH", core_->Base() + "/core/setting", Headers(p_, root),
                         R"({"email":{"host":"smtp2.example","password":"******"}})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  Json after = read(root);
  EXPECT_EQ(after["email"]["password"], "") << after.dump();
  EXPECT_EQ(after["sms"]["appSecret"], "******") << after.dump();
  EXPECT_EQ(after["email"]["host"], "smtp2.example");
}

TEST_F(HostileCallerTest, RefusalsCarryATextAndTheirNumber) {
  Client client;
  const std::string root = Mint("project", p_, "root");
  auto theme = client.Do("POST", core_->Base() + "/core/theme", Headers(p_, root), R"({"name":"  "})");
  EXPECT_EQ(CodeOf(theme), 120010002) << theme.body;
  EXPECT_FALSE(Json::parse(theme.body, nullptr, false).value("message", "").empty()) << theme.body;

  auto i18n = client.Do("POST", core_->Base() + "/core/i18n", Headers(p_, root), R"({"basic":{"code":" ","name":"x"}})");
  EXPECT_EQ(CodeOf(i18n), 120010004) << i18n.body;
  EXPECT_FALSE(Json::parse(i18n.body, nullptr, false).value("message", "").empty()) << i18n.body;
}

// The log rows of a project, read from its database file.
std::string LogSentences(const std::string& dir, const std::string& project) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() != ".db" || e.path().filename().string().find(project) == std::string::npos) continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT diff FROM log", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(st, 0);
          if (text) out += reinterpret_cast<const char*>(text) + std::string("\n");
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  return out;
}

TEST_F(HostileCallerTest, LoginLogSentencesShowWhatWasTypedAsText) {
  Client client;
  const std::string typed = "<img src=x onerror=alert(1)>";
  auto login = client.Do("POST", core_->Base() + "/core/auth/login",
                         {"x-request-project: " + p_, "Content-Type: application/json", "Request-Type: service"},
                         Json{{"username", typed}, {"password", "x"}}.dump());
  EXPECT_GE(login.status, 400) << login.body;
  // The entry is written beside the answer: wait for it.
  std::string sentences;
  WaitUntil([&] { return (sentences = LogSentences(core_->Dir(), p_)).find("&lt;img") != std::string::npos; }, 5s,
            100ms);
  EXPECT_NE(sentences.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << login.body << sentences;
  EXPECT_EQ(sentences.find("<img"), std::string::npos) << sentences;
}

// A field of /proc/<pid>/io ("write_bytes: ").
long long ProcIo(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// "[{"a":1},{"a":1},...]" of about `bytes` bytes: many tiny values, each costing the built document many times its
// text.
std::string TinyObjects(size_t bytes) {
  std::string s;
  s.reserve(bytes + 16);
  s += '[';
  while (s.size() + 9 < bytes) s += "{\"a\":1},";
  s += "{\"a\":1}]";
  return s;
}

// 32 anonymous login bodies of tiny values at once, under the address-space limit of the machine test above: each is
// refused (counted before it is built, or turned away while the others are read) and the process serves on.
TEST(HostileBodies, ManyBodiesOfTinyValuesAtOnceAreRefusedAndTheProcessServes) {
  Core core("", rlim_t{4194304} * 1024);
  ASSERT_TRUE(core.Up()) << core.Process().Stdout() << core.Process().Stderr();
  const std::string project = "hostile_w_" + std::to_string(::getpid());
  const std::string body = TinyObjects(size_t{7} << 20);
  std::vector<std::string> answers(32);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      answers[i] = RawRequest(core.Http(), Head("POST", "/core/auth/login", project, "", body.size()), body.size(),
                              nullptr, &body);
    });
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    const bool refused = answers[i].rfind("HTTP/1.1 413", 0) == 0 || answers[i].rfind("HTTP/1.1 503", 0) == 0;
    EXPECT_TRUE(refused) << i << ": " << answers[i];
  }
  Client client;
  EXPECT_EQ(client.Do("GET", core.Base() + "/core/time").status, 200);
  EXPECT_TRUE(core.Process().Running());
}

// A gigabyte multipart upload without a token on a route that requires one: 401 from the headers, and nothing of
// it reaches the disk.
TEST_F(HostileCallerTest, AnAnonymousUploadIsRefusedBeforeItsBody) {
  const pid_t pid = core_->Process().pid();
  const long long written = ProcIo(pid, "write_bytes: ");
  ASSERT_GE(written, 0);
  constexpr size_t kGiB = size_t{1} << 30;
  std::string head = "POST /core/backup/upload HTTP/1.1\r\nHost: x\r\nx-request-project: " + p_ +
                     "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(kGiB) +
                     "\r\n\r\n";
  double took = 0;
  auto answer = RawRequest(core_->Http(), head, kGiB, &took);
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  const long long after = ProcIo(pid, "write_bytes: ");
  std::printf("write_bytes before %lld, after %lld; answered in %.2f s\n", written, after, took);
  EXPECT_LT(after - written, 1 << 20);
  Client client;
  EXPECT_EQ(client.Do("GET", core_->Base() + "/core/time").status, 200);
}

// Bodies far over the limit under a tight address-space limit: refused, and the process keeps serving.
TEST(HostileBodies, LargeBodiesUnderAnAddressSpaceLimitLeaveTheProcessServing) {
  for (const auto& [limit, body] : std::vector<std::pair<rlim_t, size_t>>{{rlim_t{4} << 30, size_t{300} << 20},
                                                                          {rlim_t{2} << 30, size_t{100} << 20}}) {
    SCOPED_TRACE(std::to_string(limit >> 30) + " GiB address space, body of " + std::to_string(body >> 20) + " MiB");
    Core core("", limit);
    ASSERT_TRUE(core.Up()) << core.Process().Stdout() << core.Process().Stderr();
    const std::string project = "hostile_v_" + std::to_string(::getpid());
    const std::string token = Mint("project", project, "root");
    auto answer = RawRequest(core.Http(), Head("POST", "/core/theme", project, token, body), body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    Client client;
    EXPECT_EQ(client.Do("GET", core.Base() + "/core/time").status, 200);
    EXPECT_TRUE(core.Process().Running());
  }
}

}  // namespace
}  // namespace core::testing
