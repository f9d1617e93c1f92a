// Hostile requests against a running core beside their honest twins, each pair in the same run: the peak resident
// growth of the core (VmHWM after a reset through /proc/<pid>/clear_refs, over VmRSS before) and the CPU it spent
// (utime + stime of /proc/<pid>/stat), plus the bytes it wrote to disk where that is the bound.
//
//   bounds_bench <core pid> <http port> <grpc port> <project> <root password> <user token> <share token>
//                [login|grpc|upload|lock]...
//
// login   32 anonymous 7 MiB bodies [{"a":1},...] to POST /core/auth/login at once; twin: 32 logins of the root
// grpc    8 TableDataService/CreateMany of 14 MiB [{"a":1},...] at once by a share user; twin: 8 of 100 records
// upload  an anonymous 1 GiB multipart POST /core/backup/upload; twin: an ordinary user's upload of 1 MiB
// lock    a lock websocket session sending 150 "query" messages with a 1 MiB docId, reading nothing; twin: the same
//         session reading its replies (20 of them)
//
// Attacks on what the transport shares, each beside a probe of GET /core/time on a new connection every 20 ms (its
// p99 and worst, and the core's resident memory and processor share over the attack):
// slow    16 anonymous logins declaring 8 MiB and sending one byte every 5 s; meanwhile, once a second, a root
//         login and a record create (POST /core/t/<BENCH_TABLE>/d as root) from other connections
// conns   1,100 idle connections held open (run the core under `ulimit -n 1024`)
// passwords 256 clients sending wrong passwords for root back to back (a browser of its own for each attempt) and 16
//         sending the right one
// locks   600 lock sessions of one user that never read, each sending 24 "query" messages with a 128 KiB docId
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <grpcpp/grpcpp.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bws = boost::beast::websocket;

pid_t g_pid = 0;
int g_http = 0, g_grpc = 0;
std::string g_project, g_user, g_share, g_password;

long StatusKiB(const char* key) {
  std::ifstream f("/proc/" + std::to_string(g_pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

long long IoField(const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(g_pid) + "/io");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

double CpuSeconds() {
  std::ifstream f("/proc/" + std::to_string(g_pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Measure {
  long base_kib;
  double cpu;
  long long written;
  std::chrono::steady_clock::time_point start;
};

Measure Begin() {
  std::ofstream("/proc/" + std::to_string(g_pid) + "/clear_refs") << "5";  // resets VmHWM
  std::this_thread::sleep_for(200ms);
  return Measure{StatusKiB("VmRSS:"), CpuSeconds(), IoField("write_bytes: "), std::chrono::steady_clock::now()};
}

void End(const char* scenario, const char* side, const Measure& m, const std::string& outcome) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.start).count();
  const long peak = StatusKiB("VmHWM:");
  std::printf("%-7s %-7s peak growth %8.1f MiB  cpu %6.2f s  wall %6.2f s  disk written %8.1f KiB  %s\n", scenario,
              side, static_cast<double>(peak - m.base_kib) / 1024.0, CpuSeconds() - m.cpu, secs,
              static_cast<double>(IoField("write_bytes: ") - m.written) / 1024.0, outcome.c_str());
  std::fflush(stdout);
}

std::string TinyObjects(size_t bytes) {
  std::string s = "[";
  s.reserve(bytes + 16);
  while (s.size() + 9 < bytes) s += "{\"a\":1},";
  return s + "{\"a\":1}]";
}

// Sends the head and the body (or `filler` bytes of zeros) from another thread and returns the reply's status line.
std::string Raw(const std::string& head, const std::string* body, size_t filler) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_http));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::thread sender([&] {
    if (body) {
      for (size_t sent = 0; sent < body->size();) {
        ssize_t k = ::send(fd, body->data() + sent, body->size() - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<size_t>(k);
      }
      return;
    }
    std::string chunk(1 << 20, '0');
    for (size_t sent = 0; sent < filler;) {
      ssize_t k = ::send(fd, chunk.data(), std::min(chunk.size(), filler - sent), MSG_NOSIGNAL);
      if (k <= 0) return;
      sent += static_cast<size_t>(k);
    }
  });
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

std::string Summary(const std::vector<std::string>& outcomes) {
  std::map<std::string, int> counts;
  for (const auto& o : outcomes) ++counts[o.substr(0, 80)];
  std::string out;
  for (const auto& [o, n] : counts) out += std::to_string(n) + "x [" + o + "] ";
  return out;
}

void Login(bool hostile) {
  const std::string body =
      hostile ? TinyObjects(size_t{7} << 20) : nlohmann::json{{"username", "root"}, {"password", g_password}}.dump();
  const std::string head =
      "POST /core/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "x-request-project: " +
      g_project + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto m = Begin();
  std::vector<std::string> outcomes(32);
  std::vector<std::thread> t;
  for (size_t i = 0; i < outcomes.size(); ++i) t.emplace_back([&, i] { outcomes[i] = Raw(head, &body, 0); });
  for (auto& th : t) th.join();
  End("login", hostile ? "hostile" : "honest", m, Summary(outcomes));
}

void Grpc(bool hostile) {
  std::string records;
  if (hostile) {
    records = TinyObjects(size_t{14} << 20);
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) list.push_back({{"name", "n" + std::to_string(i)}, {"value", i}});
    records = list.dump();
  }
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(g_grpc), grpc::InsecureChannelCredentials());
  auto stub = ::core::TableDataService::NewStub(channel);
  const std::string& token = g_share;
  auto m = Begin();
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> t;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    t.emplace_back([&, i] {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + 120s);
      c.AddMetadata("x-request-project", g_project);
      c.AddMetadata("authorization", token);
      ::core::CreateDataRequest req;
      req.set_table("T1");
      req.set_data(records);
      ::api::Response out;
      auto st = stub->CreateMany(&c, req, &out);
      outcomes[i] = st.ok() ? (out.status() ? "served" : "refused: " + out.detail().substr(0, 60))
                            : "grpc error: " + st.error_message();
    });
  }
  for (auto& th : t) th.join();
  End("grpc", hostile ? "hostile" : "honest", m, Summary(outcomes));
}

