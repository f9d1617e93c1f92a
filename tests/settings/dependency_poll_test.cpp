// The dependency poll of the operations service against a loopback stub: the reply forms, the job that keeps the
// last good list through failures, stalls and a stopped stub, and its log lines.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_peer.h"
#include "frame/cron/cron.h"
#include "frame/log/log.h"
#include "settings/setting_store.h"
#include "support/wait.h"

namespace core::settings {
namespace {

using namespace std::chrono_literals;
using ::core::testing::WaitUntil;

const Json kList = Json::parse(R"({"server":[{"name":"flow"},{"name":"warning"}],"version":"1.2"})");

// The operations service: answers what the test sets, from its own thread.
class Stub {
 public:
  Stub() : peer_("operation") {
    peer_.OnHttp("/api/dependencies", [this](const fakes::HttpCall&) {
      fakes::HttpAnswer a;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu_);
        a = answer_;
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
      return a;
    });
    if (auto st = peer_.Start(); !st) ADD_FAILURE() << st.error().Text();
  }
  ~Stub() { Stop(); }
  void Answer(fakes::HttpAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Every later reply comes this late.
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  void Stop() {
    if (!stopped_) peer_.Stop();
    stopped_ = true;
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(peer_.HttpPort()); }
  size_t Calls() const { return peer_.HttpCalls("/api/dependencies").size(); }
  fakes::HttpCall Last() const { return peer_.HttpCalls("/api/dependencies").back(); }

 private:
  fakes::FakePeer peer_;
  std::mutex mu_;
  fakes::HttpAnswer answer_{200, kList.dump(), "application/json"};
  std::chrono::milliseconds delay_{0};
  bool stopped_ = false;
};

// A listener that takes connections into its backlog and never answers: a stalled peer.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

OperationOptions Options(const std::string& address, std::chrono::milliseconds timeout = 2s) {
  OperationOptions o;
  o.address = address;
  o.timeout = timeout;
  return o;
}

std::shared_ptr<SettingStore> NewStore(OperationOptions o, std::shared_ptr<cron::Scheduler> scheduler = nullptr) {
  auto store = SettingStore::New(std::move(scheduler), nullptr, nullptr, std::move(o));
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  return store ? *store : nullptr;
}

TEST(DependencyPoll, ReplyFormsGiveAListNothingOrTheFailure) {
  Stub stub;
  auto store = NewStore(Options(stub.Address()));
  ASSERT_NE(store, nullptr);
  std::string deep(5000, '[');
  struct Case {
    const char* name;
    fakes::HttpAnswer answer;
    bool ok;
    Json list;            // the list on success (null: absent)
    std::string message;  // the failure's text when it is fixed
  };
  const Case cases[] = {
      {"json object", {200, kList.dump(), "application/json; charset=utf-8"}, true, kList, ""},
      {"json subtype", {201, R"({"a":1})", "application/vnd.ops+json"}, true, Json{{"a", 1}}, ""},
      {"plain text", {200, "hello", "text/plain"}, true, nullptr, ""},
      {"no content", {204, "", "application/json"}, true, nullptr, ""},
      {"json null", {200, "null", "application/json"}, true, nullptr, ""},
      {"json list", {200, "[1,2]", "application/json"}, false, nullptr, ""},
      {"broken json", {200, "{\"server\":", "application/json"}, false, nullptr, ""},
      {"too deep", {200, deep, "application/json"}, false, nullptr, ""},
      {"xml", {200, "<a/>", "application/xml"}, false, nullptr, ""},
      {"server error", {500, "  boom \r\n", "text/plain"}, false, nullptr, "boom"},
      {"not found", {404, "", "text/plain"}, false, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.Answer(c.answer);
    auto got = store->QueryDependency(Ctx{}.WithTimeout(2s));
    ASSERT_EQ(got.has_value(), c.ok) << (got ? (*got ? (*got)->dump() : "absent") : got.error().Text());
    if (c.ok) {
      if (c.list.is_null()) {
        EXPECT_EQ(*got, nullptr);
      } else {
        ASSERT_NE(*got, nullptr);
        EXPECT_EQ(**got, c.list);
      }
      continue;
    }
    EXPECT_EQ(got.error().code, kCodeDependencyPoll);
    EXPECT_EQ(got.error().status, 400);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Text(), c.message);
    }
  }
  // One plain GET of "<address>/api/dependencies", nothing of the system's own in it.
  auto call = stub.Last();
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.target, "/api/dependencies");
  EXPECT_TRUE(call.body.empty());
  EXPECT_EQ(call.Header("authorization"), "");
}

