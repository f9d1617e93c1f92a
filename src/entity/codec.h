// JSON of typed values: one codec per member type and a field table per record (API forms and the records nested in
// them). Encoding gives a core::Json (keys sorted when written); decoding follows the platform's decoder: keys a
// record does not know are ignored, missing keys keep the member as it is, null clears only what can be absent, a
// value of the wrong JSON kind fails.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "entity/base.h"

namespace core::entity {

// Options of a member, shared by the JSON tables and the conversion rules.
enum Opt : unsigned {
  // When the member is written into the JSON text (default: left out when empty: "", absent, null, an empty list or
  // object, false, 0).
  kAlways = 1u << 0,     // always written ("" or null when empty)
  kOmitNull = 1u << 1,   // left out only when absent or null (values of any JSON kind: an empty list is a value)
  kNever = 1u << 2,      // read from a request, never written (secrets)
  // The JSON kind that an any-valued member must have when it is not null.
  kObj = 1u << 3,
  kList = 1u << 4,
  // Read from a request, always written but only as the empty value (request-only secrets whose key the answer
  // keeps: the old and new password of a user).
  kBlank = 1u << 5,
};

template <class T>
class JsonTable;

// Records carry their field table: `static const JsonTable<T>& JsonFields();`.
template <class T>
concept JsonRecord = requires { { T::JsonFields() } -> std::same_as<const JsonTable<T>&>; };

// Where a decoded value sits, for the error text ("Email.port").
struct JsonPath {
  std::string_view record;
  std::string_view key;
  std::string Text() const {
    if (record.empty()) return std::string(key);
    return fmt::format("{}.{}", record, key);
  }
};

inline const char* JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

inline Error TypeMismatch(const Json& v, const JsonPath& at, std::string_view want) {
  if (at.key.empty())
    return Errorf(fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindName(v), want));
  return Errorf(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v), at.Text(), want));
}

// Checks the kind demanded by kObj or kList.
inline Status CheckKind(const Json& v, unsigned opts, const JsonPath& at) {
  if (v.is_null()) return Ok();
  if ((opts & kObj) && !v.is_object()) return Fail(TypeMismatch(v, at, "object"));
  if ((opts & kList) && !v.is_array()) return Fail(TypeMismatch(v, at, "list"));
  return Ok();
}

template <class T, class Enable = void>
struct Codec;

// ---- scalars ----

template <>
struct Codec<std::string> {
  static constexpr const char* kName = "string";
  static Json Encode(const std::string& v) { return v; }
  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Null(const std::string&) { return false; }
  static Status Decode(const Json& in, std::string& out, const JsonPath& at) {
    if (in.is_null()) return Ok();
    if (!in.is_string()) return Fail(TypeMismatch(in, at, kName));
    out = in.get<std::string>();
    return Ok();
  }
};

template <>
struct Codec<bool> {
  static constexpr const char* kName = "bool";
  static Json Encode(bool v) { return v; }
  static bool Empty(bool v) { return !v; }
  static bool Null(bool) { return false; }
  static Status Decode(const Json& in, bool& out, const JsonPath& at) {
    if (in.is_null()) return Ok();
    if (!in.is_boolean()) return Fail(TypeMismatch(in, at, kName));
    out = in.get<bool>();
    return Ok();
  }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr const char* kName = std::is_signed_v<I> ? "integer" : "unsigned integer";
  static Json Encode(I v) { return v; }
  static bool Empty(I v) { return v == 0; }
  static bool Null(I) { return false; }
  static Status Decode(const Json& in, I& out, const JsonPath& at) {
    if (in.is_null()) return Ok();
    if (in.is_number_integer() || in.is_number_unsigned()) {
      if (in.is_number_unsigned()) {
        auto u = in.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return Fail(Overflow(in, at));
        out = static_cast<I>(u);
        return Ok();
      }
      auto s = in.get<int64_t>();
      if constexpr (std::is_signed_v<I>) {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) return Fail(Overflow(in, at));
      } else {
        if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<I>::max()) return Fail(Overflow(in, at));
      }
      out = static_cast<I>(s);
      return Ok();
    }
    if (in.is_number_float()) {
      // Numbers that went through a document are floats; a whole value within range is the same number.
      double d = in.get<double>();
      if (d != static_cast<double>(static_cast<int64_t>(d)) || d < static_cast<double>(std::numeric_limits<I>::min()) ||
          d > static_cast<double>(std::numeric_limits<I>::max()))
        return Fail(Overflow(in, at));
      out = static_cast<I>(d);
      return Ok();
    }
    return Fail(TypeMismatch(in, at, kName));
  }
  static Error Overflow(const Json& in, const JsonPath& at) {
    return Errorf(fmt::format("json: cannot unmarshal number {} into field {} of type {}", in.dump(), at.Text(),
                              sizeof(I) * 8 == 64 ? "int64" : fmt::format("int{}", sizeof(I) * 8)));
  }
};

