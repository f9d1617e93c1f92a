/*
 * Reads records of tables backed by a data interface and narrows the answers to what the reader's
 * grant covers. QueryDataSource and GetDataSource both go through Call to a DataInterfaceSource,
 * parse the text that comes back and put the records through RecordGrant::Allows. Both rely on
 * `def.data_source` being set, which ServedByDataSource tests, so it has to be asked first. A
 * failed record read is logged and answered empty, while a failed count is returned as an error.
 */
#include "tabledata/data_source.h"

#include <algorithm>
#include <charconv>

#include "frame/log/log.h"
#include "platform/calls/data_service.h"
#include "platform/client.h"
#include "util/json_bounded.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::tabledata {
namespace {

class PlatformDataInterfaceSource final : public DataInterfaceSource {
 public:
  explicit PlatformDataInterfaceSource(std::shared_ptr<platform::Client> c) : client_(std::move(c)) {}

  Result<std::string> Proxy(const Ctx& ctx, const std::string& project, const std::string& key,
                            const Json* data) const override {
    if (!client_) return Fail(KindError(ErrorKind::kUnavailable, "获取客户端错误,platform client not configured"));
    // A null `data` becomes a default Doc, which keeps "no document given" distinct from an empty
    // JSON object.
    platform::Doc doc = data == nullptr ? platform::Doc() : platform::Doc(*data);
    auto r = platform::DataInterfaceProxy(*client_, ctx, project, key, doc);
    if (!r) return Fail(r.error());
    return std::move(r->body);
  }

 private:
  std::shared_ptr<platform::Client> client_;
};

Error NoSource() { return KindError(ErrorKind::kUnavailable, "数据接口未配置"); }

// Turns a null source into an ordinary failure, so callers handle a source that is not configured
// the same way as a proxy call that failed.
Result<std::string> Call(const Ctx& ctx, const DataInterfaceSource* source, const std::string& project,
                         const std::string& key, const Json* data) {
  if (source == nullptr) return Fail(NoSource());
  return source->Proxy(ctx, project, key, data);
}

// The id of a creator value: a text, or the "id" of an expanded user.
std::optional<std::string> CreatorOf(const Json& record) {
  if (!record.is_object() || !record.contains("creator")) return std::nullopt;
  const Json& c = record["creator"];
  if (c.is_string()) return c.get<std::string>();
  if (c.is_object() && c.contains("id") && c["id"].is_string()) return c["id"].get<std::string>();
  return std::nullopt;
}

// One condition of the filter language on "creator": a text is equality, a list or {"$in": list} membership.
bool Matches(const Json& condition, const std::optional<std::string>& creator) {
  // A condition that does not mention "creator" holds for every record. Allows treats the
  // conditions as alternatives, so one such entry is enough to pass a record.
  if (!condition.is_object() || !condition.contains("creator")) return true;
  const Json& v = condition["creator"];
  auto member = [&](const Json& list) {
    // A record without a readable creator is a member of no list, and the equality case below
    // likewise fails for it.
    if (!creator) return false;
    for (const auto& s : util::InterfaceListToStringList(list)) {
      if (s == *creator) return true;
    }
    return false;
  };
  if (v.is_string()) return creator && *creator == v.get<std::string>();
  if (v.is_array()) return member(v);
  if (v.is_object() && v.contains("$in") && v["$in"].is_array()) return member(v["$in"]);
  // Conditions of another shape are not the permission filter's; they do not narrow.
  return true;
}

}  // namespace

std::shared_ptr<DataInterfaceSource> PlatformDataInterfaces(std::shared_ptr<platform::Client> client) {
  return std::make_shared<PlatformDataInterfaceSource>(std::move(client));
}

bool ServedByDataSource(const entity::TableSchema& def, const std::string& key) {
  if (!def.function || std::find(def.function->begin(), def.function->end(), "dataSource") == def.function->end()) {
    return false;
  }
  if (!def.data_source) return false;
  // Any key other than "get" is judged by the `getMany` interface.
  return key == "get" ? !def.data_source->get.empty() : !def.data_source->get_many.empty();
}

// The id list and the creator conditions must both hold when both are given. With ids ["7"] and
// conditions [{"creator":"u1"},{"creator":{"$in":["u2"]}}], the record
// {"id":"7","creator":{"id":"u2"}} passes through the second condition; the same record with id
// "8" fails before its creator is looked at.
bool RecordGrant::Allows(const Json& record) const {
  if (!restricted) return true;
  if (!record.is_object()) return false;
  // An id list that is present but empty admits no record; only an absent one means every id.
  if (ids) {
    if (!record.contains("id")) return false;
    const std::string id = util::InterfaceTypeToString(record["id"]);
    if (std::find(ids->begin(), ids->end(), id) == ids->end()) return false;
  }
  if (creator_conditions.is_array() && !creator_conditions.empty()) {
    const auto creator = CreatorOf(record);
    // The view entry's conditions are alternatives: one of them must hold.
    return std::any_of(creator_conditions.begin(), creator_conditions.end(),
                       [&](const Json& c) { return Matches(c, creator); });
  }
  return true;
}

