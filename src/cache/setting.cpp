#include "cache/setting.h"

#include "cache/caches.h"
#include "cache/read_path.h"

namespace core::cache::setting {

namespace {
constexpr std::string_view kKind = "setting";
// The one field the system writes.
const std::string kField = "setting";

ExpiringCache<SettingSchema>& SettingCache(Caches& caches) { return caches.settings; }

Result<Shared<SettingSchema>> Fill(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                                   const std::string& project_id) {
  sql::QueryOption opt;
  opt.project = detail::Projection<entity::Setting>();
  auto found = data.Query(ctx, std::string(kKind), project_id, opt);
  if (!found) return Fail(Because(detail::kDataClientText, found.error()));
  auto doc = std::make_shared<SettingSchema>();
  if (auto st = DecodeDoc(found->data, *doc); !st) return Fail(Because(detail::kDataClientText, st.error()));
  auto text = EncodeText(*doc);
  if (!text) return Fail(Because(detail::kEncodeText, text.error()));
  if (auto st = Update(ctx, redis, project_id, kKind, kField, std::move(*text)); !st)
    return Fail(Because(detail::kWriteBackText, st.error()));
  return Shared<SettingSchema>(std::move(doc));
}

}  // namespace

Result<Shared<SettingSchema>> Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                  const std::string& project_id) {
  const std::string key = GetKey({project_id});
  if (auto hit = SettingCache(caches).Get(key)) return hit;
  auto stored = redis.HGetAll(ctx, GetKey({project_id, kKind}));
  if (!stored && !redis::IsNil(stored.error())) return Fail(Because(detail::kRedisReadText, stored.error()));

  Shared<SettingSchema> out;
  if (!stored || stored->empty()) {
    auto filled = Fill(ctx, redis, data, project_id);
    if (!filled) return Fail(filled.error());
    out = std::move(*filled);
  } else {
    // Every field must decode; the field the system writes is the answer, any other only when it is missing.
    for (const auto& [field, text] : *stored) {
      auto doc = std::make_shared<SettingSchema>();
      if (auto st = DecodeText(text, *doc); !st) return Fail(st.error());
      if (!out || field == kField) out = std::move(doc);
    }
  }
  SettingCache(caches).Set(key, out);
  return out;
}

Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id) {
  SettingCache(caches).Delete(GetKey({project_id}));
  const std::string hash = GetKey({project_id, kKind});
  auto stored = redis.HGetAll(ctx, hash);
  if (!stored) {
    if (redis::IsNil(stored.error())) return Ok();
    return Fail(stored.error());
  }
  if (stored->empty()) return Ok();
  if (auto gone = redis.Del(ctx, {hash}); !gone) return Fail(gone.error());
  return Ok();
}

Result<std::string> GetByWarnKindName(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data,
                                      const std::string& project_id, const std::string& name) {
  auto doc = Get(ctx, caches, redis, data, project_id);
  if (!doc) return Fail(doc.error());
  const Json& warning = (*doc)->warning;
  if (warning.is_object()) {
    auto kinds = warning.find("warningkind");
    if (kinds != warning.end() && kinds->is_array()) {
      for (const auto& k : *kinds) {
        if (!k.is_object()) continue;
        auto n = k.find("name");
        auto id = k.find("id");
        if (n == k.end() || !n->is_string() || n->get<std::string>() != name) continue;
        if (id != k.end() && id->is_string()) return id->get<std::string>();
      }
    }
  }
  return Fail(Errorf("未找到数据"));
}

}  // namespace core::cache::setting
