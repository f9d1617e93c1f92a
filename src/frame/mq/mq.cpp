/*
 * Builds the broker client that the configuration selects and supplies the topic, address and id
 * helpers that both clients rely on. NewMQ picks the protocol and hands over to a constructor in
 * the internal namespace. After that, the clients call back into this code: Join turns topic parts
 * into a filter or routing key, Split cuts a received topic up for the handler, and TopicMatches
 * lets the MQTT client find the routes for a message. The only state kept here is the process-wide
 * seed inside NewObjectId.
 */
#include "frame/mq/mq.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "frame/base/clock.h"
#include "frame/config/config.h"
#include "frame/mq/internal.h"

namespace core::mq {

namespace {

class FuncCallback final : public mq::Callback {
 public:
  FuncCallback(std::function<Status(MQ&)> connect, std::function<Status(MQ&)> lost)
      : connect_(std::move(connect)), lost_(std::move(lost)) {}
  Status Connect(MQ& mq) override { return connect_ ? connect_(mq) : Ok(); }
  Status Lost(MQ& mq) override { return lost_ ? lost_(mq) : Ok(); }

 private:
  std::function<Status(MQ&)> connect_;
  std::function<Status(MQ&)> lost_;
};

std::string Upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
  // above 127 would be as a signed char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Percent-encoding of a URL user-info or path element: everything but the unreserved characters is escaped, so a
// "@", ":" or "/" inside a credential or vhost cannot change what the URL means.
std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Each byte becomes two hex digits, so "p@s" turns into "p%40s" and the vhost "/" into
      // "%2F".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Walks one filter level against one topic level list, the way the MQTT client's router does.
bool MatchLevels(const std::vector<std::string>& route, size_t ri, const std::vector<std::string>& topic, size_t ti) {
  for (;;) {
    if (ri == route.size()) return ti == topic.size();
    // Both end checks come before any indexing. For "a/#" against "a" the topic runs out at ri =
    // 1, where "#" still matches; "a/+" fails there.
    if (ti == topic.size()) return route[ri] == "#";
    if (route[ri] == "#") return true;
    if (route[ri] != "+" && route[ri] != topic[ti]) return false;
    ++ri;
    ++ti;
  }
}

}  // namespace

std::shared_ptr<mq::Callback> MakeCallback(std::function<Status(MQ&)> connect, std::function<Status(MQ&)> lost) {
  return std::make_shared<FuncCallback>(std::move(connect), std::move(lost));
}

std::string Join(const Parts& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view topic, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // An empty separator is found at position 0 and removes nothing, so with a negative n the loop
    // below would never end.
    out.emplace_back(topic);
    return out;
  }
  for (;;) {
    // Stops one part early to leave room for the rest: "a/b/c" with n = 2 gives "a" and "b/c".
    if (n > 0 && static_cast<int>(out.size()) == n - 1) break;
    auto at = topic.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(topic.substr(0, at));
    topic.remove_prefix(at + sep.size());
  }
  // Runs even when nothing is left, so "a/" gives "a" and "", and an empty topic gives one empty
  // part.
  out.emplace_back(topic);
  return out;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Shared and queued subscriptions are delivered under the plain topic.
  if (filter.starts_with("$share/")) {
    // The search starts after the 7 characters of "$share/", so "$share/g/a/b" becomes "a/b". With
    // no slash after the group, the filter becomes empty and matches only an empty topic.
    auto group_end = filter.find('/', 7);
    filter = group_end == std::string_view::npos ? std::string_view() : filter.substr(group_end + 1);
  } else if (filter.starts_with("$queue/")) {
    filter.remove_prefix(7);
  }
  return MatchLevels(Split(filter, "/", -1), 0, Split(topic, "/", -1), 0);
}

std::string DNS(const config::MQTTConf& conf) { return fmt::format("tcp://{}:{}", conf.Host, conf.Port); }

std::string DNS(const config::RabbitMQConf& conf) {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Escape(conf.Username), Escape(conf.Password), conf.Host, conf.Port,
                     Escape(conf.VHost));
}

std::string ClientId(const std::string& prefix) {
  if (prefix.empty()) return {};
  return fmt::format("{}_{}", prefix, internal::NewObjectId());
}

Result<Opened> NewMQ(const config::MQConf& conf, const std::string& server_name, std::shared_ptr<task::Pool> pool) {
  auto type = Upper(conf.MQType);
  if (type == "MQTT") {
    if (!pool) return Fail(KindError(ErrorKind::kUnavailable, "mqtt client needs a task pool"));
    return internal::NewMQTTClient(conf.MQTT, std::move(pool));
  }
  if (type == "RABBIT") return internal::NewRabbitClient(conf, server_name);
  return Fail(Errorf("未知mq类型"));
}

namespace internal {

std::string NewObjectId() {
  struct Seed {
    uint8_t process[5];
    std::atomic<uint32_t> counter;
    Seed() {
      std::random_device rd;
      for (auto& b : process) b = static_cast<uint8_t>(rd());
      counter.store(rd());
    }
  };
  // Initialised once, even when several threads make the first call together.
  static Seed seed;
  auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(core::SystemClock()->Now().time_since_epoch()).count());
  uint32_t n = seed.counter.fetch_add(1) + 1;
  // The mask keeps the counter at six digits when it passes 0xffffff; the widths add up to 8 + 10
  // + 6 = 24.
  return fmt::format("{:08x}{:02x}{:02x}{:02x}{:02x}{:02x}{:06x}", secs, seed.process[0], seed.process[1],
                     seed.process[2], seed.process[3], seed.process[4], n & 0xffffff);
}

}  // namespace internal

}  // namespace core::mq
