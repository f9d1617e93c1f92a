// What every entity cache shares: the key scheme, the Redis writes, the decoding of stored JSON text and the item
// record of the caches that fill a caller's target.
//
// A read takes the first level that holds the entity (the in-process cache, the Redis hash "<project>:<kind>", the
// data client) and writes what it found back into the faster levels; it never falls back past a failing level, so
// with Redis unreachable every read fails. A writer of a kind calls the kind's removal after each change: it drops
// this process's item and the Redis entry; other processes see the change when their item expires. The caches log
// nothing; every failure is a plain error value.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include <fmt/format.h>

#include "cache/expiring.h"
#include "entity/codec.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/redis/redis.h"

namespace core::cache {

// Cached values are shared between readers; they are never changed once stored.
template <class T>
using Shared = std::shared_ptr<const T>;

// The parts joined with ":", in order and without escaping: GetKey({"p1", "dept"}) is "p1:dept".
std::string GetKey(std::initializer_list<std::string_view> parts);

// HMSET of the one field `id` of the hash (project, kind) to the bytes; the answer of HMSET is not examined.
// Failure: "更新缓存数据错误, <redis error>".
Status Update(const Ctx& ctx, redis::Client& redis, std::string_view project_id, std::string_view kind,
              const std::string& id, std::string bytes);

// HDEL of the field `id` from the hash (project, kind); an absent field or hash is no error.
// Failure: "删除缓存数据错误, <redis error>".
Status Delete(const Ctx& ctx, redis::Client& redis, std::string_view project_id, std::string_view kind,
              const std::string& id);

// Decodes JSON text into a value of an API form, a list of them or a plain document (numbers as the platform's
// decoder reads them). Keys the text lacks keep what the value holds.
template <class T>
Status DecodeText(std::string_view text, T& out) {
  return entity::FromJsonText(text, out);
}

// Decodes a document (the answer of a data-client query) the same way.
template <class T>
Status DecodeDoc(const Json& doc, T& out) {
  return entity::FromJson(doc, out);
}

// The JSON text of a value in the platform's encoding.
template <class T>
Result<std::string> EncodeText(const T& v) {
  return entity::ToJsonText(v);
}

// A plain error "<prefix><cause text>".
Error Because(std::string_view prefix, const Error& cause);

// The item of the caches that fill a target of the caller's choosing: the decoded object (of the type the filling
// caller chose) and the JSON text it was decoded from.
struct TargetItem {
  std::shared_ptr<const void> data;
  std::type_index type;
  std::string bs;
};

inline constexpr std::string_view kDecodeTableText = "解序列化工作表详情错误,";

// An in-process hit: a target of the stored object's type receives a copy of it, any other target is decoded from
// the stored text.
template <class T>
Status FillFromItem(const TargetItem& item, T& target) {
  if (item.type == std::type_index(typeid(T))) {
    target = *static_cast<const T*>(item.data.get());
    return Ok();
  }
  if (auto st = DecodeText(item.bs, target); !st) return Fail(Because(kDecodeTableText, st.error()));
  return Ok();
}

template <class T>
Shared<TargetItem> MakeItem(const T& target, std::string bs) {
  return std::make_shared<const TargetItem>(
      TargetItem{std::make_shared<const T>(target), std::type_index(typeid(T)), std::move(bs)});
}

}  // namespace core::cache
