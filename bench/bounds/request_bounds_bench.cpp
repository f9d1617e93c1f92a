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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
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
  }
  std::printf("core still serving: %s\n", g_http > 0 && ::kill(g_pid, 0) == 0 ? "yes" : "no");
  return 0;
}
