#include "platform/calls/backup.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "frame/log/log.h"
#include "platform/calls/shapes.h"

namespace core::platform {
namespace {

using calls::Exchange;
using calls::ProjectCall;
using calls::ReplyForm;
using BS = ::core::BackupService;

constexpr size_t kChunk = 1024;
constexpr const char* kPasswordKey = "password";
constexpr const char* kIdKey = "id";

// A run start: encode-first, no decoding; the answer text.
Result<std::string> RunBackup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query,
                              call::Method<BS, api::QueryRequest> method) {
  auto q = call::EncodeQuery(query);
  Status pre = q ? Ok() : Status(core::Fail(q.error()));
  auto build = [&]() -> Result<api::QueryRequest> {
    api::QueryRequest req;
    req.set_query(*q);
    return req;
  };
  auto reply = Exchange(pre, c.CoreClient(), &CoreHolder::GetBackupServiceClient, method, build,
                        ProjectCall(ctx, project_id), ReplyForm::kText);
  if (!reply) return core::Fail(reply.error());
  return reply->result();
}

}  // namespace

ByteSource StreamSource(std::istream& in) {
  return [&in](char* buf, size_t n) {
    ReadPiece p;
    in.read(buf, static_cast<std::streamsize>(n));
    p.n = static_cast<size_t>(in.gcount());
    if (in.bad()) {
      p.error = Errorf("read error");
    } else if (in.eof()) {
      p.error = Errorf("EOF");
    }
    return p;
  };
}

ByteSink StreamSink(std::ostream& out) {
  return [&out](std::string_view block) -> Result<size_t> {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) return core::Fail(Errorf("write error"));
    return block.size();
  };
}

Status QueryBackup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query, Target result) {
  return call::Query(ctx, project_id, c.CoreClient(), &CoreHolder::GetBackupServiceClient, &BS::Stub::Query, query,
                     result);
}

Result<std::string> GetBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                              Target result) {
  auto build = [&]() -> Result<api::GetOrDeleteRequest> {
    api::GetOrDeleteRequest req;
    req.set_id(id);
    return req;
  };
  auto reply =
      Exchange(call::Checks({{id.empty(), call::kIdEmpty}}), c.CoreClient(), &CoreHolder::GetBackupServiceClient,
               &BS::Stub::Get, build, ProjectCall(ctx, project_id), ReplyForm::kText);
  if (!reply) return core::Fail(reply.error());
  if (result.Given()) {
    log::Info("res.GetResult():{}", reply->result());
    if (auto st = call::DecodeResult(*reply, result, call::Decoding::kAlways); !st) return core::Fail(st.error());
  }
  return reply->result();
}

Status DeleteBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id, Target result) {
  return call::Delete(ctx, project_id, c.CoreClient(), &CoreHolder::GetBackupServiceClient, &BS::Stub::Delete, id,
                      result);
}

Status UpdateBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                    const Doc& update_data, Target result) {
  return call::Update(ctx, project_id, c.CoreClient(), &CoreHolder::GetBackupServiceClient, &BS::Stub::Update, id,
                      update_data, result);
}

Result<std::string> ExportBackup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query) {
  return RunBackup(c, ctx, project_id, query, &BS::Stub::Export);
}

Result<std::string> ImportBackup(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& query) {
  return RunBackup(c, ctx, project_id, query, &BS::Stub::Import);
}

Status UploadBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& password, int64_t size,
                    const ByteSource& r) {
  auto stub = call::Lookup(c.CoreClient(), &CoreHolder::GetBackupServiceClient);
  if (!stub) return core::Fail(stub.error());
  auto md = ProjectMetadata(project_id);
  md[kPasswordKey] = password;
  auto cc = GetGrpcContext(ctx, md);
  if (auto ok = CheckGrpcMetadata(cc.metadata); !ok) return core::Fail(call::RequestError(ok.error()));
  auto s = stub->For(ctx);
  if (!s) return core::Fail(call::RequestError(s.error()));
  // Streams carry no per-call time limit; the caller's deadline still applies.
  auto client_ctx = call::MakeGrpcContext(cc, std::nullopt);
  api::Response reply;
  auto writer = (*s)->Upload(client_ctx.get(), &reply);
  if (!writer) return core::Fail(call::RequestError(Errorf("stream not opened")));

  // A failed upload must not leave the core waiting for more chunks: the stream is cancelled and its status read.
  auto abandon = [&](Error e) -> Status {
    client_ctx->TryCancel();
    (void)writer->Finish();
    return core::Fail(std::move(e));
  };

  std::string buf(kChunk, '\0');
  ::core::UploadFileRequest chunk;
  int64_t total = 0;
  while (total < size) {
    // A cancelled caller stops the upload between chunks.
    if (ctx.Done()) {
      auto st = ctx.Cancelled() ? grpc::Status(grpc::StatusCode::CANCELLED, "context canceled")
                                : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
      return abandon(call::RequestError(StatusError(st)));
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), size - total));
    ReadPiece piece = r(buf.data(), want);
    size_t n = std::min(piece.n, want);
    if (n > 0) {
      // What the source gave is sent, also when it came together with the end of input.
      chunk.set_data(buf.data(), n);
      if (!writer->Write(chunk)) {
        auto st = writer->Finish();
        return core::Fail(Errorf("grpc发送备份文件错误:" + StatusText(st)));
      }
      total += static_cast<int64_t>(n);
    }
    if (total >= size) break;
    if (piece.error) return abandon(Errorf("读取备份文件错误:" + piece.error->Text()));
  }
  if (!writer->WritesDone()) {
    auto st = writer->Finish();
    return core::Fail(Errorf("CloseSend错误:" + StatusText(st)));
  }
  // The core answers once it has stored the archive; its failure is the caller's.
  if (auto st = writer->Finish(); !st.ok()) return core::Fail(call::RequestError(StatusError(st)));
  return Ok();
}

Status DownloadBackup(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                      const std::string& password, const ByteSink& w) {
  auto stub = call::Lookup(c.CoreClient(), &CoreHolder::GetBackupServiceClient);
  if (!stub) return core::Fail(stub.error());
  api::GetOrDeleteRequest req;
  req.set_id(id);
  auto md = ProjectMetadata(project_id);
  md[kPasswordKey] = password;
  md[kIdKey] = id;
  auto cc = GetGrpcContext(ctx, md);
  if (auto ok = CheckGrpcMetadata(cc.metadata); !ok) return core::Fail(call::RequestError(ok.error()));
  auto s = stub->For(ctx);
  if (!s) return core::Fail(call::RequestError(s.error()));
  auto client_ctx = call::MakeGrpcContext(cc, std::nullopt);
  auto reader = (*s)->Download(client_ctx.get(), req);
  if (!reader) return core::Fail(call::RequestError(Errorf("stream not opened")));

  ::core::DownloadFileResponse chunk;
  while (reader->Read(&chunk)) {
    log::Info("数据长度:{}", chunk.data().size());
    auto n = w(chunk.data());
    if (!n) {
      // The rest of the archive is not wanted: the stream is cancelled rather than drained.
      client_ctx->TryCancel();
      (void)reader->Finish();
      return core::Fail(NewMsg(" w.Write错误, {}", n.error().Text()));
    }
    log::Info("写入数据长度:{}", *n);
  }
  if (auto st = reader->Finish(); !st.ok()) return core::Fail(NewMsg("stream.Recv错误, {}", StatusText(st)));
  return Ok();
}

}  // namespace core::platform
