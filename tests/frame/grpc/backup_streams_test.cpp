// The backup streams: archives in and out, the caller check on streams, and failures that end a stream with an
// error status (never an empty chunk with OK, never a crash).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"
#include "frame/log/log.h"
#include "support/process.h"

namespace core::grpcserver::testing {
namespace {

// Drives uploads and downloads through a running test server, with an in-memory TestArchives
// behind it. An upload opens a spool, appends its chunks and imports once the client has finished;
// a download checks the caller, then exports one archive. TestArchives records the arguments it is
// given, and special project names and ids make it refuse, fail or throw. UploadWith and
// DownloadWith play the client and return the final status. Each test declares its archives before
// the server that points to them, so they outlive it.
class TestArchives : public BackupArchives {
 public:
  // Chunks kept in memory here; the limit stands for the spool's.
  class Spool : public ArchiveSpool {
   public:
    explicit Spool(TestArchives& owner) : owner_(owner) {}
    Status Append(std::string_view chunk) override {
      // Checked before the chunk is stored, so a refused one leaves the data as it was. Reaching
      // the limit exactly is still allowed.
      if (data_.size() + chunk.size() > owner_.spool_limit) return Fail(Errorf("archive over its limit"));
      data_.append(chunk);
      return Ok();
    }
    Status Import(const Ctx& ctx, const std::string& password) override {
      // Calls arrive on the server's threads, so the shared records are written under the owner's
      // lock. data_ needs none, as it belongs to one upload.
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
    // Fails before a spool exists, so no chunk of such an upload can be stored.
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
    // Arguments are recorded before the failures below are chosen, so a test can see what a failed
    // export was asked for.
    exported_ids.push_back(id);
    passwords.push_back(password);
    limits.push_back(max_bytes);
    if (id == "broken") return Fail(Errorf("zip: archive cannot be written"));
    // Leaves by exception rather than by a failed result, to reach the server's handling of
    // exceptions.
    if (id == "throw") throw std::runtime_error("archive writer exploded");
    return "archive of " + id;
  }
  std::mutex mu;
  size_t spool_limit = 1 << 20;
  std::vector<std::string> imported, passwords, projects, exported_ids;
  std::vector<size_t> limits;
};

struct Download {
  grpc::Status status;
  std::vector<std::string> chunks;
};

Download DownloadWith(const std::shared_ptr<grpc::Channel>& ch, std::vector<std::pair<std::string, std::string>> md,
                      const std::string& request_id) {
  auto ctx = WithMetadata(md);
  api::GetOrDeleteRequest req;
  req.set_id(request_id);
  auto reader = ::core::BackupService::NewStub(ch)->Download(ctx.get(), req);
  Download out;
  ::core::DownloadFileResponse chunk;
  while (reader->Read(&chunk)) out.chunks.push_back(chunk.data());
  // Finish comes after Read has returned false, as a reading stream requires; it then gives the
  // status the server ended with.
  out.status = reader->Finish();
  return out;
}

TEST(GrpcBackupStreams, DownloadSendsTheArchiveOfTheMetadataId) {
  TestArchives archives;
  TestServer server(TestOptions(), &archives);
  auto md = kP1;
  md.push_back({"id", "b1"});
  md.push_back({"password", "pw"});
  // The request names another id than the metadata, and the results below show that the metadata's
  // "b1" is used.
  auto got = DownloadWith(server.Channel(), md, "other-id");
  ASSERT_TRUE(got.status.ok()) << got.status.error_message();
  EXPECT_EQ(got.chunks, std::vector<std::string>{"archive of b1"});
  EXPECT_EQ(archives.exported_ids, std::vector<std::string>{"b1"});
  EXPECT_EQ(archives.passwords, std::vector<std::string>{"pw"});
  // The archive must fit in the one message it is sent in.
  ASSERT_EQ(archives.limits.size(), 1u);
  // 16 MiB is 16777216 bytes, so the limit must lie from 1 to 63 bytes below it: room for the
  // message's own framing, but no more than that.
  EXPECT_GT(archives.limits[0], (size_t{16} << 20) - 64);
  EXPECT_LT(archives.limits[0], size_t{16} << 20);
}

TEST(GrpcBackupStreams, DownloadFailuresEndWithAnErrorStatusAndNoChunk) {
  TestArchives archives;
  TestServer server(TestOptions(), &archives);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> md;
    std::string message;
    grpc::StatusCode code;
  };
  // Refusals and failures carry no gRPC status of their own: UNKNOWN, as on unary calls; an exception is INTERNAL.
  std::vector<Case> cases = {
      {"archive cannot be produced", {kP1[0], kP1[1], {"id", "broken"}}, "zip: archive cannot be written",
       grpc::StatusCode::UNKNOWN},
      {"no id in the metadata", kP1, "failed to get id", grpc::StatusCode::UNKNOWN},
      {"caller refused", {{"x-request-project", "p2"}, {"authorization", "project:p1"}, {"id", "b1"}},
       "元数据中项目id与认证中项目id不一致", grpc::StatusCode::UNKNOWN},
      {"no token", {{"x-request-project", "p1"}, {"id", "b1"}}, "元数据中无Token认证信息", grpc::StatusCode::UNKNOWN},
      {"exception", {kP1[0], kP1[1], {"id", "throw"}}, "unknown request error", grpc::StatusCode::INTERNAL},
      // The archives' own check of the caller comes before the id is looked at.
      {"archives refuse the caller", {{"x-request-project", "refused"}, {"authorization", "project:refused"}},
       "无访问权限", grpc::StatusCode::UNKNOWN},
  };
  for (const auto& c : cases) {
    // The request carries "b1" in every case, so the case with no id in the metadata also shows
    // that the request's id is not used in its place.
    auto got = DownloadWith(server.Channel(), c.md, "b1");
    EXPECT_EQ(got.status.error_code(), c.code) << c.name;
    EXPECT_EQ(got.status.error_message(), c.message) << c.name;
    EXPECT_TRUE(got.chunks.empty()) << c.name;
  }
  // The server is still there.
  auto md = kP1;
  md.push_back({"id", "b2"});
  EXPECT_TRUE(DownloadWith(server.Channel(), md, "").status.ok());
}

grpc::Status UploadWith(const std::shared_ptr<grpc::Channel>& ch, std::vector<std::pair<std::string, std::string>> md,
                        const std::vector<std::string>& chunks) {
  auto ctx = WithMetadata(md);
  api::Response resp;
  auto writer = ::core::BackupService::NewStub(ch)->Upload(ctx.get(), &resp);
  for (const auto& c : chunks) {
    ::core::UploadFileRequest req;
    req.set_data(c);
    // A false Write means the stream has already ended. The reason is not known here, so the loop
    // stops and Finish reports it.
    if (!writer->Write(req)) break;
  }
  // Tells the server that no more chunks follow; an upload that is accepted is imported only after
  // this.
  writer->WritesDone();
  return writer->Finish();
}

TEST(GrpcBackupStreams, UploadJoinsTheChunksInOrder) {
  TestArchives archives;
  TestServer server(TestOptions(), &archives);
  auto md = kP1;
  md.push_back({"password", "secret"});
  // The empty chunk in the middle must not be taken for the end: 2 + 0 + 1024 + 3 bytes arrive as
  // one archive of 1029.
  ASSERT_TRUE(UploadWith(server.Channel(), md, {"PK", "", std::string(1024, 'a'), "end"}).ok());
  ASSERT_TRUE(UploadWith(server.Channel(), kP1, {}).ok());
  ASSERT_EQ(archives.imported.size(), 2u);
  EXPECT_EQ(archives.imported[0], "PK" + std::string(1024, 'a') + "end");
  EXPECT_EQ(archives.imported[1], "");  // no chunk at all: an empty archive
  EXPECT_EQ(archives.passwords, (std::vector<std::string>{"secret", ""}));
  EXPECT_EQ(archives.projects, (std::vector<std::string>{"p1", "p1"}));

  // No authorization entry, so the call is refused and the count of imports stays at two.
  auto refused = UploadWith(server.Channel(), {{"x-request-project", "p1"}}, {"PK"});
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "元数据中无Token认证信息");
  EXPECT_EQ(archives.imported.size(), 2u);

