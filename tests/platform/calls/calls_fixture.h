// The typed call tests: a platform client over the test etcd, the core's fake (which issues the service's tokens
// for the key type "project") and one fake per family, all carrying a selection metadata unique to the test so that
// no other instance in the shared registry is picked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/peers/peers.h"
#include "frame/etcd/etcd.h"
#include "platform/calls/calls.h"
#include "platform/client.h"
#include "platform/config.h"
#include "support/wait.h"

namespace core::platform::testing {

using ::core::testing::WaitUntil;

// A document without a JSON form.
inline Json Unencodable() { return Json{{"bad", std::numeric_limits<double>::quiet_NaN()}}; }

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto etcd = fakes::TestEtcd();
    ASSERT_TRUE(etcd) << etcd.error().Text();
    etcd_ = *etcd;
    run_ = fakes::UniqueWord("calls");
    cfg_.etcdConfig = "/core-test/calls/" + run_ + "/pro.json";
    cfg_.metadata = {{"run", run_}};
    cfg_.type = "project";
    cfg_.projectId = "p-service";
    cfg_.ak = "ak-1";
    cfg_.sk = "sk-1";
    cfg_.timeout = 10;
    core_ = Start<fakes::CorePeer>();
  }

  void TearDown() override {
    if (opened_.cleanup) opened_.cleanup();
  }

  // A fake of the family, started and registered with this test's selection metadata.
  template <class P>
  std::unique_ptr<P> Start() {
    auto p = std::make_unique<P>(std::map<std::string, std::string>{{"run", run_}});
    auto st = p->StartAndRegister(etcd_);
    EXPECT_TRUE(st) << st.error().Text();
    return p;
  }

  // The client, over an etcd connection of its own so that BreakDiscovery can take it away.
  Client& C() {
    if (opened_.client) return *opened_.client;
    auto etcd = fakes::TestEtcd();
    EXPECT_TRUE(etcd);
    client_etcd_ = *etcd;
    ClientOptions opts;
    opts.store = &store_;
    opts.environ_entries = &env_;
    auto c = NewClient(client_etcd_, cfg_, SystemClock(), opts);
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      std::abort();
    }
    opened_ = std::move(*c);
    return *opened_.client;
  }

  // Every holder that has not connected yet fails its getter from now on ("grpc.Dial error: ...").
  void BreakDiscovery() {
    C();
    client_etcd_->Close();
  }

  // The service's token as the peers see it.
  static constexpr const char* kServiceToken = "tok-1";

  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<etcd::Client> client_etcd_;
  std::string run_;
  Config cfg_;
  JsonSettingsStore store_;
  std::vector<std::string> env_;
  OpenedClient opened_;
  std::unique_ptr<fakes::CorePeer> core_;
};

// The expectations on one failure.
inline void ExpectPlain(const Error& e, const std::string& text) {
  EXPECT_EQ(e.Text(), text);
  EXPECT_EQ(e.message, text);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.cause, nullptr);
  EXPECT_TRUE(e.IsResponse());
}
// The reply-text failure: the reply's info as message, text "响应不成功, <detail>".
inline void ExpectReplyText(const Error& e, const std::string& info, const std::string& detail) {
  EXPECT_EQ(e.message, info);
  EXPECT_EQ(e.Text(), "响应不成功, " + detail);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.code, 0);
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->message, "响应不成功, " + detail);
}
// The coded failure: status 400, the reply's code, message "响应不成功, <detail>", no cause.
inline void ExpectCoded(const Error& e, int64_t code, const std::string& detail) {
  EXPECT_EQ(e.Text(), "响应不成功, " + detail);
  EXPECT_EQ(e.message, "响应不成功, " + detail);
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.cause, nullptr);
}

}  // namespace core::platform::testing
