#include "fixture.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "rpc/reply.h"

namespace core::grpcserver::testing {

Status TestTokenCheck(Ctx& ctx, std::string_view) {
  const std::string token = ctx.token;
  if (token.empty()) return Fail(Errorf("元数据中无Token认证信息"));
  if (token.starts_with("spm:")) {
    // The assignment replaces the whole metadata, so whatever other pairs the caller sent are gone
    // from here on. With project p1 exactly two remain: the project key with "p1" and the
    // authorization key with "project:p1".
    ctx.metadata = {{std::string(kProjectKey), ctx.project_id},
                    {std::string(kAuthorizationKey), "project:" + ctx.project_id}};
    return Ok();
  }
  if (token.starts_with("project:")) {
    // Must come before the comparison: a bare "project:" has an empty remainder, which would equal
    // an empty project id and pass.
    if (ctx.project_id.empty()) return Fail(Errorf("元数据中无项目id信息"));
    // 8 is the length of "project:", so "project:p1" leaves "p1" to compare.
    if (token.substr(8) != ctx.project_id) return Fail(Errorf("元数据中项目id与认证中项目id不一致"));
    return Ok();
  }
  return Fail(Errorf("未知token类型"));
}

grpc::Status TestUserProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                   api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    seen_.Record(ctx);
    const std::string& id = req->id();
    if (id == "missing") return Fail(errs::NotFound());
    if (id == "boom") return Fail(Errorf("boom"));
    // Leaves the handler as an exception, not as a Status, so it exercises how Serve deals with a
    // throwing provider.
    if (id == "throw") throw std::runtime_error("provider exploded");
    if (id == "half") {
      // The reply is filled before the failure so that a test can see what the caller gets when a
      // handler has already written a result.
      rpc::SetOkJson(out, Json{{"half", 1}});
      return Fail(errs::NotFound());
    }
    rpc::SetOkJson(out, Json{{"name", "Ou+0027Neil"}});
    return Ok();
  });
}

grpc::Status TestUserProvider::Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req,
                                      api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    seen_.Record(ctx);
    rpc::SetOk(out, {}, static_cast<int64_t>(req->data().size()));
    return Ok();
  });
}

grpc::Status TestUserProvider::Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    seen_.Record(ctx);
    // A query of "5" gives "xxxxx". Text that doesn't start with a number makes stoul throw, which
    // ends the handler like the "throw" id of Get.
    rpc::SetOk(out, std::string(std::stoul(req->query()), 'x'));
    return Ok();
  });
}

grpc::Status TestAppProvider::GetToken(grpc::ServerContextBase* sc, const api::TokenRequest* req,
                                       api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    seen_.Record(ctx);
    rpc::SetOkJson(out, Json{{"reached", true}});
    return Ok();
  });
}

