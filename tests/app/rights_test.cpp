// The rights table walked against the running core: every HTTP route of the API document and every gRPC method of
// the core's services has its row, and each caller kind gets the class of answer its row names.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/client_unary_call.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "app/rights.h"
#include "app/seeded_core.h"
#include "core/core.grpc.pb.h"
#include "support/wait.h"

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

// Each HTTP row states the rule its route row declares (the document's "x-rights"), and a row stricter than "any"
// refuses the share-link user, the plain user (but under "non-share") and the other project's token in its cells;
// so a rule dropped from a route row, or a row whose cells let those callers through, fails here.
TEST_F(RightsTable, EveryRowStatesItsDeclaredRule) {
  Answer doc = core_->Http("GET", "/core/swagger/doc.json", project_.id, "");
  ASSERT_EQ(doc.status, 200) << doc.text.substr(0, 300);
  std::map<std::string, std::string> declared;
  for (const auto& [path, ops] : doc.body["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      std::string upper = method;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      declared[upper + " /core" + path] = op.value("x-rights", "");
    }
  }
  auto strict_cells = [](const rights::Row& r) {
    const auto cells = Split(r.expect);
    if (r.rule == "any" || cells.size() != static_cast<size_t>(kCallerCount)) return;
    // "non-share" lets the plain user through and refuses the share-link user; every other rule refuses both.
    std::vector<int> refused{Caller::kOtherProject, Caller::kShareUser};
    if (r.rule != "non-share") refused.push_back(Caller::kPlainUser);
    for (int who : refused) {
      EXPECT_TRUE(cells[who].starts_with("401"))
          << r.method << " " << r.path << " is \"" << r.rule << "\" but lets " << kCallerNames[who] << " through";
    }
  };
  for (const auto& r : rights::HttpRows()) {
    const std::string key = std::string(r.method) + " " + DocForm(r.path);
    auto it = declared.find(key);
    if (it == declared.end()) continue;  // EveryRouteHasItsRow names it
    EXPECT_EQ(it->second, r.rule) << key;
    strict_cells(r);
  }
  for (const auto& r : rights::GrpcRows()) strict_cells(r);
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

namespace core::testing {
namespace {

std::string RightsQueryParam(const Json& doc) {
  std::string out;
  for (unsigned char ch : doc.dump()) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

// The rows stricter than "any" probed with real items of a project of their own: the other project's token, the
// share-link user and the plain user are refused and nothing changes; an administrator (or the caller on his own
// item, a member for the media library) gets the real effect.
class RightsWithRealItems : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    core_ = SeededCore::Get(&why);
    if (!core_) {
      failure_ = why;
      return;
    }
    const std::string suffix = std::to_string(core_->HttpPort());
    auto p = core_->Seed("rights_r" + suffix, &why);
    auto q = core_->Seed("rights_s" + suffix, &why);
    if (!p || !q) {
      failure_ = why;
      return;
    }
    p_ = *p;
    q_ = *q;
    // Wrong passwords are tried below; the logins after them go on without a captcha.
    Answer set = Call("PATCH", "/core/setting", p_.root_token, Json{{"notShowCode", true}});
    if (set.status != 200) failure_ = "setting: " + set.text;
  }
  static void TearDownTestSuite() {
    if (!p_.id.empty()) SeededCore::DropProject(p_.id);
    if (!q_.id.empty()) SeededCore::DropProject(q_.id);
  }
  void SetUp() override {
    if (!failure_.empty()) GTEST_FAIL() << failure_;
  }

  static Answer Call(const std::string& method, const std::string& path, const std::string& token,
                     const Json& body = Json()) {
    return core_->Http(method, path, p_.id, token, body.is_null() ? "" : body.dump());
  }
  // The callers every strict row refuses.
  struct Refused {
    const char* name;
    std::string token;
  };
  static std::vector<Refused> Refusers() {
    return {{"other", q_.user_token}, {"share", p_.share_token}, {"user", p_.user_token}};
  }
  static Answer Login(const std::string& name, const std::string& password) {
    return Call("POST", "/core/auth/login", "", Json{{"username", name}, {"password", password}});
  }
  static std::string Count(const std::string& table, const std::string& where, const std::vector<std::string>& args) {
    auto rows = SeededCore::Sql(fmt::format("SELECT count(*) FROM \"{}\".\"{}\" WHERE {}", p_.id, table, where), args);
    return rows.empty() ? "?" : rows[0];
  }
  // A user of the project made by root, with his id and token.
  static std::pair<std::string, std::string> MadeUser(const std::string& name, const Json& roles = Json::array()) {
    Answer made =
        Call("POST", "/core/user", p_.root_token, Json{{"name", name}, {"password", kSeedPassword}, {"roles", roles}});
    EXPECT_EQ(made.status, 200) << made.text;
    Answer in = Login(name, kSeedPassword);
    EXPECT_EQ(in.status, 200) << in.text;
    std::string token = in.body.is_object() ? in.body.value("token", "") : "";
    if (token.empty()) token = in.token;
    return {made.body.value("InsertedID", ""), token};
  }
  // gRPC UserService/Update of `id` with `data` as the holder of `token`; whether it was refused.
  static bool GrpcUpdateRefused(const std::string& token, const std::string& id, const Json& data) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    ctx.AddMetadata("x-request-project", p_.id);
    ctx.AddMetadata("authorization", token.substr(token.find(' ') + 1));
    api::UpdateRequest req;
    req.set_id(id);
    req.set_data(data.dump());
    api::Response reply;
    auto st = ::core::UserService::NewStub(core_->Channel())->Update(&ctx, req, &reply);
    return !st.ok() || (!reply.status() && RefusalCode(reply.code()));
  }

  static SeededCore* core_;
  static std::string failure_;
  static SeededProject p_, q_;
};

SeededCore* RightsWithRealItems::core_ = nullptr;
std::string RightsWithRealItems::failure_;
SeededProject RightsWithRealItems::p_;
SeededProject RightsWithRealItems::q_;

// PATCH /core/user/:id and gRPC UserService/Update are the caller's own or administrators': nobody else sets root's
// password; root's old password still logs in. An administrator sets another user's password, a user changes his own
// item.
TEST_F(RightsWithRealItems, AnotherUsersPasswordIsForAdministrators) {
  const std::string taken = "Taken@Pass999";
  for (const auto& r : Refusers()) {
    SCOPED_TRACE(r.name);
    for (const char* method : {"PATCH", "PUT"}) {
      Answer a = Call(method, "/core/user/root", r.token, Json{{"name", "root"}, {"password", taken}});
      EXPECT_EQ(a.status, 401) << method << " " << a.text;
    }
    EXPECT_TRUE(GrpcUpdateRefused(r.token, "root", Json{{"password", taken}}));
    Answer d = Call("DELETE", "/core/user/" + p_.admin_id, r.token);
    EXPECT_EQ(d.status, 401) << d.text;
  }
  EXPECT_EQ(Login("root", kSeedPassword).status, 200);
  EXPECT_NE(Login("root", taken).status, 200);
  EXPECT_EQ(Count("user", "id = $1", {p_.admin_id}), "1");

  auto [target, target_token] = MadeUser("pw-target");
  Answer set = Call("PATCH", "/core/user/" + target, p_.admin_token, Json{{"password", "Other@Pass456"}});
  ASSERT_EQ(set.status, 200) << set.text;
  EXPECT_EQ(Login("pw-target", "Other@Pass456").status, 200);
  Answer own = Call("PATCH", "/core/user/" + p_.user_id, p_.user_token, Json{{"phone", "13800000000"}});
  EXPECT_EQ(own.status, 200) << own.text;
  EXPECT_EQ(Count("user", "id = $1 AND phone = $2", {p_.user_id, "13800000000"}), "1");
  EXPECT_FALSE(GrpcUpdateRefused(p_.user_token, p_.user_id, Json{{"phone", "13900000000"}}));
}

// Applications log in with their own secret and hold the raw gRPC methods: only administrators make them.
TEST_F(RightsWithRealItems, ApplicationsAreMadeByAdministrators) {
  for (const auto& r : Refusers()) {
    SCOPED_TRACE(r.name);
    const std::string name = std::string("app-by-") + r.name;
    Answer a = Call("POST", "/core/app", r.token, Json{{"name", name}, {"password", "App@Pass123"}});
    EXPECT_EQ(a.status, 401) << a.text;
    EXPECT_EQ(Count("user", "name = $1", {name}), "0");
  }
  Answer made = Call("POST", "/core/app", p_.admin_token, Json{{"name", "app-by-admin"}, {"password", "App@Pass123"}});
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(Count("user", "name = $1", {"app-by-admin"}), "1");
}

// The one-shot clean-up and archive runs over every log row are refused and every row stays; an administrator's
// archive run moves them.
TEST_F(RightsWithRealItems, OneShotLogRunsAreForAdministrators) {
  // The rows the seeding wrote (logins, registrations); log writes may trail their requests.
  std::vector<std::string> before;
  WaitUntil(
      [&] {
        before = SeededCore::Sql(fmt::format("SELECT id::text FROM \"{}\".\"log\" ORDER BY id", p_.id));
        return !before.empty();
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  ASSERT_FALSE(before.empty());
  std::string ids;
  for (const auto& id : before) ids += (ids.empty() ? "" : ",") + id;
  auto kept = [&] { return Count("log", "id::text = ANY(string_to_array($1, ','))", {ids}); };
  const Json everything{{"$lte", "2999-01-01 00:00:00"}};
  const Json clean{{"actionType", "between"}, {"time", everything}, {"clean_archive", true}};
  const Json archive{{"time", everything}};
  for (const auto& r : Refusers()) {
    SCOPED_TRACE(r.name);
    Answer c = Call("POST", "/core/cleancycle/cleanonce", r.token, clean);
    EXPECT_EQ(c.status, 401) << c.text;
    Answer a = Call("POST", "/core/archivecycle/archiveonce", r.token, archive);
    EXPECT_EQ(a.status, 401) << a.text;
    Answer plan = Call("POST", "/core/cleancycle", r.token, Json{{"name", "evil-plan"}});
    EXPECT_EQ(plan.status, 401) << plan.text;
  }
  EXPECT_EQ(kept(), std::to_string(before.size()));
  Answer a = Call("POST", "/core/archivecycle/archiveonce", p_.admin_token, archive);
  ASSERT_EQ(a.status, 200) << a.text;
  // The run counts the rows at once and moves them behind the answer.
  std::string left;
  WaitUntil([&] { return (left = kept()) == "0"; }, std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_EQ(left, "0") << a.text;
  EXPECT_EQ(Count("log_archive", "id::text = ANY(string_to_array($1, ','))", {ids}), std::to_string(before.size()));
}

// Root's backup is not deleted or renamed by anyone but administrators: its row and folder stay; an administrator's
// delete takes both.
TEST_F(RightsWithRealItems, BackupsAreChangedByAdministrators) {
  Answer started = Call(
      "GET",
      "/core/backup/export?query=" + RightsQueryParam(Json{{"name", "rights-backup"}, {"item", {{"mongodb", true}}}}),
      p_.root_token);
  ASSERT_EQ(started.status, 200) << started.text;
  const std::string id = started.body.value("id", "");
  ASSERT_FALSE(id.empty()) << started.text;
  std::string status;
  for (int i = 0; i < 300; ++i) {
    // The run writes its row (and the table, in a fresh project) behind its answer.
    auto table = SeededCore::Sql(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = $1 AND table_name = 'backup'", {p_.id});
    if (table.empty() || table[0] == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto rows = SeededCore::Sql(fmt::format("SELECT status FROM \"{}\".\"backup\" WHERE id = $1", p_.id), {id});
    status = rows.empty() ? "" : rows[0];
    if (status == "succeed" || status == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status, "succeed");
  auto paths = SeededCore::Sql(fmt::format("SELECT path FROM \"{}\".\"backup\" WHERE id = $1", p_.id), {id});
  ASSERT_EQ(paths.size(), 1u);
  const std::string folder = paths[0];
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  for (const auto& r : Refusers()) {
    SCOPED_TRACE(r.name);
    Answer d = Call("DELETE", "/core/backup/" + id, r.token);
    EXPECT_EQ(d.status, 401) << d.text;
    Answer p = Call("PATCH", "/core/backup/" + id, r.token, Json{{"name", "taken"}});
    EXPECT_EQ(p.status, 401) << p.text;
  }
  EXPECT_EQ(Count("backup", "id = $1 AND name = $2", {id, "rights-backup"}), "1");
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  Answer d = Call("DELETE", "/core/backup/" + id, p_.admin_token);
  ASSERT_EQ(d.status, 200) << d.text;
  EXPECT_EQ(Count("backup", "id = $1", {id}), "0");
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

// The media library changes for users who hold a role: not for share-link users nor users without one.
TEST_F(RightsWithRealItems, TheMediaLibraryIsForMembers) {
  Answer role = Call("POST", "/core/role", p_.root_token, Json{{"name", "media-members"}});
  ASSERT_EQ(role.status, 200) << role.text;
  auto [member, member_token] = MadeUser("media-member", Json::array({{{"id", role.body.value("InsertedID", "")}}}));
  for (const auto& r : Refusers()) {
    SCOPED_TRACE(r.name);
    Answer a = Call("POST", "/core/mediaLibrary/mkdir", r.token, Json{{"catalog", ""}, {"dirName", "by-refused"}});
    EXPECT_EQ(a.status, 401) << a.text;
  }
  Answer made = Call("POST", "/core/mediaLibrary/mkdir", member_token, Json{{"catalog", ""}, {"dirName", "by-member"}});
  EXPECT_EQ(made.status, 200) << made.text;
  Answer listed = Call("GET", "/core/mediaLibrary?catalog=", member_token);
  ASSERT_EQ(listed.status, 200) << listed.text;
  EXPECT_NE(listed.text.find("by-member"), std::string::npos) << listed.text;
  EXPECT_EQ(listed.text.find("by-refused"), std::string::npos) << listed.text;
}

// A token outlives its user: once the user is deleted, the rows stricter than "any" refuse it, his own item included.
TEST_F(RightsWithRealItems, ADeletedUsersTokenIsRefused) {
  auto [gone, gone_token] = MadeUser("soon-gone");
  Answer removed = Call("DELETE", "/core/user/" + gone, p_.root_token);
  ASSERT_EQ(removed.status, 200) << removed.text;
  Answer own = Call("PATCH", "/core/user/" + gone, gone_token, Json{{"phone", "1"}});
  EXPECT_EQ(own.status, 401) << own.text;
  Answer app = Call("POST", "/core/app", gone_token, Json{{"name", "app-by-gone"}, {"password", "App@Pass123"}});
  EXPECT_EQ(app.status, 401) << app.text;
  EXPECT_TRUE(GrpcUpdateRefused(gone_token, gone, Json{{"phone", "1"}}));
  EXPECT_EQ(Count("user", "id = $1 OR name = $2", {gone, "app-by-gone"}), "0");
}

}  // namespace
}  // namespace core::testing
