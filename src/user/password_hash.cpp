#include "user/password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/crypto/hash.h"
#include "frame/log/log.h"

namespace core::user {
namespace {

// sodium_init is idempotent and thread-safe; it is called before each use so that no start-up step is needed.
bool Ready() { return sodium_init() >= 0; }

Error PasswordBusyError() {
  return WithKind(NewResponse(503, 503, Json::object(), "服务器繁忙: 同时校验的密码过多, 请稍后重试"),
                  ErrorKind::kUnavailable);
}

Error PasswordFaultError(std::string_view what) {
  log::Error("密码{}失败: 密码哈希无法取得所需内存 ({} 字节)", what, crypto_pwhash_MEMLIMIT_INTERACTIVE);
  return NewResponse(500, 500, Json::object(), "密码校验暂不可用, 请稍后重试");
}

// The workers and their queue. The threads start on the first use and end with the process (the pool is the
// process's own, like the memory budgets; its threads are joined at exit).
class PasswordPool {
 public:
  static PasswordPool& Get() {
    static PasswordPool pool;
    return pool;
  }

  ~PasswordPool() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Configure(const PasswordPoolOptions& o) {
    std::lock_guard lk(mu_);
    workers_ = o.workers > 0 ? o.workers : PasswordPoolWorkers();
    queue_ = o.queue > 0 ? static_cast<size_t>(o.queue) : static_cast<size_t>(workers_) * 8;
    StartLocked();
  }

