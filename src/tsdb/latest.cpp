// The latest values of data points: one Redis hash per record ("<project>:<table>:<record>:data", one field per data
// point holding {"time": ms, "value": v}), read in one pipeline for the whole request and converted as each data
// point's definition asks.
#include "tsdb/latest.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "frame/log/log.h"
#include "frame/redis/redis.h"
#include "tsdb/tsdb_service.h"
#include "util/json_text.h"
#include "util/series_util.h"
#include "util/text_util.h"
#include "util/value_util.h"

namespace core::tsdb {

bool RecordVisible(const std::vector<tabledata::FilterTableAndData>& filters, const std::string& table,
                   const Json& id) {
  for (const auto& f : filters) {
    if (f.table_id != table) continue;
    if (f.all) return true;
    if (!f.data.is_array()) continue;
    for (const auto& d : f.data) {
      // Json equality compares numbers by value across their kinds and never a number with a text.
      if (d.is_number() == id.is_number() && d == id) return true;
    }
  }
  return false;
}

namespace {

// One record's data points in one call: definitions under their upper-cased ids, time-outs under the ids as defined.
struct RecordPoints {
  std::map<std::string, Json, std::less<>> by_upper;
  std::map<std::string, int64_t, std::less<>> timeouts;
};

struct Pending {
  Json item;
  std::string record_key;  // table "|" record id text
  size_t read = 0;         // position of the record's hash read in the pipeline
};

// The definitions as a list of data points; what is not one fails as the decoder would.
Status TakePoints(const Json& list, RecordPoints& into) {
  if (!list.is_array()) return Fail(Errorf("json: cannot unmarshal " + std::string(list.type_name()) + " into []Tag"));
  for (const auto& tag : list) {
    if (!tag.is_object()) {
      return Fail(Errorf("json: cannot unmarshal " + std::string(tag.type_name()) + " into Tag"));
    }
    auto id = tag.find("id");
    if (id != tag.end() && !id->is_null() && !id->is_string()) {
      return Fail(Errorf("json: cannot unmarshal " + std::string(id->type_name()) + " into Tag.id of type string"));
    }
    const std::string point = id != tag.end() && id->is_string() ? id->get<std::string>() : std::string();
    int64_t timeout = 0;
    if (auto t = tag.find("timeout"); t != tag.end() && !t->is_null()) {
      if (!t->is_number()) {
        return Fail(Errorf("json: cannot unmarshal " + std::string(t->type_name()) + " into Tag.timeout of type int"));
      }
      timeout = static_cast<int64_t>(std::trunc(t->get<double>()));
    }
    into.by_upper[util::AsciiUpper(point)] = tag;
    into.timeouts[point] = timeout;
  }
  return Ok();
}

// The stored number as the data point shows it. Only a `fixed` that is no number fails the call.
Result<Json> Convert(const Json& value, const Json* tag, const std::string& record_key, const std::string& point) {
  if (tag == nullptr) return value;
  const double v = value.get<double>();
  auto method = tag->find("statsMethod");
  if (method != tag->end() && method->is_string() && method->get_ref<const std::string&>() == "runtime") {
    auto r = util::series::FormatRuntimeUnit(*tag, v);
    if (!r) {
      log::Warn("资产({})的运行时长数据点({})保留单位和小数失败:{}", record_key, point, r.error().Text());
      return value;
    }
    return Json(*r);
  }
  if (auto fixed = tag->find("fixed"); fixed != tag->end() && !fixed->is_null()) {
    auto digits = util::series::GetFloatNumber(*fixed);
    if (!digits) return Fail(Errorf("转换小数字位为数字失败:" + digits.error().Text()));
    auto r = util::series::FormatFloatDigits(v, static_cast<int64_t>(std::trunc(*digits)));
    if (!r) {
      log::Error("保留资产({})的数据点({})小数失败:{}", record_key, point, r.error().Text());
      return value;
    }
    return Json(*r);
  }
  return Json(util::series::FormatFloatThreeDigit(v));
}

// The field of an HGETALL reply (field, value, field, value ...), or nothing.
const std::string* FieldOf(const redis::Reply& reply, const std::string& field) {
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    if (reply.elements[i].str == field) return &reply.elements[i + 1].str;
  }
  return nullptr;
}

// One requested data point answered from the reply `r` of its record's hash: its time (and "off" when it is older
// than the point's time-out) and its value converted by the point's rules, appended to `reply`; a stored value that
// is no object is logged and left out.
Status AnswerPoint(const Ctx& ctx, Pending& w, const RecordPoints& rp, const redis::Reply* r,
                   const std::vector<std::string>& hashes, int64_t now, Json& reply) {
  Json& item = w.item;
  const std::string point = item["tagId"].is_string() ? item["tagId"].get<std::string>() : std::string();
  int64_t timeout = 0;
  if (auto t = rp.timeouts.find(point); t != rp.timeouts.end()) timeout = t->second;
  if (r == nullptr || r->IsError() || r->type != redis::Reply::Type::kArray) {
    item["time"] = nullptr;
    item["value"] = nullptr;
    reply.push_back(std::move(item));
    return Ok();
  }
  const std::string* field = FieldOf(*r, point);
  if (field == nullptr || field->empty()) {
    log::WithContext(ctx).Debug("最新数据查询结果未包含数据点 {} 的数据", point);
    item["time"] = nullptr;
    item["value"] = nullptr;
    reply.push_back(std::move(item));
    return Ok();
  }
  const std::string args = fmt::format("[hgetall {}]", hashes[w.read < hashes.size() ? w.read : 0]);
  auto stored = util::ParseJson(*field);
  if (!stored || !stored->is_object()) {
    const std::string why =
        stored ? "json: cannot unmarshal " + std::string(stored->type_name()) + " into object" : stored.error().Text();
    log::WithContext(ctx).Error("Redis批量查询中查询条件为{}的查询结果解序列化失败:{}", args, why);
    return Ok();
  }
  auto time = stored->find("time");
  if (time != stored->end() && time->is_number()) {
    const double ms = time->get<double>();
    // In floats: a stored time of any size compares without overflow.
    if (std::trunc(ms / 1000) + static_cast<double>(timeout) < static_cast<double>(now)) {
      item["off"] = true;
    }
    item["time"] = *time;
  } else {
    log::WithContext(ctx).Warn("Redis批量查询中查询条件为{}的查询结果没有时间字段", args);
    item["time"] = nullptr;
    item["off"] = true;
  }
  auto value = stored->find("value");
  if (value != stored->end() && value->is_number()) {
    auto by = rp.by_upper.find(util::AsciiUpper(point));
    auto converted = Convert(*value, by != rp.by_upper.end() ? &by->second : nullptr, w.record_key, point);
    if (!converted) return Fail(converted.error());
    item["value"] = std::move(*converted);
  } else if (value != stored->end() && value->is_string()) {
    item["value"] = *value;
  } else {
    item["value"] = nullptr;
  }
  reply.push_back(std::move(item));
  return Ok();
}

}  // namespace