TEST(DependencyPoll, TheFirstPollFillsTheListAndAFailedOneLeavesItAbsent) {
  Stub stub;
  auto store = NewStore(Options(stub.Address()));
  ASSERT_NE(store, nullptr);
  ASSERT_NE(store->DependencyList(), nullptr);
  EXPECT_EQ(*store->DependencyList(), kList);
  EXPECT_TRUE(ServiceDeployed(*store, "flow"));
  EXPECT_TRUE(ServiceDeployed(*store, "warning"));
  EXPECT_FALSE(ServiceDeployed(*store, "report"));

  stub.Stop();
  auto down = NewStore(Options(stub.Address()));
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->DependencyList(), nullptr);
  EXPECT_FALSE(ServiceDeployed(*down, "flow"));
}

TEST(DependencyPoll, AStalledPeerTimesOutAndALateContextFailsAtOnce) {
  Silent silent;
  auto store = NewStore(Options(silent.Address(), 300ms));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->DependencyList(), nullptr);
  auto start = std::chrono::steady_clock::now();
  auto got = store->QueryDependency(Ctx{}.WithTimeout(300ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, kCodeDependencyPoll);
  EXPECT_TRUE(Is(got.error(), ErrorKind::kDeadline)) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A context already past its deadline does not reach the network.
  Ctx gone;
  gone.deadline = std::chrono::steady_clock::now() - 1s;
  auto late = store->QueryDependency(gone);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrorKind::kDeadline));
}

TEST(DependencyPoll, ATimeoutOfZeroTakesTheDefaultLimit) {
  // A configuration without Operation.Timeout still polls.
  Stub stub;
  auto store = NewStore(Options(stub.Address(), 0ms));
  ASSERT_NE(store, nullptr);
  ASSERT_NE(store->DependencyList(), nullptr);
  EXPECT_EQ(*store->DependencyList(), kList);
}

