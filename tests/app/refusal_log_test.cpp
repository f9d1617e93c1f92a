// What the log of the running core says about callers it refuses: warnings folded per address, never errors. An
// operator who alerts on errors is not paged by ordinary use, and no caller writes a line per request.
#include <gtest/gtest.h>

#include <grpcpp/impl/codegen/client_unary_call.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "api/api.pb.h"
#include "app/seeded_core.h"

namespace core::testing {
namespace {

// The lines of `text` at a level ("ERROR", "WARN"), as the text log writes them ("level=WARN ").
std::vector<std::string> RefusalLogLines(const std::string& text, std::string_view level) {
  std::vector<std::string> out;
  std::istringstream in(text);
  const std::string mark = fmt::format("level={} ", level);
  for (std::string line; std::getline(in, line);) {
    if (line.find(mark) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(RefusalLog, RepeatedRefusalsOfCallersAreFewFoldedWarnings) {
  std::string why;
  SeededCore* core = SeededCore::Get(&why);
  ASSERT_NE(core, nullptr) << why;
  auto p = core->Seed("refusal_" + std::to_string(core->HttpPort()), &why);
  ASSERT_TRUE(p.has_value()) << why;
  // A table of the project's own, so the reads below meet a definition.
  Answer table = core->Http(
      "POST", "/core/t/schema", p->id, p->root_token,
      Json{{"id", "pump"}, {"title", "泵"}, {"schema", {{"properties", {{"flow", {{"type", "number"}}}}}}}}.dump());
  ASSERT_EQ(table.status, 200) << table.text;

  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string escaped;
  for (char ch : Json{{"filter", {{"$and", Json::parse(deep)}}}}.dump()) {
    escaped += std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch)
                                                            : fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  }
  struct Kind {
    const char* name;
    std::string method, path, token, body;
  };
  const std::vector<Kind> kinds = {
      {"wrong password", "POST", "/core/auth/login", "",
       Json{{"username", "root"}, {"password", "Wrong@Pass1"}}.dump()},
      {"no token", "GET", "/core/t/pump/d", "", ""},
      {"garbage token", "GET", "/core/t/pump/d", "Bearer garbage.token.here", ""},
      {"share user on an administrators' row", "POST", "/core/app", p->share_token, "{\"name\":\"a\"}"},
      {"body that does not parse", "POST", "/core/t/pump/d", p->root_token, "{\"flow\":"},
      {"too deep a query", "GET", "/core/t/pump/d?query=" + escaped, p->root_token, ""},
  };
  const size_t before = core->Process().Stdout().size();
  std::map<std::string, long> statuses;
  for (const auto& k : kinds) {
    for (int i = 0; i < 100; ++i) {
      Answer a = core->Http(k.method, k.path, p->id, k.token, k.body);
      ASSERT_GE(a.status, 400) << k.name << ": " << a.text;
      ASSERT_LT(a.status, 500) << k.name << ": " << a.text;
      statuses[k.name] = a.status;
    }
  }
  // The gRPC edge alike: no token and a garbage one on a token method.
  for (const std::string token : {"", "garbage.token.here"}) {
    for (int i = 0; i < 100; ++i) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
      ctx.AddMetadata("x-request-project", p->id);
      if (!token.empty()) ctx.AddMetadata("authorization", token);
      grpc::internal::RpcMethod rpc("/core.TableDataService/Query", grpc::internal::RpcMethod::NORMAL_RPC);
      api::EmptyRequest req;
      api::Response reply;
      auto st =
          grpc::internal::BlockingUnaryCall<api::EmptyRequest, api::Response, grpc::protobuf::MessageLite,
                                            grpc::protobuf::MessageLite>(core->Channel().get(), rpc, &ctx, req, &reply);
      ASSERT_TRUE(!st.ok() || !reply.status()) << "a refused call: " << reply.info();
    }
  }
  const std::string log = core->Process().Stdout().substr(before);
  for (const auto& line : RefusalLogLines(log, "ERROR")) {
    // The flow trigger of the table made above runs on the task pool and may log late: it asks the platform's flow
    // engine, whichever the shared etcd names (another program's fake may refuse it), which is no refusal of ours.
    if (line.find("触发流程失败") != std::string::npos) continue;
    ADD_FAILURE() << "an error line for a refusal: " << line;
  }
  const auto warnings = RefusalLogLines(log, "WARN");
  // One line for the first of each kind (a kind may refuse in two steps, say the freeze after the guesses), and
  // none for the 99 that follow within the minute.
  EXPECT_LE(warnings.size(), 2 * (kinds.size() + 2)) << log;
  size_t refusals = 0;
  for (const auto& w : warnings) {
    if (w.find("拒绝请求") == std::string::npos) continue;
    ++refusals;
    EXPECT_NE(w.find("项目[" + p->id + "]"), std::string::npos) << w;
    EXPECT_NE(w.find("地址[127.0.0.1]"), std::string::npos) << w;
  }
  // Each kind's first refusal is a line of its own unless the same refusal from this address was written in the
  // last minute (other tests of this program refuse the same way): at least one is here.
  EXPECT_GE(refusals, 1u) << log;
  // A verified caller is named: the share user on the administrators' row.
  for (const auto& w : warnings) {
    if (w.find("POST /core/app") == std::string::npos) continue;
    EXPECT_NE(w.find("用户[" + p->share_id + "]"), std::string::npos) << w;
  }
  // Secrets stay out of the log.
  EXPECT_EQ(log.find("Wrong@Pass1"), std::string::npos);
  SeededCore::DropProject(p->id);
}

}  // namespace
}  // namespace core::testing
