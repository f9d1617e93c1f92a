// A Redis server of a test's own on a free port.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process.h"

namespace core::testing {

// A Redis server of the test's own, without persistence: for tests that register the project "default" (or another
// fixed id), whose caches, login records and tokens in a shared Redis other tests may use too.
class PrivateRedis {
 public:
  PrivateRedis() : port_(FreePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      const std::string port = std::to_string(port_);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--save", "", "--appendonly", "no", "--bind",
             "127.0.0.1", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !PortOpen(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~PrivateRedis() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace core::testing
