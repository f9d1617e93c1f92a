/*
 * Turns gRPC calls on backups into calls of the backup service, the export run, the import entry
 * and the archives. Each unary method runs its body through Serve, checks the call's metadata
 * there and fills the reply after the work has succeeded; a failure goes back as a Status. Uploads
 * and downloads come in through the private archive methods, which share StreamCaller as their
 * gate. An upload lives in a Spool: BeginUpload makes it, chunks are appended, Import hands the
 * finished file to the archives, and its destructor removes the file. The shared state is deps_,
 * set once by the constructor.
 */
#include "backup/backup_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "frame/auth/auther.h"
#include "frame/grpc/token_check.h"
#include "frame/http/multipart.h"
#include "frame/http/server.h"
#include "media/fs_util.h"
#include "media/local_file_server.h"
#include "rpc/reply.h"
#include "sql/query_bytes.h"
#include "util/json_text.h"

namespace core::backup {
namespace {

using grpcserver::kAuthorizationKey;
using grpcserver::kProjectKey;
using grpcserver::MetadataValue;

// Handed on as the client address by uploads, exports and downloads, whatever the peer's own
// address is.
constexpr const char* kGrpcRemoteAddr = "127.0.0.1";

// Tests only that the metadata carries a value; what the token says is read later, by ParseUserID,
// in the methods that need the user.
Status NeedToken(const Ctx& ctx) {
  if (MetadataValue(ctx.metadata, kAuthorizationKey).empty()) return Fail(Errorf("无Token认证信息"));
  return Ok();
}

Status NeedProject(const Ctx& ctx) {
  if (MetadataValue(ctx.metadata, kProjectKey).empty()) return Fail(Errorf("无项目信息"));
  return Ok();
}

// Bytes that stop being taken once they would pass a bound.
class BoundedString {
 public:
  explicit BoundedString(size_t max) : max_(max) {}
  Status Append(std::string_view data) {
    // Compares with the room left instead of adding the sizes, so the sum cannot overflow, and
    // std::min keeps the subtraction from wrapping. With a bound of 10 and 8 bytes held, 2 more
    // are taken, while a piece of 3 is refused whole.
    if (data.size() > max_ - std::min(max_, out_.size())) {
      return Fail(Errorf(fmt::format("备份压缩包超过gRPC消息大小限制[{}]字节", max_)));
    }
    out_.append(data);
    return Ok();
  }
  // Moves the bytes out, so it is meant as the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  size_t max_;
  std::string out_;
};

}  // namespace

// The chunks of one upload in a temporary file of the upload folder, removed when the upload is done.
class BackupProvider::Spool final : public ArchiveSpool {
 public:
  // Takes over the descriptor and the path: both are released by the destructor. The provider is
  // held by reference and has to outlive the spool.
  Spool(const BackupProvider& owner, Caller caller, int fd, std::string path)
      : owner_(owner), caller_(std::move(caller)), fd_(fd), path_(std::move(path)) {}
  ~Spool() override {
    // After Import the descriptor is already closed and set to -1; closing its number again could
    // hit a file opened meanwhile. The unlink does not depend on this, so an upload given up
    // before Import leaves no file either.
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  Status Append(std::string_view chunk) override {
    // size_ grows only behind this check and so never passes the limit, which keeps the
    // subtraction from wrapping.
    if (chunk.size() > kMaxUploadBytes - size_) {
      return Fail(Errorf(fmt::format("failed to Recv:备份压缩包超过{}字节的限制", kMaxUploadBytes)));
    }
    if (auto st = media::WriteAll(fd_, chunk); !st)
      return Fail(Errorf(fmt::format("failed to Recv:{}", st.error().Text())));
    // Counted once the write has succeeded; Import passes this total on as the size of the
    // archive.
    size_ += chunk.size();
    return Ok();
  }

  Status Import(const Ctx& ctx, const std::string& password) override {
    ::close(fd_);
    // Appending ends here. The archive is read through a new handle opened by path, which starts
    // at the first byte and not where the writing stopped.
    fd_ = -1;
    auto file = media::OpenFile(path_);
    if (!file) return Fail(file.error());
    BackupArchive::Upload u;
    u.project = caller_.project;
    u.password = password;
    u.user_id = caller_.user_id;
    u.remote_addr = kGrpcRemoteAddr;
    u.file_name = std::string(kGrpcUploadName);
    // archives is not null here, since BeginUpload makes a spool only after StreamCaller has
    // checked it. The outcome is kept in a variable so that the file is closed on failure as well.
    Status out = owner_.deps_.archives->UploadArchive(ctx, u, **file, static_cast<int64_t>(size_));
    (void)(*file)->Close();
    return out;
  }

 private:
  const BackupProvider& owner_;
  Caller caller_;
  int fd_;
  std::string path_;
  uint64_t size_ = 0;
};

// Bases are built before members, so message_limit is read from deps before deps is moved into
// deps_.
BackupProvider::BackupProvider(const grpcserver::UnaryChain& chain, ProviderDeps deps)
    : BackupArchives(), BackupStreams(chain, *this, deps.message_limit), deps_(std::move(deps)) {}

grpc::Status BackupProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // Read before the metadata checks: a malformed option is reported even when the call has no
    // token.
    auto option = sql::QueryOptionOfBytes(req->query());
    if (!option) return Fail(option.error());
    if (auto st = NeedToken(ctx); !st) return st;
    if (auto st = NeedProject(ctx); !st) return st;
    auto list = deps_.service->Query(ctx, MetadataValue(ctx.metadata, kProjectKey), *option);
    if (!list) return Fail(list.error());
    const Json items = list->Forms();
    // The text is built in full before the reply is touched, and an exception of the encoder
    // becomes an ordinary failure.
    std::string text;
    try {
      text = util::JsonEncode(items);
    } catch (const std::exception& e) {
      return Fail(Errorf(fmt::format("序列化数据错误,{}", e.what())));
    }
    rpc::SetOk(out, text);
    return Ok();
  });
}

