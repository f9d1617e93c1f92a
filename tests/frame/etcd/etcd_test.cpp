// The etcd client against the test etcd: key space, leases, watches, endpoints in turn and the shared reader.
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "etcd_env.h"
#include "frame/config/config.h"
#include "frame/etcd/etcd.h"
#include "frame/etcd/transport.h"

namespace core::etcd {
namespace {

using namespace std::chrono_literals;
using testing::Prefix;
using testing::WaitUntil;

// Runs the etcd client against a live server and checks what its callers rely on: exact bytes,
// lease expiry, watch order and resumption, fallback between endpoints, and the reader used by the
// configuration load. Tests that write do so under a fresh prefix, then poll for effects that the
// server or a background thread brings about. Connect makes the client and EtcdTimed the limit of
// a call, while Seen gathers watch events under a mutex so that the test thread can poll them.
// Outages are staged by putting the relay between client and server.
std::shared_ptr<Client> Connect(config::Strings endpoints = {}, int64_t dial = 5) {
  // An empty list means the test server here, so the tests of bad endpoint lists go to NewEtcd
  // directly.
  if (endpoints.empty()) endpoints = {testing::Endpoint()};
  config::EtcdConf conf;
  conf.Endpoints = endpoints;
  conf.DialTimeout = dial;
  auto r = NewEtcd(conf);
  // The message is built only when the check fails, so error() is not asked of a good result. Null
  // is then returned, and the caller's ASSERT_TRUE stops the test.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.has_value() ? r->client : nullptr;
}

// Made anew for each call, so that calls do not share one ten-second limit.
Ctx EtcdTimed() { return Ctx().WithTimeout(10s); }

// Answers false for a failed call as well as for a missing key.
bool Exists(Client& c, const std::string& key) {
  auto r = c.Get(EtcdTimed(), key);
  return r.has_value() && !r->kvs.empty();
}

// The seconds the server gives the lease still (-1 once it is gone, or when the server cannot be asked).
int64_t RemainingSeconds(int64_t lease) {
  internal::Transport t(Options{{testing::Endpoint()}});
  // Asks the server over its JSON interface, past the client under test. The ID goes as text
  // because protobuf's JSON form writes 64-bit integers as strings.
  auto r = t.Call(EtcdTimed(), "/v3/lease/timetolive", Json{{"ID", std::to_string(lease)}});
  return r ? internal::I64(*r, "TTL") : -1;
}

// Collects watch batches.
struct Seen {
  std::mutex mu;
  std::vector<Event> events;
  int compacted = 0;
  // The callback keeps a pointer to this object, so a Seen must outlive its watch; the tests
  // declare it before the watch handle.
  WatchCallback Take() {
    return [this](const WatchResponse& w) {
      std::lock_guard lk(mu);
      if (w.compacted) ++compacted;
      // Events of successive batches go into one list in arrival order, so tests do not depend on
      // how the server groups them.
      for (auto& e : w.events) events.push_back(e);
    };
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return events.size();
  }
  std::vector<std::string> Summary() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    // A delete event carries no value, so it reads "DELETE key=" with nothing after the sign.
    for (auto& e : events) out.push_back((e.type == Event::Type::kPut ? "PUT " : "DELETE ") + e.kv.key + "=" + e.kv.value);
    return out;
  }
};

TEST(EtcdHelpers, PrefixEndAndBase64) {
  // The end is the first key past the range: the last byte goes up by one, and '/' (0x2f) becomes
  // '0' (0x30).
  EXPECT_EQ(PrefixEnd("/a/"), "/a0");
  EXPECT_EQ(PrefixEnd("ab"), "ac");
  // 0xff cannot be raised, so it is dropped and the byte before it goes up: 'a' becomes 'b'.
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  // With no byte left to raise, the end is a single zero byte, which etcd reads as "to the end of
  // the key space". The empty prefix gives the same.
  EXPECT_EQ(PrefixEnd(std::string("\xff\xff", 2)), std::string(1, '\0'));
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
  // Lengths 0 to 4 cover each case of padding. The last text holds a zero byte, hence its explicit
  // length of 10.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                        std::string("\0\xff\x10 binary", 10)}) {
    auto enc = Base64Encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  // The length of four is valid, so it is the '*' that must be refused.
  EXPECT_FALSE(Base64Decode("a*b=").has_value());
}

TEST(EtcdClient, EmptyEndpointListIsAWiringError) {
  // A list holding just an empty text counts as having no endpoint, like the empty list.
  for (config::Strings endpoints : {config::Strings{}, config::Strings{""}}) {
    config::EtcdConf conf;
    conf.Endpoints = endpoints;
    auto r = NewEtcd(conf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "etcdclient: no available endpoints");
  }
}

TEST(EtcdClient, UnreachableEndpointFailsWithinTheDialLimit) {
  config::EtcdConf conf;
  conf.Endpoints = {"http://127.0.0.1:1"};
  conf.DialTimeout = 1;
  auto r = NewEtcd(conf);
  ASSERT_FALSE(r.has_value());
  // The refused connection is reported as the dial limit running out. Only part of the text is
  // compared, so other words may surround it.
  EXPECT_NE(r.error().Text().find("context deadline exceeded"), std::string::npos) << r.error().Text();
}

TEST(EtcdClient, KeySpaceReadsWritesAndRemoves) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto p = Prefix("kv");
  // The length is given because the text holds a zero byte; without it the string would end after
  // "v".
  std::string binary("v\0\xff\x01", 4);
  // Written out of order: a range comes back sorted by key.
  for (std::string k : {"c", "a", "b/2", "b/1"}) ASSERT_TRUE(c->Put(EtcdTimed(), p + k, "value-" + k).has_value());
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "bin", binary).has_value());
  ASSERT_TRUE(
      c->Put(EtcdTimed(), p.substr(0, p.size() - 1) + "x", "outside").has_value());  // shares the text, not the prefix

  auto all = c->GetPrefix(EtcdTimed(), p);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  std::vector<std::string> keys;
  for (auto& kv : all->kvs) keys.push_back(kv.key.substr(p.size()));
  // Keys sort by byte, so "b/1" and "b/2" come before "bin": '/' is 0x2f and 'i' is 0x69.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b/1", "b/2", "bin", "c"}));
  EXPECT_GT(all->revision, 0);

  auto one = c->Get(EtcdTimed(), p + "bin");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, binary);
  EXPECT_GT(one->kvs[0].mod_revision, 0);

  // A key that does not exist is a successful answer with an empty list, not an error.
  auto missing = c->Get(EtcdTimed(), p + "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->kvs.empty());

  auto del = c->Delete(EtcdTimed(), p + "a");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del, 1);
  // Deleting an absent key succeeds too; the count of 0 is what tells it from the first delete.
  auto del_again = c->Delete(EtcdTimed(), p + "a");
  ASSERT_TRUE(del_again.has_value());
  EXPECT_EQ(*del_again, 0);
  // Of the five keys "a" is gone by now. "b/" covers "b/1" and "b/2" but not "bin", so two go here
  // and "bin" and "c" remain for the next delete.
  auto del_prefix = c->DeletePrefix(EtcdTimed(), p + "b/");
  ASSERT_TRUE(del_prefix.has_value());
  EXPECT_EQ(*del_prefix, 2);
  auto rest = c->DeletePrefix(EtcdTimed(), p);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, 2);
  // The neighbour ends in "x" where the prefix has its slash, so the prefix delete must spare it
  // and it needs a delete of its own.
  EXPECT_TRUE(Exists(*c, p.substr(0, p.size() - 1) + "x"));
  ASSERT_TRUE(c->Delete(EtcdTimed(), p.substr(0, p.size() - 1) + "x").has_value());
}

