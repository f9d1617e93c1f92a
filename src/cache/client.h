// The data client: how the entity caches and the flow helpers read an entity from its owner when no faster level
// holds it. Inside this process the local data access implements it; callers hand it to the caches.
#pragma once

#include <cstdint>
#include <string>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "sql/query_option.h"

namespace core::cache {

// What a query found: the number of matching entities and the entities as one JSON document: a list of API forms,
// or the single document of resources that have one per project (resource "setting").
struct QueryResult {
  int64_t count = 0;
  Json data;
};

// Every failure is reported as an error, and then nothing is to be used; callers decode the answered JSON text
// into the form they need.
class DataAquisitionClient {
 public:
  virtual ~DataAquisitionClient() = default;

  // One entity of the resource ("table", "user", "dept", "role", "systemVariable", ...) by id: its JSON text.
  // Users come without their password.
  virtual Result<std::string> Get(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                  const std::string& id) = 0;

  // One record of a user table as the JSON text of one object. The record id is passed as the caller has it (a
  // text, a number, ...).
  virtual Result<std::string> GetData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                                      const Json& record_id) = 0;

  // The entities of the resource that match the option's `filter`, each reduced to the columns named in its
  // `project`.
  virtual Result<QueryResult> Query(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                                    const sql::QueryOption& option) = 0;

  // The records of a user table that the query (any JSON value of a query option's form) selects, as one JSON
  // list (or the grouped rows when the query groups). No count. A client that does not serve records says so with
  // an error.
  virtual Result<Json> QueryData(const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                                 const Json& query) {
    (void)ctx;
    (void)project_id;
    (void)query;
    return Fail(KindError(ErrorKind::kUnavailable, "数据客户端不支持查询表[" + table_id + "]的记录"));
  }

  // Changes one entity: for the resource "flow" the platform's flow (the answer decoded into `result` when one is
  // given); other resources do nothing. A client that cannot reach the owner fails.
  virtual Status Update(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                        const std::string& id, const Json& data, Json* result) {
    return std::unexpected(KindError(ErrorKind::kUnavailable, "数据客户端不支持更新[" + resource + "]"));
  }

  // Creates one entity of the resource from `data` (any JSON value of the resource's form): a table definition with
  // its SQL tables and links, or the platform's reports, warnings, flow tasks, flow trigger records and batches
  // (the answer decoded into `result` when one is given). A name the client does not serve succeeds and changes
  // nothing. A client that does not create entities says so with an error.
  virtual Status Post(const Ctx& ctx, const std::string& resource, const std::string& project_id, const Json& data,
                      Json* result) {
    (void)ctx;
    (void)project_id;
    (void)data;
    (void)result;
    return std::unexpected(KindError(ErrorKind::kUnavailable, "数据客户端不支持创建[" + resource + "]"));
  }

  // Deletes one entity by id ("table": the definition with its links, relations, configuration rows and
  // dashboards). A name the client does not serve succeeds and deletes nothing; `result` is never written. A
  // client that does not delete entities says so with an error.
  virtual Status Delete(const Ctx& ctx, const std::string& resource, const std::string& project_id,
                        const std::string& id, Json* result) {
    (void)ctx;
    (void)project_id;
    (void)id;
    (void)result;
    return std::unexpected(KindError(ErrorKind::kUnavailable, "数据客户端不支持删除[" + resource + "]"));
  }
};

}  // namespace core::cache

// The interface's earlier home; code written against it keeps compiling while it moves to core::cache.
namespace core::data {
using cache::DataAquisitionClient;
using cache::QueryResult;
}  // namespace core::data
