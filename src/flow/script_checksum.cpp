/*
 * Computes CRC checksums for flow scripts and exposes them as the global object "crc". A script
 * call checks its arguments, finds the CrcState attached to the called function, and runs the
 * bytes through a table of 256 entries. The 16, 32 and 64 bit forms take the polynomial from the
 * script and look their table up in that state by polynomial, while the Modbus form uses one table
 * fixed at compile time.
 */
#include "flow/script_checksum.h"

#include <cmath>

#include <fmt/format.h>

#include "flow/script_engine.h"
#include "util/value_util.h"

namespace core::flow {
namespace {

constexpr std::array<uint16_t, 256> BuildModbusTable() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcModbusTab = BuildModbusTable();
// Checks the table while compiling. Entry 1 starts as 0x0001, becomes 0xA001 after the first step
// and 0xC0C1 after the eighth.
static_assert(kCrcModbusTab[1] == 0xC0C1 && kCrcModbusTab[255] == 0x4040);

// Bits leave at the low end, so `poly` must be given in reflected form, such as 0xEDB88320 for the
// common CRC-32.
template <class T>
std::array<T, 256> ReflectedTable(T poly) {
  std::array<T, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ poly) : static_cast<T>(c >> 1);
    t[i] = c;
  }
  return t;
}

// Starts from all ones and inverts at the end, so empty data gives 0. With the table of 0xEDB88320
// the text "123456789" gives 0xCBF43926.
template <class T>
T ReflectedCrc(const std::array<T, 256>& table, std::span<const uint8_t> data) {
  T c = static_cast<T>(~T{0});
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ static_cast<T>(c >> 8);
  return static_cast<T>(c ^ static_cast<T>(~T{0}));
}

}  // namespace

uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t poly) {
  const auto& table = tabs_.ComputeIfAbsent(poly, [](uint16_t p) {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) {
        c = (c & p) ? static_cast<uint16_t>((c << 1) ^ p) : static_cast<uint16_t>(c << 1);
      }
      t[i] = c;
    }
    return t;
  });
  // No final inversion here, so empty data returns 0xFFFF.
  uint16_t c = 0xFFFF;
  for (uint8_t b : data) c = static_cast<uint16_t>((c >> 8) ^ table[(c ^ b) & 0xFF]);
  return c;
}

uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t poly) {
  return ReflectedCrc(tabs_.ComputeIfAbsent(poly, ReflectedTable<uint32_t>), data);
}

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t poly) {
  return ReflectedCrc(tabs_.ComputeIfAbsent(poly, ReflectedTable<uint64_t>), data);
}

// Also without a final inversion; "123456789" gives 0x4B37.
uint16_t CrcModbus(std::span<const uint8_t> data) {
  uint16_t c = 0xFFFF;
  for (uint8_t b : data) c = static_cast<uint16_t>(kCrcModbusTab[(b ^ c) & 0xFF] ^ (c >> 8));
  return c;
}

namespace {

// A hidden symbol cannot be reached from script code, so a script can neither read nor replace the
// pointer.
constexpr const char* kStateKey = DUK_HIDDEN_SYMBOL("crcState");

// Valid only inside a function set up by AttachCrc, as the pointer is read from the function being
// called. Both pushed values are popped, leaving the arguments at their indexes.
CrcState& CrcOf(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kStateKey);
  auto* state = static_cast<CrcState*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return *state;
}

// The data argument's bytes, or the run stopped when it is no Buffer.
std::span<const uint8_t> DataArg(duk_context* ctx) {
  if (!IsBuffer(ctx, 0)) {
    // A missing argument is reported as null.
    Json plain = nullptr;
    if (!duk_is_undefined(ctx, 0)) plain = ToPlain(ctx, 0);
    StopRun(ctx, fmt::format("data 参数不是有效的 Buffer 对象, {}", util::FormatValue(plain)));
  }
  return BufferToBytes(ctx, 0);
}

// The polynomial argument's low bits, or the run stopped when it is missing, null or NaN.
int64_t PolyArg(duk_context* ctx) {
  // Null has to be caught before the conversion, which would turn it into 0.
  if (duk_is_undefined(ctx, 1) || duk_is_null(ctx, 1) || duk_is_nan(ctx, 1)) StopRun(ctx, "无效的二项式");
  // The engine's integer conversion: ToNumber, then towards zero, kept in 64 bits.
  const double d = duk_to_number(ctx, 1);
  // Catches values that become NaN only by conversion, such as the text "abc".
  if (std::isnan(d)) StopRun(ctx, "无效的二项式");
  const double t = std::trunc(d);
  // Casting a double outside the 64-bit range is undefined in C++, so the ends are clamped: 1e30
  // gives INT64_MAX.
  if (t >= 9.2233720368547758e18) return INT64_MAX;
  if (t <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

duk_ret_t Checksum16(duk_context* ctx) {
  auto bytes = DataArg(ctx);
  // Keeps the low 16 bits: 0x18005 becomes 0x8005 and -1 becomes 0xFFFF.
  const auto poly = static_cast<uint16_t>(PolyArg(ctx));
  duk_push_number(ctx, CrcOf(ctx).crc16.Checksum(bytes, poly));
  return 1;
}

duk_ret_t Checksum32(duk_context* ctx) {
  auto bytes = DataArg(ctx);
  const auto poly = static_cast<uint32_t>(PolyArg(ctx));
  duk_push_number(ctx, CrcOf(ctx).crc32.Checksum(bytes, poly));
  return 1;
}

duk_ret_t Checksum64(duk_context* ctx) {
  auto bytes = DataArg(ctx);
  const auto poly = static_cast<uint64_t>(PolyArg(ctx));
  // Script numbers are doubles, exact for integers up to 2^53; a larger checksum arrives rounded.
  duk_push_number(ctx, static_cast<double>(CrcOf(ctx).crc64.Checksum(bytes, poly)));
  return 1;
}

duk_ret_t ChecksumModbus(duk_context* ctx) {
  auto bytes = DataArg(ctx);
  duk_push_number(ctx, CrcModbus(bytes));
  return 1;
}

}  // namespace

// `state` is stored as a bare pointer, so it must outlive every call a script can make through
// `ctx`. Duktape fills absent arguments up to `nargs` with undefined, which is how PolyArg notices
// a missing polynomial.
void AttachCrc(duk_hthread* ctx, CrcState* state) {
  struct Fn {
    const char* name;
    duk_c_function fn;
    duk_idx_t nargs;
  };
  const Fn fns[] = {{"checksum16", Checksum16, 2},
                    {"checksum32", Checksum32, 2},
                    {"checksum64", Checksum64, 2},
                    {"checksumModbus", ChecksumModbus, 1}};
  duk_push_object(ctx);
  for (const auto& f : fns) {
    duk_push_c_function(ctx, f.fn, f.nargs);
    duk_push_pointer(ctx, state);
    // Each put pops the value it stores: first the pointer into the function, then the function
    // into the object, which is left on top for the next round.
    duk_put_prop_string(ctx, -2, kStateKey);
    duk_put_prop_string(ctx, -2, f.name);
  }
  duk_put_global_string(ctx, "crc");
}

}  // namespace core::flow
