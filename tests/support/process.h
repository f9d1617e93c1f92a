// Test harness: writes a temporary configuration, starts the real `core` binary, collects its output, waits for its
// ports and sends it signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace core::testing {

// A temporary directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The value of an environment variable, or the fallback.
std::string Env(const char* name, const std::string& fallback = "");
// A free TCP port on 127.0.0.1.
int FreePort();
// A port on 127.0.0.1 that refuses every connection (a stopped server) for as long as the process runs: it is bound
// and never listened on, so no other process can take it in the meantime.
int RefusedPort();
// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);
// A socket listening on 127.0.0.1:port (reusing an address left in TIME_WAIT), for a test's own relay or fake
// server; -1 when it cannot bind.
int ListenLoopback(int port, int backlog = 64);

class CoreProcess {
 public:
  CoreProcess() = default;
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // The descriptor limit of the next Start's child, soft and hard alike, as `ulimit -n` sets it in a shell (the
  // process raises its soft limit to the hard one at start, so both are lowered).
  void LimitDescriptors(unsigned long limit) { descriptor_limit_ = limit; }
  // Starts the binary with the arguments and extra environment ("NAME=value"; names may hold dots).
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             const std::string& cwd = "");
  // Waits until the port accepts connections or the process ends; false on time-out or exit.
  bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the combined output contains the text; false on time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits for the exit; returns the exit status (128+signal when killed), nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();

  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

  static std::string BinaryPath();

 private:
  void Reap(int status);
  pid_t pid_ = -1;
  std::optional<unsigned long> descriptor_limit_;
  std::optional<int> exit_status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  std::mutex mu_;
  std::string out_;
  std::string err_;
};

}  // namespace core::testing
