#include "user/password_hash.h"

#include <argon2.h>
#include <fmt/format.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "frame/crypto/hash.h"
#include "frame/log/log.h"

namespace core::user {
namespace {

// The length of the hash in the stored form (what other writers of the form use too).
constexpr size_t kHashBytes = 32;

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

// ---- the hash's memory ----

// What a worker keeps for the hashes it computes: the memory of one hash of the interactive limits, mapped when the
// worker starts and never given back to the address space. An allocation made per hash fails for good once another
// consumer has taken the process to its address-space limit (the server's allocator keeps what it mapped), and a
// login then answers 500 long after that consumer is gone. The pages are handed back to the system while the worker
// is idle (the mapping stays), so an idle pool costs no resident memory.
struct HashMemory {
  uint8_t* data = nullptr;
  size_t size = 0;
  bool dirty = false;  // written since it was last handed back

  // Maps the block unless it is there; false when the address space has no room for it now.
  bool Reserve() {
    if (data) return true;
    void* p =
        ::mmap(nullptr, crypto_pwhash_MEMLIMIT_INTERACTIVE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data = static_cast<uint8_t*>(p);
    size = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    return true;
  }
  void Idle() {
    if (data && dirty) (void)::madvise(data, size, MADV_DONTNEED);
    dirty = false;
  }
};

// The hash library asks for its memory through a callback that carries no pointer of the caller's, so the block of
// the worker running the hash is found through the worker thread's own pointer (null on any other thread).
thread_local HashMemory* t_hash_memory = nullptr;

int TakeHashMemory(uint8_t** memory, size_t bytes) {
  if (HashMemory* m = t_hash_memory; m && m->data && bytes <= m->size) {
    *memory = m->data;
    m->dirty = true;
    return ARGON2_OK;
  }
  // A stored hash made with more memory than the block (or a worker that has none yet): mapped for this hash alone
  // and unmapped after it, so it succeeds again as soon as the room is back.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *memory = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void GiveHashMemory(uint8_t* memory, size_t bytes) {
  if (HashMemory* m = t_hash_memory; m && memory == m->data) return;
  (void)::munmap(memory, bytes);
}

// The hash threads yield the processors to the request threads: a storm of logins on a small machine otherwise takes
// every processor for its hashes, and a quick route waits behind them for its time slice. Batch scheduling (no
// wake-up preemption) and a higher nice value weigh them at about a tenth of a request thread; both are allowed
// without privileges, and a failure leaves the thread as it was.
void LowerHashPriority() {
  sched_param none{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &none);
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(nice + 10, 19));
}

// The workers and their queue. The threads start with the configuration at start (or on the first use) and end with
// the process (the pool is the process's own, like the memory budgets; its threads are joined at exit).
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
    queue_ = o.queue > 0 ? static_cast<size_t>(o.queue) : static_cast<size_t>(workers_);
    StartLocked();
  }

  // A road's place (see PasswordRoadSlot): as many as the checks the pool admits.
  bool EnterRoad() {
    size_t limit = 0;
    {
      std::lock_guard lk(mu_);
      if (workers_ == 0) {
        workers_ = PasswordPoolWorkers();
        queue_ = static_cast<size_t>(workers_);
      }
      limit = static_cast<size_t>(workers_) + queue_;
    }
    size_t n = roads_.load(std::memory_order_relaxed);
    do {
      if (n >= limit) return false;
    } while (!roads_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void LeaveRoad() { roads_.fetch_sub(1, std::memory_order_relaxed); }

  // Runs `work` on a worker and waits for it; nullopt when the queue is full (nothing ran).
  template <class T>
  std::optional<T> Run(std::function<T()> work) {
    std::packaged_task<T()> task(std::move(work));
    auto done = task.get_future();
    {
      std::lock_guard lk(mu_);
      if (workers_ == 0) {
        workers_ = PasswordPoolWorkers();
        queue_ = static_cast<size_t>(workers_);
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
    HashMemory memory;
    t_hash_memory = &memory;
    (void)memory.Reserve();
    LowerHashPriority();
    std::unique_lock lk(mu_);
    for (;;) {
      // A worker past a smaller size sleeps: it is joined at exit.
      cv_.wait(lk, [&] { return stopping_ || (!waiting_.empty() && index < static_cast<size_t>(workers_)); });
      if (stopping_) break;
      auto job = std::move(waiting_.front());
      waiting_.pop_front();
      lk.unlock();
      // A worker that found no room at its start tries again for every hash, so it keeps a block once there is one.
      (void)memory.Reserve();
      job();
      lk.lock();
      if (waiting_.empty()) {
        lk.unlock();
        memory.Idle();
        lk.lock();
      }
    }
    t_hash_memory = nullptr;
    if (memory.data) (void)::munmap(memory.data, memory.size);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  int workers_ = 0;
  size_t queue_ = 0;
  bool stopping_ = false;
  std::atomic<size_t> roads_{0};
};

// The argon2id hash of the password with the salt and limits given, into `out` (its size is the hash's length), in
// the memory of the worker it runs on: false when that memory could not be had.
bool Argon2id(std::span<unsigned char> out, std::string_view clear, std::span<const unsigned char> salt,
              unsigned long long passes, size_t memory) {
  std::string pwd(clear);  // the library wants a writable text
  argon2_context c{};
  c.out = out.data();
  c.outlen = static_cast<uint32_t>(out.size());
  c.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  c.pwdlen = static_cast<uint32_t>(pwd.size());
  c.salt = const_cast<uint8_t*>(salt.data());
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = static_cast<uint32_t>(passes);
  c.m_cost = static_cast<uint32_t>(memory / 1024);
  c.lanes = 1;
  c.threads = 1;
  c.version = ARGON2_VERSION_13;
  c.allocate_cbk = TakeHashMemory;
  c.free_cbk = GiveHashMemory;
  c.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&c, Argon2_id);
  sodium_memzero(pwd.data(), pwd.size());
  return rc == ARGON2_OK;
}

std::string Base64(std::span<const unsigned char> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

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
  if (!Argon2id(computed, clear, h->salt, h->passes, h->memory)) return VerifyOutcome::kFault;
  return sodium_memcmp(computed.data(), h->hash.data(), computed.size()) == 0 ? VerifyOutcome::kMatch
                                                                              : VerifyOutcome::kMismatch;
}

}  // namespace

int PasswordPoolWorkers() {
  // The processors the process may run on (its CPU set, as the HTTP loops count them), not those of the machine: a
  // process held to two of them would otherwise run eight hashes at once on those two.
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

void ConfigurePasswordPool(const PasswordPoolOptions& options) { PasswordPool::Get().Configure(options); }

PasswordRoadSlot::~PasswordRoadSlot() {
  if (held_) PasswordPool::Get().LeaveRoad();
}

Result<PasswordRoadSlot> EnterPasswordRoad() {
  if (!PasswordPool::Get().EnterRoad()) return Fail(PasswordBusyError());
  PasswordRoadSlot slot;
  slot.held_ = true;
  return slot;
}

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
    // The form the verifier reads (and the one other argon2id libraries write): salted, interactive limits.
    unsigned char salt[crypto_pwhash_SALTBYTES];
    randombytes_buf(salt, sizeof salt);
    unsigned char hash[kHashBytes];
    if (!Argon2id(hash, text, salt, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)) {
      return std::nullopt;
    }
    return fmt::format("{}v=19$m={},t={},p=1${}${}", kPasswordHashPrefix, crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024,
                       crypto_pwhash_OPSLIMIT_INTERACTIVE, Base64(salt), Base64(hash));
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