Result<DataSourcePage> QueryDataSource(const Ctx& ctx, const DataInterfaceSource* source, const std::string& project,
                                       const entity::TableSchema& def, const std::string& query_text,
                                       const RecordGrant& grant) {
  DataSourcePage page;
  std::optional<Json> doc;
  if (!query_text.empty()) {
    // Nesting past the limit is refused while parsing, before any document is built.
    auto parsed = util::ParseJson(query_text);
    if (!parsed) return Fail(parsed.error());
    // Query text that is valid JSON but no object is treated like no query: `doc` stays empty and
    // the interface gets a null document.
    if (parsed->is_object()) doc = std::move(*parsed);
  }
  const Json* data = doc ? &*doc : nullptr;
  auto body = Call(ctx, source, project, def.data_source->get_many, data);
  if (!body) {
    log::WithContext(ctx).Error("DataInterfaceProxy api调用返回结果失败 {}", body.error().Text());
    return page;
  }
  auto parsed_list = util::ParseOutsideJson(*body);
  // The discarded value stands for text that did not parse, so the log line below can tell invalid
  // JSON from JSON of the wrong shape.
  Json list = parsed_list ? std::move(*parsed_list) : Json(Json::value_t::discarded);
  // One element that is no object rejects the whole list. An empty list is fine and gives an empty
  // page.
  bool ok = list.is_array() && std::all_of(list.begin(), list.end(), [](const Json& r) { return r.is_object(); });
  if (!ok) {
    log::WithContext(ctx).Error("DataInterfaceProxy api调用返回结果解序列化失败 {}",
                                list.is_discarded() ? "invalid JSON" : "json: cannot unmarshal into a list of records");
    return page;
  }
  for (auto& r : list) {
    if (grant.Allows(r)) page.records.push_back(std::move(r));
  }
  // This is reached only after `getMany` succeeded, so a page that failed to load keeps count 0
  // and the count interface is not called. "withCount" must be a real boolean; a text "true" does
  // not ask for a count.
  if (doc && doc->contains("withCount") && (*doc)["withCount"].is_boolean() && (*doc)["withCount"].get<bool>()) {
    if (def.data_source->count.empty()) return Fail(New400Response(kCodeCountInterfaceEmpty, "数据源数量接口为空"));
    auto text = Call(ctx, source, project, def.data_source->count, data);
    if (!text) return Fail(Wrap400ErrResponse(text.error(), kCodeProxyFailed, Json(), text.error().Text()));
    int64_t n = 0;
    const std::string& t = *text;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The entire reply must be one integer that fits 64 bits: "12" gives 12, while "12 ", "+12",
    // "1.5", an empty text or an overflowing number fails. The quoted text is cut to 64 bytes to
    // keep the error short.
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) {
      Error parse = Errorf("strconv.ParseInt: parsing \"" + t.substr(0, 64) + "\": invalid syntax");
      return Fail(Wrap400Err(parse, kCodeCountNotNumber));
    }
    page.count = n;
  }
  return page;
}

Json GetDataSource(const Ctx& ctx, const DataInterfaceSource* source, const std::string& project,
                   const entity::TableSchema& def, const Json& id, const RecordGrant& grant) {
  // The request document is {"id": <id>} with the id's JSON type kept. An unreachable interface,
  // an unusable answer and a record outside the grant all give {}, so the caller cannot tell them
  // apart.
  Json data = Json{{"id", id}};
  auto body = Call(ctx, source, project, def.data_source->get, &data);
  if (!body) {
    log::WithContext(ctx).Error("DataInterfaceProxy api调用返回结果失败 {}", body.error().Text());
    return Json::object();
  }
  auto parsed = util::ParseOutsideJson(*body);
  Json doc = parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
  if (!doc.is_object()) {
    log::WithContext(ctx).Error("DataInterfaceProxy api调用返回结果解序列化失败 {}",
                                doc.is_discarded() ? "invalid JSON" : "json: cannot unmarshal into a record");
    return Json::object();
  }
  // A restricted reader sees only what his grant covers, whatever the interface answered.
  if (!grant.Allows(doc)) return Json::object();
  return doc;
}

}  // namespace core::tabledata
