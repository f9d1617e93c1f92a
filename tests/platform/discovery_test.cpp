// Discovery and connections: the node filter, instances followed through the etcd watch, round robin among the
// kept instances, and the flow engine's calls.
#include <gtest/gtest.h>

#include "engine/engine.pb.h"
#include "fixture.h"
#include "platform/filter.h"
#include "platform/holders.h"

namespace core::platform::testing {
namespace {

// Nodes built here share name and endpoint and differ only in id and metadata, so a filter can
// tell them apart by nothing else that matters to the test.
ServiceInstance Node(std::string id, std::map<std::string, std::string> md) {
  ServiceInstance in;
  in.id = std::move(id);
  in.name = "driver";
  in.metadata = std::move(md);
  in.endpoints = {"grpc://127.0.0.1:1"};
  return in;
}

// The ids keep the input order, so comparing the result with a literal list checks order as well
// as membership.
std::vector<std::string> Ids(const std::vector<ServiceInstance>& v) {
  std::vector<std::string> out;
  for (const auto& n : v) out.push_back(n.id);
  return out;
}

TEST(PlatformNodeFilter, KeepsInstancesWhoseEveryKeyIsSelectedWithTheSameValue) {
  std::vector<ServiceInstance> nodes = {Node("exact", {{"zone", "a"}}), Node("extra-key", {{"zone", "a"}, {"rack", "1"}}),
                                        Node("bare", {}), Node("other-value", {{"zone", "b"}})};
  struct Case {
    std::map<std::string, std::string> md;
    std::vector<std::string> kept;
  };
  // "bare" shows the edge of the rule: an instance without metadata is dropped by any non-empty
  // selection, and kept only when the selection is empty. With {"zone":"a"}, "extra-key" is
  // dropped too, since its "rack" is not in the selection; adding "rack":"1" to the selection
  // brings it back.
  std::vector<Case> cases = {
      {{{"zone", "a"}}, {"exact"}},
      {{{"zone", "a"}, {"rack", "1"}}, {"exact", "extra-key"}},  // keys the instance lacks don't matter
      {{}, {"exact", "extra-key", "bare", "other-value"}},         // empty selection keeps all, in order
      {{{"zone", "A"}}, {}},                                         // values compare byte for byte
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Ids(Metadata(tc.md)(Ctx(), "grpc", nodes)), tc.kept);
  }
}

// The service's own metadata replaces the global map as a whole and is not merged with it: once
// "driver" selects {"rack":"1"}, the global "zone" no longer applies to it.
TEST(PlatformSelectionMetadata, AServiceEntryReplacesTheGlobalOneOnlyWhenNotEmpty) {
  Config cfg;
  cfg.metadata = {{"zone", "a"}};
  // An entry that exists but has empty metadata must still fall back to the global map, so
  // presence of the key alone decides nothing.
  cfg.services["driver"] = {};
  EXPECT_EQ(SelectionMetadata(cfg, "driver"), cfg.metadata);
  cfg.services["driver"].metadata = {{"rack", "1"}};
  EXPECT_EQ(SelectionMetadata(cfg, "driver"), (std::map<std::string, std::string>{{"rack", "1"}}));
  // "warning" has no entry under services at all, and gets the global map as well.
  EXPECT_EQ(SelectionMetadata(cfg, "warning"), cfg.metadata);
  Config zero;
  EXPECT_EQ(CallTimeout(zero), std::chrono::seconds(60));
}

TEST(PlatformServiceInstance, RecordAndEndpoints) {
  auto in = ParseInstance(
      R"({"id":"i1","name":"flow-engine","version":"","metadata":{"zone":"a"},"endpoints":["http://127.0.0.1:80","grpc://127.0.0.1:90?isSecure=false"]})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Endpoint("http"), "127.0.0.1:80");
  EXPECT_EQ(in->Endpoint("grpc"), "127.0.0.1:90");
  EXPECT_EQ(in->Endpoint("https"), "");
  EXPECT_FALSE(ParseInstance("not json"));
}

// Adds engines whose job name tells which instance answered, so a test can see where a call was
// routed from the reply alone.
class PlatformDiscovery : public PlatformTest {
 protected:
  // An engine answering "job-<label>"; with a zone, the instance carries it in its metadata.
  std::unique_ptr<fakes::FakePeer> Engine(const std::string& label, bool with_zone = true) {
    std::map<std::string, std::string> md;
    if (with_zone) md["zone"] = label;
    // Registration is held back until the reply is in place; otherwise a client could discover the
    // engine before it has an answer for Run.
    auto p = Peer("flow-engine", md, false);
    engine::RunResponse r;
    r.set_job("job-" + label);
    p->Reply("/engine.EngineService/Run", r);
    EXPECT_TRUE(p->Register(etcd_));
    return p;
  }
};

// The selection becomes {run, zone=a}. Engine "a" matches both keys and engine "b" fails on zone.
// The core peer carries only the run key, so it is still kept and can issue the token.
TEST_F(PlatformDiscovery, OnlyTheEngineMatchingTheSelectionReceivesRun) {
  auto core = CorePeer();
  auto a = Engine("a");
  auto b = Engine("b");
  // Must be set before OpenClient, which builds the client from cfg_.
  cfg_.metadata["zone"] = "a";
  Client& client = OpenClient();

  // Several calls are needed: a single one could land on "a" by rotation even if "b" had been
  // kept. The loop index goes into the variables, so the fourth call is recognisable by x = 3.
  for (int i = 0; i < 4; ++i) {
    auto r = client.Run(Ctx(), "p1", R"({"flow":1})", R"({"id":"e1"})", Json{{"x", i}});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->job, "job-a");
  }
  // Counts calls of every method, so "b" was not contacted for anything.
  EXPECT_EQ(b->Calls().size(), 0u);
  auto calls = a->Calls("/engine.EngineService/Run");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Metadata("x-request-project"), "p1");
  EXPECT_EQ(calls[0].Metadata("authorization"), "tok-1");  // the service's token, fetched once
  auto req = calls[3].Request<engine::RunRequest>();
  EXPECT_EQ(req.projectid(), "p1");
  EXPECT_EQ(req.config(), R"({"flow":1})");
  EXPECT_EQ(req.element(), R"({"id":"e1"})");
  EXPECT_EQ(req.variables(), R"({"x":3})");
  EXPECT_EQ(tokens_issued_, 1);

