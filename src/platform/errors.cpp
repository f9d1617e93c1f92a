#include "platform/errors.h"

#include <cctype>

#include "util/json_bounded.h"
#include "util/json_text.h"

namespace core::platform {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whole numbers only, as the error record's integer fields take them.
bool AsInt(const Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_null()) return true;  // null leaves the field as it is
  return false;
}

}  // namespace

Error NewMsgText(std::string message) {
  Error e;
  e.message = std::move(message);
  e.response = true;
  return e;
}

Error NewErrorMsg(const Error& cause, std::string message) {
  Error e = NewMsgText(std::move(message));
  e.cause = std::make_shared<const Error>(cause);
  return e;
}

Error ParseBody(int64_t status, std::string_view body) {
  Error e = NewMsgText("");
  bool ok = true;
  Json doc;
  if (auto parsed = util::ParseOutsideJson(body)) {
    doc = std::move(*parsed);
  } else {
    ok = false;
  }
  if (ok && !doc.is_object()) ok = false;
  if (ok) {
    // Every field that fits is taken; one that does not fit makes the whole body the message, as a lenient
    // decoder that reports its first mismatch would leave it.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const auto& k = it.key();
      const auto& v = it.value();
      if (IEquals(k, "code")) {
        if (!AsInt(v, e.code)) ok = false;
      } else if (IEquals(k, "statusCode")) {
        if (!AsInt(v, e.status)) ok = false;
      } else if (IEquals(k, "message")) {
        if (v.is_string()) e.message = v.get<std::string>();
        else if (!v.is_null()) ok = false;
      } else if (IEquals(k, "field")) {
        if (v.is_string()) e.field = v.get<std::string>();
        else if (!v.is_null()) ok = false;
      } else if (IEquals(k, "data")) {
        e.data = v;
      }
    }
  }
  if (!ok) e.message = std::string(body);
  e.status = status;
  return e;
}

}  // namespace core::platform