Result<Json> Tsdb::FindQueryTagsRealtimeData(const Ctx& ctx, std::string_view project, const std::string& user_id,
                                             const Json& items) const {
  auto narrowing = Narrowing(ctx, project, user_id);
  if (!narrowing) return Fail(narrowing.error());
  const std::vector<tabledata::FilterTableAndData>* filters = *narrowing ? &**narrowing : nullptr;
  Json reply = Json::array();
  if (!items.is_array() || items.empty()) return reply;
  if (!deps_.redis) return Fail(KindError(ErrorKind::kUnavailable, "最新数据缓存服务未配置"));

  std::map<std::string, RecordPoints, std::less<>> points;
  std::map<std::string, size_t, std::less<>> reads;  // project|table|record -> position
  std::vector<std::string> hashes;                   // the hash of each read, for the log lines
  std::vector<Pending> work;
  std::unique_ptr<redis::Pipe> pipe;

  auto load = [&](const std::string& table, const Json& id, const std::string& record,
                  const std::string& record_key) -> Result<Json> {
    auto list = deps_.points.record ? deps_.points.record(ctx, project, table, record)
                                    : Result<Json>(Fail(KindError(ErrorKind::kUnavailable, "记录数据点未提供")));
    if (!list) return Fail(Wrap400ErrResponse(list.error(), kCodeRecordPoints, Json{{"dataID", id}}, ""));
    if (auto st = TakePoints(*list, points[record_key]); !st) return Fail(st.error());
    return std::move(*list);
  };
  auto queue = [&](const std::string& table, const std::string& record) -> size_t {
    const std::string read_key = fmt::format("{}|{}|{}", project, table, record);
    if (auto it = reads.find(read_key); it != reads.end()) return it->second;
    if (!pipe) pipe = deps_.redis->Pipeline();
    hashes.push_back(fmt::format("{}:{}:{}:data", project, table, record));
    const size_t at = pipe->HGetAll(hashes.back());
    reads.emplace(read_key, at);
    return at;
  };

  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto table_it = item.find("tableId");
    auto id_it = item.find("id");
    if (table_it == item.end() || !table_it->is_string() || id_it == item.end() || id_it->is_null()) continue;
    const std::string table = table_it->get<std::string>();
    const Json& id = *id_it;
    if (filters != nullptr && !RecordVisible(*filters, table, id)) continue;
    const std::string record = util::InterfaceTypeToString(id);
    const std::string record_key = fmt::format("{}|{}", table, record);
    if (auto all = item.find("allTag"); all != item.end() && all->is_boolean()) {
      if (!all->get<bool>()) continue;
      auto list = load(table, id, record, record_key);
      if (!list) return Fail(list.error());
      const size_t at = queue(table, record);
      for (const auto& tag : *list) {
        auto point = tag.find("id");
        work.push_back(
            {Json{{"tableId", table}, {"id", id}, {"tagId", point != tag.end() ? *point : Json("")}}, record_key, at});
      }
      continue;
    }
    auto tag_it = item.find("tagId");
    if (tag_it == item.end() || !tag_it->is_string()) continue;
    if (!points.contains(record_key)) {
      auto list = load(table, id, record, record_key);
      if (!list) return Fail(list.error());
    }
    work.push_back({item, record_key, queue(table, record)});
  }
  if (work.empty()) return reply;

  std::vector<redis::Reply> replies;
  if (pipe) {
    auto sent = pipe->Exec(ctx);
    if (!sent) {
      // Nothing came back at all (no connection, time-out): that is an error of the call, not a list of nulls.
      Error cause = Errorf("Redis批量查询tag最新数据失败,缓存服务错误,可能是服务器内存不足 " + sent.error().Text());
      return Fail(Wrap400Err(cause, kCodeLatestRead));
    }
    replies = std::move(*sent);
  }
  const int64_t now = deps_.clock->Seconds();

  for (auto& w : work) {
    const RecordPoints& rp = points[w.record_key];
    const redis::Reply* r = w.read < replies.size() ? &replies[w.read] : nullptr;
    if (auto st = AnswerPoint(ctx, w, rp, r, hashes, now, reply); !st) return Fail(st.error());
  }
  return reply;
}

}  // namespace core::tsdb