  // Runs `work` on a worker and waits for it; false when the queue is full (nothing ran).
  template <class T>
  std::optional<T> Run(std::function<T()> work) {
    std::packaged_task<T()> task(std::move(work));
    auto done = task.get_future();
    {
      std::lock_guard lk(mu_);
      if (workers_ == 0) {
        workers_ = PasswordPoolWorkers();
        queue_ = static_cast<size_t>(workers_) * 8;
      }
      StartLocked();
      if (waiting_.size() >= queue_) return std::nullopt;
      waiting_.emplace_back([t = std::make_shared<std::packaged_task<T()>>(std::move(task))] { (*t)(); });
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  void StartLocked() {
    while (static_cast<int>(threads_.size()) < workers_) {
      threads_.emplace_back([this, index = threads_.size()] { Work(index); });
    }
    cv_.notify_all();
  }

  void Work(size_t index) {
    std::unique_lock lk(mu_);
    for (;;) {
      // A worker past a smaller size sleeps: it is joined at exit.
      cv_.wait(lk, [&] { return stopping_ || (!waiting_.empty() && index < static_cast<size_t>(workers_)); });
      if (stopping_) return;
      auto job = std::move(waiting_.front());
      waiting_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  int workers_ = 0;
  size_t queue_ = 0;
  bool stopping_ = false;
};

enum class VerifyOutcome { kMatch, kMismatch, kFault };

// The parts of a stored hash: "$argon2id$v=19$m=<KiB>,t=<passes>,p=1$<salt>$<hash>", salt and hash in unpadded
// base64.
struct StoredHash {
  unsigned long long passes = 0;
  size_t memory = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

std::optional<StoredHash> DecodeStoredHash(std::string_view text) {
  constexpr std::string_view kVersion = "v=19$";
  if (!text.starts_with(kPasswordHashPrefix)) return std::nullopt;
  text.remove_prefix(kPasswordHashPrefix.size());
  if (!text.starts_with(kVersion)) return std::nullopt;
  text.remove_prefix(kVersion.size());
  unsigned long kib = 0, passes = 0, lanes = 0;
  int used = 0;
  const std::string params(text.substr(0, text.find('$')));
  if (std::sscanf(params.c_str(), "m=%lu,t=%lu,p=%lu%n", &kib, &passes, &lanes, &used) != 3 ||
      static_cast<size_t>(used) != params.size() || lanes != 1 || passes == 0 || kib == 0) {
    return std::nullopt;
  }
  text.remove_prefix(params.size());
  if (!text.starts_with('$')) return std::nullopt;
  text.remove_prefix(1);
  const size_t cut = text.find('$');
  if (cut == std::string_view::npos) return std::nullopt;
  auto decode = [](std::string_view b64, std::vector<unsigned char>& out) {
    out.resize(b64.size());
    size_t n = 0;
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
      return false;
    }
    out.resize(n);
    return true;
  };
  StoredHash h;
  h.passes = passes;
  h.memory = static_cast<size_t>(kib) * 1024;
  if (!decode(text.substr(0, cut), h.salt) || !decode(text.substr(cut + 1), h.hash)) return std::nullopt;
  if (h.salt.size() != crypto_pwhash_SALTBYTES || h.hash.size() < crypto_pwhash_BYTES_MIN) return std::nullopt;
  return h;
}

// The stored hash recomputed from its own parameters and compared: unlike the library's verifier (one answer for a
// wrong password and for a hash it could not compute), a failure here can only be the hash's (its memory).
VerifyOutcome VerifyHash(const std::string& stored, std::string_view clear) {
  auto h = DecodeStoredHash(stored);
  if (!h) return VerifyOutcome::kMismatch;  // a value that is no sound hash matches nothing
  // Parameters the library refuses to compute with were never made by it.
  if (h->memory < crypto_pwhash_MEMLIMIT_MIN || h->memory > crypto_pwhash_MEMLIMIT_MAX ||
      h->passes < crypto_pwhash_OPSLIMIT_MIN || h->passes > crypto_pwhash_OPSLIMIT_MAX ||
      clear.size() > crypto_pwhash_PASSWD_MAX) {
    return VerifyOutcome::kMismatch;
  }
  std::vector<unsigned char> computed(h->hash.size());
  if (crypto_pwhash(computed.data(), computed.size(), clear.data(), clear.size(), h->salt.data(), h->passes,
                    h->memory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return VerifyOutcome::kFault;
  }
  return sodium_memcmp(computed.data(), h->hash.data(), computed.size()) == 0 ? VerifyOutcome::kMatch
                                                                              : VerifyOutcome::kMismatch;
}

}  // namespace

int PasswordPoolWorkers() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(n == 0 ? 1 : n, 1, 8));
}

void ConfigurePasswordPool(const PasswordPoolOptions& options) { PasswordPool::Get().Configure(options); }

bool SecretEquals(std::string_view a, std::string_view b) {
  // The length of a stored secret is no secret worth hiding; the contents are compared without early exit.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsPasswordHash(std::string_view stored) { return stored.starts_with(kPasswordHashPrefix); }

Result<std::string> HashPassword(std::string_view clear) {
  if (!Ready()) return Fail(Errorf("密码加密组件初始化失败"));
  const std::string text(clear);
  auto hashed = PasswordPool::Get().Run<std::optional<std::string>>([&text]() -> std::optional<std::string> {
    std::vector<char> out(crypto_pwhash_STRBYTES);
    if (crypto_pwhash_str(out.data(), text.data(), text.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
      return std::nullopt;
    }
    return std::string(out.data());
  });
  if (!hashed) return Fail(PasswordBusyError());
  if (!*hashed) return Fail(PasswordFaultError("加密"));
  return std::move(**hashed);
}

Result<PasswordMatch> MatchPassword(std::string_view stored, std::string_view clear) {
  PasswordMatch m;
  if (stored.empty()) return m;
  if (IsPasswordHash(stored)) {
    if (!Ready()) return Fail(Errorf("密码加密组件初始化失败"));
    // The verifier wants a NUL-terminated text; the stored value is copied once.
    const std::string text(stored);
    const std::string given(clear);
    auto outcome = PasswordPool::Get().Run<VerifyOutcome>([&] { return VerifyHash(text, given); });
    if (!outcome) return Fail(PasswordBusyError());
    if (*outcome == VerifyOutcome::kFault) return Fail(PasswordFaultError("校验"));
    if (*outcome == VerifyOutcome::kMismatch) return m;
    m.matched = true;
    m.needs_rehash = crypto_pwhash_str_needs_rehash(text.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                                    crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
    return m;
  }
  // Both legacy forms are compared every time, so the time taken does not tell which one the row holds.
  const bool plain = SecretEquals(stored, clear);
  const bool digest = SecretEquals(stored, crypto::SHA1(clear));
  m.matched = plain || digest;
  m.needs_rehash = m.matched;
  return m;
}

}  // namespace core::user
