// A Redis server of a test's own on a free port.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/command.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {

// A Redis server of the test's own, without persistence: for tests that register the project "default" (or another
// fixed id), whose caches, login records and tokens in a shared Redis other tests may use too, and for tests that
// stop it under their clients.
class PrivateRedis {
 public:
  PrivateRedis() : port_(FreePort()) { (void)Launch(); }
  ~PrivateRedis() { Stop(); }
  // Stops it if it runs and starts it again on the same port; true once it accepts connections.
  bool Restart() {
    Stop();
    return Launch();
  }
  // SIGTERM: a planned stop.
  void Stop() { Signal(SIGTERM); }
  // SIGKILL: the server is gone at once.
  void Kill() { Signal(SIGKILL); }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;
  int port() const { return port_; }

 private:
  // Waits until it accepts connections (20 s at most).
  bool Launch() {
    pid_ = fork();
    if (pid_ == 0) {
      // The descriptor is replaced, not the stdio stream, so that what the test process had buffered is not
      // written out a second time by the child.
      if (const int null = open("/dev/null", O_WRONLY); null > 1) {
        dup2(null, 1);
        close(null);
      }
      const std::string port = std::to_string(port_);
      CloseInheritedDescriptors();  // an orphaned server keeps none of the test's descriptors
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--save", "", "--appendonly", "no", "--bind",
             "127.0.0.1", static_cast<char*>(nullptr));
      _exit(127);
    }
    return WaitUntil([&] { return PortOpen(port_); }, std::chrono::seconds(20), std::chrono::milliseconds(25));
  }
  void Signal(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port_;
  pid_t pid_ = -1;
};

}  // namespace core::testing
