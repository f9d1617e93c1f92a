// Internal to the cache library: the shared texts and the read path of the kinds that follow it (in process, then the
// Redis hash, then the data client, with write-back).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "cache/client.h"

namespace core::cache::detail {

inline constexpr std::string_view kRedisReadText = "查询内存数据库错误,";
inline constexpr std::string_view kRedisDecodeText = "解析内存数据库数据错误,";
inline constexpr std::string_view kDataClientText = "查询接口错误,";
inline constexpr std::string_view kWriteBackText = "更新内存数据库错误,";
inline constexpr std::string_view kHmsetText = "更新缓存数据错误, ";
inline constexpr std::string_view kHdelText = "删除缓存数据错误, ";
inline constexpr std::string_view kNotSavedText = "保存数据未成功";
inline constexpr std::string_view kEncodeText = "序列化数据错误, ";
inline constexpr std::string_view kUpdateTxText = "提交更新缓存数据事务错误, ";
inline constexpr std::string_view kDeleteTxText = "提交删除缓存数据事务错误, ";
inline constexpr std::string_view kStoredReadText = "查询数据错误, ";
inline constexpr std::string_view kStoredDecodeText = "解序列化错误, ";

// Levels one and two: a live item, else the Redis entry decoded into a new object (stored in process). nullptr
// when Redis has no entry.
template <class T>
Result<Shared<T>> LocalOrRedis(const Ctx& ctx, redis::Client& redis, ExpiringCache<T>& local,
                               const std::string& item_key, const std::string& hash, const std::string& field) {
  if (auto hit = local.Get(item_key)) return hit;
  auto stored = redis.HGet(ctx, hash, field);
  if (!stored) {
    if (redis::IsNil(stored.error())) return Shared<T>{};
    return Fail(Because(kRedisReadText, stored.error()));
  }
  auto obj = std::make_shared<T>();
  if (auto st = DecodeText(*stored, *obj); !st) return Fail(Because(kRedisDecodeText, st.error()));
  Shared<T> out = std::move(obj);
  local.Set(item_key, out);
  return out;
}

// The whole read path with the data client's text written back into the hash (project, kind) as it came.
template <class T>
Result<Shared<T>> ReadThrough(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                              ExpiringCache<T>& local, const std::string& project_id, std::string_view kind,
                              const std::string& resource, const std::string& id) {
  const std::string item_key = GetKey({project_id, id});
  auto found = LocalOrRedis(ctx, redis, local, item_key, GetKey({project_id, kind}), id);
  if (!found) return Fail(found.error());
  if (*found) return *found;

  auto bytes = data.Get(ctx, resource, project_id, id);
  if (!bytes) return Fail(Because(kDataClientText, bytes.error()));
  auto obj = std::make_shared<T>();
  if (auto st = DecodeText(*bytes, *obj); !st) return Fail(Because(kDataClientText, st.error()));
  if (auto st = Update(ctx, redis, project_id, kind, id, std::move(*bytes)); !st)
    return Fail(Because(kWriteBackText, st.error()));
  Shared<T> out = std::move(obj);
  local.Set(item_key, out);
  return out;
}

// The columns of a row type as a projection: {"<column>": 1, ...}.
template <class Row>
Json Projection() {
  Json p = Json::object();
  for (const auto& c : Row::RowFields().ColumnNames()) p[c] = 1;
  return p;
}

}  // namespace core::cache::detail

namespace core::cache::detail {

// The by-id kinds that read straight through the three levels (departments, roles): one in-process cache per kind,
// the Redis hash "<project>:<kind>", the data client's resource of the same name.
template <class T>
class ByIdKind {
 public:
  ByIdKind(std::string_view kind, std::shared_ptr<Clock> clock) : kind_(kind), items_(std::move(clock)) {}
  void Sweep() { items_.Sweep(); }

  Result<Shared<T>> Get(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                        const std::string& project_id, const std::string& id) {
    return ReadThrough(ctx, redis, data, items_, project_id, kind_, std::string(kind_), id);
  }

  Result<std::vector<Shared<T>>> GetByList(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                                           const std::string& project_id, const std::vector<std::string>& ids) {
    std::vector<Shared<T>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      auto one = Get(ctx, redis, data, project_id, id);
      if (!one) return Fail(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  }

  Status TriggerDelete(const Ctx& ctx, redis::Client& redis, const std::string& project_id, const std::string& id) {
    items_.Delete(GetKey({project_id, id}));
    return cache::Delete(ctx, redis, project_id, kind_, id);
  }

 private:
  std::string_view kind_;
  ExpiringCache<T> items_;
};

}  // namespace core::cache::detail