  // A spool that refuses a chunk ends the call with its failure; nothing is imported.
  archives.spool_limit = 100;
  // The first 60 bytes fit; with the second chunk the total would be 120, over the limit of 100,
  // so Append fails and Import is not reached.
  auto over = UploadWith(server.Channel(), kP1, {std::string(60, 'a'), std::string(60, 'b')});
  EXPECT_EQ(over.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(over.error_message(), "archive over its limit");
  EXPECT_EQ(archives.imported.size(), 2u);
}

TEST(GrpcBackupStreams, PasswordMetadataIsNeverLogged) {
  ::core::testing::TempDir tmp;
  const std::string log_file = tmp.path() + "/core.log";
  log::Options opts;
  opts.level = 5;
  opts.output = "file";
  opts.output_file = log_file;
  ASSERT_TRUE(log::InitLogger(opts).has_value());
  {
    TestArchives archives;
    TestServer server(TestOptions(), &archives);
    const std::string password = "pa55-word-XYZ";
    // Three calls that fail in different ways, each carrying the password: an export that breaks,
    // a caller whose authorization names another project, and an upload with no authorization at
    // all.
    DownloadWith(server.Channel(), {kP1[0], kP1[1], {"id", "broken"}, {"password", password}}, "");
    DownloadWith(server.Channel(), {kP1[0], {"authorization", "project:p9"}, {"password", password}}, "");
    UploadWith(server.Channel(), {{"password", password}}, {"x"});
    // The metadata rendering for the logs masks it as well.
    EXPECT_EQ(MetadataForLog({{"authorization", "tok"}, {"password", password}, {"x-request-project", "p1"}}),
              "map[authorization:****** password:****** x-request-project:p1]");
  }
  // The server went with the block above, so it logs nothing more; the file is read once the
  // logger is shut down.
  log::Shutdown();
  std::ifstream in(log_file);
  std::stringstream text;
  text << in.rdbuf();
  // Shows first that the failure was logged. Without this, an empty log would pass the check for
  // the password.
  EXPECT_NE(text.str().find("grpc下载文件错误:zip: archive cannot be written"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("pa55-word-XYZ"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace core::grpcserver::testing
