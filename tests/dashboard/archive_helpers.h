// What the archive tests of dashboards and components share: files read and written whole, the entries of a zip
// held in memory, zips made by hand, and a loopback HTTP peer for the online imports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/log/log.h"
#include "media/archive_reader.h"
#include "media/local_file_server.h"
#include "media/zip_writer.h"

namespace core::dashboard::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Missing parent folders are made first because ofstream creates none. The temporary stream closes
// at the end of its statement, so the text can be read back on return.
inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The entries of a zip held in memory, in order, read with the password; `why` collects the failures.
inline std::vector<std::pair<std::string, std::string>> Entries(const std::string& zip, const std::string& password,
                                                                std::string* why = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  auto file = media::MemoryFile(zip);
  log::Logger logger = log::Default();
  Status st = media::ReadZip(
      logger, *file, static_cast<int64_t>(zip.size()),
      [&](const media::ArchiveEntry& e, media::EntryContent& c) {
        auto opened = c.Open();
        if (!opened) {
          if (why) *why += e.name + ": " + opened.error().Text() + "\n";
          return;
        }
        std::string data;
        char buf[65536];
        // Zero bytes read marks the end of the entry, so 70,000 bytes take at least two data reads
        // and the final empty one. A read error discards what was gathered: the entry is absent
        // from the result, not cut short.
        for (;;) {
          auto n = (*opened)->Read(buf, sizeof buf);
          if (!n) {
            if (why) *why += e.name + ": " + n.error().Text() + "\n";
            return;
          }
          if (*n == 0) break;
          data.append(buf, *n);
        }
        out.emplace_back(e.name, std::move(data));
      },
      password);
  // Entries gathered before a failure are still returned, so only `why` tells a partial result
  // from a full one.
  if (!st && why) *why += st.error().Text();
  return out;
}

inline std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [name, data] : entries) out.push_back(name);
  return out;
}

// A zip made by hand: entries with the names given (any text), optionally with a Unix mode each.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::string& password = "") {
  std::string out;
  // The sink appends to `out` by reference, so `out` is declared first and outlives the writer.
  media::ZipWriter zw(
      [&](std::string_view d) {
        out.append(d);
        return Ok();
      },
      password);
  for (const auto& [name, data] : entries) {
    // EXPECT marks the test failed and goes on; ASSERT would not compile in a function that
    // returns a value.
    EXPECT_TRUE(zw.Begin(name));
    EXPECT_TRUE(zw.Write(data));
  }
  EXPECT_TRUE(zw.Close());
  return out;
}

// A loopback HTTP peer: by path, the archive, a 404, a stall (accepts, reads, never answers) or a reply cut off
// halfway.
class Peer {
 public:
  explicit Peer(std::string archive) : archive_(std::move(archive)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname then reads it back for Url.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Peer() {
    // Set before the joins: the accept loop, the header loop and a stalled reply end on this flag,
    // and join would otherwise wait on them.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Accept appends to conns_ without a lock, so its thread must have ended before the list is
    // walked.
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  [[nodiscard]] std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] int Requests() const { return requests_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop look at stop_ again when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // One thread per connection keeps a stalled request from holding up the others.
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Send(int c, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 100) < 0) break;
      if (p.revents == 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Counted before the reply goes out, so a client that has its answer finds its request
    // included.
    ++requests_;
    // In "GET /ok.zip HTTP/1.1" the path starts at 4 and the next space is at 11, giving seven
    // characters. A query string would stay in the path and lead to the 404.
    const std::string path = req.substr(4, req.find(' ', 4) - 4);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(archive_.size()) +
        "\r\nConnection: close\r\n\r\n";
    if (path == "/ok.zip") {
      Send(c, head + archive_);
    } else if (path == "/half.zip") {
      // The head still announces the full size: for a 1000-byte archive the client is promised
      // 1000 bytes and gets 500 before the close.
      Send(c, head + archive_.substr(0, archive_.size() / 2));
    } else if (path == "/stall") {
      while (!stop_) std::this_thread::sleep_for(50ms);
    } else {
      Send(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    }
    ::close(c);
  }

  std::string archive_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

}  // namespace core::dashboard::testing
