// The backup streams: archives in and out on a server of the test's own, the caller check on streams, the limits
// of the spool and of the one download message, a read the client cancels, and failures that end a stream with an
// error status (never an empty chunk with OK, never a crash).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "backup/backup_streams.h"
#include "frame/grpc/router.h"
#include "frame/grpc/server.h"
#include "frame/log/log.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::backup {
namespace {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The caller check of these tests, on readable tokens: "project:<id>" is a token of the project <id>; anything
// else is refused with the texts of the edge's check.
Status StreamTokenCheck(Ctx& ctx, std::string_view) {
  if (ctx.token.empty()) return Fail(Errorf("元数据中无Token认证信息"));
  if (!ctx.token.starts_with("project:")) return Fail(Errorf("未知token类型"));
  if (ctx.project_id.empty()) return Fail(Errorf("元数据中无项目id信息"));
  if (ctx.token.substr(8) != ctx.project_id) return Fail(Errorf("元数据中项目id与认证中项目id不一致"));
  return Ok();
}

// The streams over `archives` on 127.0.0.1 (a free port), every method open to any caller that passes the check.
class StreamServer {
 public:
  explicit StreamServer(BackupArchives& archives) {
    grpcserver::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.token_check = StreamTokenCheck;
    auto created = grpcserver::GrpcServer::Create(std::move(o));
    if (!created) throw std::runtime_error("server: " + created.error().Text());
    server_ = std::move(*created);
    streams_ = std::make_unique<BackupStreams>(server_->Chain(), archives);
    registry_ = std::make_unique<grpcserver::ProviderRegistry>(server_->Chain());
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("core.BackupService");
    grpcserver::ProviderRegistry::MethodRights all;
    for (int i = 0; desc && i < desc->method_count(); ++i) all.emplace_back(desc->method(i)->name(), Who::kAnyCaller);
    if (!registry_->Add<::core::BackupService>(streams_.get(), all)) throw std::runtime_error("providers");
    router_ = std::make_unique<grpcserver::GrpcRouter>(*registry_);
    auto started = server_->Start(*router_);
    if (!started) throw std::runtime_error("start: " + started.error().Text());
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                         grpc::InsecureChannelCredentials(), args);
  }
  ~StreamServer() {
    channel_.reset();  // the client side goes first, so no connection is left for the server to wait on
    server_->Stop();
  }
  [[nodiscard]] std::shared_ptr<grpc::Channel> Channel() const { return channel_; }

 private:
  std::unique_ptr<grpcserver::GrpcServer> server_;
  std::unique_ptr<BackupStreams> streams_;
  std::unique_ptr<grpcserver::ProviderRegistry> registry_;
  std::unique_ptr<grpcserver::GrpcRouter> router_;
  std::shared_ptr<grpc::Channel> channel_;
};

std::unique_ptr<grpc::ClientContext> WithMetadata(const Metadata& md) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  for (const auto& [k, v] : md) ctx->AddMetadata(k, v);
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

// The metadata of a caller of project p1, then `more`.
Metadata P1(const Metadata& more = {}) {
  Metadata md = {{"x-request-project", "p1"}, {"authorization", "project:p1"}};
  md.insert(md.end(), more.begin(), more.end());
  return md;
}

class TestArchives : public BackupArchives {
 public:
  // Chunks kept in memory here; the limit stands for the spool's.
  class Spool : public ArchiveSpool {
   public:
    explicit Spool(TestArchives& owner) : owner_(owner) {}
    ~Spool() override { owner_.spools_ended++; }
    Status Append(std::string_view chunk) override {
      if (data_.size() + chunk.size() > owner_.spool_limit) return Fail(Errorf("archive over its limit"));
      data_.append(chunk);
      owner_.chunks_appended++;
      return Ok();
    }
    Status Import(const Ctx& ctx, const std::string& password) override {
      std::lock_guard lock(owner_.mu);
      owner_.imported.push_back(data_);
      owner_.passwords.push_back(password);
      owner_.projects.push_back(ctx.project_id);
      return Ok();
    }

