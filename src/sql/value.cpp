#include "sql/value.h"
#include "frame/base/codes.h"

#include <cmath>
#include <ctime>

#include "util/number_text.h"
#include "util/time_util.h"

namespace core::sql {

Json TimeValue(TimePoint t) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>((static_cast<uint64_t>(us) >> (56 - 8 * i)) & 0xff);
  return Json::binary(std::move(bytes), kTimeSubtype);
}

bool IsTimeValue(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kTimeSubtype &&
         v.get_binary().size() == 8;
}

std::optional<TimePoint> GetTimeValue(const Json& v) {
  if (!IsTimeValue(v)) return std::nullopt;
  uint64_t u = 0;
  for (auto b : v.get_binary()) u = (u << 8) | b;
  return TimePoint(std::chrono::microseconds(static_cast<int64_t>(u)));
}

std::string LocalTimeText(TimePoint t) {
  // Whole seconds straight from the count: to_time_t takes the clock's own nanoseconds, and a time at the edge of
  // their range (the zero time clamped to it) floored to seconds no longer fits them.
  const auto secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string NowText(core::Clock& clock) { return util::Now(clock).Text(); }

std::string Value::AsText() const {
  switch (kind) {
    case Kind::kNull:
      return {};
    case Kind::kBool:
      return b ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kUint:
      return std::to_string(u);
    case Kind::kDouble:
      return util::FormatFloatF(d);
    case Kind::kText:
    case Kind::kBytes:
      return s;
  }
  return {};
}

Result<Value> ToValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Value::Null();
    case Json::value_t::boolean:
      return Value::Bool(v.get<bool>());
    case Json::value_t::number_integer:
      return Value::Int(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return Value::Uint(v.get<uint64_t>());
    case Json::value_t::number_float:
      // NaN and the infinities have no JSON form: stored, they would make every reply that reads them invalid.
      if (!std::isfinite(v.get<double>())) return Fail(NonFiniteError());
      return Value::Double(v.get<double>());
    case Json::value_t::string:
      return Value::Text(v.get<std::string>());
    case Json::value_t::binary: {
      if (auto t = GetTimeValue(v)) return Value::Text(LocalTimeText(*t));
      const auto& b = v.get_binary();
      return Value::Bytes(std::string(b.begin(), b.end()));
    }
    case Json::value_t::array:
      return Fail(StoreError("sql: a list cannot be bound as one value"));
    case Json::value_t::object:
      return Fail(StoreError("sql: a document cannot be bound as a value"));
  }
  return Value::Null();
}

Error NonFiniteError() {
  Error cause = KindError(ErrorKind::kInvalidInput, "sql: a number is not finite (NaN or infinity)");
  return WithKind(Wrap400Err(&cause, kCodeStore), ErrorKind::kInvalidInput);
}

bool DepthWithin(const Json& v, size_t max) {
  // Only the lists and documents that hold something add a level: scalars (the ids of a long list) are not
  // stacked.
  auto nests = [](const Json& x) { return x.is_structured() && !x.empty(); };
  if (!nests(v)) return true;
  std::vector<std::pair<const Json*, size_t>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [j, d] = stack.back();
    stack.pop_back();
    if (d + 1 > max) return false;
    for (const auto& x : *j) {  // the members' values of a document, the elements of a list
      if (nests(x)) stack.emplace_back(&x, d + 1);
    }
  }
  return true;
}

Error TooDeepError(std::string_view what) {
  Error cause = KindError(ErrorKind::kInvalidInput,
                          fmt::format("sql: the {} is nested deeper than {} levels", what, kMaxDocumentDepth));
  return WithKind(Wrap400Err(&cause, kCodeStore), ErrorKind::kInvalidInput);
}

Error StoreError(std::string cause_text, std::source_location where) {
  Error cause = Errorf(std::move(cause_text));
  return Wrap400Err(&cause, kCodeStore, where);
}

Error WrapStoreError(const Error& cause, std::source_location where) { return Wrap400Err(&cause, kCodeStore, where); }

}  // namespace core::sql
