// The checksum object "crc" of every flow script instance: a 16-bit checksum with a table of its own, the reflected
// CRC-32 and CRC-64 of any polynomial a script names, and the CRC-16 of the Modbus protocol.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

struct duk_hthread;

namespace core::flow {

// A table per polynomial, built on first use and kept for the life of the instance. Lookups share the lock; a
// missing table is built once under the exclusive lock after a second lookup.
template <class T>
class CrcTables {
 public:
  using Table = std::array<T, 256>;
  template <class Build>
  const Table& ComputeIfAbsent(T poly, Build build) {
    {
      std::shared_lock lock(mu_);
      if (auto it = tabs_.find(poly); it != tabs_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    if (auto it = tabs_.find(poly); it != tabs_.end()) return *it->second;
    auto table = std::make_unique<Table>(build(poly));
    const Table& ref = *table;
    tabs_.emplace(poly, std::move(table));
    return ref;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return tabs_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<T, std::unique_ptr<Table>> tabs_;
};

// The 16-bit checksum: its table tests (c AND P) while the update shifts right; start 0xFFFF, no final XOR.
class Crc16 {
 public:
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t poly);
  size_t Tables() const { return tabs_.Size(); }

 private:
  CrcTables<uint16_t> tabs_;
};

// Reflected CRC-32 of a polynomial in its reversed form (0xEDB88320 is the IEEE 802.3 one).
class Crc32 {
 public:
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t poly);
  size_t Tables() const { return tabs_.Size(); }

 private:
  CrcTables<uint32_t> tabs_;
};

// Reflected CRC-64 of a polynomial in its reversed form.
class Crc64 {
 public:
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t poly);
  size_t Tables() const { return tabs_.Size(); }

 private:
  CrcTables<uint64_t> tabs_;
};

// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final XOR).
uint16_t CrcModbus(std::span<const uint8_t> data);

// The table caches of one instance.
struct CrcState {
  Crc16 crc16;
  Crc32 crc32;
  Crc64 crc64;
};

// Sets the global "crc" of the instance with its four functions over `state`, which must outlive the instance.
// Must be called inside a protected call of the instance.
void AttachCrc(duk_hthread* ctx, CrcState* state);

}  // namespace core::flow