grpc::Status BackupProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                 api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    if (auto st = NeedToken(ctx); !st) return st;
    if (auto st = NeedProject(ctx); !st) return st;
    // An id without a row is no failure here: the service gives an empty object, which is answered
    // as a success.
    auto row = deps_.service->Get(ctx, MetadataValue(ctx.metadata, kProjectKey), req->id());
    if (!row) return Fail(row.error());
    std::string text;
    try {
      text = util::JsonEncode(*row);
    } catch (const std::exception& e) {
      return Fail(Errorf(fmt::format("序列化数据错误,{}", e.what())));
    }
    rpc::SetOk(out, text);
    return Ok();
  });
}

grpc::Status BackupProvider::Delete(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                    api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    if (auto st = NeedProject(ctx); !st) return st;
    // Unlike Get, this fails for an id without a row.
    if (auto st = deps_.service->Delete(ctx, MetadataValue(ctx.metadata, kProjectKey), "", "", req->id()); !st) {
      return st;
    }
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status BackupProvider::Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    if (auto st = NeedToken(ctx); !st) return st;
    if (auto st = NeedProject(ctx); !st) return st;
    auto doc = rpc::DecodeJson(req->data());
    if (!doc) return Fail(doc.error());
    // The keys of the document are taken as column names, so anything but an object is refused
    // here. An array, for example, is reported as "json: cannot unmarshal array into Go value of
    // type map[string]interface {}"; the doubled braces in the format print as single ones.
    if (!doc->is_object()) {
      return Fail(Errorf(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                     doc->is_null() ? "null" : doc->type_name())));
    }
    if (auto st = deps_.service->Update(ctx, MetadataValue(ctx.metadata, kProjectKey), req->id(), *doc); !st) {
      return st;
    }
    rpc::SetOkStatus(out);
    return Ok();
  });
}

