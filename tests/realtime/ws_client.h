// A websocket client for the tests: keeps one read outstanding and collects the frames, so that a test can wait for
// the next frame, or for the close, with a time limit.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace core::realtime::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using namespace std::chrono_literals;

// A client that keeps one read outstanding and collects the frames.
class Client {
 public:
  Client(int port, const std::string& target) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.handshake("127.0.0.1", target);
    Read();
  }
  // The text is kept until its write ends: a close may end the wait first.
  void Send(std::string text) {
    auto held = std::make_shared<std::string>(std::move(text));
    auto done = std::make_shared<bool>(false);
    ws_.async_write(asio::buffer(*held), [held, done](beast::error_code, size_t) { *done = true; });
    Run([&] { return *done || closed_; }, 10s);
  }
  std::optional<std::string> Next(std::chrono::milliseconds wait = 3s) {
    Run([&] { return !frames_.empty() || closed_; }, wait);
    if (frames_.empty()) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  nlohmann::json NextJson(std::chrono::milliseconds wait = 3s) {
    auto f = Next(wait);
    return f ? nlohmann::json::parse(*f, nullptr, false) : nlohmann::json();
  }
  bool WaitClosed(std::chrono::milliseconds wait = 3s) {
    Run([&] { return closed_; }, wait);
    return closed_;
  }
  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  bool closed() const { return closed_; }
  // The code of the server's close frame; 0 before it, or when the connection ended without one.
  int close_code() const { return close_code_; }

 private:
  void Read() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        closed_ = true;
        if (ec == bws::error::closed) close_code_ = static_cast<int>(ws_.reason().code);
        return;
      }
      frames_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      Read();
    });
  }
  template <class Pred>
  void Run(Pred done, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    // One handler at a time, so that the wait ends as soon as the condition holds.
    for (auto now = std::chrono::steady_clock::now(); !done() && now < until; now = std::chrono::steady_clock::now()) {
      ioc_.restart();
      ioc_.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    }
  }

  asio::io_context ioc_;
  bws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  int close_code_ = 0;
};

inline std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace core::realtime::testing