  // The engine's project travels unchanged: empty stays empty, and absent variables are the JSON text null.
  ASSERT_TRUE(client.Run(Ctx(), "", "{}", "", Doc()));
  // The earlier list is a copy made before this call, so it has to be read again to hold the fifth
  // entry.
  calls = a->Calls("/engine.EngineService/Run");
  ASSERT_EQ(calls.size(), 5u);
  // The key has to be present although its value is empty. Run differs here from the table and
  // schema queries, which send "default" for an empty project.
  EXPECT_TRUE(calls[4].HasMetadata("x-request-project"));
  EXPECT_EQ(calls[4].Metadata("x-request-project"), "");
  EXPECT_EQ(calls[4].Request<engine::RunRequest>().variables(), "null");
}

// Without a zone both engines carry just the run key and pass the filter. Six calls over two
// instances give three each, whichever instance the rotation starts with.
TEST_F(PlatformDiscovery, RoundRobinAmongTheKeptInstances) {
  auto core = CorePeer();
  auto a = Engine("a", false);
  auto b = Engine("b", false);
  Client& client = OpenClient();  // the selection (this run) fits both
  for (int i = 0; i < 6; ++i) {
    auto r = client.Run(Ctx(), "p1", "{}", "", Json::object());
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(a->Calls().size(), 3u);
  EXPECT_EQ(b->Calls().size(), 3u);
}

TEST_F(PlatformDiscovery, EngineFailuresAreFlowRunErrors) {
  auto core = CorePeer();
  auto a = Peer("flow-engine");
  // Only Fail gets a handler. It returns a gRPC status rather than a reply, so the failure comes
  // from the call itself and not from a reply's content.
  a->OnGrpc("/engine.EngineService/Fail", [](const fakes::ReceivedCall&, std::vector<std::string>*) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no such job");
  });
  Client& client = OpenClient();
  auto st = client.Fail(Ctx(), "p1", "j1", "e1", "");
  ASSERT_FALSE(st);
  // The text joins the flow prefix with the code's name and the peer's message. The gRPC code
  // shows up only there; the numeric status stays 0.
  EXPECT_EQ(st.error().Text(), "流程执行错误,rpc error: code = InvalidArgument desc = no such job");
  EXPECT_EQ(st.error().status, 0);
  // Unencodable variables fail before any connection or call.
  auto r = client.Run(Ctx(), "p1", "{}", "", Json{{"bad", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "序列化变量错误,json: unsupported value: NaN");
  // The engine is registered and reachable, so zero calls means the encoding failure stopped Run,
  // not a missing instance.
  EXPECT_EQ(a->Calls("/engine.EngineService/Run").size(), 0u);
}

TEST_F(PlatformDiscovery, NoInstanceFailsUntilOneRegistersAndAgainAfterItLeaves) {
  // No peer of this run exists yet, not even core: opening the client must succeed without any
  // instance, and only the call fails.
  Client& client = OpenClient();
  Json rows;
  auto first = client.QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Text().starts_with("请求错误, ")) << first.error().Text();

  // A fake registers: the running client follows the registry without being rebuilt.
  auto core = CorePeer();
  // The reply is set after CorePeer has registered, so an early attempt may find the instance
  // without its answer; the polling below covers that gap too.
  core->Reply("/core.TableDataService/Query", fakes::OkResponse(R"([{"id":"r1"}])", 1));
  CountResult last;
  // The registration reaches the client through the etcd watch at some later moment, so the query
  // is repeated until it succeeds. The last result is kept outside the lambda for the checks and
  // the failure message.
  ASSERT_TRUE(WaitUntil([&] {
    last = client.QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
    return static_cast<bool>(last);
  })) << last.error().Text();
  EXPECT_EQ(last.count, 1);
  EXPECT_EQ(rows, Json::parse(R"([{"id":"r1"}])"));

  ASSERT_TRUE(core->Deregister());
  // Removal arrives through the watch as well, so calls may go on succeeding for a while. Checking
  // the prefix makes sure the wait ends on a request failure and not on some other error.
  ASSERT_TRUE(WaitUntil([&] {
    last = client.QueryTableData(Ctx(), "p1", "t1", Json::object(), &rows);
    return !last && last.error().Text().starts_with("请求错误, ");
  }));
}

TEST_F(PlatformDiscovery, HolderOpensOneConnectionAndRetriesAFailedOpening) {
  // A registry whose etcd client is closed cannot be watched: the getter reports the dial error, and a later getter
  // call tries again.
  auto closed = fakes::TestEtcd();
  ASSERT_TRUE(closed);
  (*closed)->Close();
  Registry broken(*closed);
  EngineHolder holder(cfg_, broken, DialOptions{}, {});
  auto stub = holder.GetDataServiceClient();
  ASSERT_FALSE(stub);
  EXPECT_TRUE(stub.error().Text().starts_with("grpc.Dial error: ")) << stub.error().Text();
  // This getter runs on the same holder after the first one failed, and reports its own kind of
  // error: the earlier failure leaves the holder usable.
  auto rest = holder.GetRestClient();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Text().starts_with("rest error: ")) << rest.error().Text();
  holder.Cleanup();  // nothing opened: nothing to close

  Registry good(etcd_);
  // No engine is registered in this test, so the connection must open without an instance being
  // available.
  EngineHolder ok(cfg_, good, DialOptions{}, {});
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed. A slot stays null when the getter
  // fails.
  std::vector<GrpcConn*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto s = ok.GetPluginServiceClient();
      if (s) seen[i] = &s->Conn();
    });
  }
  // Joining first makes the slots readable here and ensures that no getter is still running when
  // Cleanup is called.
  for (auto& t : threads) t.join();
  // Checked before the comparison: otherwise eight failed getters would leave eight equal null
  // pointers and the loop would pass.
  ASSERT_NE(seen[0], nullptr);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(seen[i], seen[0]);  // one connection for every stub and thread
  ok.Cleanup();
}

}  // namespace
}  // namespace core::platform::testing
