// Construction of the platform client, the call metadata helpers, and what the logs may show.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"
#include "frame/log/log.h"
#include "platform/holders.h"
#include "platform/metadata.h"

namespace core::platform::testing {
namespace {

// Forwards to the real etcd client, failing reads of one prefix.
class FailingPrefix : public etcd::Client {
 public:
  // Shares ownership of the real client, which therefore lives at least as long as this wrapper.
  FailingPrefix(std::shared_ptr<etcd::Client> real, std::string bad) : real_(std::move(real)), bad_(std::move(bad)) {}
  Result<etcd::GetResult> Get(const Ctx& c, std::string_view k) override { return real_->Get(c, k); }
  Result<etcd::GetResult> GetPrefix(const Ctx& c, std::string_view p) override {
    // The text may occur anywhere in the prefix, not just at its start. Other prefixes still reach
    // the real store, which lets construction get past the configuration step before it fails.
    if (p.find(bad_) != std::string_view::npos) return Fail(Errorf("etcdserver: request timed out"));
    return real_->GetPrefix(c, p);
  }
  Status Put(const Ctx& c, std::string_view k, std::string_view v, int64_t l) override { return real_->Put(c, k, v, l); }
  Result<int64_t> Delete(const Ctx& c, std::string_view k) override { return real_->Delete(c, k); }
  Result<int64_t> DeletePrefix(const Ctx& c, std::string_view p) override { return real_->DeletePrefix(c, p); }
  Result<etcd::Lease> Grant(const Ctx& c, int64_t t) override { return real_->Grant(c, t); }
  Result<int64_t> KeepAliveOnce(const Ctx& c, int64_t l) override { return real_->KeepAliveOnce(c, l); }
  std::unique_ptr<etcd::Handle> KeepAlive(int64_t l, std::function<void(const Error&)> f) override {
    return real_->KeepAlive(l, std::move(f));
  }
  Status Revoke(const Ctx& c, int64_t l) override { return real_->Revoke(c, l); }
  Result<std::unique_ptr<etcd::Handle>> Watch(const Ctx& c, std::string_view p, etcd::WatchCallback cb,
                                              int64_t rev) override {
    return real_->Watch(c, p, std::move(cb), rev);
  }
  // Closes the very client that was passed in, so its other owners lose it too.
  void Close() override { real_->Close(); }

 private:
  std::shared_ptr<etcd::Client> real_;
  std::string bad_;
};

class PlatformClient : public PlatformTest {};

TEST_F(PlatformClient, ConstructionWithoutAnyInstanceSucceedsAndOnlyTheAlgorithmHolderIsOpen) {
  auto opened = Open(cfg_);
  ASSERT_TRUE(opened) << opened.error().Text();
  Client& c = *opened->client;
  // A timeout left unset becomes 120, so 10 shows that a given value survives construction.
  EXPECT_EQ(c.Cfg().timeout, 10u);
  EXPECT_EQ(c.Cfg().ak, "ak-1");
  // The algorithm holder opened both at construction; asking again hands out the same ones.
  auto rest1 = c.AlgorithmClient().GetRestClient();
  auto rest2 = c.AlgorithmClient().GetRestClient();
  ASSERT_TRUE(rest1 && rest2);
  // Compares addresses, so two separate but equal clients would not pass.
  EXPECT_EQ(rest1->get(), rest2->get());
  // This result is a local, so the test runs its cleanup itself, after the last use of c, which
  // refers into it.
  opened->cleanup();
}

TEST_F(PlatformClient, ConstructionFailsWithTheStepsError) {
  // The configuration's error, unchanged.
  ASSERT_TRUE(etcd_->Put(Ctx().WithTimeout(std::chrono::seconds(10)), cfg_.etcdConfig + ".ini", "a=1"));
  // The result is kept and the key deleted before any assertion, because a failed ASSERT returns
  // at once and would leave the key in the real etcd.
  auto opened = Open(cfg_);
  (void)etcd_->Delete(Ctx().WithTimeout(std::chrono::seconds(10)), cfg_.etcdConfig + ".ini");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Text().starts_with("加载配置中心错误, ")) << opened.error().Text();

