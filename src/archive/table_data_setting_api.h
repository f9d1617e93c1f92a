// The HTTP handlers of a kind of setting under its group: list, read, create (POST), change (PATCH), replace (PUT)
// and delete. Reads are open to any valid token of the project; the writers read the caller, whom the service
// holds to the root user and the administrators.
#pragma once

#include <memory>
#include <vector>

#include "archive/table_data_setting_service.h"
#include "frame/http/context.h"
#include "frame/http/route_table.h"
#include "sql/query_option.h"

namespace core::auth {
class Auther;
}

namespace core::archive {

// The query parameter "query" as a query option: an empty one when absent or empty; a document nested too deep keeps
// its own refusal, any other shape is a plain bad request (400 / 400).
Result<sql::QueryOption> QueryParam(const http::Context& c);

template <class Kind>
class TableDataSettingAPI {
 public:
  using Service = TableDataSettingService<Kind>;

  TableDataSettingAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const Service> service);

  // Query parameter "query": a query option as JSON (may be absent). The list, with its total in the header "Count".
  void Query(http::Context& c);
  // The setting; {} for an id that no setting has.
  void Get(http::Context& c);
  // {"InsertedID": id}.
  void Create(http::Context& c);
  // The path's id; an "id" in the body is ignored. {"status":"OK"}.
  void Update(http::Context& c);
  void Replace(http::Context& c);
  void Delete(http::Context& c);

  // The kind's route rows, in registration order, each with its token rule. The handler must outlive them.
  std::vector<http::RouteRow> Rows();

 private:
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const Service> service_;
};

using TableDataArchiveAPI = TableDataSettingAPI<ArchiveSetting>;
using TableDataCleanAPI = TableDataSettingAPI<CleanSetting>;

extern template class TableDataSettingAPI<ArchiveSetting>;
extern template class TableDataSettingAPI<CleanSetting>;

}  // namespace core::archive
