// Table definitions by table id: in process (project, table id), then the Redis hash "<project>:table", then the
// data client. The definition is decoded into a target of the caller's choosing.
#pragma once

#include <string>

#include "cache/client.h"
#include "cache/cache.h"

namespace core::cache {
class Caches;
}

namespace core::cache::table {

// The in-process item: the decoded definition and its JSON text.
using Table = TargetItem;

namespace detail {
Shared<Table> Lookup(Caches& caches, const std::string& project_id, const std::string& table_id);
void Store(Caches& caches, const std::string& project_id, const std::string& table_id, Shared<Table> item);
// The definition's text from Redis, else (absent, or stored as null) from the data client, written back.
Result<std::string> Fetch(const Ctx& ctx, redis::Client& redis, data::DataAquisitionClient& data,
                          const std::string& project_id, const std::string& table_id);
}  // namespace detail

// Decodes the definition into the target (an API form such as entity::TableSchema, or a plain core::Json).
template <class T>
Status Get(const Ctx& ctx, Caches& caches, redis::Client& redis, data::DataAquisitionClient& data, const std::string& project_id,
           const std::string& table_id, T& target) {
  if (auto item = detail::Lookup(caches, project_id, table_id)) return FillFromItem(*item, target);
  auto bytes = detail::Fetch(ctx, redis, data, project_id, table_id);
  if (!bytes) return Fail(bytes.error());
  if (auto st = DecodeText(*bytes, target); !st) return Fail(Because(kDecodeTableText, st.error()));
  detail::Store(caches, project_id, table_id, MakeItem(target, std::move(*bytes)));
  return Ok();
}

// Drops the process's item and the Redis entry; the next read refetches the definition.
Status TriggerDelete(const Ctx& ctx, Caches& caches, redis::Client& redis, const std::string& project_id, const std::string& table_id);

}  // namespace core::cache::table
