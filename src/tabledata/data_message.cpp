/*
 * Turns a written record into a queue message and publishes it. DataMessageBody picks the values
 * to send and lays them out as JSON text; SendTableFieldData publishes that text under a topic
 * built from the project, the table id and the record id. Having nothing to send, or no queue,
 * counts as success, while an exception during encoding becomes a failed status.
 */
#include "tabledata/data_message.h"

#include "frame/mq/mq.h"
#include "schema/row_forms.h"
#include "tabledata/table_data_writer.h"
#include "util/value_util.h"

namespace core::tabledata {

std::optional<std::string> DataMessageBody(const entity::TableSchema& def, const Json& record_id, const Json& doc) {
  const Json* props = schema::Properties(def);
  if (props == nullptr || !doc.is_object()) return std::nullopt;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // The walk follows the definition's properties, so document keys it does not know are left out.
  // With `metricStore` true on a and b, the document {"a":1,"b":null,"x":2} gives fields {"a":1}.
  for (const auto& [key, prop] : props->items()) {
    auto v = doc.find(key);
    if (v == doc.end() || v->is_null() || !prop.is_object()) continue;
    auto metric = prop.find("metricStore");
    if (metric == prop.end() || !metric->is_boolean() || !metric->get<bool>()) continue;
    fields[key] = nlohmann::ordered_json::parse(v->dump());
  }
  if (fields.empty()) return std::nullopt;
  nlohmann::ordered_json msg = nlohmann::ordered_json::object();
  msg["tableId"] = def.id;
  msg["tableDataId"] = nlohmann::ordered_json::parse(record_id.dump());
  msg["fields"] = std::move(fields);
  msg["id"] = util::InterfaceTypeToString(record_id);
  msg["time"] = 0;
  msg["inputMap"] = nullptr;
  // Invalid UTF-8 in a value is replaced rather than refused: the message mirrors what is being written.
  return msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status TableDataWriter::SendTableFieldData(const Ctx& ctx, std::string_view project, const Json& record_id,
                                           const entity::TableSchema& def, const Json& doc) const {
  std::optional<std::string> body;
  try {
    body = DataMessageBody(def, record_id, doc);
  } catch (const std::exception& e) {
    return Fail(Errorf(std::string("数据点消息编码失败,") + e.what()));
  }
  if (!body || !d_.mq) return Ok();
  // A lost data-point message never fails the write.
  (void)d_.mq->Publish(ctx, {"data", std::string(project), def.id, util::InterfaceTypeToString(record_id)}, *body);
  return Ok();
}

}  // namespace core::tabledata
