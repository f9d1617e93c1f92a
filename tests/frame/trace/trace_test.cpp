#include <gtest/gtest.h>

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
  EXPECT_EQ(spans[1]["SpanContext"]["TraceID"].get<std::string>().size(), 32u);
  bool name = false, version = false;
  for (auto& a : spans[2]["Resource"]) {
    if (a["Key"] == "service.name" && a["Value"]["Value"] == "core") name = true;
    if (a["Key"] == "service.version" && a["Value"]["Value"] == "4.0.0") version = true;
  }
  EXPECT_TRUE(name && version);
}

}  // namespace
}  // namespace core::trace
