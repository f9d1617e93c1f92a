// Shared pieces of the gRPC server tests: a stand-in caller check, test providers, an in-process server with a
// client channel, and the health and reflection clients.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>

#include "core/core.grpc.pb.h"
#include "frame/grpc/provider.h"
#include "frame/grpc/server.h"
#include "wire/wire.pb.h"

namespace core::grpcserver::testing {

// A stand-in for the token authenticator with the rules of the edge check, on readable tokens: "project:<id>" is a
// project token of <id>, "spm:<any>" a platform token that is exchanged for "project:<metadata project>" (the rest
// of the chain then sees only the project and the new token), anything else a user's token.
Status TestTokenCheck(Ctx& ctx, std::string_view full_method);

// What the test providers saw.
struct Seen {
  std::atomic<int> calls{0};
  std::mutex mu;
  Ctx last;
  std::vector<std::string> uploads;  // the stream provider's: the chunks of each upload read to its end, joined
  void Record(const Ctx& ctx) {
    calls++;
    std::lock_guard lock(mu);
    last = ctx;
  }
  Ctx Last() {
    std::lock_guard lock(mu);
    return last;
  }
  void Uploaded(std::string data) {
    std::lock_guard lock(mu);
    uploads.push_back(std::move(data));
  }
  std::vector<std::string> Uploads() {
    std::lock_guard lock(mu);
    return uploads;
  }
};

// UserService.Get answers by the request id: "missing" fails with the not-found error, "boom" with a plain error,
// "throw" throws, "half" fills the reply and then fails, anything else answers {"name":"Ou+0027Neil"}. Update answers
// the size of `data` in `count`; Query answers a result of the size asked in `query` (decimal text).
class TestUserProvider : public Provider<::core::UserService> {
 public:
  TestUserProvider(const UnaryChain& chain, Seen& seen) : Provider(chain), seen_(seen) {}
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;
  grpc::Status Update(grpc::ServerContextBase* sc, const api::UpdateRequest* req, api::Response* reply) override;
  grpc::Status Query(grpc::ServerContextBase* sc, const api::QueryRequest* req, api::Response* reply) override;

 private:
  Seen& seen_;
};

// AppService.GetToken and Get answer {"reached":true}; Get with the id "wait:<ms>" answers after that long.
class TestAppProvider : public Provider<::core::AppService> {
 public:
  TestAppProvider(const UnaryChain& chain, Seen& seen) : Provider(chain), seen_(seen) {}
  grpc::Status GetToken(grpc::ServerContextBase* sc, const api::TokenRequest* req, api::Response* reply) override;
  grpc::Status Get(grpc::ServerContextBase* sc, const api::GetOrDeleteRequest* req, api::Response* reply) override;

 private:
  Seen& seen_;
};

// The two streams of the schema (BackupService's, the only ones it has), standing for any stream a provider serves
// through ServeStream. Download sends the parts of the request id between commas as its chunks; Upload reads every
// chunk and keeps them joined in Seen::uploads. An id or a chunk "boom" fails with a plain error, "throw" throws.
class TestStreamProvider : public Provider<::core::BackupService> {
 public:
  TestStreamProvider(const UnaryChain& chain, Seen& seen) : Provider(chain), seen_(seen) {}
  grpc::Status Upload(grpc::ServerContext* sc, grpc::ServerReader<::core::UploadFileRequest>* reader,
                      api::Response* reply) override;
  grpc::Status Download(grpc::ServerContext* sc, const api::GetOrDeleteRequest* request,
                        grpc::ServerWriter<::core::DownloadFileResponse>* writer) override;

 private:
  Seen& seen_;
};

// The server under test on 127.0.0.1 (a free port), with the test providers for App and User and, with `streams`,
// the stream provider; every other service keeps its generated defaults.
class TestServer {
 public:
  explicit TestServer(ServerOptions options, bool streams = false);
  ~TestServer();

  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }
  GrpcServer& Server() { return *server_; }
  Seen app_seen;
  Seen user_seen;
  Seen stream_seen;

 private:
  std::unique_ptr<GrpcServer> server_;
  std::unique_ptr<TestAppProvider> app_;
  std::unique_ptr<TestUserProvider> user_;
  std::unique_ptr<TestStreamProvider> streams_;
  std::unique_ptr<ProviderRegistry> registry_;
  std::unique_ptr<GrpcRouter> router_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Options for a test server: loopback, the stand-in check, no translation unless a directory is given.
ServerOptions TestOptions(const std::string& locale_dir = "");

// A client context with metadata pairs.
std::unique_ptr<grpc::ClientContext> WithMetadata(const std::vector<std::pair<std::string, std::string>>& md);
// The metadata of a caller of project p1.
inline const std::vector<std::pair<std::string, std::string>> kP1 = {{"x-request-project", "p1"},
                                                                     {"authorization", "project:p1"}};

// The health service's answer for the whole server.
grpc::Status HealthCheck(const std::shared_ptr<grpc::Channel>& channel, coretest::HealthCheckResponse* out);
// The services that reflection lists.
grpc::Status ReflectionListServices(const std::shared_ptr<grpc::Channel>& channel, std::vector<std::string>* out);
// The file descriptors that reflection gives for a symbol (serialised FileDescriptorProto).
grpc::Status ReflectionFileContaining(const std::shared_ptr<grpc::Channel>& channel, const std::string& symbol,
                                      std::vector<std::string>* out);

// A locale directory with an English bundle only: "100030002" Resource not found, "400" Bad request.
std::string EnglishLocaleDir(const std::string& root);

}  // namespace core::grpcserver::testing
