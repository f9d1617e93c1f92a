// The retention plans under "/core/cleancycle" (clean-up plans) and "/core/archivecycle" (archive plans): each route
// fixes the task type of its kind; their one-shot runs; the archived entries under "/core/archivedlog". Every route
// resolves the caller's token.
#pragma once

#include <memory>
#include <string>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "oplog/log_api.h"

namespace core::oplog {

class CycleService;

class CycleAPI {
 public:
  CycleAPI(std::shared_ptr<CycleService> service, std::shared_ptr<const auth::Auther> auther);
  // Whose "service" requests count (they write no change log); without a check nobody's does.
  void SetServiceCallerCheck(ServiceCallerCheck check) { service_caller_ = std::move(check); }

  // POST, body: a plan; {"InsertedID": id}.
  void CreateCycle(http::Context& c) { Create(c, "cycle"); }
  void CreateArcCycle(http::Context& c) { Create(c, "archiveCycle"); }
  // GET, URL parameter "query" (required): the plans of the kind; header "Count".
  void QueryCycle(http::Context& c) { List(c, "cycle"); }
  void QueryArcCycle(http::Context& c) { List(c, "archiveCycle"); }
  // GET /:id: the plan of that id, whatever its kind.
  void QueryCycleByName(http::Context& c) { Read(c, "cycle"); }
  void QueryArcCycleByName(http::Context& c) { Read(c, "archiveCycle"); }
  // PATCH /:id, body: the plan with its `id` (dotted keys reach nested members); the plan as stored.
  void UpdateCycle(http::Context& c) { Update(c, "cycle"); }
  void UpdateArcCycle(http::Context& c) { Update(c, "archiveCycle"); }
  // DELETE /:id; {"status":"OK"}.
  void DeleteCycle(http::Context& c) { Delete(c, "cycle"); }
  void DeleteArcCycle(http::Context& c) { Delete(c, "archiveCycle"); }
  // POST /cleanonce and /archiveonce, body: a one-shot request; the description of the run as a JSON text. A body
  // that does not decode runs nothing: 400 / 120230001 on the clean-up route, 400 with only the JSON text of the
  // refusal on the archive route.
  void ExecCleanOnce(http::Context& c) { Once(c, "cycle"); }
  void ExecArchiveOnce(http::Context& c) { Once(c, "archiveCycle"); }

  // GET /core/archivedlog, URL parameter "query" (required): the archived entries the caller may see; header
  // "Count".
  void QueryArcLogs(http::Context& c);
  // GET /core/archivedlog/:id: the entry, {} when the caller may not see it.
  void QueryArcLogByID(http::Context& c);
  // POST /core/archivedlog/restore/:id; {"status":"OK"}.
  void RestoreByID(http::Context& c);
  // DELETE /core/archivedlog/:id; {"status":"OK"}.
  void DeleteByID(http::Context& c);

 private:
  // The header "Request-Type" ("user" when absent) as it counts for the caller.
  std::string RequestType(http::Context& c, const std::string& user_id) const;
  ServiceCallerCheck service_caller_;
  void Create(http::Context& c, const std::string& task_type);
  void List(http::Context& c, const std::string& task_type);
  void Read(http::Context& c, const std::string& task_type);
  void Update(http::Context& c, const std::string& task_type);
  void Delete(http::Context& c, const std::string& task_type);
  void Once(http::Context& c, const std::string& task_type);

  std::shared_ptr<CycleService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::oplog
