// The host globals of a script instance: the module loader, the console, the random source and apilib.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "flow/script_engine.h"
#include "media/fs_util.h"

namespace core::flow {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirKey = DUK_HIDDEN_SYMBOL("dir");
constexpr const char* kModulesKey = DUK_HIDDEN_SYMBOL("modules");
constexpr const char* kUtilKey = DUK_HIDDEN_SYMBOL("util");
// The largest array that getRandomValues fills at once, as the web platform's.
constexpr duk_size_t kMaxRandomBytes = 65536;

duk_ret_t JsonEncodeTop(duk_context* ctx, void*) {
  duk_json_encode(ctx, -1);
  return 1;
}

// One argument as console.log writes it: texts as they are, plain objects and arrays as JSON, the rest as the
// engine's text.
std::string FormatArg(duk_context* ctx, duk_idx_t idx) {
  if (duk_is_string(ctx, idx)) {
    duk_size_t n = 0;
    const char* s = duk_get_lstring(ctx, idx, &n);
    return std::string(s, n);
  }
  if (duk_is_object(ctx, idx) && !duk_is_function(ctx, idx) && !duk_is_error(ctx, idx)) {
    duk_dup(ctx, idx);
    if (duk_safe_call(ctx, JsonEncodeTop, nullptr, 1, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) {
      std::string out = duk_get_string(ctx, -1);
      duk_pop(ctx);
      return out;
    }
    duk_pop(ctx);
  }
  return SafeText(ctx, idx);
}

std::string FormatArgs(duk_context* ctx) {
  const duk_idx_t n = duk_get_top(ctx);
  std::string line;
  for (duk_idx_t i = 0; i < n; ++i) {
    if (i) line += ' ';
    line += FormatArg(ctx, i);
  }
  return line;
}

duk_ret_t ConsoleWrite(duk_context* ctx) {
  std::string line = FormatArgs(ctx);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 0;
}

duk_ret_t UtilFormat(duk_context* ctx) {
  const std::string text = FormatArgs(ctx);
  duk_push_lstring(ctx, text.data(), text.size());
  return 1;
}

duk_ret_t GetRandomValues(duk_context* ctx) {
  if (!duk_is_buffer_data(ctx, 0)) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "getRandomValues: a typed array is required");
  duk_size_t n = 0;
  void* p = duk_get_buffer_data(ctx, 0, &n);
  if (n > kMaxRandomBytes) {
    return duk_error(ctx, DUK_ERR_RANGE_ERROR, "getRandomValues: at most %d bytes at once", int(kMaxRandomBytes));
  }
  if (n > 0 && RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) != 1) {
    return duk_error(ctx, DUK_ERR_ERROR, "getRandomValues: the random source failed");
  }
  duk_dup(ctx, 0);
  return 1;
}

duk_ret_t SleepMill(duk_context* ctx) {
  const double arg = duk_to_number(ctx, 0);
  if (!(arg > 0)) return 0;
  const double capped = std::min(arg, 9.0e15);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(capped));
  // A sleep never outlasts the run's time limit: the limit then ends the run at the next instruction.
  const int64_t deadline = StateOf(ctx).deadline_ns.load();
  if (deadline != 0) {
    auto limit = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
    until = std::min(until, limit);
  }
  std::this_thread::sleep_until(until);
  return 0;
}

bool Inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// A module as a require loads it: its path (the cache key) and its text.
struct LoadedModule {
  fs::path path;
  std::string text;
};

