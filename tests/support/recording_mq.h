// A broker that keeps every message published through it, in order; `fail` makes it refuse them as a stopped
// broker would.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame/mq/mq.h"

namespace core::testing {

class RecordingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Status Consume(const Ctx&, const mq::Parts&, int, mq::Handler) override { return Ok(); }
  Status Publish(const Ctx&, const mq::Parts& topic, std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (fail) return Fail(KindError(ErrorKind::kConnection, "broker not connected"));
    sent_.emplace_back(mq::Join(topic, "/"), std::string(payload));
    return Ok();
  }
  Status UnSubscription(const Ctx&, const mq::Parts&) override { return Ok(); }

  // The (topic, payload) pairs sent on topics that begin with the prefix; all of them without one.
  std::vector<std::pair<std::string, std::string>> Sent(const std::string& prefix = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : sent_)
      if (m.first.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }
  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

}  // namespace core::testing