  // The algorithm holder's error, unchanged.
  auto failing = std::make_shared<FailingPrefix>(etcd_, "/algorithm/");
  ClientOptions opts;
  // The store and the environment are handed over as pointers to fixture members, which outlive
  // the client made here.
  opts.store = &store_;
  opts.environ_entries = &env_;
  auto broken = NewClient(failing, cfg_, SystemClock(), opts);
  ASSERT_FALSE(broken);
  // The store's message follows "rest error: ", so the REST side of the algorithm holder is where
  // construction stopped.
  EXPECT_EQ(broken.error().Text(), "rest error: etcdserver: request timed out");
}

TEST_F(PlatformClient, LogsNeverShowTokensSecretsOrMetadataValues) {
  auto path = std::filesystem::temp_directory_path() / (run_ + ".log");
  log::Options lo;
  lo.level = 4;
  lo.output = "file";
  lo.output_file = path.string();
  ASSERT_TRUE(log::InitLogger(lo));
  {
    // The inner block ends the client's and the peer's work before the log is shut down and read.
    auto core = CorePeer();
    core->Reply("/core.TableDataService/Query", fakes::OkResponse("[]"));
    Client& client = OpenClient();
    Json rows;
    auto r = client.QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
    ASSERT_TRUE(r) << r.error().Text();
    (void)client.RestQueryTableSchema(Ctx(), "p1", Doc(), &rows);  // the HTTP side logs its own lines
    // Run by hand while the peer is still alive and the file logger is active, so lines logged
    // during cleanup are checked too.
    opened_.cleanup();
    // Cleared so that the cleanup cannot run a second time through opened_.
    opened_.cleanup = nullptr;
  }
  log::Shutdown();
  // The logger is shared by the whole process, so default options are put back for the tests that
  // follow.
  ASSERT_TRUE(log::InitLogger(log::Options{}));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The text is already in memory; removing the file before the assertions means a failure leaves
  // nothing behind.
  std::filesystem::remove(path);
  // Proves that the configuration line was logged at all. On an empty log the checks for absent
  // secrets would pass without testing anything.
  ASSERT_NE(text.find("grpc create conn,serviceName: core config: "), std::string::npos) << text;
  EXPECT_NE(text.find("SK:******"), std::string::npos);
  EXPECT_EQ(text.find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("tok-1"), std::string::npos);
  // The node filter names metadata keys only.
  std::istringstream lines(text);
  int filter_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("client context: ") == std::string::npos && line.find("client metadata nodes") == std::string::npos)
      continue;
    ++filter_lines;
    // The metadata value in run_ must be absent while its key, run, is present, so a line that
    // dropped both would fail as well.
    EXPECT_EQ(line.find(run_), std::string::npos) << line;
    EXPECT_NE(line.find("run"), std::string::npos) << line;
  }
  // Without a matching line the loop would have checked nothing.
  EXPECT_GT(filter_lines, 0);
}

TEST(PlatformMetadata, IncomingAndOutgoing) {
  // A context with no metadata at all is an error, whereas metadata that merely lacks
  // authorization, as in replaced below, succeeds with an empty token.
  auto none = GetMetaData(Ctx());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "无法获取元数据");

  // The mixed-case keys are found again below, so lookup does not depend on the caller's spelling.
  Ctx in = GetGrpcInContext(Ctx(), {{"Authorization", "Bearer abc"}, {"X-Request-Project", "p9"}, {"lang", "en"}});
  auto md = GetMetaData(in);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->token, "Bearer abc");  // as sent, prefix included
  EXPECT_EQ(md->project_id, "p9");
  EXPECT_EQ(in.metadata.size(), 3u);
  Ctx replaced = GetGrpcInContext(in, {{"x-request-project", "p2"}});
  // A second call replaces the earlier metadata: of the three entries in the input context none
  // remains.
  EXPECT_EQ(replaced.metadata, (MetadataMap{{"x-request-project", "p2"}}));
  EXPECT_EQ(GetMetaData(replaced)->token, "");

  CallContext out = GetGrpcContext(in, {{"X-Request-Project", "p1"}, {"Password", "pw"}});
  // The outgoing metadata holds just the new pairs with lower-case keys; nothing from the incoming
  // context is forwarded.
  EXPECT_EQ(out.metadata, (MetadataMap{{"password", "pw"}, {"x-request-project", "p1"}}));
  EXPECT_EQ(ProjectMetadata(""), (MetadataMap{{"x-request-project", "default"}}));
  EXPECT_EQ(ProjectMetadata("p"), (MetadataMap{{"x-request-project", "p"}}));

  auto rc = NewClientContext(Ctx(), Transport{{{"a", "b"}}});
  ASSERT_TRUE(FromClientContext(rc));
  EXPECT_EQ(FromClientContext(rc)->req_header.at("a"), "b");
  // A context without a transport gives a null result, so callers must test it before reading
  // headers.
  EXPECT_FALSE(FromClientContext(RestContext{}));
}

}  // namespace
}  // namespace core::platform::testing
