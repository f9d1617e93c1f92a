/*
 * Keeps each engine heap within its memory and time limits and moves values between the engine and
 * plain C++ data. One HeapState per heap ties this together: JsHeap::New passes it as the engine's
 * user pointer, the allocator counts bytes in it, RunGuard arms its deadline, and the time-out
 * check reads its flags while code runs. StateOf recovers it from a bare context, which is how
 * StopRun reaches the flags. The conversion helpers report errors by throwing inside the engine,
 * so they belong inside a protected call.
 */
#include "flow/script_engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace core::flow {
namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every block carries its size in front, so that the heap's total can be kept against its limit. 16 bytes keep
// the engine's blocks aligned as malloc's are.
constexpr size_t kHeader = 16;

// Only the requested size counts towards the limit, not the header: with limit 100 and 90 used, a
// request for 16 gives 106 and is refused.
void* Alloc(void* udata, duk_size_t size) {
  auto* s = static_cast<HeapState*>(udata);
  if (s->limit && s->used + size > s->limit) return nullptr;  // the engine collects garbage and tries again
  auto* base = static_cast<char*>(std::malloc(size + kHeader));
  if (!base) return nullptr;
  // The size is kept in the block itself because Free gets only the pointer and must know how much
  // to subtract.
  std::memcpy(base, &size, sizeof(size_t));
  s->used += size;
  return base + kHeader;
}

void Free(void* udata, void* ptr) {
  if (!ptr) return;
  auto* s = static_cast<HeapState*>(udata);
  // The engine holds the address behind the header; malloc's own address lies kHeader bytes before
  // it, and only that one may be freed.
  char* base = static_cast<char*>(ptr) - kHeader;
  size_t size = 0;
  std::memcpy(&size, base, sizeof(size_t));
  s->used -= size;
  std::free(base);
}

// A null pointer makes this an allocation and size 0 a release. On failure the old block, its
// header and the total are unchanged, so the engine can go on using it.
void* Realloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  auto* s = static_cast<HeapState*>(udata);
  char* base = static_cast<char*>(ptr) - kHeader;
  size_t old = 0;
  std::memcpy(&old, base, sizeof(size_t));
  // Only growth is held to the limit, so shrinking works even on a full heap. With limit 1000, 900
  // used and a block going from 200 to 350, 900 - 200 + 350 = 1050 is refused.
  if (s->limit && size > old && s->used - old + size > s->limit) return nullptr;
  auto* grown = static_cast<char*>(std::realloc(base, size + kHeader));
  if (!grown) return nullptr;
  std::memcpy(grown, &size, sizeof(size_t));
  s->used = s->used - old + size;
  return grown + kHeader;
}

// Every call into the engine is protected, so a fatal error is a fault of ours: there is no state to save.
void Fatal(void*, const char* msg) {
  std::fprintf(stderr, "script engine fatal error: %s\n", msg ? msg : "");
  std::abort();
}

}  // namespace
}  // namespace core::flow

// The engine's execution-timeout check, called every few hundred thousand instructions and at every entry: true
// ends the running code with an error that keeps being raised until the outermost protected call returns.
extern "C" int core_flow_exec_timeout_check(void* udata) {
  auto* s = static_cast<core::flow::HeapState*>(udata);
  if (!s) return 0;
  // The stop is tested before the deadline, and neither flag is cleared here, so once a run is
  // stopped each later check ends it again.
  if (s->stopped.load(std::memory_order_relaxed)) return 1;
  const int64_t deadline = s->deadline_ns.load(std::memory_order_relaxed);
  if (deadline == 0) return 0;
  if (core::flow::SteadyNowNs() >= deadline) {
    // Recorded so that the runner can tell a time-out from an ordinary script error afterwards.
    s->timed_out.store(true, std::memory_order_relaxed);
    return 1;
  }
  return 0;
}

