// Streams served through ServeStream: the caller check and the rights check before the method, the call as the
// method sees it, and failures and exceptions that end a stream with an error status (never an empty OK, never a
// crash) and keep the call's secrets out of the log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"
#include "frame/log/log.h"
#include "support/process.h"

namespace core::grpcserver::testing {
namespace {

using StreamMetadata = std::vector<std::pair<std::string, std::string>>;

struct Pulled {
  grpc::Status status;
  std::vector<std::string> chunks;
};

Pulled StreamDownload(const std::shared_ptr<grpc::Channel>& ch, const StreamMetadata& md, const std::string& id) {
  auto ctx = WithMetadata(md);
  api::GetOrDeleteRequest req;
  req.set_id(id);
  auto reader = ::core::BackupService::NewStub(ch)->Download(ctx.get(), req);
  Pulled out;
  ::core::DownloadFileResponse chunk;
  while (reader->Read(&chunk)) out.chunks.push_back(chunk.data());
  out.status = reader->Finish();
  return out;
}

grpc::Status StreamUpload(const std::shared_ptr<grpc::Channel>& ch, const StreamMetadata& md,
                          const std::vector<std::string>& chunks) {
  auto ctx = WithMetadata(md);
  api::Response resp;
  auto writer = ::core::BackupService::NewStub(ch)->Upload(ctx.get(), &resp);
  for (const auto& c : chunks) {
    ::core::UploadFileRequest req;
    req.set_data(c);
    if (!writer->Write(req)) break;
  }
  writer->WritesDone();
  return writer->Finish();
}

// Refuses the callers of project "p2" on every stream; notes what it was asked.
struct StreamRights {
  std::mutex mu;
  std::vector<std::string> methods;
  bool saw_request = false;
  GrpcRightsCheck Check() {
    return [this](Ctx& ctx, std::string_view method, const google::protobuf::Message* request) -> Status {
      std::lock_guard lock(mu);
      methods.emplace_back(method);
      saw_request = saw_request || request != nullptr;
      if (ctx.project_id == "p2") return Fail(Errorf("无访问权限"));
      return Ok();
    };
  }
};

TEST(GrpcStreams, TheCallerAndItsRightsAreCheckedBeforeTheMethod) {
  StreamRights rights;
  auto options = TestOptions();
  options.rights_check = rights.Check();
  TestServer server(std::move(options), true);
  struct Case {
    std::string name;
    StreamMetadata md;
    std::string message;
  };
  // Refusals carry no gRPC status of their own: UNKNOWN with the check's text, as on unary calls.
  const std::vector<Case> cases = {
      {"no token", {{"x-request-project", "p1"}}, "元数据中无Token认证信息"},
      {"token of another project",
       {{"x-request-project", "p2"}, {"authorization", "project:p1"}},
       "元数据中项目id与认证中项目id不一致"},
      {"unknown token", {{"x-request-project", "p1"}, {"authorization", "nonsense"}}, "未知token类型"},
      {"no right", {{"x-request-project", "p2"}, {"authorization", "project:p2"}}, "无访问权限"},
  };
  for (const auto& c : cases) {
    auto down = StreamDownload(server.Channel(), c.md, "a,b");
    EXPECT_EQ(down.status.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(down.status.error_message(), c.message) << c.name;
    EXPECT_TRUE(down.chunks.empty()) << c.name;
    auto up = StreamUpload(server.Channel(), c.md, {"PK"});
    EXPECT_EQ(up.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_EQ(up.error_message(), c.message) << c.name;
  }
  EXPECT_EQ(server.stream_seen.calls.load(), 0);
  EXPECT_TRUE(server.stream_seen.Uploads().empty());
  {
    // Only the callers the token check let through reach the rights check, which gets the full method and, for a
    // stream, no request.
    std::lock_guard lock(rights.mu);
    EXPECT_EQ(rights.methods, (std::vector<std::string>{"/core.BackupService/Download", "/core.BackupService/Upload"}));
    EXPECT_FALSE(rights.saw_request);
  }
  EXPECT_TRUE(StreamDownload(server.Channel(), kP1, "a").status.ok());
  EXPECT_EQ(server.stream_seen.calls.load(), 1);
}

TEST(GrpcStreams, TheMethodSeesTheCheckedCallAndItsChunksInOrder) {
  TestServer server(TestOptions(), true);
  auto md = kP1;
  md.push_back({"x-extra", "e1"});
  auto got = StreamDownload(server.Channel(), md, "a,,b");
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  EXPECT_EQ(got.chunks, (std::vector<std::string>{"a", "", "b"}));
  Ctx seen = server.stream_seen.Last();
  EXPECT_EQ(seen.project_id, "p1");
  EXPECT_EQ(seen.token, "project:p1");
  EXPECT_EQ(MetadataValue(seen.metadata, "x-extra"), "e1");

  ASSERT_TRUE(StreamUpload(server.Channel(), kP1, {"PK", "", std::string(1024, 'a'), "end"}).ok());
  ASSERT_TRUE(StreamUpload(server.Channel(), kP1, {}).ok());
  EXPECT_EQ(server.stream_seen.Uploads(), (std::vector<std::string>{"PK" + std::string(1024, 'a') + "end", ""}));

  // The metadata the token check puts in place is what the method sees, project and token read again from it.
  got = StreamDownload(server.Channel(), {{"x-request-project", "p7"}, {"authorization", "spm:x"}, {"x-extra", "e"}},
                       "c");
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  seen = server.stream_seen.Last();
  EXPECT_EQ(seen.project_id, "p7");
  EXPECT_EQ(seen.token, "project:p7");
  EXPECT_FALSE(seen.metadata.contains("x-extra"));
}

TEST(GrpcStreams, FailuresAndExceptionsEndTheStreamWithAnErrorStatus) {
  TestServer server(TestOptions(), true);
  auto failed = StreamDownload(server.Channel(), kP1, "boom");
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(failed.status.error_message(), "boom");
  EXPECT_TRUE(failed.chunks.empty());
  auto thrown = StreamDownload(server.Channel(), kP1, "throw");
  EXPECT_EQ(thrown.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(thrown.status.error_message(), "unknown request error");
  EXPECT_TRUE(thrown.chunks.empty());

  auto up_failed = StreamUpload(server.Channel(), kP1, {"PK", "boom", "end"});
  EXPECT_EQ(up_failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(up_failed.error_message(), "boom");
  auto up_thrown = StreamUpload(server.Channel(), kP1, {"throw"});
  EXPECT_EQ(up_thrown.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(up_thrown.error_message(), "unknown request error");
  EXPECT_TRUE(server.stream_seen.Uploads().empty());

  // The server is still there.
  auto after = StreamDownload(server.Channel(), kP1, "x");
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
  EXPECT_EQ(after.chunks, std::vector<std::string>{"x"});
}

TEST(GrpcStreams, PasswordMetadataIsNeverLogged) {
  ::core::testing::TempDir tmp;
  const std::string log_file = tmp.path() + "/core.log";
  log::Options opts;
  opts.level = 5;
  opts.output = "file";
  opts.output_file = log_file;
  ASSERT_TRUE(log::InitLogger(opts).has_value());
  {
    TestServer server(TestOptions(), true);
    const std::string password = "pa55-word-XYZ";
    StreamDownload(server.Channel(), {kP1[0], {"authorization", "project:p9"}, {"password", password}}, "a");
    StreamDownload(server.Channel(), {kP1[0], kP1[1], {"password", password}}, "throw");
    StreamUpload(server.Channel(), {{"password", password}}, {"x"});
    StreamUpload(server.Channel(), {kP1[0], kP1[1], {"password", password}}, {"boom"});
  }
  log::Shutdown();
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  // The exception is logged (a refusal's line may be held back: one a minute per route, code and address), the
  // password never.
  EXPECT_NE(text.str().find("[panic]: stream exploded /core.BackupService/Download"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("pa55-word-XYZ"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace core::grpcserver::testing