void Upload(bool hostile) {
  // The honest twin: an ordinary user's upload of a 1 MiB file (spooled, then refused as no archive).
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n";
  const std::string body = hostile ? std::string() : part + std::string(1 << 20, '0') + "\r\n--XyZ--\r\n";
  const size_t bytes = hostile ? size_t{1} << 30 : body.size();
  const std::string head =
      "POST /core/backup/upload HTTP/1.1\r\nHost: x\r\nx-request-project: " + g_project +
      (hostile ? "" : "\r\nAuthorization: Bearer " + g_user) +
      "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
  auto m = Begin();
  auto outcome = Raw(head, hostile ? nullptr : &body, bytes);
  End("upload", hostile ? "hostile" : "honest", m, outcome);
}

void Lock(bool hostile) {
  const std::string& token = g_user;
  auto m = Begin();
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(g_http)});
  if (hostile) {
    int small = 4096;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  timeval tv{30, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bws::stream<asio::ip::tcp::socket> ws(std::move(sock));
  ws.read_message_max(64u << 20);
  boost::beast::error_code ec;
  ws.handshake("127.0.0.1", "/core/ws/lock?token=Bearer%20" + token + "&x-request-project=" + g_project, ec);
  int sent = 0, read = 0;
  std::string first;
  // The honest session reads every reply; it sends fewer, as each 1 MiB document costs the lock store about a second.
  const int count = hostile ? 150 : 20;
  for (; sent < count && !ec; ++sent) {
    std::string doc(1 << 20, 'd');
    doc += std::to_string(sent);
    ws.write(asio::buffer(nlohmann::json{{"data", {{"docId", doc}, {"op", "query"}}}}.dump()), ec);
    if (!hostile && !ec) {
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);
      if (!ec && read++ == 0) first = boost::beast::buffers_to_string(buf.data()).substr(0, 300);
    }
  }
  std::string outcome = std::to_string(sent) + " sent, " + std::to_string(read) + " read, " +
                        (ec ? "ended: " + ec.message() : std::string("open")) +
                        (first.empty() ? "" : "; first reply " + first);
  boost::beast::error_code ignored;
  ws.next_layer().close(ignored);
  End("lock", hostile ? "hostile" : "honest", m, outcome);
}

// ---- the attacks on shared resources ----

int Connect(int timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_http));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  int status = 0;  // 0: none within the timeout
  double ms = 0;   // from the connection's establishment to the status line
};

