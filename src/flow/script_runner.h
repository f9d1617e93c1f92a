// The script runner: evaluates the ECMAScript snippets of flow templates. Each distinct script text gets an engine
// instance of its own, prepared with the packed libraries and the host globals, and kept while the text keeps being
// run (five minutes idle). Every run is limited in time and memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cache/expiring.h"
#include "frame/base/clock.h"
#include "frame/base/codes.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"

namespace core::flow {

class JsHeap;

// 400, 100040004, "脚本函数handler未找到".
const Error& HandlerError();

struct ScriptRunnerOptions {
  // The longest a run may take (the script's top level, or one call of handler); a run's context deadline, when
  // nearer, wins.
  std::chrono::milliseconds timeout{10000};
  // The memory one instance may hold, the packed libraries included (about 20 MB of it).
  size_t memory_limit = size_t{512} << 20;
  // The folder that require() loads script files from; empty: only the native modules "console" and "util".
  std::filesystem::path modules_dir;
  size_t max_module_bytes = size_t{8} << 20;
  std::chrono::milliseconds idle{std::chrono::seconds(300)};   // an instance's life after its last good run
  std::chrono::milliseconds sweep{std::chrono::seconds(600)};  // how often expired instances are freed
};

// What handler returned: its plain value and the engine's text of it.
struct ScriptValue {
  Json value;
  std::string text;
};

// One prepared instance for one script text. `lock` is held by a run from the conversion of its arguments to the
// end of the handler call, and while the instance's script is replaced.
struct JSvm {
  std::mutex lock;
  std::unique_ptr<JsHeap> vm;  // handler lives in the heap's stash
  std::string script;
  std::string script_md5;

  ~JSvm();
};

class ScriptRunner {
 public:
  // Compiles the packed libraries once. A library that cannot be read or compiled fails with "read %s err,%s" or
  // "compile %s err,%s": no run is possible without them.
  // `clock` ages the kept instances and paces their sweeper.
  static Result<std::unique_ptr<ScriptRunner>> Create(ScriptRunnerOptions options, std::shared_ptr<Clock> clock);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // What `handler` returns for the values, run on the instance of the text's MD5 digest.
  Result<ScriptValue> Run(const Ctx& ctx, std::string_view script, const std::vector<Json>& values);
  Result<ScriptValue> RunByIdAndScript(const Ctx& ctx, const std::string& id, std::string_view script,
                                       const std::vector<Json>& values);
  // The instance kept under `id`, prepared for the text (stored, so renewed, on success).
  Result<std::shared_ptr<JSvm>> GetJsVm(const Ctx& ctx, const std::string& id, std::string_view script);
  // A new prepared instance.
  Result<std::unique_ptr<JsHeap>> GetVm(const Ctx& ctx);

  // Frees the expired instances now (the sweeper does it every `sweep`). Instances held, expired ones included.
  void Sweep();
  size_t Len() const;

  const ScriptRunnerOptions& options() const { return options_; }

 private:
  struct Slot {
    std::shared_ptr<JSvm> vm;
  };
  ScriptRunner(ScriptRunnerOptions options, std::shared_ptr<Clock> clock);
  std::chrono::milliseconds Limit(const Ctx& ctx) const;
  void RunSweeper();

  ScriptRunnerOptions options_;
  std::shared_ptr<Clock> clock_;
  std::vector<std::string> programs_;  // bytecode of the packed libraries, in their order
  std::vector<std::string> program_names_;
  std::filesystem::path modules_root_;  // canonical
  cache::ExpiringCache<Slot> local_cache_;
  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stop_ = false;
  std::thread sweeper_;  // last: started once everything else exists
};

// The lowercase hexadecimal MD5 digest of the text (the run id of a script).
std::string Md5Hex(std::string_view text);

}  // namespace core::flow