// The file a require of `id` from a module in `dir` (empty: the script itself) loads. Relative ids are taken from
// the requiring module's folder, every other id from the modules folder. The file is opened beneath the modules
// folder without following any link below it (one swapped in meanwhile included), and read there, at most
// `max_module_bytes`.
std::expected<LoadedModule, std::string> LoadModule(const HeapState& s, const std::string& dir, const std::string& id) {
  if (s.modules_root.empty()) return std::unexpected(fmt::format("模块[{}]无法加载: 未配置脚本模块目录", id));
  const bool relative = id == "." || id == ".." || id.starts_with("./") || id.starts_with("../");
  if (id.empty() || id.find('\0') != std::string::npos || id.front() == '/' || id.front() == '\\') {
    return std::unexpected(fmt::format("模块[{}]不在脚本模块目录内", id));
  }
  const fs::path base = relative && !dir.empty() ? fs::path(dir) : s.modules_root;
  const fs::path candidate = (base / id).lexically_normal();
  if (!Inside(s.modules_root, candidate)) return std::unexpected(fmt::format("模块[{}]不在脚本模块目录内", id));
  std::vector<fs::path> tries = {candidate};
  if (candidate.extension() != ".js" && candidate.extension() != ".json") {
    tries.push_back(fs::path(candidate.string() + ".js"));
    tries.push_back(fs::path(candidate.string() + ".json"));
  }
  tries.push_back(candidate / "index.js");
  const std::string root = s.modules_root.string();
  for (const auto& c : tries) {
    auto opened = media::OpenBeneath(root, c.string(), O_RDONLY | O_NONBLOCK);
    if (!opened) {
      const int err = errno;
      if (Is(opened.error(), ErrorKind::kNotFound) || err == ENOTDIR) continue;
      if (err == ELOOP || err == EXDEV) return std::unexpected(fmt::format("模块[{}]不在脚本模块目录内", id));
      return std::unexpected(fmt::format("模块[{}]读取失败", id));
    }
    struct stat st {};
    if (::fstat(opened->Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_size) > s.max_module_bytes) {
      return std::unexpected(fmt::format("模块[{}]超过{}字节", id, s.max_module_bytes));
    }
    LoadedModule out{c, {}};
    char buf[16 << 10];
    for (;;) {
      const ssize_t n = ::read(opened->Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("模块[{}]读取失败", id));
      if (n == 0) break;
      // A file that grew since it was examined is held to the same bound.
      if (out.text.size() + static_cast<size_t>(n) > s.max_module_bytes) {
        return std::unexpected(fmt::format("模块[{}]超过{}字节", id, s.max_module_bytes));
      }
      out.text.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  return std::unexpected(fmt::format("模块[{}]未找到", id));
}

duk_ret_t Require(duk_context* ctx);

void PushRequire(duk_context* ctx, const std::string& dir) {
  duk_push_c_function(ctx, Require, 1);
  duk_push_lstring(ctx, dir.data(), dir.size());
  duk_put_prop_string(ctx, -2, kDirKey);
}

void PushUtil(duk_context* ctx) {
  duk_push_global_stash(ctx);
  if (!duk_get_prop_string(ctx, -1, kUtilKey)) {
    duk_pop(ctx);
    duk_push_object(ctx);
    duk_push_c_function(ctx, UtilFormat, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "format");
    duk_push_c_function(ctx, UtilFormat, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "inspect");
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, kUtilKey);
  }
  duk_remove(ctx, -2);
}

duk_ret_t Require(duk_context* ctx) {
  duk_size_t n = 0;
  const char* raw = duk_require_lstring(ctx, 0, &n);
  const std::string id(raw, n);
  if (id == "console") {
    duk_get_global_string(ctx, "console");
    return 1;
  }
  if (id == "util") {
    PushUtil(ctx);
    return 1;
  }
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kDirKey);
  const std::string dir = duk_is_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
  duk_pop_2(ctx);

  auto loaded = LoadModule(StateOf(ctx), dir, id);
  if (!loaded) return duk_error(ctx, DUK_ERR_ERROR, "%s", loaded.error().c_str());
  const fs::path* resolved = &loaded->path;
  const std::string file = resolved->string();

  duk_push_global_stash(ctx);
  if (!duk_get_prop_string(ctx, -1, kModulesKey)) {
    duk_pop(ctx);
    duk_push_object(ctx);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, kModulesKey);
  }
  const duk_idx_t cache = duk_get_top_index(ctx);
  if (duk_get_prop_lstring(ctx, cache, file.data(), file.size())) {
    duk_get_prop_string(ctx, -1, "exports");
    return 1;
  }
  duk_pop(ctx);

  // The module object goes into the cache before its code runs, so that a cycle of requires sees the exports
  // made so far, as in CommonJS.
  duk_push_object(ctx);
  const duk_idx_t module = duk_get_top_index(ctx);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, module, "exports");
  duk_push_lstring(ctx, file.data(), file.size());
  duk_put_prop_string(ctx, module, "id");
  duk_dup(ctx, module);
  duk_put_prop_lstring(ctx, cache, file.data(), file.size());

  duk_int_t rc = 0;
  if (resolved->extension() == ".json") {
    const std::string& body = loaded->text;
    duk_push_lstring(ctx, body.data(), body.size());
    rc = duk_safe_call(
        ctx, [](duk_context* c, void*) -> duk_ret_t {
          duk_json_decode(c, -1);
          return 1;
        },
        nullptr, 1, 1);
    if (rc == DUK_EXEC_SUCCESS) duk_put_prop_string(ctx, module, "exports");
  } else {
    const std::string source = "function (exports, require, module, __filename, __dirname) {" + loaded->text + "\n}";
    duk_push_lstring(ctx, file.data(), file.size());
    rc = duk_pcompile_lstring_filename(ctx, DUK_COMPILE_FUNCTION, source.data(), source.size());
    if (rc == 0) {
      duk_get_prop_string(ctx, module, "exports");  // this
      duk_get_prop_string(ctx, module, "exports");
      PushRequire(ctx, resolved->parent_path().string());
      duk_dup(ctx, module);
      duk_push_lstring(ctx, file.data(), file.size());
      const std::string parent = resolved->parent_path().string();
      duk_push_lstring(ctx, parent.data(), parent.size());
      rc = duk_pcall_method(ctx, 5);
      if (rc == 0) duk_pop(ctx);
    }
  }
  if (rc != 0) {
    // A module that failed to load is not cached: the next require tries it again.
    duk_del_prop_lstring(ctx, cache, file.data(), file.size());
    return duk_throw(ctx);
  }
  duk_get_prop_string(ctx, module, "exports");
  return 1;
}

}  // namespace

void InstallLoaderAndConsole(duk_context* ctx) {
  duk_push_object(ctx);
  for (const char* name : {"log", "warn", "error", "info", "debug"}) {
    duk_push_c_function(ctx, ConsoleWrite, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, name);
  }
  duk_put_global_string(ctx, "console");

  PushRequire(ctx, "");
  duk_put_global_string(ctx, "require");

  duk_push_object(ctx);
  duk_push_c_function(ctx, GetRandomValues, 1);
  duk_put_prop_string(ctx, -2, "getRandomValues");
  duk_put_global_string(ctx, "crypto");
}

void InstallApilib(duk_context* ctx) {
  duk_push_object(ctx);
  duk_push_c_function(ctx, SleepMill, 1);
  duk_put_prop_string(ctx, -2, "SleepMill");
  duk_put_global_string(ctx, "apilib");
}

}  // namespace core::flow