TEST(EtcdClient, KeyUnderTwoSecondLeaseDisappearsWhenItExpires) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto key = Prefix("lease") + "instance";
  auto lease = c->Grant(EtcdTimed(), 2);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  EXPECT_NE(lease->id, 0);
  EXPECT_EQ(lease->ttl, 2);
  ASSERT_TRUE(c->Put(EtcdTimed(), key, "{}", lease->id).has_value());
  auto got = c->Get(EtcdTimed(), key);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].lease, lease->id);

  // Expiry happens on the server, possibly somewhat after the two seconds, so the test polls
  // instead of sleeping for a fixed time.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(*c, key); })) << "still there after the lease's time";
  // Once the lease has expired, renewing and revoking both fail with the server's own text.
  auto renewed = c->KeepAliveOnce(EtcdTimed(), lease->id);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_EQ(renewed.error().Text(), "etcdserver: requested lease not found");
  EXPECT_EQ(c->Revoke(EtcdTimed(), lease->id).error().Text(), "etcdserver: requested lease not found");
}

TEST(EtcdClient, KeepAliveHoldsTheLeaseUntilCancelledAndReportsItsEnd) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto key = Prefix("keep") + "instance";
  // Renewed every two seconds, the lease outlasts a stall of a few seconds on a loaded machine.
  constexpr int64_t kTtl = 6;
  auto lease = c->Grant(EtcdTimed(), kTtl);
  ASSERT_TRUE(lease.has_value());
  const auto granted = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Put(EtcdTimed(), key, "{}", lease->id).has_value());
  std::atomic<int> ended{0};
  auto keep = c->KeepAlive(lease->id, [&](const Error&) { ++ended; });
  // The server's count of the lease's remaining seconds goes back up with each renewal: seen twice, and the
  // lease alive past its first term.
  int renewals = 0;
  int64_t left = kTtl;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int64_t now_left = RemainingSeconds(lease->id);
        // Without a renewal the count can only fall, so a rise marks one: readings of 5, 4, 6 add
        // a single renewal at the 6. Starting from kTtl keeps the first reading from counting as a
        // rise.
        if (now_left > left) ++renewals;
        left = now_left;
        return renewals >= 2 && left > 0 && std::chrono::steady_clock::now() - granted > std::chrono::seconds(kTtl);
      },
      60s, 100ms))
      << renewals << " renewals seen, " << left << " s left";
  EXPECT_TRUE(Exists(*c, key));
  keep->Cancel();
  EXPECT_TRUE(WaitUntil([&] { return !Exists(*c, key); }));
  EXPECT_EQ(ended.load(), 0) << "cancelling is not an end";

  // A lease revoked under a running keep-alive: the loop reports it once and stops.
  auto other = c->Grant(EtcdTimed(), 30);
  ASSERT_TRUE(other.has_value());
  std::mutex mu;
  std::vector<std::string> causes;
  // mu and causes are declared before keep2 because its callback uses them; they are destroyed
  // after it.
  auto keep2 = c->KeepAlive(other->id, [&](const Error& e) {
    std::lock_guard lk(mu);
    causes.push_back(e.Text());
  });
  // The loop learns of the revocation when it next asks the server, so the wait below is given a
  // full minute.
  ASSERT_TRUE(c->Revoke(EtcdTimed(), other->id).has_value());
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !causes.empty();
  }, 60s));
  // Declared last, so the lock is released before keep2 is destroyed.
  std::lock_guard lk(mu);
  EXPECT_EQ(causes, (std::vector<std::string>{"etcdserver: requested lease not found"}));
}

