// The operation log under "/core/log": its writes, its reads under the caller's rights and the catalogue of log
// types. Each write resolves the caller's token before it changes anything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "oplog/log_service.h"

namespace core::oplog {

class LogStore;

// Whether the caller's "service" request counts as one (the root user and applications): the record writers' own
// decision, handed in by the wiring.
using ServiceCallerCheck = std::function<bool(const Ctx&, std::string_view project, const std::string& user_id)>;

class LogAPI {
 public:
  // `store`: the archive's ids a new entry may not take.
  LogAPI(std::shared_ptr<const Log> service, std::shared_ptr<const auth::Auther> auther,
         std::shared_ptr<const LogStore> store = nullptr);

  // Until set, no caller names another acting user.
  void SetServiceCallerCheck(ServiceCallerCheck check) { service_caller_ = std::move(check); }

  // POST, body: one entry; {"InsertedID": id}, also when the quota or the save rule kept it from being stored.
  // The acting user is the caller; only a service request may name another one.
  void Create(http::Context& c);
  // PATCH, PUT and DELETE of an entry are for the root user and administrators: their rows say so.
  // PATCH /:id, body: the keys to change (dotted paths reach nested members); {"status":"OK"}.
  void Update(http::Context& c);
  // PUT /:id, body: the whole entry; the stored time stays; {"status":"OK"}.
  void Replace(http::Context& c);
  // DELETE /:id; {"status":"OK"}.
  void Delete(http::Context& c);
  // GET /type: the catalogue of log types.
  void GetLogType(http::Context& c);
  // GET, URL parameter "query" (the query option as JSON, optional): the entries the caller may see; header
  // "Count" holds the total.
  void Query(http::Context& c);
  // GET /:id: the entry, or {} when the caller may not see it.
  void Get(http::Context& c);
  // GET /export/:type, URL parameter "query" as for the list: the entries the caller may see as a file, a workbook
  // for the type "excel" and a PDF for any other.
  void Export(http::Context& c);

  // The client address of a request: the first element of "X-Forwarded-For", else "X-Real-Ip", else the peer.
  static std::string RemoteAddr(const http::Context& c);

 private:
  // The URL parameter "query" (absent or empty: an empty option).
  static Result<sql::QueryOption> QueryParam(const http::Context& c);

  std::shared_ptr<const Log> service_;
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const LogStore> store_;
  ServiceCallerCheck service_caller_;
};

}  // namespace core::oplog
