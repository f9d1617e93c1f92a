// The base of the server side of every core service (the classes of frame/grpc/service_bases.h, written from the
// schema at build time): it registers each unary method as a callback of the library and each stream as a
// synchronous handler.
//
// A unary call is received by one of the library's polling threads, which runs its handler itself and goes back to
// polling: no thread hand-off and no wake-up between receiving a call and answering it. Handlers block (SQL, Redis,
// other services), so while too few of those threads would be left polling the handler moves to a thread of its
// own (see RunUnary); the library keeps a fixed number of them, and a server whose every polling thread waited in a
// handler would receive nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "frame/base/error.h"

namespace core::grpcserver {

namespace unary {
// Where a call's handler runs: on the calling thread, on a handler thread, or nowhere, when as many handlers run as
// the thread ceiling allows.
enum class Place : std::uint8_t { kHere, kThread, kRefused };
// The answer of a handler that threw, from its catch block: INTERNAL "unknown request error", logged.
grpc::Status Failed() noexcept;
// The answer of a call past the ceiling: RESOURCE_EXHAUSTED, as the synchronous server's.
grpc::Status Exhausted();

template <class Handler>
grpc::Status Guarded(const Handler& handler) {
  try {
    return handler();
  } catch (...) {
    return Failed();
  }
}
}  // namespace unary

// Threads for the handlers that cannot run where their call was received: started as they are needed, ended after
// a while without work; the destructor lets the queued tasks run and joins every thread.
class HandlerThreads {
 public:
  HandlerThreads() = default;
  ~HandlerThreads();
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Hands the task to a thread (and takes it); false, leaving it, when no thread was idle and none could be started.
  // The callers bound the threads: never more run than unary handlers are admitted.
  bool Run(std::function<void()>& task);
  int Threads();

 private:
  void Loop();
  void JoinEnded();  // with mu_ held

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that ended after a while without work, to be joined
  int idle_ = 0;
  bool stopping_ = false;
};

// What one server's unary calls did so far: run on the receiving thread, moved to a handler thread and refused
// past the ceiling.
struct UnaryRuns {
  long long in_place = 0;
  long long moved = 0;
  long long refused = 0;
  long long handler_threads = 0;  // the server's handler threads now, busy or idle
};

// The admission of one server's unary calls: how many handlers run (at most `ceiling`, in place and on handler
// threads together), the server's own handler threads and its counts. Each GrpcServer owns one for as long as it
// serves, so a second server in the process, its failed start or its stop never touches another's calls.
//
// Only the number of handlers running in place is counted for the whole process: those run on the library's
// callback threads, and the library keeps one set of them for every server of the process (see InPlaceLimit in
// service_base.cpp), so two servers that each kept "one thread polling" for themselves could together hold them all.
class UnaryAdmission {
 public:
  explicit UnaryAdmission(int ceiling);
  ~UnaryAdmission();
  UnaryAdmission(const UnaryAdmission&) = delete;
  UnaryAdmission& operator=(const UnaryAdmission&) = delete;

  // Counts the call among the running ones unless it is refused; every admitted call is followed by Done.
  unary::Place Admit();
  void Done(unary::Place place);
  // Hands the task to this server's handler threads (and takes it); false, leaving it, when no thread could be had.
  bool MoveToThread(std::function<void()>& task);
  UnaryRuns Counts();

 private:
  const int ceiling_;
  std::atomic<int> running_{0};  // admitted handlers running now
  std::atomic<long long> here_{0};
  std::atomic<long long> moved_{0};
  std::atomic<long long> refused_{0};
  // Last, so that it goes first: its destructor lets the queued tasks end, and they still count themselves done.
  HandlerThreads threads_;
};

// Runs `handler` (grpc::Status()) for a unary call on the calling thread while enough of the library's polling
// threads are left free, else on a handler thread of the server, and finishes the call with its status. An
// exception out of the handler answers INTERNAL "unknown request error"; a call past the server's thread ceiling is
// refused with RESOURCE_EXHAUSTED rather than queued. Without an admission (a service no started server serves)
// the handler runs in place.
template <class Handler>
grpc::ServerUnaryReactor* RunUnary(grpc::CallbackServerContext* sc, UnaryAdmission* admission, const Handler& handler) {
  grpc::ServerUnaryReactor* reactor = sc->DefaultReactor();
  if (admission == nullptr) {
    reactor->Finish(unary::Guarded(handler));
    return reactor;
  }
  const unary::Place place = admission->Admit();
  if (place == unary::Place::kRefused) {
    reactor->Finish(unary::Exhausted());
  } else if (place == unary::Place::kHere) {
    reactor->Finish(unary::Guarded(handler));
    admission->Done(place);
  } else {
    // The task counts itself done on the handler thread: the server joins those threads before its admission goes.
    std::function<void()> task = [reactor, admission, handler] {
      reactor->Finish(unary::Guarded(handler));
      admission->Done(unary::Place::kThread);
    };
    // No thread to be had: the call runs here.
    if (!admission->MoveToThread(task)) task();
  }
  return reactor;
}

class ServiceBase : public grpc::Service {
 protected:
  ServiceBase() = default;

  template <class Self, class Request, class Response>
  void AddUnary(const char* name, grpc::Status (Self::*method)(grpc::ServerContextBase*, const Request*, Response*)) {
    AddMethod(new grpc::internal::RpcServiceMethod(name, grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    auto* self = static_cast<Self*>(this);
    MarkMethodCallback(count_++,
                       new grpc::internal::CallbackUnaryHandler<Request, Response>(
                           [this, self, method](grpc::CallbackServerContext* sc, const Request* req, Response* reply) {
                             return RunUnary(sc, admission_.load(std::memory_order_acquire),
                                             [=] { return (self->*method)(sc, req, reply); });
                           }));
  }

  template <class Self, class Request, class Response>
  void AddClientStream(const char* name,
                       grpc::Status (Self::*method)(grpc::ServerContext*, grpc::ServerReader<Request>*, Response*)) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        name, grpc::internal::RpcMethod::CLIENT_STREAMING,
        new grpc::internal::ClientStreamingHandler<Self, Request, Response>(
            [method](Self* self, grpc::ServerContext* sc, grpc::ServerReader<Request>* reader, Response* reply) {
              return (self->*method)(sc, reader, reply);
            },
            static_cast<Self*>(this))));
    ++count_;
  }

  template <class Self, class Request, class Response>
  void AddServerStream(const char* name, grpc::Status (Self::*method)(grpc::ServerContext*, const Request*,
                                                                      grpc::ServerWriter<Response>*)) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        name, grpc::internal::RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<Self, Request, Response>(
            [method](Self* self, grpc::ServerContext* sc, const Request* req, grpc::ServerWriter<Response>* writer) {
              return (self->*method)(sc, req, writer);
            },
            static_cast<Self*>(this))));
    ++count_;
  }

  // The answer of a method no provider serves: UNIMPLEMENTED "method <Name> not implemented", which the platform's
  // clients rely on.
  static grpc::Status Unimplemented(std::string_view method);

 public:
  // The server that registers the service hands it its admission before it starts serving and takes it back once
  // it has stopped. One server at a time: a service another server serves is refused, since its calls would be
  // counted against, and moved onto the threads of, whichever server bound it last.
  Status ServeWith(UnaryAdmission* admission);
  void Release(UnaryAdmission* admission);

 private:
  int count_ = 0;
  std::atomic<UnaryAdmission*> admission_{nullptr};
};

}  // namespace core::grpcserver
