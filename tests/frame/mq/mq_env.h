// Shared helpers of the broker client tests: endpoints from the environment, a captured log, child processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/config/config.h"
#include "frame/log/log.h"
#include "frame/mq/mq.h"
#include "frame/task/pool.h"
#include "support/command.h"
#include "support/process.h"
#include "support/wait.h"

namespace core::mq::testing {

// The pool the client's deliveries run on; the client keeps it alive.
inline std::shared_ptr<task::Pool> TestPool(int64_t workers = 8) {
  return std::make_shared<task::Pool>(task::PoolOptions{.workers = workers});
}

using core::testing::Env;

// The endpoint variables of `scripts/services.sh env`; a missing one fails the test (services are required).
inline std::string Need(const char* name) {
  auto v = Env(name);
  EXPECT_FALSE(v.empty()) << name << " is not set: run `source <(scripts/services.sh env)` and start the services";
  return v;
}

inline config::MQConf MqttConf(const std::string& prefix = "core") {
  config::MQConf c;
  c.MQType = "MQTT";
  c.MQTT.Host = Need("CORE_TEST_MQTT_HOST");
  auto port = Need("CORE_TEST_MQTT_PORT");
  c.MQTT.Port = port.empty() ? 0 : std::stoll(port);
  c.MQTT.ClientIdPrefix = prefix;
  return c;
}

inline config::MQConf RabbitConf() {
  config::MQConf c;
  c.MQType = "RABBIT";
  c.RabbitMQ.Host = Need("CORE_TEST_AMQP_HOST");
  auto port = Need("CORE_TEST_AMQP_PORT");
  c.RabbitMQ.Port = port.empty() ? 0 : std::stoll(port);
  c.RabbitMQ.Username = Need("CORE_TEST_AMQP_USER");
  c.RabbitMQ.Password = Need("CORE_TEST_AMQP_PASSWORD");
  return c;
}

using ::core::testing::WaitUntil;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Sends the process log to a file of its own for the length of the test program.
class LogCapture {
 public:
  LogCapture() {
    path_ = "/tmp/core-mq-test-" + std::to_string(::getpid()) + ".log";
    std::remove(path_.c_str());
    log::Options o;
    o.level = 5;
    o.output = "file";
    o.output_file = path_;
    EXPECT_TRUE(log::InitLogger(o).has_value());
  }
  ~LogCapture() { std::remove(path_.c_str()); }
  std::string Text() const { return ReadFile(path_); }
  const std::string& path() const { return path_; }
  size_t Count(const std::string& needle) const { return testing::Count(Text(), needle); }

 private:
  std::string path_;
};

inline LogCapture& Log() {
  static LogCapture capture;
  return capture;
}

// Captures the log from the start of the program (registered by one source file per test program).
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Log(); }
};

// A child process whose standard output is read line by line; killed (by its pid) when the object goes away.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until a line containing the text arrives; returns that line, or empty on time-out / end of output.
  std::string WaitLine(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t at;
      while ((at = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, at);
        buf_.erase(0, at + 1);
        seen_ += line + "\n";
        if (line.find(text) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  const std::string& Seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  std::string seen_;
};

// Runs a command to its end; returns its exit status. A broker it restarts keeps none of the test's descriptors.
inline int Run(const std::vector<std::string>& argv) { return ::core::testing::RunCommand(argv); }

// Runs a command and returns its standard output.
inline std::string Output(const std::vector<std::string>& argv) {
  Child c(argv);
  c.WaitLine("\x01", std::chrono::seconds(60));  // reads to the end
  return c.Seen();
}

// A topic word unique to this run, so parallel runs and earlier runs do not meet.
inline std::string Unique(const std::string& word) {
  return word + std::to_string(::getpid()) + "x" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

// Learns the client id that the broker saw: connects a client and reads the broker's log.
inline std::string BrokerLogPath() {
  auto dir = Env("CORE_SERVICES_DIR");
  return (dir.empty() ? std::string("/tmp/core-services") : dir) + "/mosquitto/mosquitto.log";
}

}  // namespace core::mq::testing
