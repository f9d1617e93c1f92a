// A core of a test's own for reading its log: a Redis, a broker and an etcd of its own (the test may stop the Redis),
// the log at info level, the outside services' addresses at a port that counts connections, and no SM2 key.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/core_config.h"
#include "support/http_client.h"
#include "support/private_etcd.h"
#include "support/private_mosquitto.h"
#include "support/private_redis.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {
namespace quiet {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline constexpr const char* kPassword = "Quiet@Pass123";

// A port that accepts TCP connections and counts them: the outside services' address, so a call out shows.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~CountingListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  int port() const { return port_; }
  // The connections accepted so far (each closed at once).
  int Accepted() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

struct QuietReply {
  long status = 0;
  Json body;
  std::string text;
  std::string token;  // the header "Token", when set
};

// One core on a database, with a Redis of its own (so that the test may stop it), a broker of its own and the log at
// info level. The shared broker carries every other test's messages, and what the process logs about those (a topic
// of another shape, a record of another project) is no line of this one's use.
class QuietCore {
 public:
  // `dialect` "sqlite3" or "postgres"; `pg` the PostgreSQL server for the latter.
  bool Start(const std::string& dialect, const PgConn& pg, int outside_port, std::string* why) {
    if (!redis_.Restart()) {
      *why = "private redis did not start";
      return false;
    }
    if (!mqtt_.Start("quiet")) {
      *why = "private mosquitto did not start";
      return false;
    }
    // An etcd of its own: the fake platform peers that tests beside it register in the shared one would be found,
    // called and logged about.
    if (!etcd_.Start()) {
      *why = "private etcd did not start";
      return false;
    }
    http_ = FreePort();
    grpc_ = FreePort();
    CoreConfig cfg("core-quiet-" + std::to_string(http_), http_, grpc_);
    cfg.Locales()
        .Set("App.Log.Level", 4)
        .Set("App.Etcd.Endpoints", Json::array({etcd_.Endpoint()}))
        .Set("App.Redis.Addrs", Json::array({"127.0.0.1:" + std::to_string(redis_.port())}))
        .Set("App.MQ.MQTT.Host", "127.0.0.1")
        .Set("App.MQ.MQTT.Port", std::to_string(mqtt_.port()))
        .Set("App.MQ.MQTT.ClientIdPrefix", "corequiet" + std::to_string(http_))
        .Set("FileServer", dir_.path() + "/media")
        .Set("MediaLibraryPath", "mediaLibrary")
        .Set("Backup", dir_.path() + "/backup")
        .Set("Outside.WechatAddress", "https://127.0.0.1:" + std::to_string(outside_port))
        .Set("Outside.DingTalkAddress", "https://127.0.0.1:" + std::to_string(outside_port))
        .Set("Outside.WechatEEAddress", "https://127.0.0.1:" + std::to_string(outside_port))
        .Set("Outside.Timeout", 2);
    if (dialect == "postgres") {
      cfg.Postgres(pg);
    } else {
      cfg.SqliteIn(dir_.path());
    }
    const std::string file = cfg.Write(dir_);
    // No SM2 key: the optional setting left out.
    process_.Start({"-c", file}, {}, dir_.path());
    if (!process_.WaitForPort(http_, 60s) || !process_.WaitForPort(grpc_, 20s)) {
      *why = "no port: " + process_.Stdout() + process_.Stderr();
      return false;
    }
    return true;
  }

  QuietReply Http(const std::string& method, const std::string& path, const std::string& project,
                  const std::string& token = "", const Json& body = Json()) {
    Client client;
    std::vector<std::string> headers = {"x-request-project: " + project, "Content-Type: application/json"};
    // The token as the login answers it ("Bearer ...").
    if (!token.empty()) headers.push_back("Authorization: " + token);
    Reply r = client.Do(method, "http://127.0.0.1:" + std::to_string(http_) + path, headers,
                        body.is_null() ? "" : body.dump());
    QuietReply out;
    out.status = r.status;
    out.text = r.body;
    out.body = Json::parse(r.body, nullptr, false);
    if (out.body.is_discarded()) out.body = Json();
    if (const std::string* t = r.headers.Find("Token")) out.token = *t;
    return out;
  }
  static std::string TokenOf(const QuietReply& r) {
    if (r.body.is_object() && r.body.contains("token") && r.body["token"].is_string()) {
      return r.body["token"].get<std::string>();
    }
    return r.token;
  }

  // Registers the project and logs its root in; the root's token, empty with `why` set on failure.
  std::string Register(const std::string& project, std::string* why) {
    auto reg = Http("POST", "/core/register/admin", project, "", Json{{"password", kPassword}});
    if (reg.status != 200) {
      *why = "register " + project + ": " + reg.text;
      return "";
    }
    auto in = Http("POST", "/core/auth/login", project, "", Json{{"username", "root"}, {"password", kPassword}});
    if (in.status != 200 || TokenOf(in).empty()) *why = "root login " + project + ": " + in.text;
    return TokenOf(in);
  }

  // The log written since `from` (an offset of Stdout()).
  std::string LogSince(size_t from) {
    std::string all = process_.Stdout();
    return from < all.size() ? all.substr(from) : std::string();
  }
  size_t LogSize() { return process_.Stdout().size(); }

  PrivateRedis& Redis() { return redis_; }
  CoreProcess& Process() { return process_; }

 private:
  TempDir dir_;
  PrivateRedis redis_;
  PrivateMosquitto mqtt_;
  PrivateEtcd etcd_;
  CoreProcess process_;
  int http_ = 0, grpc_ = 0;
};

// The log lines at a level ("ERROR", "WARN"), as the text log writes them.
inline std::vector<std::string> LinesAt(const std::string& log, std::string_view level) {
  std::vector<std::string> out;
  std::istringstream in(log);
  const std::string mark = fmt::format("level={} ", level);
  for (std::string line; std::getline(in, line);) {
    if (line.find(mark) != std::string::npos) out.push_back(line);
  }
  return out;
}

inline size_t LineCount(const std::string& log) {
  size_t n = 0;
  for (char ch : log) n += ch == '\n' ? 1 : 0;
  return n;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace quiet
}  // namespace core::testing
