// Shared pieces of the platform client tests: the etcd client, a run-unique selection metadata that keeps the
// instances of one test apart from every other instance in the shared registry, and fake peers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_peer.h"
#include "frame/etcd/etcd.h"
#include "platform/client.h"
#include "platform/config.h"
#include "support/wait.h"

namespace core::platform::testing {

using ::core::testing::WaitUntil;

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = fakes::TestEtcd();
    ASSERT_TRUE(etcd) << etcd.error().Text();
    etcd_ = *etcd;
    run_ = fakes::UniqueWord("run");
    cfg_.etcdConfig = "/core-test/platform/" + run_ + "/pro.json";
    cfg_.metadata = {{"run", run_}};
    cfg_.type = "project";
    cfg_.projectId = "p-" + run_;
    cfg_.ak = "ak-1";
    cfg_.sk = "sk-secret-1";
    cfg_.timeout = 10;
  }

  // A fake instance of the service carrying this run's metadata (plus `extra`), started and registered.
  std::unique_ptr<fakes::FakePeer> Peer(const std::string& service, std::map<std::string, std::string> extra = {},
                                        bool register_now = true) {
    std::map<std::string, std::string> md{{"run", run_}};
    md.insert(extra.begin(), extra.end());
    auto p = std::make_unique<fakes::FakePeer>(service, md);
    auto started = p->Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().Text());
    if (register_now) {
      EXPECT_TRUE(p->Register(etcd_));
    }
    return p;
  }

  // A core fake that issues project tokens: "tok-<n>" valid for an hour.
  std::unique_ptr<fakes::FakePeer> CorePeer() {
    auto p = Peer("core", {}, false);
    p->OnGrpc("/core.AppService/GetToken", [this](const fakes::ReceivedCall&, std::vector<std::string>* out) {
      int n = ++tokens_issued_;
      Json t = {{"tokenType", "bearer"}, {"expiresAt", token_expires_at_.load()}, {"accessToken", "tok-" + std::to_string(n)}};
      out->push_back(fakes::OkResponse(t.dump()).SerializeAsString());
      return grpc::Status::OK;
    });
    EXPECT_TRUE(p->Register(etcd_));
    return p;
  }

  Result<OpenedClient> Open(const Config& cfg) {
    ClientOptions opts;
    opts.store = &store_;
    opts.environ_entries = &env_;
    return NewClient(etcd_, cfg, clock_, opts);
  }

  // Opens the client and keeps it until the test ends.
  Client& OpenClient() { return OpenClient(cfg_); }
  Client& OpenClient(const Config& cfg) {
    auto c = Open(cfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    if (!c) std::abort();
    opened_ = std::move(*c);
    return *opened_.client;
  }

  void TearDown() override {
    if (opened_.cleanup) opened_.cleanup();
  }

  std::shared_ptr<etcd::Client> etcd_;
  std::string run_;
  Config cfg_;
  JsonSettingsStore store_;
  std::vector<std::string> env_;
  std::shared_ptr<Clock> clock_ = SystemClock();  // the client's clock; a test may hand a FakeClock
  OpenedClient opened_;
  std::atomic<int> tokens_issued_{0};
  std::atomic<int64_t> token_expires_at_{static_cast<int64_t>(std::time(nullptr)) + 3600};
};

}  // namespace core::platform::testing
