// An etcd of a test's own on free ports, its data in a temporary folder: for a core whose registration and peer
// discovery must meet nothing that other tests register in the shared etcd (their fake platform peers), so that the
// test can run beside them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::testing {

class PrivateEtcd {
 public:
  PrivateEtcd() = default;
  ~PrivateEtcd() { Stop(); }
  PrivateEtcd(const PrivateEtcd&) = delete;
  PrivateEtcd& operator=(const PrivateEtcd&) = delete;

  // Starts it and waits until it reports itself healthy (20 s at most).
  bool Start() {
    if (client_port_ == 0) {
      client_port_ = FreePort();
      peer_port_ = FreePort();
    }
    const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    std::vector<std::string> args = {"etcd",
                                     "--name=t",
                                     "--data-dir=" + dir_.path() + "/data",
                                     "--listen-client-urls=" + client,
                                     "--advertise-client-urls=" + client,
                                     "--listen-peer-urls=" + peer,
                                     "--initial-advertise-peer-urls=" + peer,
                                     "--initial-cluster=t=" + peer,
                                     "--log-level=error"};
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The descriptors are replaced, not the stdio streams, so that what the test process had buffered is not
      // written out a second time by the child.
      if (const int log = open((dir_.path() + "/etcd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); log > 2) {
        dup2(log, 1);
        dup2(log, 2);
        close(log);
      }
      CloseInheritedDescriptors();  // an orphaned etcd keeps none of the test's descriptors
      execvp("etcd", argv.data());
      _exit(127);
    }
    return WaitUntil([&] { return Client().Do("GET", Endpoint() + "/health").status == 200; }, std::chrono::seconds(20),
                     std::chrono::milliseconds(50));
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(client_port_); }
  // Stops it in place (SIGSTOP): connections stay open and nothing is answered. Stop() ends a stalled one too.
  void Stall() { kill(pid_, SIGSTOP); }

 private:
  TempDir dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace core::testing
