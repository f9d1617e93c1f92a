// The typed reading of a decoded JSON object into a record, shared by the broker payloads and the subscription
// queries: a key that is absent or null leaves its field as it is, a key of another kind fails the whole document
// ("json: cannot unmarshal <kind> into field <record>.<key> of type <type>"), keys not listed are ignored.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "frame/base/error.h"

namespace core::realtime {

inline std::string JsonKindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

class TypedReader {
 public:
  TypedReader(const Json& j, const char* record) : j_(j), record_(record) {}

  // The document must be an object (ObjectOrNull: or null, the empty record).
  Status Object() const {
    if (j_.is_object()) return Ok();
    return Fail(NotA(j_, record_));
  }
  Status ObjectOrNull() const { return j_.is_null() ? Ok() : Object(); }
  static Error NotA(const Json& v, const std::string& type) {
    return KindError(ErrorKind::kInvalidInput,
                     fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindName(v), type));
  }

  Error Mismatch(const char* key, const Json& v, const char* type) const {
    return KindError(ErrorKind::kInvalidInput, fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                                           JsonKindName(v), record_, key, type));
  }

  const Json* Find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Status Text(const char* key, std::string& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(Mismatch(key, *v, "string"));
    out = v->get<std::string>();
    return Ok();
  }
  Status Int(const char* key, int64_t& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return Ok();
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(Mismatch(key, *v, "int64"));
      }
      out = v->get<int64_t>();
      return Ok();
    }
    return Fail(Mismatch(key, *v, "int64"));
  }
  Status Number(const char* key, double& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_number()) return Fail(Mismatch(key, *v, "float64"));
    out = v->get<double>();
    return Ok();
  }
  Status Bool(const char* key, bool& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_boolean()) return Fail(Mismatch(key, *v, "bool"));
    out = v->get<bool>();
    return Ok();
  }
  // A list of texts; a null element is the empty text.
  Status Texts(const char* key, std::vector<std::string>& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_array()) return Fail(Mismatch(key, *v, "[]string"));
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return Fail(Mismatch(key, e, "string"));
      out.push_back(e.get<std::string>());
    }
    return Ok();
  }
  Status List(const char* key, Json& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_array()) return Fail(Mismatch(key, *v, "[]interface"));
    out = *v;
    return Ok();
  }
  Status Map(const char* key, Json& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_object()) return Fail(Mismatch(key, *v, "map"));
    out = *v;
    return Ok();
  }
  // Any value, null included.
  Status Any(const char* key, Json& out) const {
    if (!j_.is_object()) return Ok();
    if (auto it = j_.find(key); it != j_.end()) out = *it;
    return Ok();
  }
  Json Any(const char* key) const {
    const Json* v = Find(key);
    return v ? *v : Json();
  }

 private:
  const Json& j_;
  const char* record_;
};

}  // namespace core::realtime
