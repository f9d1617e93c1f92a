// The rules of the per-asset configuration records over their store: partial and whole changes, the read a user
// sees (definition, asset, focus flag, global warning rules), deletion, and the creation that is an upsert of the
// one record of a table and asset. For device tables the creation keeps the definition's display columns of shown
// data points in step and announces changed scheduled computations on "cronTask".
//
// The record-configuration queue's one consumer belongs here too: it turns every queued document of a record update
// or import into a creation, one at a time, as the root user.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "record/table_record_store.h"

namespace core::mq {
class MQ;
}
namespace core::cache {
class Caches;
}
namespace core::redis {
class Client;
}
namespace core::task {
class ImportTableRecordChannel;
}

namespace core::record {

// Codes of the configuration-record service (status 400).
inline constexpr int64_t kCodeRecordNoTable = 120220001;        // "传入参数不含关联的表字段"
inline constexpr int64_t kCodeRecordNoAsset = 120220002;        // "传入参数不含关联的设备字段"
inline constexpr int64_t kCodeRecordFocusRead = 120220009;
inline constexpr int64_t kCodeRecordTableRef = 120220010;       // "tableInfo" cannot be reduced to an id
inline constexpr int64_t kCodeRecordAssetRef = 120220011;       // "tableData" cannot be reduced to an id
inline constexpr int64_t kCodeRecordStoredId = 120220018;       // "查询回来的记录配置的ID字段不存在"
inline constexpr int64_t kCodeRecordNoDefinition = 120210001;   // "未查询到对应的表定义"

struct TableRecordServiceDeps {
  std::shared_ptr<const TableRecordStore> store;
  // The "cronTask" notice; null: none is sent.
  std::shared_ptr<mq::MQ> mq;
  // The record caches dropped around a creation; either null: nothing is dropped.
  std::shared_ptr<cache::Caches> caches;
  std::shared_ptr<redis::Client> redis;
};

class TableRecordService {
 public:
  explicit TableRecordService(TableRecordServiceDeps deps);

  // Reduces "tableInfo" and "tableData" of the document to their ids (120220010, 120220011).
  static Status AddFormatedList(Json& doc);

  // Writes the functions and references the document sets into the live record `id` (its other columns stay).
  Status Update(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& user_id,
                Json& doc) const;
  // Writes the document as the whole content of the live record `id`.
  Status Replace(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& user_id,
                 Json& doc) const;
  // The record as the user sees it; {} when there is none. `archive` "true" reads the archive.
  Result<Json> Get(const Ctx& ctx, std::string_view project, const std::string& archive, const std::string& id,
                   const std::string& user_id) const;
  Status Delete(const Ctx& ctx, std::string_view project, const std::string& id, const std::string& user_id) const;

  // The upsert of the table and asset's configuration record that the document names: {"InsertedID": id}. The
  // document is changed in place.
  Result<Json> Create(const Ctx& ctx, std::string_view project, const std::string& user_id, Json& doc) const;
  // The id of the live record of the table and asset; empty when there is none.
  Result<std::string> CheckTableNodePost(const Ctx& ctx, std::string_view project, const std::string& table_id,
                                         const std::string& asset_id) const;

 private:
  enum class Write { kUpdate, kReplace };
  Status Change(const Ctx& ctx, std::string_view project, const std::string& id, Json& doc, Write mode) const;
  // The definition of `table_id` in its API form (an id without a row gives the empty form).
  Result<entity::TableSchema> Definition(const Ctx& ctx, std::string_view project, const std::string& table_id) const;
  void DropCached(const Ctx& ctx, std::string_view project, const std::string& table_id,
                  const std::string& asset_id) const;
  Status CheckPoints(const Ctx& ctx, std::string_view project, const entity::TableSchema& def, const Json& as_read,
                     const Json& doc) const;
  Status RefreshDefaults(const Ctx& ctx, std::string_view project, const entity::TableSchema& def,
                         const Json* as_read, const Json& doc) const;

  TableRecordServiceDeps d_;
};

// The one consumer of the record-configuration queue: a thread of its own from construction, taking the queued
// items one at a time. Items whose ids are no texts or whose "data" is no document are skipped; a failed creation
// is logged and the next item follows. Destruction closes the queue, lets the item in hand finish and joins; the
// items still queued are dropped (and counted in a warning).
class TableRecordReceiver {
 public:
  TableRecordReceiver(std::shared_ptr<const TableRecordService> service,
                      std::shared_ptr<task::ImportTableRecordChannel> channel, std::string root_user);
  ~TableRecordReceiver();
  TableRecordReceiver(const TableRecordReceiver&) = delete;
  TableRecordReceiver& operator=(const TableRecordReceiver&) = delete;

 private:
  void ReceiveChannelData();

  std::shared_ptr<const TableRecordService> service_;
  std::shared_ptr<task::ImportTableRecordChannel> channel_;
  std::string root_user_;
  std::thread thread_;
};

}  // namespace core::record
