// The backup calls: the record and run members, and the two streams. The upload waits for the core's final
// status, sends what it read, stops at the declared size and cancels the stream on a failure.
#include <sstream>

#include "calls_fixture.h"
#include "core/core.pb.h"

namespace core::platform::testing {
namespace {

class BackupCalls : public CallsTest {};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(BackupCalls, UploadSendsTheArchiveInChunksAndWaitsForTheCore) {
  std::string archive = Bytes(2500);
  std::istringstream in(archive);
  auto st = UploadBackup(C(), Ctx(), "", "secret", 2500, StreamSource(in));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(core_->Uploaded(), archive);
  EXPECT_EQ(core_->UploadChunks(), (std::vector<size_t>{1024, 1024, 452}));
  auto call = core_->Last("/core.BackupService/Upload");
  EXPECT_EQ(call.Metadata("x-request-project"), "default");
  EXPECT_EQ(call.Metadata("password"), "secret");
  EXPECT_EQ(call.Metadata("authorization"), kServiceToken);

  // A longer source: exactly `size` bytes are sent.
  std::istringstream longer(Bytes(3000));
  ASSERT_TRUE(UploadBackup(C(), Ctx(), "p1", "", 1500, StreamSource(longer)));
  EXPECT_EQ(core_->Uploaded(), Bytes(1500));
  EXPECT_TRUE(core_->Last("/core.BackupService/Upload").HasMetadata("password"));

  // Size 0: no chunk, the stream is closed and the core answers.
  std::istringstream empty("");
  ASSERT_TRUE(UploadBackup(C(), Ctx(), "p1", "", 0, StreamSource(empty)));
  EXPECT_TRUE(core_->UploadChunks().empty());
}

TEST_F(BackupCalls, UploadReportsTheCoresFailureAndTheSourcesEnd) {
  // The core could not store the archive: its status is the caller's error.
  core_->UploadStatus(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad archive"));
  std::istringstream in(Bytes(10));
  auto st = UploadBackup(C(), Ctx(), "p1", "pw", 10, StreamSource(in));
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), "请求错误, rpc error: code = InvalidArgument desc = bad archive");
  core_->UploadStatus(grpc::Status::OK);

  // A source shorter than the size: what it gave is sent, then the end of input fails the call, and the stream
  // is cancelled: the core's end finishes instead of waiting for more chunks.
  size_t before = core_->Calls("/core.BackupService/Upload").size();
  std::istringstream shorter(Bytes(1500));
  st = UploadBackup(C(), Ctx(), "p1", "pw", 2000, StreamSource(shorter));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "读取备份文件错误:EOF");
  EXPECT_FALSE(st.error().IsResponse());
  EXPECT_TRUE(WaitUntil([&] { return core_->Calls("/core.BackupService/Upload").size() == before + 1; }));

  // The last bytes delivered together with the end of input complete the archive.
  std::string archive = Bytes(1030);
  size_t at = 0;
  ByteSource eager = [&](char* buf, size_t n) {
    ReadPiece p;
    p.n = std::min(n, archive.size() - at);
    std::copy_n(archive.data() + at, p.n, buf);
    at += p.n;
    if (at == archive.size()) p.error = Errorf("EOF");
    return p;
  };
  ASSERT_TRUE(UploadBackup(C(), Ctx(), "p1", "pw", 1030, eager));
  EXPECT_EQ(core_->Uploaded(), archive);

  // A caller that gives up stops the upload between chunks.
  Ctx ctx;
  ByteSource cancelling = [&](char*, size_t n) {
    ctx.Cancel();
    return ReadPiece{n, std::nullopt};
  };
  st = UploadBackup(C(), ctx, "p1", "pw", 4096, cancelling);
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), "请求错误, rpc error: code = Canceled desc = context canceled");

  ByteSource broken = [](char*, size_t) { return ReadPiece{0, Errorf("disk error")}; };
  st = UploadBackup(C(), Ctx(), "p1", "pw", 5, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "读取备份文件错误:disk error");
}

TEST_F(BackupCalls, DownloadWritesEveryChunkInOrder) {
  core_->DownloadChunks({"abc", "defg"});
  std::ostringstream out;
  auto st = DownloadBackup(C(), Ctx(), "p1", "b1", "pw", StreamSink(out));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out.str(), "abcdefg");
  auto call = core_->Last("/core.BackupService/Download");
  EXPECT_EQ(call.Request<api::GetOrDeleteRequest>().id(), "b1");
  EXPECT_EQ(call.Metadata("id"), "b1");
  EXPECT_EQ(call.Metadata("password"), "pw");
  EXPECT_EQ(call.Metadata("x-request-project"), "p1");

  core_->DownloadChunks({});
  std::ostringstream none;
  ASSERT_TRUE(DownloadBackup(C(), Ctx(), "", "", "", StreamSink(none)));
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(core_->Last("/core.BackupService/Download").Metadata("x-request-project"), "default");

  core_->DownloadChunks({}, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "failed to get id"));
  st = DownloadBackup(C(), Ctx(), "p1", "b1", "pw", StreamSink(none));
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), "stream.Recv错误, rpc error: code = InvalidArgument desc = failed to get id");

  core_->DownloadChunks({"abc"});
  ByteSink full = [](std::string_view) -> Result<size_t> { return core::Fail(Errorf("no space left")); };
  st = DownloadBackup(C(), Ctx(), "p1", "b1", "pw", full);
  ASSERT_FALSE(st);
  ExpectPlain(st.error(), " w.Write错误, no space left");
}

TEST_F(BackupCalls, RecordAndRunMembers) {
  core_->Reply("/core.BackupService/Export", fakes::OkResponse("run-7"));
  auto id = ExportBackup(C(), Ctx(), "p1", Json{{"name", "nightly"}});
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "run-7");
  EXPECT_EQ(core_->Last("/core.BackupService/Export").Request<api::QueryRequest>().query(), R"({"name":"nightly"})");
  core_->Reply("/core.BackupService/Import", fakes::OkResponse(""));
  id = ImportBackup(C(), Ctx(), "p1", Doc());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  EXPECT_EQ(core_->Last("/core.BackupService/Import").Request<api::QueryRequest>().query(), "null");
  ExpectPlain(ExportBackup(C(), Ctx(), "p1", Unencodable()).error(),
              "序列化查询参数为空, json: unsupported value: NaN");

  core_->Reply("/core.BackupService/Get", fakes::OkResponse(R"({"id":"b1"})"));
  Json b;
  auto raw = GetBackup(C(), Ctx(), "p1", "b1", &b);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"id":"b1"})");
  EXPECT_EQ(b, Json::parse(R"({"id":"b1"})"));
  ExpectPlain(UpdateBackup(C(), Ctx(), "p1", "", Doc(), &b).error(), "id为空");
  core_->Reply("/core.BackupService/Delete", fakes::FailedResponse(5, "备份不存在", "gone"));
  ExpectReplyText(DeleteBackup(C(), Ctx(), "p1", "b1", &b).error(), "备份不存在", "gone");
}

}  // namespace
}  // namespace core::platform::testing