template <>
struct Codec<double> {
  static constexpr const char* kName = "number";
  static Json Encode(double v) { return v; }
  static bool Empty(double v) { return v == 0; }
  static bool Null(double) { return false; }
  static Status Decode(const Json& in, double& out, const JsonPath& at) {
    if (in.is_null()) return Ok();
    if (!in.is_number()) return Fail(TypeMismatch(in, at, kName));
    out = in.get<double>();
    return Ok();
  }
};

// Any JSON value: numbers are read as 64-bit floats.
template <>
struct Codec<Json> {
  static constexpr const char* kName = "any";
  static Json Encode(const Json& v) { return v; }
  static bool Empty(const Json& v) { return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()); }
  static bool Null(const Json& v) { return v.is_null(); }
  static Status Decode(const Json& in, Json& out, const JsonPath&) {
    out = in;
    NormalizeNumbers(out);
    return Ok();
  }
};

template <>
struct Codec<CustomBytes> {
  static constexpr const char* kName = "bytes";
  static Json Encode(const CustomBytes& v) { return v.MarshalJSON(); }
  static bool Empty(const CustomBytes& v) { return !v.bytes; }
  static bool Null(const CustomBytes& v) { return !v.bytes; }
  static Status Decode(const Json& in, CustomBytes& out, const JsonPath& at) {
    if (in.is_null()) {
      out.bytes.reset();
      return Ok();
    }
    if (!in.is_array()) return Fail(TypeMismatch(in, at, kName));
    std::vector<uint8_t> b;
    for (const auto& e : in) {
      uint8_t x = 0;
      if (auto st = Codec<uint8_t>::Decode(e, x, at); !st) return st;
      b.push_back(x);
    }
    out.bytes = std::move(b);
    return Ok();
  }
};

// ---- wrappers ----

template <class T>
struct Codec<std::optional<T>> {
  static constexpr const char* kName = Codec<T>::kName;
  static Json Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Json(); }
  // Lists and maps are also empty without entries (the distinction from absent matters to the converters, not to
  // the JSON text); a present text, number or record is a value.
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires { typename T::value_type; v->empty(); } && !std::is_same_v<T, std::string>)
      return v->empty();
    return false;
  }
  static bool Null(const std::optional<T>& v) { return !v; }
  static Status Decode(const Json& in, std::optional<T>& out, const JsonPath& at) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    // Decoding reaches into a present value, so keys missing from the text keep what it holds.
    if (!out) out.emplace();
    return Codec<T>::Decode(in, *out, at);
  }
};

