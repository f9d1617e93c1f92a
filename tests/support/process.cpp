#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/command.h"

extern char** environ;

namespace core::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "core-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  auto p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

namespace {

// 127.0.0.1:port (0: any port).
sockaddr_in ProcessLoopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Whether a listener could bind 127.0.0.1:port now (as servers bind: reusing an address left in TIME_WAIT).
bool ProcessPortBindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ProcessLoopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// A port the kernel hands out and that is closed again at once may be handed to another test process before this
// one's server binds it (a parallel test's gRPC server then answers where an HTTP server was awaited). So each port
// comes from below the kernel's ephemeral range and is reserved among test processes by a lock file held until the
// process ends (the kernel lets go of it even after a crash).
int FreePort() {
  constexpr int kFirst = 20000, kCount = 12000;
  static std::mutex mu;
  static int next = -1;
  std::lock_guard lk(mu);
  const std::string dir = "/tmp/core-test-ports";
  ::mkdir(dir.c_str(), 0777);
  ::chmod(dir.c_str(), 01777);
  if (next < 0) next = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u) % kCount);
  for (int tried = 0; tried < kCount; ++tried) {
    int port = kFirst + (next++ % kCount);
    std::string lock = dir + "/" + std::to_string(port);
    int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) break;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!ProcessPortBindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the descriptor stays open: the reservation lasts as long as the process
  }
  // A port the kernel hands out and closed again would be no reservation at all: better no test than a flaky one.
  throw std::runtime_error("no free test port in " + std::to_string(kFirst) + "-" + std::to_string(kFirst + kCount) +
                           " (lock files under " + dir + ")");
}

int RefusedPort() {
  // Without SO_REUSEADDR on this socket no other may bind the port while it is held, and an unlistened port
  // answers a connection with a reset.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("RefusedPort: no socket");
  sockaddr_in a = ProcessLoopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("RefusedPort: bind failed");
  }
  return ntohs(a.sin_port);  // the descriptor stays open until the process ends
}

int ListenLoopback(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ProcessLoopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseInheritedDescriptors() { ::close_range(3, ~0u, 0); }

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 128;
  if (pid == 0) {
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    CloseInheritedDescriptors();
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = ProcessLoopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string CoreProcess::BinaryPath() {
#ifdef CORE_BINARY_PATH
  return Env("CORE_BINARY", CORE_BINARY_PATH);
#else
  return Env("CORE_BINARY", "core");
#endif
}

CoreProcess::~CoreProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  // In the sanitizer builds the child is instrumented too. Its report fails the test program whatever the test
  // checked: a handler that overflowed on hostile input and took the process down must not pass for a refusal.
  for (const char* mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: ", "WARNING: ThreadSanitizer:"}) {
    if (err_.find(mark) != std::string::npos) {
      std::fprintf(stderr, "core process %d reported a sanitizer finding:\n%s\n", static_cast<int>(pid_), err_.c_str());
      std::_Exit(1);
    }
  }
}

void CoreProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = BinaryPath();
  std::vector<std::string> argv_s{bin};
  for (auto& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The test process may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    if (descriptor_limit_) {
      const rlimit fds{static_cast<rlim_t>(*descriptor_limit_), static_cast<rlim_t>(*descriptor_limit_)};
      if (::setrlimit(RLIMIT_NOFILE, &fds) != 0) _exit(127);
    }
    // A core left behind by a test that died keeps none of the test's descriptors, such as the lock that
    // `flock ... ctest` took for the run.
    CloseInheritedDescriptors();
    ::execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  auto reader = [this](int fd, std::string* dst) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      dst->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  };
  out_reader_ = std::thread(reader, out_fd_, &out_);
  err_reader_ = std::thread(reader, err_fd_, &err_);
}

void CoreProcess::Reap(int status) {
  if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exit_status_ = 128 + WTERMSIG(status);
}

bool CoreProcess::Running() {
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    Reap(status);
    return false;
  }
  return true;
}

bool CoreProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (PortOpen(port)) return true;
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool CoreProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(mu_);
      if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void CoreProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> CoreProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return exit_status_;
}

std::string CoreProcess::Stdout() {
  std::lock_guard lk(mu_);
  return out_;
}

std::string CoreProcess::Stderr() {
  std::lock_guard lk(mu_);
  return err_;
}

}  // namespace core::testing