TEST(EtcdClient, WatchOnPrefixSeesPutAndDeleteInOrder) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto p = Prefix("watch");
  Seen seen;
  auto w = c->Watch(EtcdTimed(), p, seen.Take());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // Written first on purpose: if the watch let this neighbour through, it would lead the list and
  // the comparison below would fail.
  ASSERT_TRUE(c->Put(EtcdTimed(), p.substr(0, p.size() - 1) + "-sibling", "no").has_value());
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "a", "1").has_value());
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "a", "2").has_value());
  ASSERT_TRUE(c->Delete(EtcdTimed(), p + "a").has_value());
  ASSERT_TRUE(WaitUntil([&] { return seen.Size() >= 3; }));
  EXPECT_EQ(seen.Summary(), (std::vector<std::string>{"PUT " + p + "a=1", "PUT " + p + "a=2", "DELETE " + p + "a="}));
  (*w)->Cancel();
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "b", "after cancel").has_value());
  // Cancel waits for the watch's thread: nothing arrives afterwards.
  EXPECT_EQ(seen.Size(), 3u);
  ASSERT_TRUE(c->Delete(EtcdTimed(), p.substr(0, p.size() - 1) + "-sibling").has_value());
  ASSERT_TRUE(c->DeletePrefix(EtcdTimed(), p).has_value());
}

