// The operation log under "/core/log": its writes, its reads under the caller's rights and the catalogue of log
// types. Each write resolves the caller's token before it changes anything.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "oplog/log_service.h"

namespace core::oplog {

class LogAPI {
 public:
  LogAPI(std::shared_ptr<const Log> service, std::shared_ptr<const auth::Auther> auther);

  // POST, body: one entry; {"InsertedID": id}, also when the quota or the save rule kept it from being stored.
  void Create(http::Context& c);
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

  // The client address of a request: the first element of "X-Forwarded-For", else "X-Real-Ip", else the peer.
  static std::string RemoteAddr(const http::Context& c);

 private:
  std::shared_ptr<const Log> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::oplog
