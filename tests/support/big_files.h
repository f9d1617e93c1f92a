// Helpers of the large-body tests: generated files of any size that cost little disk, SHA-256 of files and streams,
// and the resident memory of a process.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's count of the bytes allocated and not yet freed (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace core::testing {

// A file of `size` bytes: sparse, with a random MiB every 64 MiB and at its end, so that a reordered, shifted or
// truncated copy never hashes alike.
inline bool MakeBigFile(const std::string& path, int64_t size, unsigned seed = 1) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) return false;
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  auto put = [&](int64_t at) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      for (int b = 0; b < 8; ++b) block[i + b] = static_cast<char>(v >> (8 * b));
    }
    int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), size - at);
    return ::pwrite(fd, block.data(), static_cast<size_t>(n), at) == n;
  };
  bool ok = true;
  for (int64_t at = 0; at < size && ok; at += int64_t{64} << 20) ok = put(at);
  if (ok && size > (1 << 20)) ok = put(size - (1 << 20));
  ::close(fd);
  return ok;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n) {
    EVP_DigestUpdate(ctx_, data, n);
    size_ += static_cast<int64_t>(n);
  }
  std::string Hex() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }
  int64_t size() const { return size_; }

 private:
  EVP_MD_CTX* ctx_;
  int64_t size_ = 0;
};

inline std::string FileSha256(const std::string& path) {
  Sha256 h;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h.Hex();
}

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); -1 when unreadable.
inline int64_t ProcStatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The memory this process holds, in bytes: its resident size, and under AddressSanitizer the heap blocks it has not
// freed. An instrumented process keeps freed blocks resident in the sanitizer's quarantine (256 MiB by default)
// and its shadow memory beside them, so its resident size grows with what passed through it, not with what it
// holds; the live heap still shows a buffer that grows with a transfer.
inline int64_t HeldBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return ProcStatusBytes(::getpid(), "VmRSS");
#endif
}

}  // namespace core::testing
