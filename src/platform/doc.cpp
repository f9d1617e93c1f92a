/*
 * Turns call arguments into JSON text and reply text into the caller's variables. A conversion
 * failure caught in Doc's constructor surfaces only in Encode, while Target hides the type of its
 * variable behind a stored function that Decode runs. Exceptions from the JSON work inside both
 * become failed results.
 */
#include "platform/doc.h"

#include <cmath>

#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::platform {
namespace {

// The first value without a JSON form, as its text ("NaN", "+Inf", "-Inf"); empty when there is none.
std::string Unsupported(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      return "";
    }
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& e : v) {
        // Depth first, stopping at the first hit: an array holding 1, then a nested infinity, then
        // NaN yields "+Inf".
        if (auto bad = Unsupported(e); !bad.empty()) return bad;
      }
      return "";
    default:
      return "";
  }
}

}  // namespace

Result<std::string> Doc::Encode() const {
  if (!convert_error_.empty()) return Fail(Errorf("json: error calling MarshalJSON: " + convert_error_));
  if (!value_) return std::string("null");
  if (auto bad = Unsupported(*value_); !bad.empty()) return Fail(Errorf("json: unsupported value: " + bad));
  try {
    return util::JsonEncode(*value_);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("json: ") + e.what()));
  }
}

Target::Target(Json* value) {
  if (value == nullptr) return;
  // Only the bare pointer is captured, so the variable must outlive every Decode made through this
  // target or a copy of it.
  decode_ = [value](const Json& j) { *value = j; };
}

Status Target::Decode(std::string_view text) const {
  if (!decode_) return Fail(Errorf("json: Unmarshal(nil)"));
  // Whitespace alone counts as empty input and gets its own message before the parser runs.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(Errorf("unexpected end of JSON input"));
  }
  auto parsed = util::ParseOutsideJson(text);
  if (!parsed) return Fail(Errorf(parsed.error().Text()));
  Json& j = *parsed;
  try {
    decode_(j);
  } catch (const std::exception& e) {
    return Fail(Errorf(e.what()));
  }
  return Ok();
}

}  // namespace core::platform
