// Values the store binds into statements, and time values inside documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame/base/clock.h"
#include "frame/base/error.h"

namespace core::sql {

using TimePoint = std::chrono::system_clock::time_point;

// A time value inside a document (a filter operand, a row value). JSON has no time type, so a time travels as a
// binary value of its own subtype holding the instant in microseconds since the epoch; decoded JSON text never
// produces one, so it cannot be confused with user data. It binds as local clock text "YYYY-MM-DD hh:mm:ss".
inline constexpr std::uint8_t kTimeSubtype = 0x54;
Json TimeValue(TimePoint t);
bool IsTimeValue(const Json& v);
std::optional<TimePoint> GetTimeValue(const Json& v);

// Local clock text "YYYY-MM-DD hh:mm:ss" (whole seconds) of an instant, and the clock's present in that form.
std::string LocalTimeText(TimePoint t);
std::string NowText(core::Clock& clock);

// A value bound to one placeholder.
struct Value {
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kText, kBytes };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;  // text or bytes

  static Value Null() { return {}; }
  static Value Bool(bool v) {
    Value x;
    x.kind = Kind::kBool;
    x.b = v;
    return x;
  }
  static Value Int(int64_t v) {
    Value x;
    x.kind = Kind::kInt;
    x.i = v;
    return x;
  }
  static Value Uint(uint64_t v) {
    Value x;
    x.kind = Kind::kUint;
    x.u = v;
    return x;
  }
  static Value Double(double v) {
    Value x;
    x.kind = Kind::kDouble;
    x.d = v;
    return x;
  }
  static Value Text(std::string v) {
    Value x;
    x.kind = Kind::kText;
    x.s = std::move(v);
    return x;
  }
  static Value Bytes(std::string v) {
    Value x;
    x.kind = Kind::kBytes;
    x.s = std::move(v);
    return x;
  }
  // The text form a driver sends when it sends text (PostgreSQL parameters): numbers in decimal, booleans as
  // true/false. Null has none.
  std::string AsText() const;
};

// A scalar JSON value (or a time value) as a bound value. Lists and documents cannot be bound: they give an error.
Result<Value> ToValue(const Json& v);

// The deepest nesting of lists and documents the store takes in a filter, a query option or a grouping: every
// step that walks such a document by recursion is bounded by it. A scalar has depth 0, {"a": 1} depth 1.
inline constexpr size_t kMaxDocumentDepth = 64;
// Whether `v` nests no deeper than `max`; walks without recursion and stops at the first level too deep.
bool DepthWithin(const Json& v, size_t max);
// The refusal of a document nested deeper than kMaxDocumentDepth: 400 / 100030001, kind kInvalidInput.
Error TooDeepError(std::string_view what);

// The refusal of NaN or an infinity as a value to write: 400 / 100030001, kind kInvalidInput.
Error NonFiniteError();

// The status 400 / code 100030001 error of the store with a plain cause of the given text.
Error StoreError(std::string cause_text, std::source_location where = std::source_location::current());
// The store error wrapping a driver error.
Error WrapStoreError(const Error& cause, std::source_location where = std::source_location::current());

}  // namespace core::sql
