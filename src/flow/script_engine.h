// One engine heap of the script runner and the helpers that host functions share: the run limits (time, memory,
// an uncatchable stop), the byte view of Buffers and the conversion of values in and out of the engine.
// Internal to src/flow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "duktape.h"
#include "flow/script_checksum.h"
#include "frame/base/error.h"

namespace core::flow {

class ScriptRunner;

// What the engine's execution-timeout check and the allocator of a heap read. A run arms the deadline; a host
// function that must end the run whatever the script catches sets `stopped` with its message.
struct HeapState {
  std::atomic<int64_t> deadline_ns{0};  // steady clock; 0: no run armed
  std::atomic<bool> stopped{false};
  std::atomic<bool> timed_out{false};
  std::mutex stop_mu;
  std::string stop_message;
  size_t used = 0;   // bytes the heap holds (the allocator runs on the thread that holds the instance)
  size_t limit = 0;  // 0: no limit
  std::filesystem::path modules_root;  // canonical; empty: require() loads no files
  size_t max_module_bytes = 0;
  CrcState crc;
};

// Arms the deadline of a run and clears the stop and time-out flags; disarmed on destruction.
class RunGuard {
 public:
  RunGuard(HeapState& s, std::chrono::milliseconds limit);
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  HeapState& s_;
};

// A heap with its main context. Not thread-safe: one thread at a time (the instance lock).
class JsHeap {
 public:
  // nullptr when the engine cannot create the heap (out of memory).
  static std::unique_ptr<JsHeap> New(size_t memory_limit, const std::filesystem::path& modules_root,
                                     size_t max_module_bytes);
  ~JsHeap();
  JsHeap(const JsHeap&) = delete;
  JsHeap& operator=(const JsHeap&) = delete;

  duk_context* ctx() const { return ctx_; }
  HeapState& state() { return *state_; }

 private:
  JsHeap() = default;
  std::unique_ptr<HeapState> state_;
  duk_context* ctx_ = nullptr;
};

HeapState& StateOf(duk_context* ctx);

// Ends the running script at this call with `message`: the script cannot catch it (the time-out check keeps
// interrupting and the runner reports the message whatever the handler returns). Does not return.
[[noreturn]] void StopRun(duk_context* ctx, std::string message);

// Whether the value at `idx` is an object on which a property "buffer" can be read (own or inherited).
bool IsBuffer(duk_context* ctx, duk_idx_t idx);
// The bytes a Buffer at `idx` covers, as a view into the engine's memory (valid while the value lives); empty when
// the value holds no usable bytes.
std::span<const uint8_t> BufferToBytes(duk_context* ctx, duk_idx_t idx);

// Pushes a plain value: texts, numbers, truth values, null, lists as arrays, maps as objects.
void PushJson(duk_context* ctx, const Json& v, int depth = 0);
// The plain value of the engine value at `idx`: undefined and null give null; whole numbers 64-bit integers, other
// numbers floats; arrays lists; other objects maps of their own enumerable members; functions null. Throws an engine
// error for values nested deeper than kMaxValueDepth.
inline constexpr int kMaxValueDepth = 64;
Json ToPlain(duk_context* ctx, duk_idx_t idx, int depth = 0);

// The text of the error (or any value) at `idx` as the engine writes it, never throwing.
std::string SafeText(duk_context* ctx, duk_idx_t idx);

// The host globals of a new instance, each set inside a protected call: "require" (CommonJS modules confined to the
// heap's modules folder, and the native modules "console" and "util"), "console" (log, warn, error: one line each
// on standard error) and "crypto" (getRandomValues from the operating system's generator).
void InstallLoaderAndConsole(duk_context* ctx);
// "apilib" with SleepMill.
void InstallApilib(duk_context* ctx);

}  // namespace core::flow
