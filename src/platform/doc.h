// The document arguments and the result targets of the typed calls: plain types, no RPC types.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "frame/base/error.h"

namespace core::platform {

// A document argument (a query, the data to create or to change): absent, or a JSON value. Values of other types
// are taken through their JSON conversion. A given null is a document (sent as the JSON text null), not an absent one.
class Doc {
 public:
  Doc() = default;
  Doc(std::nullptr_t) {}
  Doc(Json value) : value_(std::move(value)) {}
  Doc(const char* text) : value_(Json(text)) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Json> && !std::is_same_v<std::remove_cvref_t<T>, Doc> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> && std::is_constructible_v<Json, const T&>)
  Doc(const T& value) {
    try {
      value_ = Json(value);
    } catch (const std::exception& e) {
      convert_error_ = e.what();
    }
  }

  bool Given() const { return value_.has_value() || !convert_error_.empty(); }
  const Json* Value() const { return value_ ? &*value_ : nullptr; }
  // The JSON text of the document ("null" when absent). Fails for values that have no JSON form: non-finite
  // numbers, or a value whose conversion failed.
  Result<std::string> Encode() const;

 private:
  std::optional<Json> value_;
  std::string convert_error_;
};

// Where a typed call puts the decoded result: absent, a JSON value, or any value with a JSON conversion.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}
  Target(Json* value);
  template <class T>
    requires(!std::is_same_v<T, Json> && requires(const Json& j, T& v) { j.get_to(v); })
  Target(T* value) {
    if (value == nullptr) return;
    decode_ = [value](const Json& j) { j.get_to(*value); };
  }

  bool Given() const { return static_cast<bool>(decode_); }
  // Decodes JSON text into the target. An absent target, empty text, text that is not JSON or does not fit the
  // target fail with the decoder's message. A failure may leave the target partly filled.
  Status Decode(std::string_view text) const;

 private:
  std::function<void(const Json&)> decode_;
};

// A count and the outcome of the call that reported it: the count may stand beside a failure.
struct CountResult {
  int64_t count = 0;
  Status status = Ok();

  static CountResult Failed(Error e) { return CountResult{0, Fail(std::move(e))}; }
  explicit operator bool() const { return status.has_value(); }
  const Error& error() const { return status.error(); }
};

}  // namespace core::platform
