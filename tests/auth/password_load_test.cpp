// Password checks against the running process under load: a storm of wrong passwords on a small machine (two
// processors) beside a probe of another route and root's right password, and root's login with the process held at
// its address-space limit.
#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/core_config.h"
#include "support/http_client.h"
#include "support/process.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Secret-Pw-1";

// A core process of the test's own on SQLite (the shipped default), started on at most `processors` of the test's
// processors when that is above 0: the loops, the spare threads and the hash workers are all sized from it.
class Core {
 public:
  explicit Core(const std::string& extra_server = "", int processors = 0) : http_(FreePort()), grpc_(FreePort()) {
    auto cfg = dir_.Write("config.yaml", CoreConfig("core-pwload-" + std::to_string(http_), http_, grpc_)
                                             .Locales()
                                             .Merge(extra_server, "App.Server")
                                             .SqliteIn(dir_.path())
                                             .Yaml());
    cpu_set_t saved;
    CPU_ZERO(&saved);
    const bool narrowed = processors > 0 && sched_getaffinity(0, sizeof saved, &saved) == 0;
    if (narrowed) {
      // The child inherits the set; the test gets its own back at once.
      cpu_set_t few;
      CPU_ZERO(&few);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &few), ++taken;
      }
      sched_setaffinity(0, sizeof few, &few);
    }
    p_.Start({"-c", cfg});
    if (narrowed) sched_setaffinity(0, sizeof saved, &saved);
    up_ = p_.WaitForPort(http_, 30s) && p_.WaitForPort(grpc_, 30s);
  }
  ~Core() {
    p_.Signal(SIGTERM);
    (void)p_.Wait(15s);
  }

  bool Up() const { return up_; }
  CoreProcess& Process() { return p_; }
  const std::string& Dir() const { return dir_.path(); }
  const std::string& Project() const { return project_; }

  Reply Call(Client& c, const std::string& method, const std::string& path, const std::string& body = "",
             const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> h{"x-request-project: " + project_, "Content-Type: application/json"};
    h.insert(h.end(), extra.begin(), extra.end());
    return c.Do(method, fmt::format("http://127.0.0.1:{}{}", http_, path), h, body);
  }
  // A login of the user; `agent` tells the clients apart (a wrong password marks its client for a captcha).
  Reply Login(Client& c, const std::string& user, const std::string& password, const std::string& agent) const {
    return Call(c, "POST", "/core/auth/login", Json{{"username", user}, {"password", password}}.dump(),
                {"User-Agent: " + agent});
  }
  // Registers the project's root with kPassword; its token.
  std::string Register() const {
    Client c;
    Reply r = Call(c, "POST", "/core/register/admin", Json{{"password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string token = Json::parse(r.body, nullptr, false).value("token", "");
    return token.starts_with("Bearer ") ? token.substr(7) : token;
  }

 private:
  TempDir dir_;
  int http_, grpc_;
  CoreProcess p_;
  bool up_ = false;
  std::string project_ = "pwload_" + std::to_string(::getpid());
};

int64_t CodeOf(const Reply& r) {
  auto doc = Json::parse(r.body, nullptr, false);
  return doc.is_object() ? doc.value("code", int64_t{-1}) : -1;
}

// 48 clients sending wrong passwords back to back (each attempt from a browser of its own, so that none is stopped
// at the captcha and every one reaches the hash), 4 sending root's right one, on a core of two processors whose
// loops and spare threads number 18: the waiting checks hold none of the threads GET /core/time needs, so every
// probe is answered; root's right password answers 200 or, past the pool's admission, 503 with Retry-After, never an
// error or nothing; a wrong password is a wrong password or a 503, never the server's failure.
TEST(PasswordLoad, AStormOfWrongPasswordsLeavesOtherRoutesAndRootAnswering) {
  Core core("", 2);
  ASSERT_TRUE(core.Up()) << core.Process().Stdout() << core.Process().Stderr();
  ASSERT_FALSE(core.Register().empty());

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, int> outcomes;  // "wrong 400/120020024", "right 503", ...
  std::vector<std::string> odd;         // answers that may not be
  std::vector<double> probe_ms;
  auto note = [&](const std::string& who, const Reply& r, bool fine) {
    std::lock_guard lk(mu);
    ++outcomes[who + " " + std::to_string(r.status) + "/" + std::to_string(CodeOf(r))];
    if (!fine) odd.push_back(who + " " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
  };
  std::vector<std::jthread> callers;
  std::atomic<int> attempt{0};
  for (int i = 0; i < 52; ++i) {
    const bool right = i < 4;
    callers.emplace_back([&, right, i] {
      Client c;
      while (!stop) {
        const std::string agent = right ? "right-" + std::to_string(i) : "storm-" + std::to_string(attempt++);
        Reply r = core.Login(c, "root", right ? kPassword : "not-the-password", agent);
        const bool busy = r.status == 503 && r.headers.Has("Retry-After");
        note(right ? "right" : "wrong", r,
             busy || (right ? r.status == 200 : r.status == 400 && CodeOf(r) == 120020024));
      }
    });
  }
  std::jthread probe([&] {
    Client c;
    while (!stop) {
      const auto start = std::chrono::steady_clock::now();
      Reply r = core.Call(c, "GET", "/core/time");
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      note("probe", r, r.status == 200);
      std::lock_guard lk(mu);
      probe_ms.push_back(ms);
    }
  });
  std::this_thread::sleep_for(4s);
  stop = true;
  callers.clear();
  probe.join();

  std::string seen;
  for (const auto& [o, n] : outcomes) seen += fmt::format(" {}x {}", n, o);
  std::sort(probe_ms.begin(), probe_ms.end());
  ASSERT_FALSE(probe_ms.empty());
  std::printf("probe GET /core/time: %zu answers, p50 %.1f ms, p99 %.1f ms, worst %.1f ms;%s\n", probe_ms.size(),
              probe_ms[probe_ms.size() / 2], probe_ms[std::min(probe_ms.size() - 1, probe_ms.size() * 99 / 100)],
              probe_ms.back(), seen.c_str());
  EXPECT_TRUE(odd.empty()) << odd.size() << " answers out of place, the first: " << odd.front();
  EXPECT_GT(outcomes["wrong 400/120020024"], 0) << seen;  // the hashes did run
  EXPECT_GT(outcomes["wrong 503/503"], 0) << seen;        // and past the admission the checks were refused
  Client c;
  EXPECT_EQ(core.Login(c, "root", kPassword, "after").status, 200);
}

long StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Writes the stored password of the user straight into the project's database file.
bool StorePassword(const std::string& dir, const std::string& project, const std::string& user,
                   const std::string& stored) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() != ".db" || e.path().filename().string().find(project) == std::string::npos) continue;
    sqlite3* db = nullptr;
    bool done = false;
    if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "UPDATE user SET password = ? WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, stored.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, user.c_str(), -1, SQLITE_TRANSIENT);
        done = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    if (done) return true;
  }
  return false;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's address-space limit lowered to what it holds now, as after a memory storm whose allocator keeps what
// it mapped: root's login still answers 200 (its check uses the memory the pool had at start) and a wrong password
// is still a wrong password. A user whose stored hash asks for more memory than that is refused as the server's
// failure while the room is missing (not as a wrong password), and logs in once the limit is back.
TEST(PasswordLoad, RootLogsInWithTheProcessAtItsAddressSpaceLimit) {
  Core core("PasswordChecks: 1\n");
  ASSERT_TRUE(core.Up()) << core.Process().Stdout() << core.Process().Stderr();
  const std::string token = core.Register();
  ASSERT_FALSE(token.empty());
  Client c;
  Reply made = core.Call(c, "POST", "/core/user", Json{{"name", "wide"}, {"password", "Wide-Pw-1"}}.dump(),
                         {"Authorization: Bearer " + token});
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_EQ(sodium_init() >= 0, true);
  char wide[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str(wide, "Wide-Pw-1", 9, crypto_pwhash_OPSLIMIT_MIN, size_t{128} << 20), 0);
  ASSERT_TRUE(StorePassword(core.Dir(), core.Project(), "wide", wide));
  ASSERT_EQ(core.Login(c, "root", kPassword, "warm").status, 200);  // the login road has run once

  const pid_t pid = core.Process().pid();
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &before), 0);
  const long size_kib = StatusKiB(pid, "VmSize:");
  ASSERT_GT(size_kib, 0);
  const rlimit at_limit{static_cast<rlim_t>(size_kib + 16 * 1024) * 1024, before.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &at_limit, nullptr), 0);
  Reply root = core.Login(c, "root", kPassword, "at-limit");
  Reply wrong = core.Login(c, "root", "not-it", "at-limit-wrong");
  Reply short_of_room = core.Login(c, "wide", "Wide-Pw-1", "wide");
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &before, nullptr), 0);
  Reply back = core.Login(c, "wide", "Wide-Pw-1", "wide");

  EXPECT_EQ(root.status, 200) << root.body;
  EXPECT_EQ(CodeOf(wrong), 120020024) << wrong.body;
  EXPECT_EQ(short_of_room.status, 500) << short_of_room.body;
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(core.Call(c, "GET", "/core/time").status, 200);
  EXPECT_TRUE(core.Process().Running());
}
#endif

}  // namespace
}  // namespace core::testing
