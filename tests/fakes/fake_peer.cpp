/*
 * Plays a remote service for tests: on two loopback ports it answers gRPC and HTTP calls with
 * handlers a test installs, and records what arrived. The gRPC callbacks and one HTTP thread share
 * the handler maps and call lists, guarded by one mutex; a handler is copied out and run after the
 * lock is released. Start opens the ports, and only then can Register publish their addresses in
 * etcd under a lease. The destructor withdraws that record before it stops the servers.
 */
#include "fakes/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <cctype>
#include <cstdlib>

#include "frame/etcd/etcd.h"

namespace core::fakes {

// Shared by the peer and the calls in progress. The mutex covers the handler maps and the call
// lists; the service and the server are handled by Start and Stop without it.
struct FakePeer::State {
  mutable std::mutex mu;
  std::map<std::string, GrpcHandler> grpc_handlers;
  std::map<std::string, HttpHandler> http_handlers;
  std::vector<ReceivedCall> calls;
  std::vector<HttpCall> http_calls;
  // Declared before the server, so it is destroyed after it: the server holds only a raw pointer
  // to this service.
  std::unique_ptr<grpc::CallbackGenericService> generic;
  std::unique_ptr<grpc::Server> server;
};

namespace {

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 may have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A buffer may consist of several slices, which are joined in order. A buffer that cannot be
// dumped gives an empty text.
std::string ToString(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Turns "a%20b+c" into "a b c". A percent sign without two characters after it, as in "%4", is
// copied as it stands.
std::string FormDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      // Passes over the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every call: collect what the caller sends until it half-closes, record it, answer with the handler's replies.
class Reactor : public grpc::ServerGenericBidiReactor {
 public:
  // Metadata keys are stored in lower case. The first read is started here, and each later one
  // from OnReadDone, so one read at a time uses in_.
  Reactor(std::shared_ptr<FakePeer::State> state, grpc::GenericCallbackServerContext* ctx) : state_(std::move(state)) {
    call_.method = ctx->method();
    for (const auto& [k, v] : ctx->client_metadata()) {
      call_.metadata.emplace(Lower(std::string(k.data(), k.size())), std::string(v.data(), v.size()));
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    // True means that a message has arrived. False means that no more will come, and only then is
    // the call recorded and answered.
    if (ok) {
      call_.messages.push_back(ToString(in_));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    FakePeer::GrpcHandler handler;
    {
      // The lock covers the record and the lookup but not the handler's run, so a handler may
      // itself call OnGrpc or Calls on the peer without deadlock.
      std::lock_guard lk(state_->mu);
      // Recorded before any answer goes out, so a caller that has its reply can already find the
      // call, and calls to methods without a handler are listed too.
      state_->calls.push_back(call_);
      if (auto it = state_->grpc_handlers.find(call_.method); it != state_->grpc_handlers.end()) handler = it->second;
    }
    if (handler) {
      status_ = handler(call_, &replies_);
    } else {
      status_ = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + call_.method + " not implemented");
    }
    // A failed call sends no messages, even if the handler had queued some before it failed; Next
    // then goes straight to the final status.
    if (!status_.ok()) replies_.clear();
    Next();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    ++sent_;
    Next();
  }

  // gRPC makes this its last callback on the object, so the reactor that CreateReactor allocated
  // can free itself here, which also drops its hold on the state.
  void OnDone() override { delete this; }

 private:
  // Sends one reply and returns; OnWriteDone counts it and comes back here. With two replies,
  // sent_ goes 0, 1, 2 and the status follows. No replies means the status at once.
  void Next() {
    if (sent_ < replies_.size()) {
      grpc::Slice slice(replies_[sent_]);
      // Kept in a member because the write still needs the buffer after this method has returned.
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
      return;
    }
    Finish(status_);
  }

  std::shared_ptr<FakePeer::State> state_;
  ReceivedCall call_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::vector<std::string> replies_;
  size_t sent_ = 0;
  grpc::Status status_;
};

// The state owns this service, so the service only observes the state: a strong reference here would make a cycle
// that keeps the state, its handlers and everything they capture alive after the peer is gone.
class Generic : public grpc::CallbackGenericService {
 public:
  explicit Generic(std::weak_ptr<FakePeer::State> state) : state_(std::move(state)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The peer stops its server before it lets go of the state, so the state is always there while calls arrive.
    return new Reactor(state_.lock(), ctx);
  }

 private:
  std::weak_ptr<FakePeer::State> state_;
};

// Gives only the reason phrase; the numeric code is written by the caller, so an unlisted code
// still goes out correctly, with "Status" as its phrase.
std::string StatusLine(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

Result<std::shared_ptr<etcd::Client>> TestEtcd() {
  const char* ep = std::getenv("CORE_TEST_ETCD_ENDPOINT");
  // Unset and empty are treated alike, and the error tells the developer how to get the variable.
  if (ep == nullptr || *ep == '\0') {
    return Fail(Errorf("CORE_TEST_ETCD_ENDPOINT is not set: run `source <(scripts/services.sh env)` and start etcd"));
  }
  etcd::Options opts;
  opts.endpoints = {ep};
  opts.dial_timeout_seconds = 10;
  return etcd::NewConn(opts);
}

std::string UniqueWord(const std::string& stem) {
  // Tells apart words made by one process, even within one clock tick; the process id tells apart
  // processes that run side by side.
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}-{}", stem, ::getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007, n++);
}

// The key is compared as given, and the reactor stores keys in lower case, so it must be passed in
// lower case. HttpCall::Header lowers the name itself.
std::string ReceivedCall::Metadata(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : it->second;
}

std::string HttpCall::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Splits at & and = before decoding, so an encoded %26 stays part of its value. For "a=1&b=x%20y",
// b gives "x y". The first match wins, and a missing parameter looks the same as an empty one.
std::string HttpCall::QueryParam(const std::string& name) const {
  size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = part.find('=');
    // Without an equals sign, eq is npos and the whole part is taken as the name, so a bare "flag"
    // is found and has an empty value.
    if (FormDecode(part.substr(0, eq)) == name) return eq == std::string::npos ? "" : FormDecode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

api::Response OkResponse(const std::string& result, int64_t count) {
  api::Response r;
  r.set_status(true);
  r.set_code(200);
  r.set_info("ok");
  r.set_result(result);
  r.set_count(count);
  return r;
}

api::Response FailedResponse(int32_t code, const std::string& info, const std::string& detail) {
  api::Response r;
  r.set_status(false);
  r.set_code(code);
  r.set_info(info);
  r.set_detail(detail);
  return r;
}

// The id is built from name_ because service_name has already been moved from, which requires
// name_ to be declared before id_ in the class.
FakePeer::FakePeer(std::string service_name, std::map<std::string, std::string> metadata)
    : name_(std::move(service_name)),
      id_(UniqueWord("fake-" + name_)),
      metadata_(std::move(metadata)),
      state_(std::make_shared<State>()) {}

// The record leaves etcd while the ports still answer, so nobody is pointed at a server that has
// already stopped.
FakePeer::~FakePeer() {
  (void)Deregister();
  Stop();
}

// Replaces an earlier handler for the method. A call that has already looked up its handler
// finishes with the old one.
void FakePeer::OnGrpc(const std::string& full_method, GrpcHandler handler) {
  std::lock_guard lk(state_->mu);
  state_->grpc_handlers[full_method] = std::move(handler);
}

void FakePeer::Reply(const std::string& full_method, const google::protobuf::Message& reply) {
  // Serialised now and captured by value, so the message may change or go away afterwards without
  // affecting the replies.
  std::string bytes = reply.SerializeAsString();
  OnGrpc(full_method, [bytes](const ReceivedCall&, std::vector<std::string>* out) {
    out->push_back(bytes);
    return grpc::Status::OK;
  });
}

// The key is the path without its query string, because that is what HandleConnection looks up.
void FakePeer::OnHttp(const std::string& path, HttpHandler handler) {
  std::lock_guard lk(state_->mu);
  state_->http_handlers[path] = std::move(handler);
}

Status FakePeer::Start() {
  state_->generic = std::make_unique<Generic>(state_);
  grpc::ServerBuilder b;
  // Port 0 lets the system choose, and the chosen number is written to grpc_port_ once the server
  // starts. It is still 0 if the port could not be bound.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port_);
  b.RegisterCallbackGenericService(state_->generic.get());
  state_->server = b.BuildAndStart();
  if (!state_->server || grpc_port_ == 0) return Fail(Errorf("fake " + name_ + ": gRPC server did not start"));

  http_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(http_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port is 0 and the system picks one at bind; getsockname then reads the real
  // number back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(http_fd_, 64) != 0) {
    return Fail(Errorf("fake " + name_ + ": HTTP server did not start"));
  }
  socklen_t len = sizeof a;
  ::getsockname(http_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  http_port_ = ntohs(a.sin_port);
  // Must be cleared before the thread starts, or after an earlier Stop the serving loop would end
  // at once.
  stopping_ = false;
  http_thread_ = std::thread([this] { ServeHttp(); });
  return Ok();
}

// The thread is joined before its socket is closed, so it never polls a closed descriptor. Each
// step checks whether there is anything to do, so the destructor may call this after a test
// already has.
void FakePeer::Stop() {
  stopping_ = true;
  if (http_thread_.joinable()) http_thread_.join();
  if (http_fd_ >= 0) ::close(http_fd_);
  http_fd_ = -1;
  if (state_->server) {
    // Calls still running after two seconds are cancelled, so a stuck call does not hold up the
    // test indefinitely.
    state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    state_->server->Wait();
    state_->server.reset();
  }
}

void FakePeer::ServeHttp() {
  while (!stopping_) {
    pollfd p{http_fd_, POLLIN, 0};
    // The short wait lets an idle loop notice stopping_ within about 50 ms, which a blocking
    // accept would not. Connections are handled one by one on this thread.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(http_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    HandleConnection(fd);
    ::close(fd);
  }
}

// Serves one request per connection: reads head and body, records the call, runs the handler and
// answers with Connection: close.
void FakePeer::HandleConnection(int fd) {
  std::string in;
  char buf[8192];
  size_t header_end = std::string::npos;
  auto read_more = [&]() -> bool {
    pollfd p{fd, POLLIN, 0};
    // Gives up after five seconds of silence; a closed connection and a read error count as the
    // end as well.
    if (::poll(&p, 1, 5000) <= 0) return false;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  // The head may arrive in pieces, so the search is repeated after each read. If it never
  // completes, nothing is recorded or answered.
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  HttpCall call;
  std::string head = in.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
  // "/a?x=1", split below into path "/a" and query "x=1".
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  call.method = request_line.substr(0, sp1);
  call.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = call.target.find('?');
  call.path = call.target.substr(0, q);
  call.query = q == std::string::npos ? "" : call.target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    // Only the first colon separates, so a value such as a host with a port stays whole. Names are
    // lowered for Header, and a repeated header keeps its last value.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      call.headers[Lower(line.substr(0, colon))] = v;
    }
    if (e == std::string::npos) break;
    pos = e + 2;
  }
  size_t length = 0;
  if (auto cl = call.headers.find("content-length"); cl != call.headers.end()) length = std::stoul(cl->second);
  // The body starts 4 bytes after header_end, and part of it may have come with the head. With 120
  // bytes read and header_end at 76, 40 body bytes are already there.
  while (in.size() - (header_end + 4) < length) {
    if (!read_more()) break;
  }
  call.body = in.substr(header_end + 4, length);

  HttpHandler handler;
  {
    std::lock_guard lk(state_->mu);
    state_->http_calls.push_back(call);
    if (auto it = state_->http_handlers.find(call.path); it != state_->http_handlers.end()) handler = it->second;
  }
  // A path without a handler gets a 404, but the call is on record by then.
  HttpAnswer ans = handler ? handler(call) : HttpAnswer{404, R"({"code":404,"message":"not found"})"};
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                ans.status, StatusLine(ans.status), ans.content_type, ans.body.size());
  // A 204 answer has no body in HTTP, so whatever the handler put there is not sent.
  if (ans.status != 204) out += ans.body;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// Contains both port numbers, so it is meaningful only after Start.
std::string FakePeer::Record() const {
  Json j = {{"id", id_},
            {"name", name_},
            {"version", ""},
            {"metadata", metadata_},
            {"endpoints",
             {fmt::format("http://127.0.0.1:{}", http_port_), fmt::format("grpc://127.0.0.1:{}", grpc_port_)}}};
  return j.dump();
}

Status FakePeer::Register(std::shared_ptr<etcd::Client> etcd, const std::string& ns) {
  if (!etcd) return Fail(Errorf("no etcd client"));
  etcd_ = std::move(etcd);
  Ctx ctx = Ctx().WithTimeout(std::chrono::seconds(10));
  // The lease bounds how long the record can outlive a test process that dies without
  // deregistering, because renewals stop with the process.
  auto lease = etcd_->Grant(ctx, 15);
  if (!lease) return Fail(lease.error());
  lease_ = lease->id;
  // The id is unique per peer, so several peers of the same name can be registered side by side.
  key_ = ns + "/" + name_ + "/" + id_;
  if (auto st = etcd_->Put(ctx, key_, Record(), lease_); !st) return st;
  keep_alive_ = etcd_->KeepAlive(lease_, [](const Error&) {});
  return Ok();
}

Status FakePeer::Deregister() {
  // Nothing was registered or it is already withdrawn, so a repeated call, such as the
  // destructor's, does nothing.
  if (!etcd_ || key_.empty()) return Ok();
  // Renewal ends before the lease is revoked further down.
  keep_alive_.reset();
  Ctx ctx = Ctx().WithTimeout(std::chrono::seconds(10));
  // The result is held back until the lease is revoked and the key cleared, so a failed delete
  // does not skip those steps.
  auto del = etcd_->Delete(ctx, key_);
  (void)etcd_->Revoke(ctx, lease_);
  key_.clear();
  if (!del) return Fail(del.error());
  return Ok();
}

// Returns copies, so a test can examine them without the lock while more calls arrive. An empty
// method name selects all calls.
std::vector<ReceivedCall> FakePeer::Calls(const std::string& full_method) const {
  std::lock_guard lk(state_->mu);
  if (full_method.empty()) return state_->calls;
  std::vector<ReceivedCall> out;
  for (const auto& c : state_->calls) {
    if (c.method == full_method) out.push_back(c);
  }
  return out;
}

std::vector<HttpCall> FakePeer::HttpCalls(const std::string& path) const {
  std::lock_guard lk(state_->mu);
  if (path.empty()) return state_->http_calls;
  std::vector<HttpCall> out;
  for (const auto& c : state_->http_calls) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

// Forgets the records of both protocols under one lock; the installed handlers stay in place.
void FakePeer::ClearCalls() {
  std::lock_guard lk(state_->mu);
  state_->calls.clear();
  state_->http_calls.clear();
}

}  // namespace core::fakes