grpc::Status BackupProvider::Import(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    auto para = rpc::DecodeJson(req->query());
    if (!para) return Fail(para.error());
    if (auto st = NeedProject(ctx); !st) return st;
    if (auto st = NeedToken(ctx); !st) return st;
    auto user = deps_.auther->ParseUserID(ctx, MetadataValue(ctx.metadata, kAuthorizationKey));
    if (!user) return Fail(user.error());
    // Never a pretended start: without a restore there is no run id to answer.
    if (!deps_.import) return Fail(Errorf(std::string(kImportUnavailable)));
    // Calling an empty std::function would throw std::bad_function_call, hence the test above.
    auto id = deps_.import(ctx, MetadataValue(ctx.metadata, kProjectKey), user->user_id, "", *para);
    if (!id) return Fail(id.error());
    rpc::SetOk(out, *id);
    return Ok();
  });
}

grpc::Status BackupProvider::Export(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    // The request is parsed first, so a malformed one fails before the token is looked at.
    auto para = ExportPara::Parse(req->query());
    if (!para) return Fail(para.error());
    if (auto st = NeedProject(ctx); !st) return st;
    if (auto st = NeedToken(ctx); !st) return st;
    auto user = deps_.auther->ParseUserID(ctx, MetadataValue(ctx.metadata, kAuthorizationKey));
    if (!user) return Fail(user.error());
    if (!deps_.exports) return Fail(Errorf("备份导出未配置"));
    auto id =
        deps_.exports->Export(ctx, MetadataValue(ctx.metadata, kProjectKey), user->user_id, kGrpcRemoteAddr, "", *para);
    if (!id) return Fail(id.error());
    rpc::SetOk(out, *id);
    return Ok();
  });
}

// The gate of the three archive methods. A missing authenticator or archive side becomes an error
// here, so code that runs after a success uses deps_.archives without testing it again.
Result<BackupProvider::Caller> BackupProvider::StreamCaller(const Ctx& ctx) const {
  if (auto st = NeedProject(ctx); !st) return Fail(st.error());
  if (auto st = NeedToken(ctx); !st) return Fail(st.error());
  if (!deps_.auther) return Fail(Errorf("解析用户id错误:token authenticator not configured"));
  auto user = deps_.auther->ParseUserID(ctx, MetadataValue(ctx.metadata, kAuthorizationKey));
  if (!user) return Fail(Errorf(fmt::format("解析用户id错误:{}", user.error().Text())));
  if (!deps_.archives) return Fail(Errorf("备份压缩包未配置"));
  return Caller{MetadataValue(ctx.metadata, kProjectKey), user->user_id};
}

Result<std::unique_ptr<ArchiveSpool>> BackupProvider::BeginUpload(const Ctx& ctx) {
  auto caller = StreamCaller(ctx);
  if (!caller) return Fail(caller.error());
  const std::string dir = deps_.upload_dir.empty() ? http::DefaultUploadDir() : deps_.upload_dir;
  auto tf = http::CreateTempFile(dir, "backup-");
  if (!tf) return Fail(tf.error());
  // Descriptor and path pass to the spool, which from now on cleans them up. The project and user
  // are fixed at this point, and Import uses them even though it gets a context of its own.
  return std::unique_ptr<ArchiveSpool>(
      std::make_unique<Spool>(*this, std::move(*caller), tf->first, std::move(tf->second)));
}

Status BackupProvider::CheckDownload(const Ctx& ctx) {
  // Who may download is the method's declared right; here only the call's own parts.
  if (auto caller = StreamCaller(ctx); !caller) return Fail(caller.error());
  return Ok();
}

Result<std::string> BackupProvider::ExportArchive(const Ctx& ctx, const std::string& id, const std::string& password,
                                                  size_t max_bytes) {
  // Checks the caller itself and does not rely on an earlier CheckDownload.
  auto caller = StreamCaller(ctx);
  if (!caller) return Fail(caller.error());
  auto writer = deps_.archives->PrepareDownload(
      ctx, BackupArchive::Download{caller->project, id, password, caller->user_id, kGrpcRemoteAddr});
  if (!writer) return Fail(writer.error());
  // The whole archive is gathered in memory, with max_bytes as the bound. It is returned only when
  // the writer has succeeded, so a partly written archive never reaches the caller.
  BoundedString out(max_bytes);
  if (auto st = (*writer)([&out](std::string_view data) { return out.Append(data); }); !st) return Fail(st.error());
  return out.Take();
}

}  // namespace core::backup