template <class T>
struct Codec<Ptr<T>> {
  static constexpr const char* kName = "object";
  static Json Encode(const Ptr<T>& v) { return v ? Codec<T>::Encode(*v) : Json(); }
  static bool Empty(const Ptr<T>& v) { return !v; }
  static bool Null(const Ptr<T>& v) { return !v; }
  static Status Decode(const Json& in, Ptr<T>& out, const JsonPath& at) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    auto fresh = out ? std::make_shared<T>(*out) : std::make_shared<T>();
    if (auto st = Codec<T>::Decode(in, *fresh, at); !st) return st;
    out = std::move(fresh);
    return Ok();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr const char* kName = "list";
  static Json Encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Codec<T>::Encode(e));
    return out;
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Null(const std::vector<T>&) { return false; }
  static Status Decode(const Json& in, std::vector<T>& out, const JsonPath& at) {
    if (in.is_null()) {
      out.clear();
      return Ok();
    }
    if (!in.is_array()) return Fail(TypeMismatch(in, at, fmt::format("[]{}", Codec<T>::kName)));
    std::vector<T> res;
    res.reserve(in.size());
    for (const auto& e : in) {
      T x{};
      if (auto st = Codec<T>::Decode(e, x, at); !st) return st;
      res.push_back(std::move(x));
    }
    out = std::move(res);
    return Ok();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr const char* kName = "map";
  static Json Encode(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = Codec<T>::Encode(e);
    return out;
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static bool Null(const std::map<std::string, T>&) { return false; }
  static Status Decode(const Json& in, std::map<std::string, T>& out, const JsonPath& at) {
    if (in.is_null()) {
      out.clear();
      return Ok();
    }
    if (!in.is_object()) return Fail(TypeMismatch(in, at, fmt::format("map[string]{}", Codec<T>::kName)));
    for (auto it = in.begin(); it != in.end(); ++it) {
      T x{};
      if (auto st = Codec<T>::Decode(it.value(), x, at); !st) return st;
      out[it.key()] = std::move(x);
    }
    return Ok();
  }
};

// ---- records ----

template <class T>
class JsonTable {
 public:
  explicit JsonTable(std::string name) : name_(std::move(name)) {}

  // Registers a member under its JSON key. C is the class that declares the member (T or one of its bases).
  template <class C, class M>
    requires std::is_base_of_v<C, T>
  JsonTable& operator()(std::string key, M C::*member, unsigned opts = 0) {
    Field f;
    f.key = std::move(key);
    f.put = [member, opts](const T& obj, const std::string& k, Json& out) {
      const M& v = obj.*member;
      if (opts & kNever) return;
      if (opts & kBlank) {
        out[k] = Codec<M>::Encode(M{});
        return;
      }
      if (opts & kOmitNull) {
        if (Codec<M>::Null(v)) return;
      } else if (!(opts & kAlways) && Codec<M>::Empty(v)) {
        return;
      }
      out[k] = Codec<M>::Encode(v);
    };
    f.get = [member, opts](const Json& in, T& obj, const JsonPath& at) -> Status {
      if (auto st = CheckKind(in, opts, at); !st) return st;
      return Codec<M>::Decode(in, obj.*member, at);
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  Json Encode(const T& obj) const {
    Json out = Json::object();
    for (const auto& f : fields_) f.put(obj, f.key, out);
    return out;
  }

  Status Decode(const Json& in, T& obj) const {
    if (in.is_null()) return Ok();
    if (!in.is_object())
      return Fail(Errorf(fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindName(in), name_)));
    for (const auto& f : fields_) {
      auto it = in.find(f.key);
      if (it == in.end()) continue;
      if (auto st = f.get(*it, obj, JsonPath{name_, f.key}); !st) return st;
    }
    return Ok();
  }

  const std::string& Name() const { return name_; }

 private:
  struct Field {
    std::string key;
    std::function<void(const T&, const std::string&, Json&)> put;
    std::function<Status(const Json&, T&, const JsonPath&)> get;
  };
  std::string name_;
  std::vector<Field> fields_;
};

template <JsonRecord T>
struct Codec<T> {
  static constexpr const char* kName = "object";
  static Json Encode(const T& v) { return T::JsonFields().Encode(v); }
  static bool Empty(const T&) { return false; }  // a record is never empty
  static bool Null(const T&) { return false; }
  static Status Decode(const Json& in, T& out, const JsonPath&) { return T::JsonFields().Decode(in, out); }
};

// ---- entry points ----

template <class T>
Json ToJson(const T& v) {
  return Codec<T>::Encode(v);
}

// Decodes a document into v (keys missing from it keep v's members).
template <class T>
Status FromJson(const Json& in, T& v) {
  return Codec<T>::Decode(in, v, JsonPath{});
}

// Decodes JSON text into v, reading numbers as the platform's decoder does.
template <class T>
Status FromJsonText(std::string_view text, T& v) {
  auto parsed = ParseJsonText(text);
  if (!parsed) return Fail(parsed.error());
  return FromJson(*parsed, v);
}

// JSON text of a typed value in the platform's encoding.
template <class T>
Result<std::string> ToJsonText(const T& v) {
  return EncodeJson(ToJson(v));
}

}  // namespace core::entity