namespace core::flow {

// Old flags are cleared before the deadline is armed. A limit of zero or less gives a deadline
// already reached, so the first check ends the run. Guards on one heap must not nest: the inner
// one's end would disarm the outer run.
RunGuard::RunGuard(HeapState& s, std::chrono::milliseconds limit) : s_(s) {
  s_.stopped.store(false);
  s_.timed_out.store(false);
  {
    std::lock_guard lock(s_.stop_mu);
    s_.stop_message.clear();
  }
  s_.deadline_ns.store(SteadyNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
}

// The time-out flag stays set until the next guard, but the stop flag goes here, so a failure must
// be examined while the guard still lives.
RunGuard::~RunGuard() {
  s_.deadline_ns.store(0);
  s_.stopped.store(false);
}

std::unique_ptr<JsHeap> JsHeap::New(size_t memory_limit, const std::filesystem::path& modules_root,
                                    size_t max_module_bytes) {
  std::unique_ptr<JsHeap> heap(new JsHeap());
  heap->state_ = std::make_unique<HeapState>();
  heap->state_->limit = memory_limit;
  heap->state_->modules_root = modules_root;
  heap->state_->max_module_bytes = max_module_bytes;
  // The state must be filled in by now, since creating the heap already allocates through Alloc
  // and counts against the limit.
  heap->ctx_ = duk_create_heap(Alloc, Realloc, Free, heap->state_.get(), Fatal);
  if (!heap->ctx_) return nullptr;
  return heap;
}

JsHeap::~JsHeap() {
  // Runs before the members are destroyed, so the Free calls made here still find a live
  // HeapState.
  if (ctx_) duk_destroy_heap(ctx_);
}

HeapState& StateOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return *static_cast<HeapState*>(funcs.udata);
}

void StopRun(duk_context* ctx, std::string message) {
  HeapState& s = StateOf(ctx);
  {
    // The message is stored before the flag is raised, so whoever sees the flag finds the text.
    // The inner scope releases the mutex before duk_error leaves the function.
    std::lock_guard lock(s.stop_mu);
    s.stop_message = message;
  }
  s.stopped.store(true);
  (void)duk_error(ctx, DUK_ERR_ERROR, "%s", message.c_str());
  std::abort();  // not reached: duk_error throws
}

bool IsBuffer(duk_context* ctx, duk_idx_t idx) {
  // Pushing the key would shift a relative index: -1 would then name the key instead of the value.
  idx = duk_normalize_index(ctx, idx);
  if (!duk_is_object(ctx, idx)) return false;
  duk_push_string(ctx, "buffer");
  return duk_has_prop(ctx, idx) != 0;
}

std::span<const uint8_t> BufferToBytes(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  if (!duk_is_object(ctx, idx)) return {};
  const duk_idx_t top = duk_get_top(ctx);
  std::span<const uint8_t> out;
  duk_get_prop_string(ctx, idx, "buffer");
  const duk_idx_t ab = duk_get_top_index(ctx);
  duk_get_global_string(ctx, "ArrayBuffer");
  // duk_instanceof throws when its right side is not callable, hence the function test first.
  const bool is_array_buffer = duk_is_object(ctx, ab) && duk_is_function(ctx, -1) && duk_instanceof(ctx, ab, -1);
  if (is_array_buffer) {
    auto read_int = [&](const char* key) -> int64_t {
      int64_t v = -1;
      // A missing member leaves -1, which the range check below rejects. The lookup pushes a value
      // either way, so the pop is right in both cases.
      if (duk_get_prop_string(ctx, idx, key)) v = static_cast<int64_t>(duk_to_int(ctx, -1));
      duk_pop(ctx);
      return v;
    };
    const int64_t offset = read_int("offset");
    const int64_t length = read_int("length");
    duk_size_t size = 0;
    auto* data = static_cast<const uint8_t*>(duk_get_buffer_data(ctx, ab, &size));
    // The whole range must fit: offset 8 and length 4 in a 10-byte buffer end at 12 and give an
    // empty view.
    if (data && offset >= 0 && length >= 0 && offset < static_cast<int64_t>(size) &&
        offset + length <= static_cast<int64_t>(size)) {
      out = std::span<const uint8_t>(data + offset, static_cast<size_t>(length));
    }
  }
  duk_set_top(ctx, top);
  return out;
}

// Leaves exactly one new value on the stack. The top value has depth 0, so depth 64 still passes
// and 65 throws.
void PushJson(duk_context* ctx, const Json& v, int depth) {
  if (depth > kMaxValueDepth) (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "value nested deeper than %d", kMaxValueDepth);
  duk_require_stack(ctx, 4);
  switch (v.type()) {
    case Json::value_t::boolean:
      duk_push_boolean(ctx, v.get<bool>());
      break;
    case Json::value_t::number_integer:
      // The engine's numbers are doubles, so integers beyond 2^53 are rounded: 9007199254740993
      // arrives as 9007199254740992.
      duk_push_number(ctx, static_cast<double>(v.get<int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      duk_push_number(ctx, static_cast<double>(v.get<uint64_t>()));
      break;
    case Json::value_t::number_float:
      duk_push_number(ctx, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      duk_push_lstring(ctx, s.data(), s.size());
      break;
    }
    case Json::value_t::array: {
      duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const auto& e : v) {
        PushJson(ctx, e, depth + 1);
        duk_put_prop_index(ctx, -2, i++);
      }
      break;
    }
    case Json::value_t::object:
      duk_push_object(ctx);
      for (auto it = v.begin(); it != v.end(); ++it) {
        PushJson(ctx, it.value(), depth + 1);
        duk_put_prop_lstring(ctx, -2, it.key().data(), it.key().size());
      }
      break;
    default:
      duk_push_null(ctx);
  }
}

// Leaves the stack as it was on a normal return. An object that contains itself ends in the depth
// error instead of recursing without end.
Json ToPlain(duk_context* ctx, duk_idx_t idx, int depth) {
  idx = duk_normalize_index(ctx, idx);
  if (depth > kMaxValueDepth) (void)duk_error(ctx, DUK_ERR_RANGE_ERROR, "value nested deeper than %d", kMaxValueDepth);
  duk_require_stack(ctx, 4);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_BOOLEAN:
      return duk_get_boolean(ctx, idx) != 0;
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, idx);
      // 3.0 becomes the integer 3, while 3.5 and 1e19 stay floats. The bound lies just below 2^63,
      // where the cast would no longer be defined.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
      return d;
    }
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* s = duk_get_lstring(ctx, idx, &n);
      return std::string(s, n);
    }
    case DUK_TYPE_OBJECT: {
      if (duk_is_function(ctx, idx)) return nullptr;
      if (duk_is_array(ctx, idx)) {
        Json list = Json::array();
        const duk_size_t n = duk_get_length(ctx, idx);
        for (duk_size_t i = 0; i < n; ++i) {
          duk_get_prop_index(ctx, idx, static_cast<duk_uarridx_t>(i));
          list.push_back(ToPlain(ctx, -1, depth + 1));
          duk_pop(ctx);
        }
        return list;
      }
      Json map = Json::object();
      duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
      // Each step pushes key and value above the enumerator, so the key is at -2 and the value at
      // -1; both must go before the next step.
      while (duk_next(ctx, -1, 1)) {
        duk_size_t n = 0;
        const char* k = duk_to_lstring(ctx, -2, &n);
        std::string key(k, n);
        map[key] = ToPlain(ctx, -1, depth + 1);
        duk_pop_2(ctx);
      }
      duk_pop(ctx);
      return map;
    }
    default:
      return nullptr;
  }
}

std::string SafeText(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  // The conversion replaces the value in its slot, so it works on a copy and the caller's value
  // keeps its type.
  duk_dup(ctx, idx);
  duk_size_t n = 0;
  const char* s = duk_safe_to_lstring(ctx, -1, &n);
  std::string out = s ? std::string(s, n) : std::string();
  duk_pop(ctx);
  return out;
}

}  // namespace core::flow
