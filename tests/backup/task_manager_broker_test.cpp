// Resuming a paused record while the broker is stopped, stalled and back: the change is stored every time, the
// request answers in bounded time, and announcements flow again once the broker is back. The broker is a
// Mosquitto of the test's own on a free port, so the shared one keeps serving everyone else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "backup/module.h"
#include "entity/helpers/store_fixture.h"
#include "frame/auth/http/caller.h"
#include "frame/http/route_table.h"
#include "frame/mq/mq_env.h"
#include "frame/task/pool.h"
#include "support/process.h"
#include "system/endpoint_fixture.h"

namespace core::backup {
namespace {

using namespace std::chrono_literals;
using core::testing::FreePort;
using mq::testing::Child;
using system::testing::Reply;
using system::testing::Serve;

// A Mosquitto of the test's own, listening on loopback only; stopped by its own pid.
class PrivateBroker {
 public:
  PrivateBroker() : port_(FreePort()) {
    dir_ = std::filesystem::temp_directory_path() / core::testing::RandomName("core-bk-mqtt-");
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                           << "persistence false\n";
  }
  ~PrivateBroker() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Start() {
    const std::string conf = (dir_ / "mosquitto.conf").string();
    const std::string log = (dir_ / "mosquitto.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 2000; ++i) {
      if (core::testing::PortOpen(port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

TEST(TaskManagerBrokerFault, ResumeIsStoredWhileTheBrokerIsStoppedOrStalled) {
  ASSERT_FALSE(core::testing::Env("CORE_TEST_SQLITE_DIR").empty()) << "source <(scripts/services.sh env)";
  PrivateBroker broker;
  ASSERT_GT(broker.port(), 0);
  ASSERT_TRUE(broker.Start());

  auto pool = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4});
  config::MQConf c;
  c.MQType = "MQTT";
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = broker.port();
  c.MQTT.ClientIdPrefix = "bk-fault";
  auto opened = mq::NewMQ(c, "core-test", pool);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();

  sql::Client* db = core::testing::SharedStore("sqlite3");
  ASSERT_NE(db, nullptr);
  const std::string project = core::testing::RandomName("t_");
  Module module(std::shared_ptr<sql::Client>(db, [](sql::Client*) {}), opened->mq, pool, nullptr);
  http::RouteTable table({"/core/taskmanager"});
  module.Routes(table);
  http::Engine engine("test");
  auto auther = system::testing::TestAuther();
  ASSERT_TRUE(table.Register(engine, auth::TokenRuleGuard(auther)).has_value());
  const std::string token = system::testing::TokenFor(*auther, project, "u1");
  auto call = [&](const std::string& method, const std::string& target, std::string body = "") {
    return Serve(engine, method, target, {{"x-request-project", project}, {"Authorization", "Bearer " + token}},
                 std::move(body));
  };
  auto status_of = [&](const std::string& id) {
    return call("GET", "/core/taskmanager/" + id).Doc().value("status", "");
  };
  // Pauses the record and sets it going again; answers the resume's reply and how long it took.
  auto resume = [&](const std::string& id) {
    EXPECT_EQ(call("PATCH", "/core/taskmanager/" + id, R"({"status":"pause"})").status, 200);
    auto t0 = std::chrono::steady_clock::now();
    auto r = call("PATCH", "/core/taskmanager/" + id, R"({"status":"ongoing"})");
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };

  ASSERT_EQ(call("POST", "/core/taskmanager", R"({"id":"t1","type":"备份数据","status":"ongoing"})").status, 200);

  broker.Stop();
  auto [stopped, stopped_took] = resume("t1");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_LT(stopped_took, 15s);
  EXPECT_EQ(status_of("t1"), "ongoing") << "the change is stored without the broker";

  ASSERT_TRUE(broker.Start());
  // The client reconnects on its own; announcements reach a subscriber of the broker again.
  Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-v", "-t",
             "taskmanagerrun/" + project + "/#"});
  bool delivered = false;
  for (int i = 0; i < 30 && !delivered; ++i) {
    EXPECT_EQ(resume("t1").first.status, 200);
    delivered = !sub.WaitLine("taskmanagerrun/" + project + "/t1", 1s).empty();
  }
  EXPECT_TRUE(delivered) << sub.Seen();

  // A stalled broker holds the announcement at most for its bound; the change is stored all the same.
  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  auto [stalled, stalled_took] = resume("t1");
  EXPECT_EQ(stalled.status, 200) << stalled.body;
  EXPECT_LT(stalled_took, 15s);
  EXPECT_EQ(status_of("t1"), "ongoing");
  ::kill(broker.pid(), SIGCONT);

  (void)db->DropDB(Ctx{}, project);
  opened->cleanup();
  pool->Shutdown(2s);
}

}  // namespace
}  // namespace core::backup
