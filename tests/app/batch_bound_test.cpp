// Record batches over gRPC far larger than any honest one, from the user of a share link, against the running core
// on PostgreSQL: refused before they are built, and the process serves on.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

// "[{"a":1},{"a":1},...]" of about `bytes` bytes.
std::string BatchBoundTinyRecords(size_t bytes) {
  std::string s = "[";
  s.reserve(bytes + 16);
  while (s.size() + 9 < bytes) s += R"({"a":1},)";
  return s + R"({"a":1}])";
}

TEST(BatchBound, LargeGrpcBatchesOfAShareUserAreRefusedAndTheProcessServes) {
  std::string why;
  SeededCore* core = SeededCore::Get(&why);
  ASSERT_NE(core, nullptr) << why;
  auto p = core->Seed("batchb_" + std::to_string(core->HttpPort()), &why);
  ASSERT_TRUE(p.has_value()) << why;
  const std::string token = p->share_token.substr(p->share_token.find(' ') + 1);
  const std::string records = BatchBoundTinyRecords(size_t{14} << 20);
  auto stub = ::core::TableDataService::NewStub(core->Channel());
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    callers.emplace_back([&, i] {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 60s);
      c.AddMetadata("x-request-project", p->id);
      c.AddMetadata("authorization", token);
      ::core::CreateDataRequest req;
      req.set_table("batch_bound_t");
      req.set_data(records);
      api::Response out;
      auto st = stub->CreateMany(&c, req, &out);
      outcomes[i] = !st.ok() ? "grpc error: " + st.error_message()
                             : (out.status() ? std::string("served") : out.info() + " | " + out.detail());
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& o : outcomes) {
    // Answered by the method with a bound of the first pass (values or records), not cut off, not served.
    EXPECT_NE(o.find("json: more than "), std::string::npos) << o;
  }
  // Past the record bound within the value bound (records of one long text each): refused by the count of records.
  std::string many = "[";
  for (int i = 0; i <= 10000; ++i) many += std::string(i ? "," : "") + R"({"a":")" + std::string(100, 'x') + R"("})";
  many += "]";
  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    c.AddMetadata("x-request-project", p->id);
    c.AddMetadata("authorization", token);
    ::core::CreateDataRequest req;
    req.set_table("batch_bound_t");
    req.set_data(many);
    api::Response out;
    ASSERT_TRUE(stub->CreateMany(&c, req, &out).ok());
    EXPECT_NE(out.detail().find("json: more than 10000 items"), std::string::npos) << out.info() << " " << out.detail();
  }
  // The same caller's honest batch is read (and then refused by its rights or served; either way answered).
  grpc::ClientContext c;
  c.set_deadline(std::chrono::system_clock::now() + 30s);
  c.AddMetadata("x-request-project", p->id);
  c.AddMetadata("authorization", token);
  ::core::CreateDataRequest req;
  req.set_table("batch_bound_t");
  req.set_data(R"([{"a":1},{"a":2}])");
  api::Response out;
  auto st = stub->CreateMany(&c, req, &out);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ((out.info() + out.detail()).find("json: more than"), std::string::npos)
      << out.info() << " " << out.detail();
  EXPECT_EQ(core->Http("GET", "/core/time", p->id, "").status, 200);
  SeededCore::DropProject(p->id);
}

}  // namespace
}  // namespace core::testing
