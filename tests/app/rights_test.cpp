// The rights table walked against the running core: every HTTP route of the API document and every gRPC method of
// the core's services has its row, and each caller kind gets the class of answer its row names.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/client_unary_call.h>

#include <fstream>
#include <iostream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/rights.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"

namespace core::testing {
namespace {

using rights::Caller;
using rights::kCallerCount;
using rights::kCallerNames;

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A concrete path for a pattern: ":name" becomes "probe-name", the catch-all "*id" becomes "probe".
std::string ProbePath(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t j = pattern.find('/', i + 1);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i + 1, j - i - 1);
    if (seg.starts_with(':')) {
      out += "/probe-" + std::string(seg.substr(1));
    } else if (seg.starts_with('*')) {
      out += "/probe";
    } else {
      out += "/" + std::string(seg);
    }
    i = j;
  }
  return out;
}

// The document's "/users/{id}" back in the route table's spelling; the document does not tell ":" from "*", so
// both sides are compared in the document's form.
std::string DocForm(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t j = pattern.find('/', i + 1);
    if (j == std::string_view::npos) j = pattern.size();
    std::string_view seg = pattern.substr(i + 1, j - i - 1);
    if (seg.starts_with(':') || seg.starts_with('*')) {
      out += "/{" + std::string(seg.substr(1)) + "}";
    } else {
      out += "/" + std::string(seg);
    }
    i = j;
  }
  return out;
}

struct Seen {
  std::string cls;     // the class the answer falls in, in the most exact form ("401/100010002", "200")
  std::string detail;  // for the failure message
};

bool Matches(const std::string& want, long status, int64_t code, bool refused) {
  if (want == "pass") return !refused;
  if (want == "any") return true;
  if (want == "unbuilt") return status == 501;
  if (want == "ok") return status >= 200 && status < 300;
  if (want == "401") return refused && (status == 401 || status == 0);
  if (auto slash = want.find('/'); slash != std::string::npos) {
    return std::to_string(status) == want.substr(0, slash) && std::to_string(code) == want.substr(slash + 1);
  }
  return std::to_string(status) == want;
}

// Refusal codes a gRPC reply carries in `code` (the envelope has no HTTP status).
bool RefusalCode(int64_t code) {
  static const std::set<int64_t> kCodes = {401, 403, 100010001, 100010002, 100010005, 120210039};
  return kCodes.contains(code);
}

class RightsTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core_ = SeededCore::Get(&why);
    if (!core_) {
      failure_ = why;
      return;
    }
    const std::string suffix = std::to_string(core_->HttpPort());
    auto p = core_->Seed("rights_p" + suffix, &why);
    auto q = core_->Seed("rights_q" + suffix, &why);
    if (!p || !q) {
      failure_ = why;
      return;
    }
    project_ = *p;
    other_project_ = q->id;
    tokens_[Caller::kNoToken] = "";
    tokens_[Caller::kOtherProject] = q->user_token;
    tokens_[Caller::kShareUser] = p->share_token;
    tokens_[Caller::kPlainUser] = p->user_token;
    tokens_[Caller::kAdmin] = p->admin_token;
    tokens_[Caller::kRoot] = p->root_token;
    tokens_[Caller::kServiceToken] = core_->ServiceToken();
    if (tokens_[Caller::kServiceToken].empty()) failure_ = "no service token in Redis";
  }

  static void TearDownTestSuite() {
    if (project_.id.empty()) return;
    SeededCore::DropProject(project_.id);
    SeededCore::DropProject(other_project_);
  }

  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }

  // The probe of one route for one caller: the answer's class and whether it matches.
  static std::pair<bool, Seen> ProbeHttp(const rights::Row& row, int caller, const std::string& want) {
    const std::string method(row.method);
    const bool with_body = method == "POST" || method == "PUT" || method == "PATCH";
    Answer a = core_->Http(method, ProbePath(row.path), project_.id, tokens_[caller], with_body ? "{}" : "");
    const bool refused = a.status == 401 || a.status == 403;
    Seen s;
    s.cls = refused ? fmt::format("{}/{}", a.status, a.Code()) : std::to_string(a.status);
    s.detail = a.text.substr(0, 200);
    // A probe that reached no answer (the connection broke) never passes.
    if (a.status <= 0) return {false, s};
    return {Matches(want, a.status, a.Code(), refused), s};
  }

  static std::pair<bool, Seen> ProbeGrpc(const rights::Row& row, int caller, const std::string& want) {
    const std::string method(row.path);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    ctx.AddMetadata("x-request-project", project_.id);
    // The gRPC edge takes the token without the HTTP scheme word.
    std::string token = tokens_[caller];
    if (token.starts_with("Bearer ")) token = token.substr(7);
    if (!token.empty()) ctx.AddMetadata("authorization", token);
    Seen s;
    bool refused = false;
    int64_t code = 0;
    grpc::Status st;
    if (method == "/core.BackupService/Download") {
      api::GetOrDeleteRequest req;
      auto stub = ::core::BackupService::NewStub(core_->Channel());
      std::unique_ptr<grpc::ClientReader<::core::DownloadFileResponse>> reader(stub->Download(&ctx, req));
      ::core::DownloadFileResponse chunk;
      while (reader->Read(&chunk)) {
      }
      st = reader->Finish();
    } else if (method == "/core.BackupService/Upload") {
      api::Response reply;
      auto stub = ::core::BackupService::NewStub(core_->Channel());
      std::unique_ptr<grpc::ClientWriter<::core::UploadFileRequest>> writer(stub->Upload(&ctx, &reply));
      writer->WritesDone();
      st = writer->Finish();
      if (st.ok()) code = reply.code(), refused = !reply.status() && RefusalCode(reply.code());
    } else {
      grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
      api::EmptyRequest req;  // no fields: read as the empty form of whatever request the method takes
      api::Response reply;
      st = grpc::internal::BlockingUnaryCall<api::EmptyRequest, api::Response, grpc::protobuf::MessageLite,
                                             grpc::protobuf::MessageLite>(core_->Channel().get(), rpc, &ctx, req,
                                                                          &reply);
      if (st.ok()) {
        code = reply.code();
        refused = !reply.status() && RefusalCode(reply.code());
        s.detail = reply.info().substr(0, 200);
      }
    }
    if (!st.ok()) {
      s.detail = st.error_message().substr(0, 200);
      if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        s.cls = "unbuilt";
        return {want == "unbuilt", s};
      }
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        s.cls = "grpc-" + std::to_string(st.error_code());
        return {false, s};
      }
      refused = true;
    }
    s.cls = refused ? "401" : fmt::format("pass/{}", code);
    if (want == "pass") return {!refused, s};
    if (want == "any") return {true, s};
    if (want == "401") return {refused, s};
    return {false, s};
  }

  static SeededCore* core_;
  static std::string failure_;
  static SeededProject project_;
  static std::string other_project_;
  static std::array<std::string, kCallerCount> tokens_;
};

SeededCore* RightsTable::core_ = nullptr;
std::string RightsTable::failure_;
SeededProject RightsTable::project_;
std::string RightsTable::other_project_;
std::array<std::string, kCallerCount> RightsTable::tokens_;

// Every route the process serves (its API document) has a row, and every row is a route it serves.
TEST_F(RightsTable, EveryRouteHasItsRow) {
  Answer doc = core_->Http("GET", "/core/swagger/doc.json", project_.id, "");
  ASSERT_EQ(doc.status, 200) << doc.text.substr(0, 300);
  ASSERT_TRUE(doc.body.is_object() && doc.body["paths"].is_object());
  // The document itself, for writing the rows of new routes.
  if (const std::string out = Env("CORE_RIGHTS_DOC"); !out.empty()) std::ofstream(out) << doc.text;
  std::set<std::string> served;
  for (const auto& [path, ops] : doc.body["paths"].items()) {
    for (const auto& [method, _] : ops.items()) {
      std::string upper = method;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      served.insert(upper + " /core" + path);
    }
  }
  std::set<std::string> rows;
  for (const auto& r : rights::HttpRows()) {
    const std::string key = std::string(r.method) + " " + DocForm(r.path);
    EXPECT_TRUE(rows.insert(key).second) << "two rows for " << key;
    EXPECT_EQ(Split(r.expect).size(), static_cast<size_t>(kCallerCount)) << key;
  }
  for (const auto& s : served) EXPECT_TRUE(rows.contains(s)) << "a route without its row in tests/app/rights.cpp: " << s;
  for (const auto& r : rows) EXPECT_TRUE(served.contains(r)) << "a row for a route the process does not serve: " << r;
}

