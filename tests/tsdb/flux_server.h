// A loopback stand-in for the Flux query endpoint of an InfluxDB 2 server (no InfluxDB 2 server is packaged for
// the distribution these tests run on). It records every request it receives and answers as the server does:
// annotated CSV, the server's error tables, and for a wrong login status 401 with its JSON error document. It can
// stall (accept, read, never answer) and stop (nothing listens on its port) and start again on the same port.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace core::tsdb::testing {

class FluxServer : public LoopbackServer {
 public:
  using Request = HttpRequest;
  struct Reply {
    int status = 200;
    std::string content_type = "text/csv; charset=utf-8";
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;

  // The login the server accepts ("Basic" credentials); any other answers 401 as InfluxDB 2 does.
  FluxServer(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
    Start();
  }
  ~FluxServer() { Stop(); }

  void Answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void SetPassword(std::string p) {
    std::lock_guard lock(mu_);
    password_ = std::move(p);
  }
  std::vector<Request> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

  // An annotated-CSV table as the server writes it: the annotation rows, the header and the rows, CRLF line ends.
  static std::string Table(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out + "\r\n";
  }

 private:
  // Served on the accept thread, one connection at a time.
  void Accepted(int c) override { Serve(c); }
  // Stalled connections are closed with the server.
  void Dropped() override {
    for (int c : held_) ::close(c);
    held_.clear();
  }

  // Reads one request, records it and answers; stalled: keeps the connection.
  void Serve(int c) {
    auto read = ReadHttp(c, 2);
    if (!read) {
      ::close(c);
      return;
    }
    const Request& r = *read;
    Reply reply;
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
      if (r.Header("authorization") != "Basic " + Base64(user_ + ":" + password_)) {
        reply = {401, "application/json; charset=utf-8", R"({"code":"unauthorized","message":"unauthorized access"})"};
      } else if (handler_) {
        reply = handler_(r);
      }
    }
    if (stall_) {
      held_.push_back(c);
      return;
    }
    SendHttp(c, reply.status, reply.content_type, reply.body);
    ::close(c);
  }

  std::string user_, password_;
  std::vector<int> held_;
  Handler handler_;
  std::vector<Request> received_;
};

}  // namespace core::tsdb::testing
