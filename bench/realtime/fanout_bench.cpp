// Fan-out of 10,000 data messages to 1,000 subscribers of one project, handed out by 4 producer threads as the
// broker's message tasks do, while every subscriber but one drains its queue. Measured twice: with all subscribers
// reading (the reference) and with one that never reads. Prints the time per message of each and their ratio
// (goal: close to 1; a producer that waited on the stalled queue would make it thousands).
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "realtime/channel_map.h"

namespace {

using namespace core;
using namespace core::realtime;
using Clock_ = std::chrono::steady_clock;

struct Run {
  double us_per_message = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;
};

Run FanOut(int messages, int subscribers, bool one_stalled) {
  DataChannelMap registry;
  constexpr size_t kCapacity = 2500;  // a data subscription's queue
  std::vector<std::shared_ptr<Queue<DataMessageWebsocket>>> queues;
  for (int i = 0; i < subscribers; ++i) {
    queues.push_back(std::make_shared<Queue<DataMessageWebsocket>>(kCapacity, core::SystemClock()));
    registry.Store("bench", "s" + std::to_string(i), queues.back());
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> delivered{0};
  // A few reader threads drain every subscriber but the stalled one (index 0).
  std::vector<std::thread> readers;
  const int kReaders = 4;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        bool any = false;
        for (int i = one_stalled ? 1 : 0; i < subscribers; ++i) {
          if (i % kReaders != r) continue;
          while (auto v = queues[i]->Pop()) {
            any = true;
            delivered.fetch_add(1, std::memory_order_relaxed);
          }
        }
        if (!any) std::this_thread::yield();
      }
    });
  }
  auto msg = std::make_shared<DataMessageWebsocket>();
  msg->tableId = "t";
  msg->id = msg->tableDataId = "r";
  msg->fields = Json{{"temp", 21.5}};

  const int kProducers = 4;
  auto start = Clock_::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int m = p; m < messages; m += kProducers) registry.Range("bench", msg);
    });
  }
  for (auto& t : producers) t.join();
  auto took = std::chrono::duration<double, std::micro>(Clock_::now() - start).count();
  done = true;
  for (auto& t : readers) t.join();
  Run r;
  r.us_per_message = took / messages;
  r.delivered = delivered.load();
  for (auto& q : queues) {
    r.delivered += q->Size();
    r.dropped += q->Dropped();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int subscribers = argc > 2 ? std::atoi(argv[2]) : 1000;
  auto ref = FanOut(messages, subscribers, false);
  auto stalled = FanOut(messages, subscribers, true);
  std::cout << "fan-out of " << messages << " messages to " << subscribers << " subscribers\n";
  std::cout << "all reading: " << ref.us_per_message << " us per message (reference), " << ref.dropped
            << " dropped\n";
  std::cout << "one stalled: " << stalled.us_per_message << " us per message, " << stalled.dropped
            << " dropped (the stalled subscriber's share only)\n";
  std::cout << "ratio to the reference: " << stalled.us_per_message / ref.us_per_message << " (goal: below 1.5)\n";
  return 0;
}
