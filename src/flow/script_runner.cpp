/*
 * Runs the "handler" function of flow scripts in engine instances that are cached by id. Create
 * compiles the bundled libraries to bytecode once; GetVm builds a heap from that bytecode, GetJsVm
 * finds or makes the instance and prepares its script, and RunByIdAndScript calls the handler
 * under the instance's lock. Engine work goes through Protected, and on instances also under a
 * RunGuard whose flags RunFailure turns into the reported error. A background thread sweeps the
 * cache until the destructor stops it.
 */
#include "flow/script_runner.h"
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "flow/packages.h"
#include "flow/script_engine.h"

namespace core::flow {
namespace {

// Prepare stores the handler under this key in the stash and RunByIdAndScript calls it from there,
// so a script that later reassigns its global "handler" does not change what is called.
constexpr const char* kHandlerKey = DUK_HIDDEN_SYMBOL("handler");

Error EngineError(int64_t code, std::string text, ErrorKind kind = ErrorKind::kNone) {
  Error cause = kind == ErrorKind::kNone ? Errorf(std::move(text)) : KindError(kind, std::move(text));
  return Wrap400ErrResponse(cause, code, Json::object(), "");
}

// The failure of a protected call on the heap: the stop message of a host function, the time limit, or the
// engine's error at the top of the stack.
Error RunFailure(duk_context* ctx, int64_t code, std::chrono::milliseconds limit) {
  // Must run while the RunGuard lives, since its destructor clears the stop flag, and before the
  // result slot is popped, since the engine's error is read from the top. The stop comes first
  // because its message is more specific than the error the script ended with.
  HeapState& s = StateOf(ctx);
  if (s.stopped.load()) {
    std::lock_guard lock(s.stop_mu);
    return EngineError(code, s.stop_message);
  }
  if (s.timed_out.load()) {
    return EngineError(code, fmt::format("脚本执行超时,超过{}毫秒", limit.count()), ErrorKind::kDeadline);
  }
  return EngineError(code, SafeText(ctx, -1));
}

// Success and failure both leave exactly one value on the stack, undefined or the error, which the
// caller pops if it goes on using the heap. Results of `f` therefore travel through its captures.
// Passing its address is enough, as the call finishes before this returns.
template <class F>
duk_int_t Protected(duk_context* ctx, F& f) {
  return duk_safe_call(
      ctx,
      [](duk_context* c, void* udata) -> duk_ret_t {
        (*static_cast<F*>(udata))(c);
        return 0;  // the one result slot is filled with undefined
      },
      &f, 0, 1);
}

// Runs the script text at the top level and keeps its global "handler" in the stash.
Status Prepare(JsHeap& heap, std::string_view script, std::chrono::milliseconds limit) {
  duk_context* ctx = heap.ctx();
  // Declared at function level so that it still holds when RunFailure reads the flags below.
  RunGuard guard(heap.state(), limit);
  bool is_function = false;
  auto run = [&](duk_context* c) {
    duk_push_string(c, "script");
    duk_compile_lstring_filename(c, 0, script.data(), script.size());
    // The top-level code has to run before the lookup, since that is what defines the global
    // "handler"; its own result is dropped.
    duk_call(c, 0);
    duk_pop(c);
    duk_get_global_string(c, "handler");
    is_function = duk_is_function(c, -1);
    if (is_function) {
      duk_push_global_stash(c);
      // With the stash on top, the handler is at -2; the copy is what the stash keeps.
      duk_dup(c, -2);
      duk_put_prop_string(c, -2, kHandlerKey);
      duk_pop(c);
    }
  };
  const duk_int_t rc = Protected(ctx, run);
  if (rc != DUK_EXEC_SUCCESS) {
    Error e = RunFailure(ctx, kCodeScriptRun, limit);
    duk_pop(ctx);
    return Fail(std::move(e));
  }
  duk_pop(ctx);
  if (!is_function) return Fail(HandlerError());
  return Ok();
}

}  // namespace

const Error& HandlerError() {
  static const Error e = New400Response(kCodeHandlerMissing, "脚本函数handler未找到");
  return e;
}

// Gives 32 lowercase hex digits, high half of each byte first: 0x3F becomes "3f". The result
// serves as the identity of a script text and, in Run, as the cache id.
std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

JSvm::~JSvm() = default;

// Failures return before the sweeper is started, so a half-built runner is destroyed without a
// thread to join.
Result<std::unique_ptr<ScriptRunner>> ScriptRunner::Create(ScriptRunnerOptions options, std::shared_ptr<Clock> clock) {
  std::unique_ptr<ScriptRunner> runner(new ScriptRunner(std::move(options), std::move(clock)));
  if (!runner->options_.modules_dir.empty()) {
    std::error_code ec;
    // The module loader compares paths by their text, so the root has to be free of links and
    // dots. A folder that does not exist yet is accepted.
    runner->modules_root_ = std::filesystem::weakly_canonical(runner->options_.modules_dir, ec);
    if (ec) return Fail(Errorf(fmt::format("脚本模块目录[{}]无效,{}", runner->options_.modules_dir.string(), ec.message())));
  }
  // The libraries are compiled once, in a scratch heap; every new instance loads their bytecode.
  auto scratch = JsHeap::New(0, {}, 0);
  if (!scratch) return Fail(Errorf("script engine: cannot create a heap"));
  duk_context* ctx = scratch->ctx();
  for (const auto& file : PackageFiles()) {
    if (file.text.empty()) return Fail(Errorf(fmt::format("read {} err,{}", file.path, "empty file")));
    std::string code;
    auto compile = [&](duk_context* c) {
      duk_push_lstring(c, file.path.data(), file.path.size());
      duk_compile_lstring_filename(c, 0, file.text.data(), file.text.size());
      // Replaces the function with a buffer of its bytecode. That buffer belongs to the scratch
      // heap, so the bytes are copied into `code` before the heap goes.
      duk_dump_function(c);
      duk_size_t n = 0;
      const char* p = static_cast<const char*>(duk_get_buffer_data(c, -1, &n));
      code.assign(p, n);
    };
    if (Protected(ctx, compile) != DUK_EXEC_SUCCESS) {
      std::string err = SafeText(ctx, -1);
      return Fail(Errorf(fmt::format("compile {} err,{}", file.path, err)));
    }
    duk_pop(ctx);
    // The order of PackageFiles is kept, and GetVm runs the programs in that same order.
    runner->programs_.push_back(std::move(code));
    runner->program_names_.emplace_back(file.path);
  }
  // The thread uses the raw pointer, which stays valid when the unique_ptr is moved to the caller;
  // the destructor joins the thread before the members go.
  runner->sweeper_ = std::thread([r = runner.get()] { r->RunSweeper(); });
  return runner;
}

ScriptRunner::ScriptRunner(ScriptRunnerOptions options, std::shared_ptr<Clock> clock)
    : options_(std::move(options)),
      clock_(RequireClock(std::move(clock), "flow::ScriptRunner")),
      local_cache_(clock_) {}

ScriptRunner::~ScriptRunner() {
  {
    // Setting the flag under the mutex keeps the sweeper from missing it between its test of
    // `stop_` and its wait.
    std::lock_guard lock(sweep_mu_);
    stop_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void ScriptRunner::RunSweeper() {
  std::unique_lock lock(sweep_mu_);
  TimePoint next = clock_->Now() + options_.sweep;
  while (!stop_) {
    clock_->WaitUntil(lock, sweep_cv_, next);
    if (stop_) break;
    // A wake-up before the due time changes nothing: the loop waits again for the same `next`.
    if (clock_->Now() >= next) {
      // The mutex is released during the sweep, so the destructor can set `stop_` meanwhile. The
      // next period counts from the end of the sweep.
      lock.unlock();
      Sweep();
      lock.lock();
      next = clock_->Now() + options_.sweep;
    }
  }
}

void ScriptRunner::Sweep() { local_cache_.Sweep(); }
size_t ScriptRunner::Len() const { return local_cache_.Len(); }

// The smaller of the configured time-out and the time the caller has left: 5000 ms configured with
// 1200 ms left gives 1200. A context without a deadline leaves the configured value.
std::chrono::milliseconds ScriptRunner::Limit(const Ctx& ctx) const {
  auto limit = options_.timeout;
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  return limit;
}

// Builds in a fixed order: host globals, `_state`, the libraries, then the aliases that read the
// libraries' globals. An error at any step discards the whole heap, which is why the failure paths
// pop nothing.
Result<std::unique_ptr<JsHeap>> ScriptRunner::GetVm(const Ctx& ctx) {
  auto heap = JsHeap::New(options_.memory_limit, modules_root_, options_.max_module_bytes);
  if (!heap) return Fail(EngineError(kCodeStateInit, "script engine: cannot create a heap"));
  duk_context* c = heap->ctx();
  const auto limit = Limit(ctx);
  // One guard spans the whole setup, so all libraries together share a single time limit.
  RunGuard guard(heap->state(), limit);

  auto globals = [](duk_context* d) { InstallLoaderAndConsole(d); };
  if (Protected(c, globals) != DUK_EXEC_SUCCESS) return Fail(RunFailure(c, kCodeStateInit, limit));
  duk_pop(c);

  auto state = [](duk_context* d) {
    duk_push_object(d);
    duk_put_global_string(d, "_state");
  };
  if (Protected(c, state) != DUK_EXEC_SUCCESS) return Fail(RunFailure(c, kCodeStateInit, limit));
  duk_pop(c);

  for (const auto& code : programs_) {
    auto run = [&code](duk_context* d) {
      void* p = duk_push_fixed_buffer(d, code.size());
      std::memcpy(p, code.data(), code.size());
      // Turns the buffer on top into a callable function. It expects bytecode written by
      // duk_dump_function of the same engine build, which is what Create stored.
      duk_load_function(d);
      duk_call(d, 0);
    };
    if (Protected(c, run) != DUK_EXEC_SUCCESS) return Fail(RunFailure(c, kCodePackageRun, limit));
    duk_pop(c);
  }

  HeapState* hs = &heap->state();
  auto aliases = [hs](duk_context* d) {
    const std::pair<const char*, const char*> copies[] = {
        {"_", "lodash"}, {"CryptoJS", "cryptoJs"}, {"formulajs", "formulajsformulajs"}, {"iconv", "iconvLite"}};
    for (const auto& [alias, name] : copies) {
      // A library that set no such global yields undefined, and the alias is then undefined too,
      // without an error.
      duk_get_global_string(d, name);
      duk_put_global_string(d, alias);
    }
    // The buffer library's global is its module object; scripts use the class itself.
    duk_get_global_string(d, "Buffer");
    // The class is now on top of its module object; setting the global takes it off and the pop
    // below removes the module.
    duk_get_prop_string(d, -1, "Buffer");
    duk_put_global_string(d, "Buffer");
    duk_pop(d);
    InstallApilib(d);
    // The checksum state is part of the HeapState, which JsHeap destroys only after the engine
    // heap, so it outlives the functions using it.
    AttachCrc(d, &hs->crc);
  };
  if (Protected(c, aliases) != DUK_EXEC_SUCCESS) return Fail(RunFailure(c, kCodePackageRun, limit));
  duk_pop(c);
  return heap;
}

Result<std::shared_ptr<JSvm>> ScriptRunner::GetJsVm(const Ctx& ctx, const std::string& id, std::string_view script) {
  const std::string md5 = Md5Hex(script);
  if (auto slot = local_cache_.Get(id)) {
    // This shared reference keeps the instance alive even if the cache drops the entry while it is
    // in use.
    std::shared_ptr<JSvm> vm = slot->vm;
    {
      std::lock_guard lock(vm->lock);
      // An unchanged text is not run again, so globals the script has set, `_state` included,
      // carry over from one call to the next.
      if (vm->script_md5 != md5) {
        // A failure leaves the instance with its previous script and handler.
        if (auto st = Prepare(*vm->vm, script, Limit(ctx)); !st) return Fail(st.error());
        vm->script.assign(script);
        // Updated only after Prepare succeeded; after a failure the old digest remains and the new
        // text is tried again next time.
        vm->script_md5 = md5;
      }
    }
    // Storing the same slot again starts a new idle period.
    local_cache_.Set(id, slot, options_.idle);
    return vm;
  }
  auto heap = GetVm(ctx);
  if (!heap) return Fail(heap.error());
  if (auto st = Prepare(**heap, script, Limit(ctx)); !st) return Fail(st.error());
  auto vm = std::make_shared<JSvm>();
  vm->vm = std::move(*heap);
  vm->script.assign(script);
  vm->script_md5 = md5;
  // Reached only once the script has been prepared, so a script that fails at first leaves no
  // entry in the cache.
  local_cache_.Set(id, std::make_shared<const Slot>(Slot{vm}), options_.idle);
  return vm;
}

Result<ScriptValue> ScriptRunner::RunByIdAndScript(const Ctx& ctx, const std::string& id, std::string_view script,
                                                    const std::vector<Json>& values) {
  auto vm = GetJsVm(ctx, id, script);
  if (!vm) return Fail(vm.error());
  // Held until the result has been copied out, because a heap admits one thread at a time.
  std::lock_guard lock((*vm)->lock);
  JsHeap& heap = *(*vm)->vm;
  duk_context* c = heap.ctx();
  // Taken after the lock, so time spent waiting for another run or preparing the script is already
  // off the caller's remainder.
  const auto limit = Limit(ctx);
  RunGuard guard(heap.state(), limit);
  ScriptValue out;
  auto call = [&](duk_context* d) {
    duk_push_global_stash(d);
    duk_get_prop_string(d, -1, kHandlerKey);
    // The `this` value of the call. duk_call_method expects function, `this` and arguments in that
    // order and replaces them with the result.
    duk_push_undefined(d);
    duk_require_stack(d, static_cast<duk_idx_t>(values.size()) + 4);
    for (const auto& v : values) PushJson(d, v);
    duk_call_method(d, static_cast<duk_idx_t>(values.size()));
    // Both conversions stay inside the protected call, since they can run script code such as
    // toString or a getter, which may throw or exceed the limit. A handler returning 5 gives the
    // text "5" and the integer 5.
    out.text = SafeText(d, -1);
    out.value = ToPlain(d, -1);
  };
  const duk_int_t rc = Protected(c, call);
  // A stop by a host function fails the run even when the script caught it and returned.
  if (rc != DUK_EXEC_SUCCESS || heap.state().stopped.load()) {
    Error e = RunFailure(c, kCodeHandlerCall, limit);
    duk_pop(c);
    return Fail(std::move(e));
  }
  duk_pop(c);
  return out;
}

Result<ScriptValue> ScriptRunner::Run(const Ctx& ctx, std::string_view script, const std::vector<Json>& values) {
  // With the digest as id, equal texts share one instance and its globals, while any change to the
  // text gets another.
  return RunByIdAndScript(ctx, Md5Hex(script), script, values);
}

}  // namespace core::flow