TEST(EtcdClient, WatchFromARevisionReplaysHistory) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto p = Prefix("hist");
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "k", "old").has_value());
  // The answer carries the store's revision at the time of the read. "old" is not later than it
  // and "new" comes after it, so a watch from the next revision must show just "new".
  auto got = c->Get(EtcdTimed(), p + "k");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "k", "new").has_value());
  Seen seen;
  // Discovery's pattern: read the range, then watch from the revision after it.
  auto w = c->Watch(EtcdTimed(), p, seen.Take(), got->revision + 1);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(WaitUntil([&] { return seen.Size() >= 1; }));
  EXPECT_EQ(seen.Summary(), (std::vector<std::string>{"PUT " + p + "k=new"}));
  ASSERT_TRUE(c->DeletePrefix(EtcdTimed(), p).has_value());
}

TEST(EtcdClient, WatchResumesAfterTheServerVanishesWithoutLosingOrRepeatingEvents) {
  // Two clients: this one keeps writing during the outage, while the watching one has the relay as
  // its only way to the server.
  auto direct = Connect();
  ASSERT_TRUE(direct);
  auto [host, port] = testing::HostPort(testing::Endpoint());
  testing::Relay relay(host, port);
  auto via_relay = Connect({relay.Endpoint()});
  ASSERT_TRUE(via_relay);
  auto p = Prefix("resume");
  Seen seen;
  auto w = via_relay->Watch(EtcdTimed(), p, seen.Take());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_TRUE(direct->Put(EtcdTimed(), p + "1", "before").has_value());
  // The first event must be in before the cut, so that the watch has a known point to resume from.
  ASSERT_TRUE(WaitUntil([&] { return seen.Size() == 1; }));

  relay.Cut();
  // Changes while the watch cannot reach the server.
  ASSERT_TRUE(direct->Put(EtcdTimed(), p + "2", "during").has_value());
  ASSERT_TRUE(direct->Delete(EtcdTimed(), p + "1").has_value());
  relay.Resume();
  ASSERT_TRUE(direct->Put(EtcdTimed(), p + "3", "after").has_value());

  ASSERT_TRUE(WaitUntil([&] { return seen.Size() >= 4; }, 60s)) << seen.Size();
  // A marker written last: once it is in, a repeated event would have arrived before it.
  ASSERT_TRUE(direct->Put(EtcdTimed(), p + "4", "marker").has_value());
  ASSERT_TRUE(WaitUntil([&] { return seen.Size() >= 5; }));
  // The exact list shows both faults at once: a lost event would leave a gap, and a repeated one
  // would add an entry before the marker.
  EXPECT_EQ(seen.Summary(), (std::vector<std::string>{"PUT " + p + "1=before", "PUT " + p + "2=during",
                                                      "DELETE " + p + "1=", "PUT " + p + "3=after",
                                                      "PUT " + p + "4=marker"}));
  (*w)->Cancel();
  ASSERT_TRUE(direct->DeletePrefix(EtcdTimed(), p).has_value());
}

TEST(EtcdClient, EndpointsAreTriedInTurn) {
  auto [host, port] = testing::HostPort(testing::Endpoint());
  testing::Relay relay(host, port);
  // Both endpoints lead to the same server, so what is written through one can be read through the
  // other.
  auto c = Connect({relay.Endpoint(), testing::Endpoint()});
  ASSERT_TRUE(c);
  auto p = Prefix("turn");
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "k", "via first").has_value());
  relay.Cut();
  // The first endpoint is gone: the same client carries on with the second.
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "k", "via second").has_value());
  auto got = c->Get(EtcdTimed(), p + "k");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "via second");
  Seen seen;
  // A watch opened after the cut must get past the dead first endpoint as well, not only plain
  // calls.
  auto w = c->Watch(EtcdTimed(), p, seen.Take());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_TRUE(c->Delete(EtcdTimed(), p + "k").has_value());
  EXPECT_TRUE(WaitUntil([&] { return seen.Size() == 1; }));

  // A dead endpoint given alone fails the call rather than hanging.
  auto alone = NewConn(Options{{relay.Endpoint()}, 1, "", ""});
  EXPECT_FALSE(alone.has_value());
}

