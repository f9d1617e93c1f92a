// Tables whose records live behind a data interface of the platform's data service: the proxy call as the record
// reads use it, and the two roads that go through it (a page of records with its count, one record by id).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "entity/table.h"
#include "frame/base/codes.h"
#include "frame/base/error.h"

namespace core::platform {
class Client;
}

namespace core::tabledata {

// The data-interface proxy. The platform client answers in production; tests hand in a fake.
class DataInterfaceSource {
 public:
  virtual ~DataInterfaceSource() = default;
  // Runs the interface `key` with the request document (null: none given, which the proxy refuses); the body of
  // the interface's reply.
  virtual Result<std::string> Proxy(const Ctx& ctx, const std::string& project, const std::string& key,
                                    const Json* data) const = 0;
};

// The proxy through the platform client.
std::shared_ptr<DataInterfaceSource> PlatformDataInterfaces(std::shared_ptr<platform::Client> client);

// Whether a definition is served by its data interface for `key` ("getMany" for lists, "get" for one record).
bool ServedByDataSource(const entity::TableSchema& def, const std::string& key);

// What a restricted reader may see of the interface's records: the granted ids (none: every id) and the creator
// conditions of the table's view entry (a list of {"creator": ...} documents; empty: no condition). The
// interface receives the caller's query unchanged and knows nothing of the system's grants, so its answer is
// narrowed here before anyone sees it.
struct RecordGrant {
  bool restricted = false;
  std::optional<std::vector<std::string>> ids;
  Json creator_conditions = Json::array();

  // Whether a record of the interface's answer passes the grant.
  bool Allows(const Json& record) const;
};

struct DataSourcePage {
  int64_t count = 0;
  std::vector<Json> records;
};

// A page of records: `getMany` with the caller's query text, and `count` when it asks "withCount": true. A failed
// or undecodable `getMany` is logged and answered empty.
Result<DataSourcePage> QueryDataSource(const Ctx& ctx, const DataInterfaceSource* source, const std::string& project,
                                       const entity::TableSchema& def, const std::string& query_text,
                                       const RecordGrant& grant);

// One record through `get`; a failure or an answer that is no document is logged and answered {}.
Json GetDataSource(const Ctx& ctx, const DataInterfaceSource* source, const std::string& project,
                   const entity::TableSchema& def, const Json& id, const RecordGrant& grant);

}  // namespace core::tabledata