   private:
    TestArchives& owner_;
    std::string data_;
  };
  Result<std::unique_ptr<ArchiveSpool>> BeginUpload(const Ctx& ctx) override {
    if (ctx.project_id == "refused") return Fail(Errorf("无项目信息"));
    return std::unique_ptr<ArchiveSpool>(std::make_unique<Spool>(*this));
  }
  Status CheckDownload(const Ctx& ctx) override {
    if (ctx.project_id == "refused") return Fail(Errorf("无访问权限"));
    return Ok();
  }
  Result<std::string> ExportArchive(const Ctx& ctx, const std::string& id, const std::string& password,
                                    size_t max_bytes) override {
    std::lock_guard lock(mu);
    exported_ids.push_back(id);
    passwords.push_back(password);
    limits.push_back(max_bytes);
    if (id == "broken") return Fail(Errorf("zip: archive cannot be written"));
    if (id == "throw") throw std::runtime_error("archive writer exploded");
    return "archive of " + id;
  }
  std::mutex mu;
  size_t spool_limit = 1 << 20;
  std::atomic<int> chunks_appended{0};
  std::atomic<int> spools_ended{0};
  std::vector<std::string> imported, passwords, projects, exported_ids;
  std::vector<size_t> limits;
};

struct Download {
  grpc::Status status;
  std::vector<std::string> chunks;
};

Download DownloadWith(const std::shared_ptr<grpc::Channel>& ch, const Metadata& md, const std::string& request_id) {
  auto ctx = WithMetadata(md);
  api::GetOrDeleteRequest req;
  req.set_id(request_id);
  auto reader = ::core::BackupService::NewStub(ch)->Download(ctx.get(), req);
  Download out;
  ::core::DownloadFileResponse chunk;
  while (reader->Read(&chunk)) out.chunks.push_back(chunk.data());
  out.status = reader->Finish();
  return out;
}

TEST(BackupStreams, DownloadSendsTheArchiveOfTheMetadataId) {
  TestArchives archives;
  StreamServer server(archives);
  auto got = DownloadWith(server.Channel(), P1({{"id", "b1"}, {"password", "pw"}}), "other-id");
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  EXPECT_EQ(got.chunks, std::vector<std::string>{"archive of b1"});
  EXPECT_EQ(archives.exported_ids, std::vector<std::string>{"b1"});
  EXPECT_EQ(archives.passwords, std::vector<std::string>{"pw"});
  // The archive must fit in the one message it is sent in.
  ASSERT_EQ(archives.limits.size(), 1u);
  EXPECT_GT(archives.limits[0], (size_t{16} << 20) - 64);
  EXPECT_LT(archives.limits[0], size_t{16} << 20);
}

TEST(BackupStreams, DownloadFailuresEndWithAnErrorStatusAndNoChunk) {
  TestArchives archives;
  StreamServer server(archives);
  struct Case {
    std::string name;
    Metadata md;
    std::string message;
    grpc::StatusCode code;
  };
  // Refusals and failures carry no gRPC status of their own: UNKNOWN, as on unary calls; an exception is INTERNAL.
  std::vector<Case> cases = {
      {"archive cannot be produced", P1({{"id", "broken"}}), "zip: archive cannot be written",
       grpc::StatusCode::UNKNOWN},
      {"no id in the metadata", P1(), "failed to get id", grpc::StatusCode::UNKNOWN},
      {"caller refused",
       {{"x-request-project", "p2"}, {"authorization", "project:p1"}, {"id", "b1"}},
       "元数据中项目id与认证中项目id不一致",
       grpc::StatusCode::UNKNOWN},
      {"no token", {{"x-request-project", "p1"}, {"id", "b1"}}, "元数据中无Token认证信息", grpc::StatusCode::UNKNOWN},
      {"exception", P1({{"id", "throw"}}), "unknown request error", grpc::StatusCode::INTERNAL},
      // The archives' own check of the caller comes before the id is looked at.
      {"archives refuse the caller",
       {{"x-request-project", "refused"}, {"authorization", "project:refused"}},
       "无访问权限",
       grpc::StatusCode::UNKNOWN},
  };
  for (const auto& c : cases) {
    auto got = DownloadWith(server.Channel(), c.md, "b1");
    EXPECT_EQ(got.status.error_code(), c.code) << c.name;
    EXPECT_EQ(got.status.error_message(), c.message) << c.name;
    EXPECT_TRUE(got.chunks.empty()) << c.name;
  }
  // The server is still there.
  EXPECT_TRUE(DownloadWith(server.Channel(), P1({{"id", "b2"}}), "").status.ok());
}

