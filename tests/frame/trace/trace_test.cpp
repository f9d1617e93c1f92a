/*
 * Drives the trace provider and the traceparent parser from outside, with an exporter that each
 * test controls. Spans end when their object goes out of scope, wait in the provider's queue, and
 * reach the exporter in batches. The tests set the flush interval to one hour, so within a test
 * only a full batch or Shutdown moves spans on. Shutdown has to come before the exported data is
 * checked, because it drains what is still queued.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "frame/trace/trace.h"

namespace core::trace {
namespace {

TEST(TraceparentTest, ParsesAndRefuses) {
  auto ok = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(ok->span_id, "00f067aa0ba902b7");
  EXPECT_TRUE(ok->sampled);
  EXPECT_EQ(FormatTraceparent(*ok), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Refused besides plain junk: an all-zero trace id, an all-zero span id, the version ff, and
  // upper-case hex digits, even where the lengths and dashes are right.
  for (const char* bad : {"", "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
                          "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                          "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", "garbage"}) {
    EXPECT_FALSE(ParseTraceparent(bad)) << bad;
  }
}

TEST(ProviderTest, ExportsSpansWithResourceInBatchesAndOnShutdown) {
  std::mutex mu;
  std::string written;
  auto exporter = NewStdoutExporter("core", "4.0.0", [&](const std::string& s) {
    std::lock_guard lk(mu);
    written += s;
  });
  // With a batch size of 2, three spans make one full batch and leave one over, which can only
  // come out through Shutdown.
  Provider p(exporter, 2, std::chrono::hours(1));
  auto parent = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  {
    auto a = p.Start("/core.UserService/Get", parent);
    EXPECT_EQ(a.context().trace_id, parent->trace_id);
    EXPECT_NE(a.context().span_id, parent->span_id);
    Ctx c = a.Apply(Ctx{});
    EXPECT_EQ(c.span_trace_id, parent->trace_id);
  }
  { auto b = p.Start("/core.UserService/Query"); }
  { auto c = p.Start("/core.LogService/Create"); }
  ASSERT_TRUE(p.Shutdown());
  std::vector<nlohmann::json> spans;
  std::istringstream in(written);
  for (std::string l; std::getline(in, l);) spans.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["Parent"]["SpanID"], "00f067aa0ba902b7");
  // This span was started without a parent, so the provider had to make a trace id itself: 32 hex
  // digits.
  EXPECT_EQ(spans[1]["SpanContext"]["TraceID"].get<std::string>().size(), 32u);
  bool name = false, version = false;
  for (auto& a : spans[2]["Resource"]) {
    if (a["Key"] == "service.name" && a["Value"]["Value"] == "core") name = true;
    if (a["Key"] == "service.version" && a["Value"]["Value"] == "4.0.0") version = true;
  }
  EXPECT_TRUE(name && version);
}

// An exporter that cannot keep up: the queue stays bounded, the excess is dropped and counted, and what was queued
// is still exported on shutdown.
TEST(ProviderTest, QueueIsBoundedWhileTheExporterStalls) {
  struct Stalled : Exporter {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool entered = false;
    size_t exported = 0;
    void Export(const std::vector<SpanData>& batch) override {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      // Waiting here keeps the exporting thread inside Export, so nothing more leaves the queue
      // until the test sets release.
      cv.wait(lk, [&] { return release; });
      exported += batch.size();
    }
  };
  auto exporter = std::make_shared<Stalled>();
  Provider p(exporter, 4, std::chrono::hours(1), 8);
  // The first batch reaches the exporter and stalls there.
  for (int i = 0; i < 4; ++i) p.Start("first");
  {
    std::unique_lock lk(exporter->mu);
    ASSERT_TRUE(exporter->cv.wait_for(lk, std::chrono::seconds(10), [&] { return exporter->entered; }));
  }
  for (int i = 0; i < 100; ++i) p.Start("more");
  // The first 4 spans are already with the exporter and no longer count against the queue of 8. Of
  // the next 100, 8 are queued and 92 dropped; 4 + 8 gives the 12 exported at the end.
  EXPECT_EQ(p.Dropped(), 92u);
  {
    std::lock_guard lk(exporter->mu);
    exporter->release = true;
  }
  exporter->cv.notify_all();
  ASSERT_TRUE(p.Shutdown());
  EXPECT_EQ(exporter->exported, 12u);
  EXPECT_EQ(p.Dropped(), 92u);
}

}  // namespace
}  // namespace core::trace