// Every method of the core's gRPC services has a row, and every row is such a method.
TEST_F(RightsTable, EveryGrpcMethodHasItsRow) {
  const auto* file = ::core::LoginUserRequest::descriptor()->file();
  std::set<std::string> methods;
  for (int i = 0; i < file->service_count(); ++i) {
    const auto* svc = file->service(i);
    for (int m = 0; m < svc->method_count(); ++m) {
      methods.insert("/" + svc->full_name() + "/" + svc->method(m)->name());
    }
  }
  ASSERT_FALSE(methods.empty());
  std::set<std::string> rows;
  for (const auto& r : rights::GrpcRows()) {
    EXPECT_TRUE(rows.insert(std::string(r.path)).second) << "two rows for " << r.path;
    EXPECT_EQ(Split(r.expect).size(), static_cast<size_t>(kCallerCount)) << r.path;
  }
  for (const auto& m : methods) EXPECT_TRUE(rows.contains(m)) << "a method without its row: " << m;
  for (const auto& r : rows) EXPECT_TRUE(methods.contains(r)) << "a row for no method: " << r;
}

// Each caller kind gets its row's class on every route and method. The callers walk side by side; the logout
// routes come last, since they revoke the token they are called with.
TEST_F(RightsTable, EveryCallerGetsItsAnswer) {
  struct Miss {
    std::string row;
    std::string caller;
    std::string want;
    Seen seen;
  };
  auto walk = [](int caller) {
    std::vector<Miss> misses;
    std::vector<const rights::Row*> order;
    for (const auto& r : rights::HttpRows()) order.push_back(&r);
    auto http_rows = [&](bool logout) {
      for (const auto* r : order) {
        if ((r->path.find("logout") != std::string_view::npos) != logout) continue;
        const std::string want = Split(r->expect).at(caller);
        auto [ok, seen] = ProbeHttp(*r, caller, want);
        if (!ok) {
          misses.push_back(
              {std::string(r->method) + " " + std::string(r->path), std::string(kCallerNames[caller]), want, seen});
        }
      }
    };
    http_rows(false);
    for (const auto& r : rights::GrpcRows()) {
      const std::string want = Split(r.expect).at(caller);
      auto [ok, seen] = ProbeGrpc(r, caller, want);
      if (!ok) misses.push_back({std::string(r.path), std::string(kCallerNames[caller]), want, seen});
    }
    http_rows(true);
    return misses;
  };
  std::vector<std::future<std::vector<Miss>>> runs;
  for (int caller = 0; caller < kCallerCount; ++caller) runs.push_back(std::async(std::launch::async, walk, caller));
  size_t failed = 0;
  std::ostringstream report;
  for (auto& run : runs) {
    for (const auto& m : run.get()) {
      ++failed;
      report << m.row << " as " << m.caller << ": want " << m.want << ", got " << m.seen.cls << " " << m.seen.detail
             << "\n";
    }
  }
  const size_t http = rights::HttpRows().size(), grpc = rights::GrpcRows().size();
  std::cout << fmt::format("rights table: {} HTTP routes and {} gRPC methods, {} caller kinds, {} probes, {} off\n",
                           http, grpc, static_cast<int>(kCallerCount), (http + grpc) * kCallerCount, failed);
  if (const std::string out = Env("CORE_RIGHTS_REPORT"); !out.empty()) std::ofstream(out) << report.str();
  EXPECT_EQ(failed, 0u) << report.str();
}

}  // namespace
}  // namespace core::testing
