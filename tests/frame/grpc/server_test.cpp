// The core's gRPC server as a client sees it: registration, health, reflection, the caller check, the error
// translation, the message-size limit, callers at once, recovery, tracing and the time limit.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "fixture.h"
#include "frame/grpc/service_base.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::grpcserver::testing {
namespace {

using ::core::testing::TempDir;

TEST(GrpcServerRegistration, ReflectionListsTheCoreServicesHealthAndReflection) {
  TestServer server(TestOptions());
  std::vector<std::string> names;
  auto st = ReflectionListServices(server.Channel(), &names);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Comparing sets ignores the order in which reflection lists the names, while a missing or
  // additional service still fails the test.
  std::set<std::string> got(names.begin(), names.end());
  std::set<std::string> want = {"grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"};
  for (const auto& s : GrpcRouter::ServiceNames()) want.insert(s);
  EXPECT_EQ(got, want);
  EXPECT_EQ(GrpcRouter::ServiceNames().size(), 14u);
  EXPECT_FALSE(got.contains("core.TaskManagerService"));

  // Reflection hands out the schema file under its name, importing the shared file.
  std::vector<std::string> files;
  // The answer is a list of serialized file descriptors, so the loop below parses each and picks
  // the schema file by name instead of relying on its position.
  st = ReflectionFileContaining(server.Channel(), "core.BackupService", &files);
  ASSERT_TRUE(st.ok()) << st.error_message();
  bool found = false;
  for (const auto& bytes : files) {
    google::protobuf::FileDescriptorProto fd;
    ASSERT_TRUE(fd.ParseFromString(bytes));
    if (fd.name() != "core/core.proto") continue;
    found = true;
    EXPECT_EQ(fd.package(), "core");
    // This has to be an ASSERT: the next line reads dependency(0), which must not be touched when
    // the list is empty.
    ASSERT_EQ(fd.dependency_size(), 1);
    EXPECT_EQ(fd.dependency(0), "api/api.proto");
  }
  EXPECT_TRUE(found);
}

TEST(GrpcServerRegistration, HealthCheckAnswersServing) {
  TestServer server(TestOptions());
  coretest::HealthCheckResponse resp;
  auto st = HealthCheck(server.Channel(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status(), coretest::HealthCheckResponse::SERVING);
}

TEST(GrpcServerRegistration, UnservedMethodsAnswerUnimplemented) {
  TestServer server(TestOptions());
  // A service the core declares but never serves: unknown to the server.
  {
    auto stub = ::core::TaskManagerService::NewStub(server.Channel());
    auto ctx = WithMetadata(kP1);
    api::Response resp;
    auto st = stub->Query(ctx.get(), api::QueryRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(static_cast<int>(st.error_code()), 12);
  }
  // Registered services whose provider is not built yet, and a method a provider leaves out.
  struct Case {
    std::string name;
    // Taking only the context and returning a status lets one loop drive unary, server-streaming
    // and client-streaming methods alike; each lambda keeps its own request and reply.
    std::function<grpc::Status(grpc::ClientContext*)> call;
    std::string message;
  };
  auto ch = server.Channel();
  std::vector<Case> cases = {
      {"role", [&](grpc::ClientContext* c) {
         api::Response r;
         return ::core::RoleService::NewStub(ch)->AdminRoleCheck(c, api::EmptyRequest(), &r);
       }, "method AdminRoleCheck not implemented"},
      {"table schema", [&](grpc::ClientContext* c) {
         api::Response r;
         return ::core::TableSchemaService::NewStub(ch)->QueryDeviceByDriverAndGroup(c, ::core::GetDeviceRequest(), &r);
       }, "method QueryDeviceByDriverAndGroup not implemented"},
      {"app without Query", [&](grpc::ClientContext* c) {
         api::Response r;
         return ::core::AppService::NewStub(ch)->Query(c, api::QueryRequest(), &r);
       }, "method Query not implemented"},
      {"backup download", [&](grpc::ClientContext* c) {
         auto reader = ::core::BackupService::NewStub(ch)->Download(c, api::GetOrDeleteRequest());
         ::core::DownloadFileResponse chunk;
         // On a streaming call the status is available only from Finish, so the failed Read shows
         // merely that no chunk came, and Finish then gives the reason.
         EXPECT_FALSE(reader->Read(&chunk));
         return reader->Finish();
       }, "method Download not implemented"},
      {"backup upload", [&](grpc::ClientContext* c) {
         api::Response r;
         auto writer = ::core::BackupService::NewStub(ch)->Upload(c, &r);
         // The client closes its sending side before Finish, because Finish waits for the final
         // status and a server that reads to the end of the stream could not send it earlier.
         writer->WritesDone();
         return writer->Finish();
       }, "method Upload not implemented"},
  };
  for (const auto& c : cases) {
    auto ctx = WithMetadata(kP1);
    auto st = c.call(ctx.get());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.name;
    // The code alone would be the same for the unregistered service above. The text with the
    // method's name shows that a registered service gave the answer.
    EXPECT_EQ(st.error_message(), c.message) << c.name;
  }
}

TEST(GrpcServerRegistration, UndecodableRequestNeverReachesTheProvider) {
  TestServer server(TestOptions());
  // The call is made through the library's raw method interface because a generated stub takes a
  // typed message and could not send bytes that fail to parse.
  static const grpc::internal::RpcMethod method("/core.UserService/Get", grpc::internal::RpcMethod::NORMAL_RPC);
  auto ctx = WithMetadata(kP1);
  // In a protobuf varint the high bit of a byte means that another byte follows. All four bytes
  // have it set, so the first field tag never ends and parsing fails.
  grpc::Slice slice(std::string("\xff\xff\xff\xff", 4));
  grpc::ByteBuffer req(&slice, 1), resp;
  auto st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(server.Channel().get(), method,
                                                                               ctx.get(), req, &resp);
  // Only the failure is checked, not its code; the rule that matters is the next line, that the
  // provider is not called with a half-read request.
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(server.user_seen.calls.load(), 0);
}

// The caller check runs first, for every unary method but GetToken, and its refusal is a gRPC error with its text.
TEST(GrpcServerTokenCheck, RefusalsAndTheSkipRule) {
  TestServer server(TestOptions());
  auto users = ::core::UserService::NewStub(server.Channel());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> md;
    std::string refusal;  // empty: reaches the provider
  };
  std::vector<Case> cases = {
      {"no token", {{"x-request-project", "p1"}}, "元数据中无Token认证信息"},
      {"other project", {{"x-request-project", "p2"}, {"authorization", "project:p1"}},
       "元数据中项目id与认证中项目id不一致"},
      {"no project", {{"authorization", "project:p1"}}, "元数据中无项目id信息"},
      {"user token", {{"x-request-project", "p1"}, {"authorization", "user:u1"}}, "未知token类型"},
      {"own project", kP1, ""},
  };
  for (const auto& c : cases) {
    // The counter runs on across the cases of one server, so each case compares with its own
    // starting value: one more when the call passes, unchanged when it is refused.
    int before = server.user_seen.calls.load();
    auto ctx = WithMetadata(c.md);
    api::GetOrDeleteRequest req;
    req.set_id("u1");
    api::Response resp;
    auto st = users->Get(ctx.get(), req, &resp);
    if (c.refusal.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
      EXPECT_TRUE(resp.status()) << c.name;
      EXPECT_EQ(server.user_seen.calls.load(), before + 1) << c.name;
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
      EXPECT_EQ(st.error_message(), c.refusal) << c.name;
      EXPECT_EQ(server.user_seen.calls.load(), before) << c.name << ": the provider ran";
    }
  }

  // GetToken passes without any token; Get of the same service does not.
  auto apps = ::core::AppService::NewStub(server.Channel());
  {
    auto ctx = WithMetadata({{"x-request-project", "p1"}});
    api::TokenRequest req;
    req.set_ak("ak");
    req.set_sk("sk");
    api::Response resp;
    auto st = apps->GetToken(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.result(), R"({"reached":true})");
    // No token was sent, yet the provider sees the project: skipping the check does not skip
    // filling the context from the metadata.
    EXPECT_EQ(server.app_seen.Last().project_id, "p1");
  }
  {
    auto ctx = WithMetadata({{"x-request-project", "p1"}});
    api::Response resp;
    auto st = apps->Get(ctx.get(), api::GetOrDeleteRequest(), &resp);
    EXPECT_EQ(st.error_message(), "元数据中无Token认证信息");
    // The count is still the one from GetToken, so the refused Get did not reach the provider.
    EXPECT_EQ(server.app_seen.calls.load(), 1);
  }
}

TEST(GrpcServerTokenCheck, ReplacedMetadataIsWhatTheProviderSees) {
  TestServer server(TestOptions());
  auto users = ::core::UserService::NewStub(server.Channel());
  // The token sent here is not the one the provider receives. The installed check swaps
  // "spm:tenant" for "project:p1", and the keys it does not put into the replacement, "lang" and
  // "x-other", disappear from what the provider sees.
  auto ctx = WithMetadata({{"x-request-project", "p1"}, {"authorization", "spm:tenant"}, {"lang", "en"},
                           {"x-other", "hidden"}});
  api::GetOrDeleteRequest req;
  req.set_id("u1");
  api::Response resp;
  ASSERT_TRUE(users->Get(ctx.get(), req, &resp).ok());
  Ctx seen = server.user_seen.Last();
  // The whole map is compared, so a key that slipped through from the received metadata would fail
  // the test just as a missing one would.
  EXPECT_EQ(seen.metadata, (std::map<std::string, std::string>{{"authorization", "project:p1"},
                                                               {"x-request-project", "p1"}}));
  EXPECT_EQ(seen.token, "project:p1");
  EXPECT_EQ(seen.project_id, "p1");
  EXPECT_EQ(seen.lang, "en");  // the translation still reads the language as received
}

// A missing check closes the server instead of opening it: even a call with matching project and
// token, which passes elsewhere in these tests, is refused before the provider.
TEST(GrpcServerTokenCheck, NoCheckInstalledRefusesEveryCheckedCall) {
  auto options = TestOptions();
  options.token_check = nullptr;
  TestServer server(std::move(options));
  auto ctx = WithMetadata(kP1);
  api::Response resp;
  auto st = ::core::UserService::NewStub(server.Channel())->Get(ctx.get(), api::GetOrDeleteRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(server.user_seen.calls.load(), 0);
}

// One failing call and the reply expected for it. The id selects how the provider fails, info is
// the text in the caller's language, and detail keeps the provider's own text.
struct TranslationCase {
  std::string name;
  std::string lang;  // empty: no "lang" metadata
  std::string id;
  int32_t code;
  std::string info;
  std::string detail;
};

// With a locale directory a failure travels as a normal reply, so the gRPC status is OK and the
// caller must look at the reply's status flag. For id "missing", "en" gives code 100030002 and the
// English text, while "fr" has no bundle and falls back to code 400 with the original text as
// info.
TEST(GrpcServerErrors, WithLocaleDirFailuresBecomeReplies) {
  TempDir tmp;
  TestServer server(TestOptions(EnglishLocaleDir(tmp.path())));
  auto users = ::core::UserService::NewStub(server.Channel());
  std::vector<TranslationCase> cases = {
      {"english bundle", "en", "missing", 100030002, "Resource not found", "资源不存在"},
      {"no bundle for the language", "fr", "missing", 400, "资源不存在", "资源不存在"},
      {"no lang and no zh bundle", "", "missing", 400, "资源不存在", "资源不存在"},
      {"plain error", "en", "boom", 400, "Bad request", "boom"},
      {"reply filled before the failure", "en", "half", 100030002, "Resource not found", "资源不存在"},
  };
  for (const auto& c : cases) {
    auto md = kP1;
    // An empty language leaves the key out altogether, which tests absent metadata rather than a
    // key with an empty value.
    if (!c.lang.empty()) md.push_back({"lang", c.lang});
    auto ctx = WithMetadata(md);
    api::GetOrDeleteRequest req;
    req.set_id(c.id);
    api::Response resp;
    auto st = users->Get(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    EXPECT_FALSE(resp.status()) << c.name;
    EXPECT_EQ(resp.code(), c.code) << c.name;
    EXPECT_EQ(resp.info(), c.info) << c.name;
    EXPECT_EQ(resp.detail(), c.detail) << c.name;
    // This matters for the "half" case, where the provider had already filled the reply when it
    // failed: nothing of a partial result may reach the caller beside the error.
    EXPECT_TRUE(resp.result().empty()) << c.name;
    EXPECT_EQ(resp.count(), 0) << c.name;
  }
  // Success: the apostrophe escapes in the result are restored.
  auto ctx = WithMetadata(kP1);
  api::GetOrDeleteRequest req;
  req.set_id("u1");
  api::Response resp;
  ASSERT_TRUE(users->Get(ctx.get(), req, &resp).ok());
  EXPECT_TRUE(resp.status());
  EXPECT_EQ(resp.code(), 200);
  EXPECT_EQ(resp.info(), "ok");
  // The provider's result holds u+0027 in place of the apostrophe, as the test without a locale
  // directory shows; the translation step turns Ou+0027Neil back into O'Neil.
  EXPECT_EQ(resp.result(), R"({"name":"O'Neil"})");
}

TEST(GrpcServerErrors, WithoutLocaleDirFailuresAreStatusErrors) {
  TempDir tmp;
  // A directory that does not exist is no start error, it merely turns translation off. The "lang"
  // metadata sent below then has no effect, and both failures come back as UNKNOWN with the
  // provider's text.
  TestServer server(TestOptions(tmp.path() + "/no-such-dir"));
  auto users = ::core::UserService::NewStub(server.Channel());
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{{"missing", "资源不存在"},
                                                                                 {"boom", "boom"}}) {
    auto md = kP1;
    md.push_back({"lang", "en"});
    auto ctx = WithMetadata(md);
    api::GetOrDeleteRequest req;
    req.set_id(id);
    api::Response resp;
    auto st = users->Get(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << id;
    EXPECT_EQ(st.error_message(), text) << id;
  }
  // Results keep their escapes when there is no translation step.
  auto ctx = WithMetadata(kP1);
  api::GetOrDeleteRequest req;
  req.set_id("u1");
  api::Response resp;
  ASSERT_TRUE(users->Get(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.result(), R"({"name":"Ou+0027Neil"})");
}

// Unlike an absent directory, one that exists but cannot be used is an error, and it shows in
// Create, before a port is involved. The first directory holds a file that is no language bundle,
// the second a bundle whose YAML list is never closed.
TEST(GrpcServerErrors, BadLocaleDirStopsTheStart) {
  TempDir tmp;
  tmp.Write("locales/README", "not a language");
  EXPECT_FALSE(GrpcServer::Create(TestOptions(tmp.path() + "/locales")).has_value());
  TempDir tmp2;
  tmp2.Write("locales/en.yaml", "\"400\": [unclosed");
  EXPECT_FALSE(GrpcServer::Create(TestOptions(tmp2.path() + "/locales")).has_value());
}

TEST(GrpcServerErrors, ExceptionInAMethodIsAnInternalErrorAndTheServerGoesOn) {
  TempDir tmp;
  // The locale directory is set on purpose: an ordinary failure would become an OK reply here, but
  // an exception must still surface as a gRPC error.
  TestServer server(TestOptions(EnglishLocaleDir(tmp.path())));
  auto users = ::core::UserService::NewStub(server.Channel());
  auto ctx = WithMetadata(kP1);
  api::GetOrDeleteRequest req;
  req.set_id("throw");
  api::Response resp;
  auto st = users->Get(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "unknown request error");
  coretest::RpcStatus details;
  // The status details are themselves a serialized message that repeats the code, 13 for INTERNAL,
  // and wraps a further message. The type URL is checked first because it says how the wrapped
  // bytes are to be parsed.
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  EXPECT_EQ(details.code(), 13);
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/google.rpc.ErrorInfo");
  coretest::ErrorInfo info;
  ASSERT_TRUE(info.ParseFromString(details.details(0).value()));
  EXPECT_EQ(info.reason(), "UNKNOWN");

  // A ClientContext serves one call only, so the second call needs a new one even though the
  // metadata is the same.
  auto again = WithMetadata(kP1);
  req.set_id("u1");
  EXPECT_TRUE(users->Get(again.get(), req, &resp).ok());
}

// 40 callers, each on a connection of its own, whose calls wait a second in the handler, all at once: with few pollers
// and the default ceiling every call is served and they run side by side; a ceiling below the callers refuses the
// calls it has no thread for, at once, instead of queueing them.
TEST(GrpcServerLimits, CallersAtOnceRunSideBySideUpToTheThreadCeiling) {
  struct Case {
    const char* name;
    // Zero asks for the default ceiling.
    int64_t threads;
    bool all_served;
  } cases[] = {{"default ceiling", 0, true}, {"ceiling of 8", 8, false}};
  constexpr int kCallers = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = TestOptions();
    o.threads = c.threads;
    // Pollers and completion queues are kept far below the 40 callers, so the calls can run side
    // by side only if waiting handlers do not hold up the polling.
    o.pollers = 2;
    o.idle_pollers = 1;
    o.completion_queues = 1;
    TestServer server(std::move(o));
    std::atomic<int> served{0}, exhausted{0}, other{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        grpc::ChannelArguments args;
        // Channels with the same target and arguments normally share a connection through a global
        // pool. The local pool, together with an argument that differs for each caller, keeps the
        // connections apart.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        args.SetInt("test.caller", i);
        auto channel = grpc::CreateCustomChannel(server.Server().Address(), grpc::InsecureChannelCredentials(), args);
        // Connecting before the barrier below makes the calls themselves start together. Otherwise
        // slow connections could spread them out, and a ceiling of 8 might never be exceeded.
        channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
        auto apps = ::core::AppService::NewStub(channel);
        // Each thread counts itself in and then spins until all 40 have done so.
        ++ready;
        while (ready.load() < kCallers) std::this_thread::yield();
        auto ctx = WithMetadata(kP1);
        api::GetOrDeleteRequest req;
        req.set_id("wait:1000");
        api::Response resp;
        auto st = apps->Get(ctx.get(), req, &resp);
        // A call counts as served only when the status, the reply's flag and the provider's body
        // all agree; anything that is neither this nor a thread refusal lands in other, which must
        // stay zero.
        if (st.ok() && resp.status() && resp.result() == R"({"reached":true})") {
          ++served;
        } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++exhausted;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : callers) t.join();
    // The clock started before the threads were created, so connecting is included. The bound of 8
    // seconds leaves room for that on top of the one second each handler waits.
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(other.load(), 0);
    if (c.all_served) {
      EXPECT_EQ(served.load(), kCallers);
      // One after another they would take 40 s.
      EXPECT_LT(took, std::chrono::seconds(8));
    } else {
      EXPECT_GT(served.load(), 0);
      EXPECT_LE(served.load(), 8);
      // The exact split is left open, but no call may be lost: with 8 served, for example, the
      // other 32 must have been refused.
      EXPECT_EQ(served.load() + exhausted.load(), kCallers);
    }
  }
}

// One call of AppService.Get on a connection of its own (the caller number keeps the channels apart).
bool CallApp(GrpcServer& server, int caller, const std::string& id) {
  grpc::ChannelArguments args;
  // The local pool and the caller number give this call its own connection, as in the test above,
  // so a quick call does not share one with blocked calls.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("test.caller", caller);
  auto channel = grpc::CreateCustomChannel(server.Address(), grpc::InsecureChannelCredentials(), args);
  auto ctx = WithMetadata(kP1);
  api::GetOrDeleteRequest req;
  req.set_id(id);
  api::Response resp;
  auto st = ::core::AppService::NewStub(channel)->Get(ctx.get(), req, &resp);
  return st.ok() && resp.status() && resp.result() == R"({"reached":true})";
}

// More handlers block than the library has callback threads: the server still receives and answers a quick call,
// every blocked one is answered, and the server's own counts show calls run in place and moved to its threads.
void ExpectAnswersWhileHandlersBlock(TestServer& server) {
  // The helper can run more than once against the same server, so it judges by differences from
  // these starting values and not by totals.
  const UnaryRuns before = server.Server().UnaryCounts();
  const int seen_before = server.app_seen.calls.load();
  // This goes past the number of callback threads for any core count. With 8 cores it is 2 * 4 + 2
  // = 10 callers, with 64 the clamp gives 2 * 16 + 2 = 34, and when the core count is unknown (0)
  // the lower bound gives 2 * 2 + 2 = 6.
  const int blocked = 2 * std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 16) + 2;
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  callers.reserve(blocked);
  for (int i = 0; i < blocked; ++i) {
    callers.emplace_back([&, i] { served += CallApp(server.Server(), i, "wait:3000") ? 1 : 0; });
  }
  // The blocked calls are all inside their handlers.
  ASSERT_TRUE(core::testing::WaitUntil([&] { return server.app_seen.calls.load() - seen_before >= blocked; },
                                       std::chrono::seconds(10)));
  auto start = std::chrono::steady_clock::now();
  // The blocking callers use the numbers 0 to blocked - 1, so blocked itself is free and gives the
  // quick call a channel of its own.
  EXPECT_TRUE(CallApp(server.Server(), blocked, "quick"));
  // The limit lies below the 3 seconds a blocked handler waits, so a quick call held back for a
  // full wait would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  for (auto& t : callers) t.join();
  EXPECT_EQ(served.load(), blocked);
  const UnaryRuns after = server.Server().UnaryCounts();
  // Both counts must grow: calls that all ran in place would leave no thread for receiving, and
  // calls that were all moved would mean that the direct path is not used.
  EXPECT_GT(after.moved, before.moved);
  EXPECT_GT(after.in_place, before.in_place);
}

// Handlers run on the library's polling threads, of which it keeps a fixed few: while more handlers block than
// there are such threads, the server still receives and answers a quick call.
TEST(GrpcServerLimits, BlockedHandlersLeaveTheServerAnswering) {
  TestServer server(TestOptions());
  ExpectAnswersWhileHandlersBlock(server);
}

// Each server admits its own calls on its own threads: what happens to a second server in the process (it stops,
// or its start fails on a port in use) leaves the first answering while its handlers block, and the second's
// calls never counted against the first.
TEST(GrpcServerLimits, ASecondServerLeavesTheFirstsAdmissionAlone) {
  TestServer first(TestOptions());
  {
    TestServer second(TestOptions());
    EXPECT_TRUE(CallApp(second.Server(), 0, "wait:10"));
    EXPECT_GT(second.Server().UnaryCounts().in_place + second.Server().UnaryCounts().moved, 0);
    // Stopping the second server explicitly, after it has served a call, covers the case where its
    // shutdown could disturb state shared within the process.
    second.Server().Stop();
  }
  // The first server has had no call yet, so any count here would have come from the second.
  EXPECT_EQ(first.Server().UnaryCounts().in_place + first.Server().UnaryCounts().moved, 0);
  ExpectAnswersWhileHandlersBlock(first);

  auto options = TestOptions();
  options.port = first.Server().Port();
  auto failing = GrpcServer::Create(std::move(options));
  // Create succeeds although the port is taken; the conflict appears only in Start.
  ASSERT_TRUE(failing.has_value());
  ProviderRegistry providers((*failing)->Chain());
  GrpcRouter router(providers);
  EXPECT_FALSE((*failing)->Start(router).has_value());
  // The failed server is destroyed before the first is measured again, so its teardown is covered
  // as well as its failed start.
  failing->reset();
  ExpectAnswersWhileHandlersBlock(first);
}

// A provider is served by one server at a time: a second server that registers it while the first serves fails to
// start, and the first goes on serving it.
TEST(GrpcServerLimits, AProviderAnotherServerServesIsRefused) {
  Seen seen;
  auto a = GrpcServer::Create(TestOptions());
  auto b = GrpcServer::Create(TestOptions());
  ASSERT_TRUE(a.has_value() && b.has_value());
  TestAppProvider app((*a)->Chain(), seen);
  ProviderRegistry providers((*a)->Chain());
  ProviderRegistry::MethodRights rights;
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("core.AppService");
  // The registry refuses a list of rights that leaves out a method, so the list is built from the
  // service's descriptor.
  for (int i = 0; i < desc->method_count(); ++i) rights.emplace_back(desc->method(i)->name(), Who::kAnyCaller);
  ASSERT_TRUE(providers.Add<::core::AppService>(&app, rights).has_value());
  // Two routers over one registry make both servers try to serve the very same provider object.
  GrpcRouter router_a(providers), router_b(providers);
  ASSERT_TRUE((*a)->Start(router_a).has_value());
  EXPECT_FALSE((*b)->Start(router_b).has_value());
  auto channel = grpc::CreateChannel((*a)->Address(), grpc::InsecureChannelCredentials());
  auto ctx = WithMetadata(kP1);
  api::GetOrDeleteRequest req;
  api::Response resp;
  EXPECT_TRUE(::core::AppService::NewStub(channel)->Get(ctx.get(), req, &resp).ok());
  // The call is counted once, whether it ran in place or was moved, and the failed start of the
  // other server has not changed that.
  EXPECT_EQ((*a)->UnaryCounts().in_place + (*a)->UnaryCounts().moved, 1);
  // Once the first has stopped, the provider may serve another.
  (*a)->Stop();
  // The earlier failed start does not use up the second server or its router; the same pair starts
  // once the provider is free.
  EXPECT_TRUE((*b)->Start(router_b).has_value());
  // The routers hold the services a server serves: it stops before they go.
  (*b)->Stop();
}

TEST(GrpcServerLimits, MessagesOverTheLimitAreRefusedBothWays) {
  auto options = TestOptions();
  options.limit_mib = 1;
  TestServer server(std::move(options));
  auto users = ::core::UserService::NewStub(server.Channel());
  const size_t mib = 1024 * 1024;
  // This one tests the receiving side: the request itself carries the given number of bytes.
  auto update = [&](size_t size) {
    auto ctx = WithMetadata(kP1);
    api::UpdateRequest req;
    req.set_data(std::string(size, 'd'));
    api::Response resp;
    return users->Update(ctx.get(), req, &resp);
  };
  // This one tests the sending side: the request carries only the size as text, and the provider
  // answers with a reply that large.
  auto query = [&](size_t size) {
    auto ctx = WithMetadata(kP1);
    api::QueryRequest req;
    req.set_query(std::to_string(size));
    api::Response resp;
    return users->Query(ctx.get(), req, &resp);
  };
  EXPECT_TRUE(update(mib / 2).ok());
  EXPECT_EQ(update(2 * mib).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(query(mib / 2).ok());
  EXPECT_FALSE(query(2 * mib).ok());
  // The three are the small update and both queries. For the large query the handler had already
  // run, and it was the reply that was refused.
  EXPECT_EQ(server.user_seen.calls.load(), 3);  // the oversized request never reached the provider
}

TEST(GrpcServerLimits, ZeroLimitMeansSixteenMiB) {
  EXPECT_EQ(GrpcServer::MessageLimitBytes(0), 16 * 1024 * 1024);
  EXPECT_EQ(GrpcServer::MessageLimitBytes(3), 3 * 1024 * 1024);
  TestServer server(TestOptions());
  auto users = ::core::UserService::NewStub(server.Channel());
  auto update = [&](size_t size) {
    auto ctx = WithMetadata(kP1);
    api::UpdateRequest req;
    req.set_data(std::string(size, 'd'));
    api::Response resp;
    auto st = users->Update(ctx.get(), req, &resp);
    if (st.ok()) {
      // The provider reports how many bytes it received, which shows that a large request arrived
      // whole.
      EXPECT_EQ(resp.count(), static_cast<int64_t>(size));
    }
    return st;
  };
  EXPECT_TRUE(update(15 * 1024 * 1024).ok());  // beyond the library's own default of 4 MiB
  // The sizes 15 and 17 MiB lie on either side of the 16 MiB limit with room to spare, so the few
  // bytes the message encoding adds do not decide the result.
  EXPECT_EQ(update(17 * 1024 * 1024).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(GrpcServerAddress, ListenAddress) {
  EXPECT_EQ(GrpcServer::ListenAddress("127.0.0.1", 9000), "127.0.0.1:9000");
  // An IPv6 address contains colons itself, so it needs brackets to set the port apart. An empty
  // host becomes [::], the address that stands for all interfaces.
  EXPECT_EQ(GrpcServer::ListenAddress("::1", 9000), "[::1]:9000");
  EXPECT_EQ(GrpcServer::ListenAddress("", 9000), "[::]:9000");
}

TEST(GrpcServerAddress, PortInUseFailsTheStart) {
  TestServer first(TestOptions());
  auto options = TestOptions();
  options.port = first.Server().Port();
  auto second = GrpcServer::Create(std::move(options));
  ASSERT_TRUE(second.has_value());
  ProviderRegistry providers((*second)->Chain());
  GrpcRouter router(providers);
  EXPECT_FALSE((*second)->Start(router).has_value());
}

// Keeps every exported span for the test to read. The mutex guards the list, and readers outside
// Export must take it too, as the tracing test does.
class RecordingExporter : public trace::Exporter {
 public:
  void Export(const std::vector<trace::SpanData>& batch) override {
    std::lock_guard lock(mu);
    spans.insert(spans.end(), batch.begin(), batch.end());
  }
  std::mutex mu;
  std::vector<trace::SpanData> spans;
};

TEST(GrpcServerTracing, EachCallHasATraceContinuedFromTraceparent) {
  auto exporter = std::make_shared<RecordingExporter>();
  auto provider = std::make_shared<trace::Provider>(exporter);
  auto options = TestOptions();
  options.tracer = provider;
  options.timeout_seconds = 30;
  TestServer server(std::move(options));
  auto users = ::core::UserService::NewStub(server.Channel());
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent = "00f067aa0ba902b7";
  {
    auto md = kP1;
    // The header holds the version, the trace id, the caller's span id and the flags, where 01
    // marks the trace as sampled.
    md.push_back({"traceparent", "00-" + trace_id + "-" + parent + "-01"});
    auto ctx = WithMetadata(md);
    // An hour is far beyond the server's 30 seconds, so the remaining time seen by the provider
    // shows which of the two limits won.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::hours(1));
    api::Response resp;
    ASSERT_TRUE(users->Get(ctx.get(), api::GetOrDeleteRequest(), &resp).ok());
  }
  Ctx first = server.user_seen.Last();
  EXPECT_EQ(first.span_trace_id, trace_id);
  EXPECT_EQ(first.span_id.size(), 16u);
  // The trace id is carried over but the span id is not: the server opens a span of its own
  // beneath the caller's.
  EXPECT_NE(first.span_id, parent);
  // The server's time limit is shorter than the caller's deadline here.
  ASSERT_TRUE(first.Remaining().has_value());
  EXPECT_LE(first.Remaining()->count(), 30 * 1000);
  {
    auto ctx = WithMetadata(kP1);
    api::Response resp;
    ASSERT_TRUE(users->Get(ctx.get(), api::GetOrDeleteRequest(), &resp).ok());
  }
  Ctx second = server.user_seen.Last();
  // Without a traceparent the server starts a new trace; 32 hex digits are the 16 bytes of a trace
  // id.
  EXPECT_EQ(second.span_trace_id.size(), 32u);
  EXPECT_NE(second.span_trace_id, trace_id);

  // Shutdown comes before the spans are read, because finished spans may still be waiting to be
  // exported.
  ASSERT_TRUE(provider->Shutdown().has_value());
  std::lock_guard lock(exporter->mu);
  ASSERT_EQ(exporter->spans.size(), 2u);
  EXPECT_EQ(exporter->spans[0].name, "/core.UserService/Get");
  // The recorded parent is the span id from the header, which ties the server's span to the
  // caller's.
  EXPECT_EQ(exporter->spans[0].parent_span_id, parent);
  EXPECT_EQ(exporter->spans[0].context.trace_id, trace_id);
}

}  // namespace
}  // namespace core::grpcserver::testing