TEST(EtcdClient, ClosedClientRefusesCalls) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto p = Prefix("closed");
  Seen seen;
  auto w = c->Watch(EtcdTimed(), p, seen.Take());
  ASSERT_TRUE(w.has_value());
  c->Close();  // also ends the watch
  auto r = c->Put(EtcdTimed(), p + "k", "v");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "etcdclient: client is closed");
  // New watches are refused as well as writes. The refused write left no key, so there is nothing
  // to remove.
  EXPECT_FALSE(c->Watch(EtcdTimed(), p, seen.Take()).has_value());
}

TEST(EtcdSharedReader, ReturnsEveryKeyUnderThePrefixInKeyOrder) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto p = Prefix("conf");
  // Stored out of order and in three formats: the reader sorts by key and hands the values back as
  // they are, without parsing them.
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "b.yaml", "App:\n  ServerName: b\n").has_value());
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "a.json", "{\"App\":{\"ServerName\":\"a\"}}").has_value());
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "c/d.xml", "<App><ServerName>d</ServerName></App>").has_value());
  auto reader = MakeSharedReader();
  config::EtcdParams params;
  params.endpoints = {testing::Endpoint()};
  params.dial_timeout_seconds = 5;
  params.prefix = p;
  auto r = reader(params);
  ASSERT_TRUE(r.has_value()) << r.error().error.Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].key, p + "a.json");
  EXPECT_EQ((*r)[0].value, "{\"App\":{\"ServerName\":\"a\"}}");
  EXPECT_EQ((*r)[1].key, p + "b.yaml");
  EXPECT_EQ((*r)[2].key, p + "c/d.xml");
  ASSERT_TRUE(c->DeletePrefix(EtcdTimed(), p).has_value());

  // Nothing under the prefix is an empty list, not a failure.
  params.prefix = Prefix("empty");
  auto none = reader(params);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(EtcdSharedReader, UnreachableServerIsAConnectError) {
  auto reader = MakeSharedReader();
  config::EtcdParams params;
  params.endpoints = {"http://127.0.0.1:1"};
  params.dial_timeout_seconds = 1;
  params.prefix = "/core/";
  auto r = reader(params);
  ASSERT_FALSE(r.has_value());
  // The failure must be marked as a connection error, not merely carry a text.
  EXPECT_TRUE(r.error().connect_error);
}

// The shared configuration load itself, with this reader installed.
TEST(EtcdSharedReader, ConfigurationLoadMergesSharedKeysUnderTheFile) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto p = Prefix("load");
  // ServerName is set only here and RunMode here and in the file, so one shows the merge and the
  // other which source wins.
  ASSERT_TRUE(c->Put(EtcdTimed(), p + "1.yaml", "App:\n  ServerName: from-etcd\n  RunMode: release\n").has_value());
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
  // X's.
  char dir[] = "/tmp/core-etcd-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/config.yaml";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("App:\n  RunMode: debug\n", f);
    std::fclose(f);
  }
  // Must come before Scan, which is given the file, the parameters and the record but no reader.
  config::SetSharedReader(MakeSharedReader());
  config::ResetStore();
  config::Config record;
  config::EtcdParams params;
  params.endpoints = {testing::Endpoint()};
  params.dial_timeout_seconds = 5;
  params.prefix = p;
  auto st = config::Scan(file, params, record);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(record.App.ServerName, "from-etcd");
  EXPECT_EQ(record.App.RunMode, "debug");  // the file overrides the shared configuration
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(file.c_str());
  ::rmdir(dir);
  ASSERT_TRUE(c->DeletePrefix(EtcdTimed(), p).has_value());
}

}  // namespace
}  // namespace core::etcd