grpc::Status TestAppProvider::Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req,
                                  api::Response* reply) {
  return Serve(sc, __func__, *req, reply, [&](Ctx& ctx, api::Response& out) -> Status {
    seen_.Record(ctx);
    // "wait:250" leaves "250" after the five characters of the prefix and sleeps 250 ms on the
    // handler's thread. The call is recorded before the sleep, so a test can tell that it has
    // arrived while it is still unanswered.
    if (req->id().starts_with("wait:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req->id().substr(5))));
    }
    rpc::SetOkJson(out, Json{{"reached", true}});
    return Ok();
  });
}

namespace {

// The request id's or a chunk's word for a failure of the stream method.
Status StreamFailure(const std::string& word) {
  if (word == "boom") return Fail(Errorf("boom"));
  if (word == "throw") throw std::runtime_error("stream exploded");
  return Ok();
}

}  // namespace

// Chunks "ab" and "cd" end up as the one entry "abcd", and a stream without chunks adds an empty
// string. An entry appears only after the read loop has ended: a failing chunk returns or throws
// out of it, and the parts gathered so far are dropped.
grpc::Status TestStreamProvider::Upload(grpc::ServerContext* sc, grpc::ServerReader<::core::UploadFileRequest>* reader,
                                        api::Response*) {
  return ServeStream(sc, __func__, [&](Ctx& ctx) -> Status {
    seen_.Record(ctx);
    std::string data;
    ::core::UploadFileRequest chunk;
    while (reader->Read(&chunk)) {
      if (auto st = StreamFailure(chunk.data()); !st) return st;
      data += chunk.data();
    }
    seen_.Uploaded(std::move(data));
    return Ok();
  });
}

grpc::Status TestStreamProvider::Download(grpc::ServerContext* sc, const api::GetOrDeleteRequest* request,
                                          grpc::ServerWriter<::core::DownloadFileResponse>* writer) {
  return ServeStream(sc, __func__, [&](Ctx& ctx) -> Status {
    seen_.Record(ctx);
    // The whole id is compared, not its parts: "boom" fails before anything is sent, while
    // "a,boom" sends both words as ordinary chunks.
    if (auto st = StreamFailure(request->id()); !st) return st;
    std::string_view rest = request->id();
    while (!rest.empty()) {
      // Without a comma find gives npos, which min turns into the length of the rest, so the last
      // part is sent whole. For "a,b" the first round sends "a" and drops two characters; the
      // second finds no comma, sends "b" and leaves nothing. "a,,b" has an empty chunk in the
      // middle, "a," has none at its end, and an empty id sends no chunk.
      const size_t comma = std::min(rest.find(','), rest.size());
      ::core::DownloadFileResponse chunk;
      chunk.set_data(std::string(rest.substr(0, comma)));
      // Write returns false once the stream is broken, so there is no point in sending the rest.
      if (!writer->Write(chunk)) return Fail(Errorf("failed to Send"));
      // After the last part comma + 1 is one past the end, and remove_prefix with more than the
      // view holds is undefined; min limits it.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return Ok();
  });
}

ServerOptions TestOptions(const std::string& locale_dir) {
  ServerOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so servers of parallel tests don't collide; the real
  // number comes from Port() after the start.
  o.port = 0;
  o.locale_dir = locale_dir;
  o.token_check = TestTokenCheck;
  return o;
}

// The order matters: the providers and the registry take the server's chain, the router takes the
// filled registry, and the channel needs the port of a started server. Any step that fails throws,
// so a constructed TestServer is a running one.
TestServer::TestServer(ServerOptions options, bool streams) {
  auto created = GrpcServer::Create(std::move(options));
  if (!created) throw std::runtime_error("server: " + created.error().Text());
  server_ = std::move(*created);
  app_ = std::make_unique<TestAppProvider>(server_->Chain(), app_seen);
  user_ = std::make_unique<TestUserProvider>(server_->Chain(), user_seen);
  registry_ = std::make_unique<ProviderRegistry>(server_->Chain());
  // The edge's own tests: every method for any caller (no rights check is installed here).
  auto all = [](std::string_view service) {
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
    ProviderRegistry::MethodRights out;
    // An unknown service name gives a null descriptor and therefore an empty list. The name is
    // text beside the service type given to Add, so the two have to be changed together.
    for (int i = 0; desc && i < desc->method_count(); ++i) out.emplace_back(desc->method(i)->name(), Who::kAnyCaller);
    return out;
  };
  if (!registry_->Add<::core::AppService>(app_.get(), all("core.AppService")) ||
      !registry_->Add<::core::UserService>(user_.get(), all("core.UserService"))) {
    throw std::runtime_error("providers");
  }
  if (streams) {
    streams_ = std::make_unique<TestStreamProvider>(server_->Chain(), stream_seen);
    if (!registry_->Add<::core::BackupService>(streams_.get(), all("core.BackupService")))
      throw std::runtime_error("providers");
  }
  router_ = std::make_unique<GrpcRouter>(*registry_);
  auto started = server_->Start(*router_);
  if (!started) throw std::runtime_error("start: " + started.error().Text());
  grpc::ChannelArguments args;
  // A gRPC client accepts messages of up to 4 MB by default; 64 MiB leaves room for the large
  // results a test can ask of Query.
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  channel_ = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", server_->Port()),
                                       grpc::InsecureChannelCredentials(), args);
}

// Channel() hands out shared copies, so the reset drops only this object's hold: a test that keeps
// a copy or a stub keeps the channel alive past it.
TestServer::~TestServer() {
  channel_.reset();  // the client side goes first, so no connection is left for the server to wait on
  // Stops before the members go: the router, registry and providers are destroyed ahead of
  // server_, and calls must not reach them by then.
  server_->Stop();
}

std::unique_ptr<grpc::ClientContext> WithMetadata(const std::vector<std::pair<std::string, std::string>>& md) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  for (const auto& [k, v] : md) ctx->AddMetadata(k, v);
  // The 30 seconds run from here, not from the start of the call; a call that hangs then ends with
  // DEADLINE_EXCEEDED instead of blocking the test. A context serves one call only.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

grpc::Status HealthCheck(const std::shared_ptr<grpc::Channel>& channel, coretest::HealthCheckResponse* out) {
  static const grpc::internal::RpcMethod method("/grpc.health.v1.Health/Check",
                                                grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext ctx;
  // Left empty on purpose: in the health protocol an empty service name asks about the server as a
  // whole.
  coretest::HealthCheckRequest req;
  return grpc::internal::BlockingUnaryCall<coretest::HealthCheckRequest, coretest::HealthCheckResponse,
                                           grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(
      channel.get(), method, &ctx, req, out);
}

namespace {

// Asks one question over a method that is a two-way stream: it writes the request, closes its
// sending side so the server knows no more will come, reads a single answer and collects the
// status.
grpc::Status Reflect(const std::shared_ptr<grpc::Channel>& channel, const coretest::ReflectionRequest& req,
                     coretest::ReflectionResponse* out) {
  static const grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                                grpc::internal::RpcMethod::BIDI_STREAMING);
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<coretest::ReflectionRequest, coretest::ReflectionResponse>> stream(
      grpc::internal::ClientReaderWriterFactory<coretest::ReflectionRequest, coretest::ReflectionResponse>::Create(
          channel.get(), method, &ctx));
  stream->Write(req);
  stream->WritesDone();
  bool got = stream->Read(out);
  grpc::Status st = stream->Finish();
  // A stream that ends well without an answer would leave `out` empty and look like a valid empty
  // result, so it becomes an error. A failed status is passed on as it is.
  if (st.ok() && !got) return grpc::Status(grpc::StatusCode::DATA_LOSS, "no reflection answer");
  return st;
}

}  // namespace

grpc::Status ReflectionListServices(const std::shared_ptr<grpc::Channel>& channel, std::vector<std::string>* out) {
  coretest::ReflectionRequest req;
  req.set_list_services("*");
  coretest::ReflectionResponse resp;
  auto st = Reflect(channel, req, &resp);
  if (!st.ok()) return st;
  // Names are appended, so earlier content of `out` stays; when the call fails it is not touched.
  for (const auto& s : resp.list_services_response().service()) out->push_back(s.name());
  return st;
}

grpc::Status ReflectionFileContaining(const std::shared_ptr<grpc::Channel>& channel, const std::string& symbol,
                                      std::vector<std::string>* out) {
  coretest::ReflectionRequest req;
  req.set_file_containing_symbol(symbol);
  coretest::ReflectionResponse resp;
  auto st = Reflect(channel, req, &resp);
  if (!st.ok()) return st;
  // Reflection reports an unknown symbol inside the answer while the stream itself ends OK.
  // Whatever error the answer carries becomes NOT_FOUND here, with its message kept.
  if (resp.has_error_response()) return grpc::Status(grpc::StatusCode::NOT_FOUND, resp.error_response().error_message());
  for (const auto& f : resp.file_descriptor_response().file_descriptor_proto()) out->push_back(f);
  return st;
}

std::string EnglishLocaleDir(const std::string& root) {
  std::string dir = root + "/locales";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the caller gets the directory. An existing en.yaml is overwritten.
  std::ofstream(dir + "/en.yaml") << "\"100030002\": \"Resource not found\"\n\"400\": \"Bad request\"\n";
  return dir;
}

}  // namespace core::grpcserver::testing