class LogFile {
 public:
  LogFile() : path_(std::filesystem::temp_directory_path() / ("core-poll-" + std::to_string(::getpid()) + ".log")) {
    log::Options o;
    o.level = 4;
    o.output = "file";
    o.output_file = path_.string();
    EXPECT_TRUE(log::InitLogger(o).has_value());
  }
  ~LogFile() {
    log::Shutdown();
    (void)log::InitLogger(log::Options{});
    std::filesystem::remove(path_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

TEST(DependencyPoll, TheJobKeepsTheLastGoodListThroughFailuresStallsAndAStop) {
  LogFile log;
  Stub stub;
  auto scheduler = std::make_shared<cron::Scheduler>(core::SystemClock());
  OperationOptions o = Options(stub.Address(), 500ms);
  o.schedule = "@every 1s";
  auto store = NewStore(o, scheduler);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(store->DependencyList(), nullptr);
  auto first = store->DependencyList();

  // A failing peer: the line is logged with the reply's text, and the list stays.
  stub.Answer({500, "boom\n", "text/plain"});
  ASSERT_TRUE(WaitUntil([&] { return log.Text().find("查询运维依赖关系错误,boom") != std::string::npos; }, 10s))
      << log.Text();
  EXPECT_EQ(store->DependencyList(), first);

  // A new list replaces the old one whole; the one a reader holds is not changed.
  const Json next = {{"server", Json::array({{{"name", "report"}}})}};
  stub.Answer({200, next.dump(), "application/json"});
  ASSERT_TRUE(WaitUntil([&] { return ServiceDeployed(*store, "report"); }, 10s));
  EXPECT_EQ(*first, kList);
  auto current = store->DependencyList();

  // A reply that carries no list is a success and empties it.
  stub.Answer({200, "ok", "text/plain"});
  ASSERT_TRUE(WaitUntil([&] { return store->DependencyList() == nullptr; }, 10s));
  stub.Answer({200, next.dump(), "application/json"});
  ASSERT_TRUE(WaitUntil([&] { return store->DependencyList() != nullptr; }, 10s));
  current = store->DependencyList();

  // The peer stops: every run fails, the list stays, the process goes on.
  size_t before = log.Text().size();
  stub.Stop();
  ASSERT_TRUE(WaitUntil([&] { return log.Text().size() > before; }, 10s));
  EXPECT_EQ(store->DependencyList(), current);
  store.reset();  // the job goes with the store
  EXPECT_EQ(scheduler->Size(), 0u);
  scheduler->Stop();
}

TEST(DependencyPoll, AStalledPeerHoldsOnlyItsOwnRunAndTheListStays) {
  LogFile log;
  Stub stub;
  auto scheduler = std::make_shared<cron::Scheduler>(core::SystemClock());
  OperationOptions o = Options(stub.Address(), 400ms);
  o.schedule = "@every 1s";
  auto store = NewStore(o, scheduler);
  ASSERT_NE(store, nullptr);
  auto first = store->DependencyList();
  ASSERT_NE(first, nullptr);
  // The peer takes longer than the limit for every reply: each run gives up at its limit and logs it.
  stub.Delay(1500ms);
  stub.Answer({200, R"({"server":[]})", "application/json"});
  ASSERT_TRUE(WaitUntil([&] { return log.Text().find("查询运维依赖关系错误,") != std::string::npos; }, 10s))
      << log.Text();
  EXPECT_EQ(store->DependencyList(), first);
  store.reset();
  scheduler->Stop();
}

// The lines of the log that hold the text.
std::vector<std::string> LinesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A peer that stays away is one line, not one a minute: a warning while it was never reached, an error when a
// reached one stops answering, one line when it is back, and nothing for the failing runs in between.
TEST(DependencyPoll, APeerThatStaysAwayIsLoggedWhenItGoesAndWhenItComesBack) {
  LogFile log;
  Stub stub;
  stub.Answer({500, "down", "text/plain"});
  auto scheduler = std::make_shared<cron::Scheduler>(core::SystemClock());
  OperationOptions o = Options(stub.Address(), 500ms);
  o.schedule = "@every 1s";
  auto store = NewStore(o, scheduler);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->DependencyList(), nullptr);
  const std::string failed = "查询运维依赖关系错误,down";
  const std::string back = "查询运维依赖关系已恢复";

  // Never reached: the construction stays silent, the first run warns, the runs after it say nothing.
  ASSERT_TRUE(WaitUntil([&] { return stub.Calls() >= 4; }, 10s));
  auto lines = LinesWith(log.Text(), failed);
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];

  stub.Answer({200, kList.dump(), "application/json"});
  ASSERT_TRUE(WaitUntil([&] { return store->DependencyList() != nullptr; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return LinesWith(log.Text(), back).size() == 1; }, 5s)) << log.Text();

  // Reached, then gone: one error for several failing runs, one line when it answers again.
  stub.Answer({500, "down", "text/plain"});
  size_t calls = stub.Calls();
  ASSERT_TRUE(WaitUntil([&] { return stub.Calls() >= calls + 3; }, 10s));
  lines = LinesWith(log.Text(), failed);
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_NE(lines[1].find("ERROR"), std::string::npos) << lines[1];
  EXPECT_NE(store->DependencyList(), nullptr);
  stub.Answer({200, kList.dump(), "application/json"});
  ASSERT_TRUE(WaitUntil([&] { return LinesWith(log.Text(), back).size() == 2; }, 5s)) << log.Text();
  calls = stub.Calls();
  ASSERT_TRUE(WaitUntil([&] { return stub.Calls() >= calls + 2; }, 10s));
  EXPECT_EQ(LinesWith(log.Text(), back).size(), 2u);
  EXPECT_EQ(LinesWith(log.Text(), failed).size(), 2u);
  store.reset();
  scheduler->Stop();
}

}  // namespace
}  // namespace core::settings
