// A fake platform peer: one instance of a platform service as the registry sees it. Its gRPC server answers any
// full method name through a handler (unary and streams alike: every message the caller sends is collected, then
// the handler's replies are written), its plain HTTP server answers paths through handlers, and both record what
// they receive. Register() writes the instance record under "<namespace>/<name>/<id>" with a kept-alive lease.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "api/api.pb.h"
#include "frame/base/error.h"

namespace core::etcd {
class Client;
class Handle;
}  // namespace core::etcd

namespace core::fakes {

// The etcd client of the tests (CORE_TEST_ETCD_ENDPOINT); fails when the variable is unset or etcd does not answer.
Result<std::shared_ptr<etcd::Client>> TestEtcd();

// A value unique to this process and call, for instance metadata that keeps tests apart in the shared registry.
std::string UniqueWord(const std::string& stem);

struct ReceivedCall {
  std::string method;                                 // "/engine.EngineService/Run"
  std::multimap<std::string, std::string> metadata;  // as received, keys in lower case
  std::vector<std::string> messages;                  // the serialized requests, in order

  // The first value of a metadata key, empty when absent.
  std::string Metadata(const std::string& key) const;
  bool HasMetadata(const std::string& key) const { return metadata.count(key) > 0; }
  template <class M>
  M Request(size_t i = 0) const {
    M m;
    if (i < messages.size()) m.ParseFromString(messages[i]);
    return m;
  }
};

struct HttpCall {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // the raw text after "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const;
  // The decoded value of one query parameter (form decoding: "+" is a space).
  std::string QueryParam(const std::string& name) const;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A successful envelope: status true, code 200, info "ok".
api::Response OkResponse(const std::string& result = "", int64_t count = 0);
// A failed envelope.
api::Response FailedResponse(int32_t code, const std::string& info, const std::string& detail);

class FakePeer {
 public:
  // Fills `replies` with serialized reply messages; a non-OK status answers the call with it.
  using GrpcHandler = std::function<grpc::Status(const ReceivedCall&, std::vector<std::string>* replies)>;
  using HttpHandler = std::function<HttpAnswer(const HttpCall&)>;

  explicit FakePeer(std::string service_name, std::map<std::string, std::string> metadata = {});
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  void OnGrpc(const std::string& full_method, GrpcHandler handler);
  // Every call of the method answers this one message.
  void Reply(const std::string& full_method, const google::protobuf::Message& reply);
  void OnHttp(const std::string& path, HttpHandler handler);

  // Starts the gRPC and HTTP servers on loopback ports. Methods without a handler answer UNIMPLEMENTED, paths
  // without one 404.
  Status Start();
  // Stops both servers (the record stays until Deregister or the lease ends).
  void Stop();

  // The record: {"endpoints":["http://127.0.0.1:P","grpc://127.0.0.1:Q"],"id","metadata","name","version"}.
  std::string Record() const;
  Status Register(std::shared_ptr<etcd::Client> etcd, const std::string& ns = "/microservices");
  Status Deregister();

  std::vector<ReceivedCall> Calls(const std::string& full_method = "") const;
  std::vector<HttpCall> HttpCalls(const std::string& path = "") const;
  void ClearCalls();

  const std::string& Name() const { return name_; }
  const std::string& Id() const { return id_; }
  int GrpcPort() const { return grpc_port_; }
  int HttpPort() const { return http_port_; }

  struct State;

 private:
  void ServeHttp();
  void HandleConnection(int fd);

  std::string name_;
  std::string id_;
  std::map<std::string, std::string> metadata_;
  std::shared_ptr<State> state_;
  int grpc_port_ = 0;
  int http_port_ = 0;
  int http_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread http_thread_;

  std::shared_ptr<etcd::Client> etcd_;
  std::string key_;
  int64_t lease_ = 0;
  std::unique_ptr<etcd::Handle> keep_alive_;
};

}  // namespace core::fakes
