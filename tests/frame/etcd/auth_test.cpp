// Authentication against an etcd of this test's own (the shared test etcd runs without users): credentials, a
// refused password, requests without a token, and a token that expires on the server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "etcd_env.h"
#include "frame/etcd/etcd.h"

namespace core::etcd {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

int RunQuiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One etcd on loopback with a root user "root"/"rootpw", authentication on, tokens living one second.
class AuthEtcd {
 public:
  AuthEtcd() {
    char tmpl[] = "/tmp/core-etcd-auth-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    client_port_ = testing::FreePort();
    int peer_port = testing::FreePort();
    endpoint_ = "http://127.0.0.1:" + std::to_string(client_port_);
    std::string peer = "http://127.0.0.1:" + std::to_string(peer_port);
    std::vector<std::string> argv = {"etcd",
                                     "--name", "auth-test",
                                     "--data-dir", dir_ + "/data",
                                     "--listen-client-urls", endpoint_,
                                     "--advertise-client-urls", endpoint_,
                                     "--listen-peer-urls", peer,
                                     "--initial-advertise-peer-urls", peer,
                                     "--initial-cluster", "auth-test=" + peer,
                                     "--auth-token-ttl", "1",
                                     "--logger", "zap",
                                     "--log-outputs", "stderr"};
    std::string log = dir_ + "/etcd.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      std::freopen("/dev/null", "w", stdout);
      std::freopen(log.c_str(), "w", stderr);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::unsetenv("ETCD_NAME");
      ::unsetenv("ETCD_DATA_DIR");
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ready_ = WaitUntil([&] { return Ctl({"endpoint", "health"}) == 0; }, 60s) &&
             Ctl({"user", "add", "root:rootpw"}) == 0 && Ctl({"auth", "enable"}) == 0;
  }
  ~AuthEtcd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  int Ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "ETCDCTL_API=3", "etcdctl", "--endpoints=" + endpoint_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunQuiet(argv);
  }

  std::string dir_;
  int client_port_ = 0;
  std::string endpoint_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

Ctx Timed() { return Ctx().WithTimeout(10s); }

TEST(EtcdAuth, CredentialsTokensAndRefusals) {
  AuthEtcd server;
  ASSERT_TRUE(server.ready()) << "the private etcd did not start";

  auto c = NewConn(Options{{server.endpoint()}, 5, "root", "rootpw"});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE((*c)->Put(Timed(), "/auth/k", "v").has_value());
  auto got = (*c)->Get(Timed(), "/auth/k");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "v");

  // The server forgets idle tokens after a second; the client gets a fresh one and the call still succeeds.
  std::this_thread::sleep_for(3s);
  auto again = (*c)->Get(Timed(), "/auth/k");
  ASSERT_TRUE(again.has_value()) << again.error().Text();

  // The watch stream carries the token too.
  std::mutex mu;
  std::vector<std::string> seen;
  auto w = (*c)->Watch(Timed(), "/auth/", [&](const WatchResponse& r) {
    std::lock_guard lk(mu);
    for (auto& e : r.events) seen.push_back(e.kv.key);
  });
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_TRUE((*c)->Put(Timed(), "/auth/w", "1").has_value());
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen == std::vector<std::string>{"/auth/w"};
  }));
  (*w)->Cancel();

  // A watch whose stream breaks after the token expired: its new stream needs a fresh token.
  auto [host, port] = testing::HostPort(server.endpoint());
  testing::Relay relay(host, port);
  auto via = NewConn(Options{{relay.Endpoint()}, 5, "root", "rootpw"});
  ASSERT_TRUE(via.has_value()) << via.error().Text();
  std::vector<std::string> resumed;
  auto w2 = (*via)->Watch(Timed(), "/auth/r/", [&](const WatchResponse& r) {
    std::lock_guard lk(mu);
    for (auto& e : r.events) resumed.push_back(e.kv.key);
  });
  ASSERT_TRUE(w2.has_value()) << w2.error().Text();
  relay.Cut();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE((*c)->Put(Timed(), "/auth/r/1", "during").has_value());
  relay.Resume();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return resumed == std::vector<std::string>{"/auth/r/1"};
  }, 60s));
  (*w2)->Cancel();

  // Leases work under authentication, also once the token has expired.
  auto lease = (*c)->Grant(Timed(), 30);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  std::this_thread::sleep_for(3s);
  auto ttl = (*c)->KeepAliveOnce(Timed(), lease->id);
  ASSERT_TRUE(ttl.has_value()) << ttl.error().Text();
  EXPECT_TRUE((*c)->Revoke(Timed(), lease->id).has_value());

  // A wrong password is refused at once, without waiting out the dial limit, and the password is not shown.
  auto refused = NewConn(Options{{server.endpoint()}, 30, "root", "wrong-secret"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("authentication failed"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong-secret"), std::string::npos);

  // Without credentials the server answers every request with its refusal.
  auto anonymous = NewConn(Options{{server.endpoint()}, 5, "", ""});
  ASSERT_TRUE(anonymous.has_value());
  auto denied = (*anonymous)->Put(Timed(), "/auth/k", "x");
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().Text().find("user name is empty"), std::string::npos) << denied.error().Text();
}

}  // namespace
}  // namespace core::etcd