// One request on a new connection; the time runs from the moment the connection is let in.
Answer Request(const std::string& method, const std::string& path, const std::string& token, const std::string& body,
               const std::string& agent = "") {
  const int fd = Connect(5);
  if (fd < 0) return {};
  const auto start = std::chrono::steady_clock::now();
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-request-project: " +
                    g_project + "\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!agent.empty()) req += "User-Agent: " + agent + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Answer a;
  a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (out.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(out.c_str() + 9);
  return a;
}

// GET /core/time on a new connection every 20 ms while an attack runs.
class Probe {
 public:
  Probe() : t_([this] { Run(); }) {}
  ~Probe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  std::string Report() {
    Stop();
    std::vector<double> ms;
    std::map<int, int> statuses;
    for (const auto& a : answers_) {
      ms.push_back(a.ms);
      ++statuses[a.status];
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
      return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    std::string out = "probe GET /core/time: " + std::to_string(ms.size()) + " requests, p99 " +
                      std::to_string(at(0.99)).substr(0, 6) + " ms, worst " +
                      std::to_string(ms.empty() ? 0.0 : ms.back()).substr(0, 7) + " ms;";
    for (const auto& [st, n] : statuses) out += " " + std::to_string(n) + "x " + (st ? std::to_string(st) : "none");
    return out;
  }

 private:
  void Run() {
    while (!stop_) {
      answers_.push_back(Request("GET", "/core/time", "", ""));
      std::this_thread::sleep_for(20ms);
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<Answer> answers_;
  std::thread t_;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void Report(const char* scenario, const Measure& m, Probe& probe, const std::string& outcome) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.start).count();
  std::printf("%-7s %s\n", scenario, probe.Report().c_str());
  std::printf("%-7s core: VmRSS %.1f MiB (peak growth %.1f MiB), processor %.1f %% over %.1f s; %s\n", scenario,
              static_cast<double>(StatusKiB("VmRSS:")) / 1024.0,
              static_cast<double>(StatusKiB("VmHWM:") - m.base_kib) / 1024.0, 100.0 * (CpuSeconds() - m.cpu) / secs,
              secs, outcome.c_str());
  std::fflush(stdout);
}

void Slow() {
  const int seconds = EnvInt("BENCH_SLOW_SECONDS", 30);
  const char* root = std::getenv("BENCH_ROOT_TOKEN");
  const char* table = std::getenv("BENCH_TABLE");
  auto m = Begin();
  Probe probe;
  std::vector<int> slow;
  const std::string head = "POST /core/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "x-request-project: " + g_project + "\r\nContent-Length: 8388608\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    if (int fd = Connect(5); fd >= 0) {
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  }
  const std::string login = nlohmann::json{{"username", "root"}, {"password", g_password}}.dump();
  double login_worst = 0, create_worst = 0;
  std::map<std::string, int> outcomes;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int tick = 0; std::chrono::steady_clock::now() < until; ++tick) {
    if (tick % 5 == 0) {
      for (int fd : slow) (void)::send(fd, "[", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const auto a = Request("POST", "/core/auth/login", "", login);
    login_worst = std::max(login_worst, a.ms);
    ++outcomes["login " + std::to_string(a.status)];
    if (root && table) {
      const auto c = Request("POST", std::string("/core/t/") + table + "/d", root, R"({"name":"bench record"})");
      create_worst = std::max(create_worst, c.ms);
      ++outcomes["create " + std::to_string(c.status)];
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 1s - std::chrono::milliseconds(
                                      static_cast<int>(std::min(900.0, a.ms))));
  }
  // Whether the slow bodies are still held open by the core.
  int open = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
    ::close(fd);
  }
  std::string out = std::to_string(slow.size()) + " slow bodies (" + std::to_string(open) +
                    " still open at the end); root login worst " + std::to_string(login_worst).substr(0, 7) +
                    " ms, record create worst " + std::to_string(create_worst).substr(0, 7) + " ms;";
  for (const auto& [o, n] : outcomes) out += " " + std::to_string(n) + "x " + o;
  Report("slow", m, probe, out);
}

// BENCH_PASSWORD_WRONG (256) clients sending wrong passwords for root without a pause, each attempt from a browser of
// its own (a wrong password asks its browser for a captcha, which would stop the next attempt before its hash), and
// BENCH_PASSWORD_RIGHT (16) sending the right one, beside the probe: the logins past the password pool's admission
// are refused before they read anything, so the probe and the process's memory stay where they were.
void Passwords() {
  const int seconds = EnvInt("BENCH_PASSWORD_SECONDS", 20);
  const int wrong_clients = EnvInt("BENCH_PASSWORD_WRONG", 256);
  const int right_clients = EnvInt("BENCH_PASSWORD_RIGHT", 16);
  auto m = Begin();
  Probe probe;
  std::atomic<bool> stop{false};
  std::atomic<long> attempt{0};
  std::mutex mu;
  std::map<std::string, int> outcomes;
  double right_worst = 0;
  std::vector<std::thread> callers;
  const std::string wrong = nlohmann::json{{"username", "root"}, {"password", "not-the-password"}}.dump();
  const std::string right = nlohmann::json{{"username", "root"}, {"password", g_password}}.dump();
  for (int i = 0; i < wrong_clients + right_clients; ++i) {
    const bool valid = i >= wrong_clients;
    callers.emplace_back([&, valid] {
      while (!stop) {
        const auto a = Request("POST", "/core/auth/login", "", valid ? right : wrong,
                               valid ? "bench-right" : "bench-storm-" + std::to_string(attempt++));
        std::lock_guard lk(mu);
        ++outcomes[std::string(valid ? "right " : "wrong ") + (a.status ? std::to_string(a.status) : "none")];
        if (valid) right_worst = std::max(right_worst, a.ms);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : callers) t.join();
  std::string out = std::to_string(wrong_clients) + " wrong-password and " + std::to_string(right_clients) +
                    " right-password clients for root;";
  for (const auto& [o, n] : outcomes) out += " " + std::to_string(n) + "x " + o;
  out += "; right password worst " + std::to_string(right_worst).substr(0, 7) + " ms";
  Report("passwords", m, probe, out);
}

void Conns() {
  const int count = EnvInt("BENCH_CONNS", 1100);
  const int seconds = EnvInt("BENCH_CONNS_SECONDS", 20);
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &fds);
  auto m = Begin();
  std::vector<int> idle;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(5);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  Probe probe;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto mid = Request("GET", "/core/time", "", "");
  int reset = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) ++reset;
  }
  Report("conns", m, probe,
         std::to_string(idle.size()) + " idle connections made, " + std::to_string(reset) +
             " of them answered or closed by the core; a new client during them: " + std::to_string(mid.status) +
             " in " + std::to_string(mid.ms).substr(0, 6) + " ms");
  for (int fd : idle) ::close(fd);
}

void Locks() {
  const int sessions = EnvInt("BENCH_LOCK_SESSIONS", 600);
  const int messages = EnvInt("BENCH_LOCK_MESSAGES", 24);
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &fds);
  auto m = Begin();
  Probe probe;
  asio::io_context ioc;
  std::vector<std::unique_ptr<bws::stream<asio::ip::tcp::socket>>> clients;
  for (int i = 0; i < sessions; ++i) {
    asio::ip::tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.open(asio::ip::tcp::v4(), ec);
    int small = 4096;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(g_http)}, ec);
    if (ec) break;
    auto ws = std::make_unique<bws::stream<asio::ip::tcp::socket>>(std::move(sock));
    boost::beast::error_code hec;
    ws->handshake("127.0.0.1", "/core/ws/lock?token=Bearer%20" + g_user + "&x-request-project=" + g_project, hec);
    if (hec) break;
    clients.push_back(std::move(ws));
  }
  std::vector<bool> failed(clients.size(), false);
  for (int k = 0; k < messages; ++k) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (failed[i]) continue;
      std::string doc(128 << 10, 'd');
      doc += std::to_string(i) + "-" + std::to_string(k);
      boost::beast::error_code ec;
      clients[i]->write(asio::buffer(nlohmann::json{{"data", {{"docId", doc}, {"op", "query"}}}}.dump()), ec);
      if (ec) failed[i] = true;
    }
  }
  std::this_thread::sleep_for(3s);
  // A session the core closed refuses what is written to it next.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (failed[i]) continue;
      const char ping[] = {static_cast<char>(0x89), static_cast<char>(0x80), 0, 0, 0, 0};
      if (::send(clients[i]->next_layer().native_handle(), ping, sizeof ping, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN) {
        failed[i] = true;
      }
    }
    std::this_thread::sleep_for(300ms);
  }
  const auto closed = std::count(failed.begin(), failed.end(), true);
  const auto login = Request("POST", "/core/auth/login", "",
                             nlohmann::json{{"username", "root"}, {"password", g_password}}.dump());
  Report("locks", m, probe,
         std::to_string(clients.size()) + " sessions of one user, " + std::to_string(closed) +
             " closed by the core; root login right after: " + std::to_string(login.status) + " in " +
             std::to_string(login.ms).substr(0, 7) + " ms");
  for (auto& c : clients) {
    boost::beast::error_code ignored;
    c->next_layer().close(ignored);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: %s <pid> <http port> <grpc port> <project> <root password> <user token> "
                 "<share token> [scenario...]\n",
                 argv[0]);
    return 2;
  }
  g_pid = std::stoi(argv[1]);
  g_http = std::stoi(argv[2]);
  g_grpc = std::stoi(argv[3]);
  g_project = argv[4];
  g_password = argv[5];
  g_user = argv[6];
  g_share = argv[7];
  std::vector<std::string> scenarios(argv + 8, argv + argc);
  if (scenarios.empty()) scenarios = {"login", "grpc", "upload", "lock"};
  for (const auto& s : scenarios) {
    // The honest twin first, then the hostile request, each from its own reset peak.
    if (s == "login") Login(false), Login(true);
    if (s == "grpc") Grpc(false), Grpc(true);
    if (s == "upload") Upload(false), Upload(true);
    if (s == "lock") Lock(false), Lock(true);
    if (s == "slow") Slow();
    if (s == "conns") Conns();
    if (s == "passwords") Passwords();
    if (s == "locks") Locks();
  }
  std::printf("core still serving: %s\n", g_http > 0 && ::kill(g_pid, 0) == 0 ? "yes" : "no");
  return 0;
}
