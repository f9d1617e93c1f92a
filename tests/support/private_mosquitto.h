// A mosquitto of the test's own on a free loopback port, for the tests that stop, stall, kill or restart their
// broker; only its own pid is ever signalled.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "frame/config/config.h"
#include "support/command.h"
#include "support/wait.h"

namespace core::testing {

int FreePort();  // support/process.h (test_support)

class PrivateMosquitto {
 public:
  // Starts it on a free port and waits until it takes a message (20 s at most).
  bool Start(std::string client_prefix = "private") {
    prefix_ = std::move(client_prefix);
    std::string tmpl = (std::filesystem::temp_directory_path() / "core-mqtt-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    port_ = FreePort();
    {
      std::ofstream conf(dir_ + "/mosquitto.conf");
      conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    }
    return Launch();
  }
  // Stops it if it runs and starts it again on the same port, so that its clients can reconnect on their own.
  bool Restart() {
    if (dir_.empty()) return false;
    Stop();
    return Launch();
  }
  // SIGTERM: the broker closes its connections in order, as in a planned stop.
  void Stop() { Signal(SIGTERM); }
  // SIGKILL: the broker is gone at once.
  void Kill() { Signal(SIGKILL); }
  // SIGSTOP / SIGCONT: the broker keeps its connections open and answers nothing while stopped.
  void Stall() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  ~PrivateMosquitto() {
    Kill();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  config::MQConf Conf() const {
    config::MQConf c;
    c.MQType = "MQTT";
    c.MQTT.Host = "127.0.0.1";
    c.MQTT.Port = port_;
    c.MQTT.ClientIdPrefix = prefix_;
    return c;
  }

 private:
  bool Launch() {
    pid_ = fork();
    if (pid_ == 0) {
      // Appended, so that the lines of a run before a restart stay. The descriptors are replaced, not the stdio
      // streams, so that what the test process had buffered is not written out a second time by the child.
      const int out = open((dir_ + "/mosquitto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
        if (out > 2) close(out);
      }
      CloseInheritedDescriptors();  // an orphaned broker keeps none of the test's descriptors
      execlp("mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string probe =
        "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -t probe -m 1 > /dev/null 2>&1";
    return WaitUntil([&] { return std::system(probe.c_str()) == 0; }, std::chrono::seconds(20),
                     std::chrono::milliseconds(50));
  }
  // A stalled broker is woken first, so that it takes the signal.
  void Signal(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string dir_;
  std::string prefix_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace core::testing
