// Typed calls of the core's table data service: the records of one table (named by its id), their lookups, bulk
// updates, and the by-database twins, which the core answers without resolving a user from the call's token.
// `Client::QueryTableData` is the model member. Every member sends "x-request-project" (an empty project as
// "default") and fails with the reply's info over "响应不成功, <detail>" when the core answers status false.
#pragma once

#include <string>

#include "platform/client.h"

namespace core::platform {

// The records of a table by its id ("记录id为空" when empty); always decoded, no count.
Status QueryTableDataByTableId(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_id,
                               const Doc& query, Target result);
Result<std::string> GetTableData(Client& c, const Ctx& ctx, const std::string& project_id,
                                 const std::string& table_name, const std::string& id, Target result = {});
Status DeleteTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                       const std::string& id, Target result);
// The records that `query` (a filter) selects.
Status DeleteManyTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& query, Target result);
// Checks in the order "表为空", "更新数据为空", "id为空".
Status UpdateTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                       const std::string& id, const Doc& update_data, Target result);
// Checks in the order "更新数据为空", "表为空", "id为空".
Status ReplaceTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                        const std::string& id, const Doc& update_data, Target result);
Status CreateTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                       const Doc& create_data, Target result);
// `create_data` is the list of records.
Status CreateManyTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& create_data, Target result);
// `ids` ({"table": <table id>, "data": [<department ids>]}) travels as the data of a create request; an absent one
// as the JSON text null. The stub is looked up before anything is encoded.
Status FindTableDataDeptByDeptIDs(Client& c, const Ctx& ctx, const std::string& project_id, const Doc& ids,
                                  Target result);

// ---- lookups and bulk updates ----
// Changes the records that `query` selects with `update_data` (an absent one is sent as null, unchecked).
Status UpdateManyTableData(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& query, const Doc& update_data, Target result);
// The warning filters of the end user whose token travels as "Authorization"; the stub is looked up before the
// token is checked ("无Token认证信息").
Status GetWarningFilterIDs(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& token,
                           Target result);
// The data points of one record ("表为空", then "资产id为空").
Result<std::string> FindTagByID(Client& c, const Ctx& ctx, const std::string& project_id,
                                const std::string& table_id, const std::string& id, Target result = {});
// The commands of the table definition `id` (through the table definition service).
Status FindTableCommandById(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& id,
                            Target result);
// The commands of one record ("表或记录id为空" when either id is empty).
Status FindTableDataCommandById(Client& c, const Ctx& ctx, const std::string& project_id,
                                const std::string& table_id, const std::string& id, Target result);

// ---- by database: each sends what its plain twin sends ----
CountResult QueryTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& query, Target result);
Result<std::string> GetTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                                     const std::string& table_name, const std::string& id, Target result = {});
Status DeleteTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const std::string& id, Target result);
Status DeleteManyTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& query, Target result);
Status UpdateTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const std::string& id, const Doc& update_data, Target result);
Status ReplaceTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                            const std::string& id, const Doc& update_data, Target result);
Status CreateTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id, const std::string& table_name,
                           const Doc& create_data, Target result);
Status CreateManyTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& create_data, Target result);
// The list of record objects, each naming by its "id" the record it changes; no filter is sent. An absent list
// is sent as null, unchecked.
Status UpdateManyTableDataByDB(Client& c, const Ctx& ctx, const std::string& project_id,
                               const std::string& table_name, const Doc& update_data_list, Target result);

}  // namespace core::platform