grpc::Status UploadWith(const std::shared_ptr<grpc::Channel>& ch, const Metadata& md,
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

TEST(BackupStreams, UploadJoinsTheChunksInOrder) {
  TestArchives archives;
  StreamServer server(archives);
  ASSERT_TRUE(
      UploadWith(server.Channel(), P1({{"password", "secret"}}), {"PK", "", std::string(1024, 'a'), "end"}).ok());
  ASSERT_TRUE(UploadWith(server.Channel(), P1(), {}).ok());
  ASSERT_EQ(archives.imported.size(), 2u);
  EXPECT_EQ(archives.imported[0], "PK" + std::string(1024, 'a') + "end");
  EXPECT_EQ(archives.imported[1], "");  // no chunk at all: an empty archive
  EXPECT_EQ(archives.passwords, (std::vector<std::string>{"secret", ""}));
  EXPECT_EQ(archives.projects, (std::vector<std::string>{"p1", "p1"}));

  auto refused = UploadWith(server.Channel(), {{"x-request-project", "p1"}}, {"PK"});
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "元数据中无Token认证信息");
  EXPECT_EQ(archives.imported.size(), 2u);

  // A spool that refuses a chunk ends the call with its failure; nothing is imported.
  archives.spool_limit = 100;
  auto over = UploadWith(server.Channel(), P1(), {std::string(60, 'a'), std::string(60, 'b')});
  EXPECT_EQ(over.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(over.error_message(), "archive over its limit");
  EXPECT_EQ(archives.imported.size(), 2u);
}

// A read that stops because the call broke is no end of the archive: what arrived is dropped, not imported.
TEST(BackupStreams, AnUploadTheClientCancelsImportsNothing) {
  TestArchives archives;
  StreamServer server(archives);
  auto ctx = WithMetadata(P1());
  api::Response resp;
  auto writer = ::core::BackupService::NewStub(server.Channel())->Upload(ctx.get(), &resp);
  ::core::UploadFileRequest req;
  req.set_data("PK");
  ASSERT_TRUE(writer->Write(req));
  ASSERT_TRUE(core::testing::WaitUntil([&] { return archives.chunks_appended.load() == 1; }));
  ctx->TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(core::testing::WaitUntil([&] { return archives.spools_ended.load() == 1; }));
  std::lock_guard lock(archives.mu);
  EXPECT_TRUE(archives.imported.empty());
}

TEST(BackupStreams, PasswordMetadataIsNeverLogged) {
  ::core::testing::TempDir tmp;
  const std::string log_file = tmp.path() + "/core.log";
  log::Options opts;
  opts.level = 5;
  opts.output = "file";
  opts.output_file = log_file;
  ASSERT_TRUE(log::InitLogger(opts).has_value());
  {
    TestArchives archives;
    StreamServer server(archives);
    const std::string password = "pa55-word-XYZ";
    DownloadWith(server.Channel(), P1({{"id", "broken"}, {"password", password}}), "");
    DownloadWith(server.Channel(),
                 {{"x-request-project", "p1"}, {"authorization", "project:p9"}, {"password", password}}, "");
    UploadWith(server.Channel(), {{"password", password}}, {"x"});
    // The metadata rendering for the logs masks it as well.
    EXPECT_EQ(
        grpcserver::MetadataForLog({{"authorization", "tok"}, {"password", password}, {"x-request-project", "p1"}}),
        "map[authorization:****** password:****** x-request-project:p1]");
  }
  log::Shutdown();
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("grpc下载文件错误:zip: archive cannot be written"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("pa55-word-XYZ"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace core::backup
