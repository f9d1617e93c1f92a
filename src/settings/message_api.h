// The in-app messages under "/core/message". The token step leaves the group alone, so every handler that needs its
// caller verifies the token here: the writes and the state changes refuse a request without one, the reads answer it
// as a caller without messages.
#pragma once

#include <memory>

#include "frame/auth/auther.h"
#include "frame/http/context.h"
#include "settings/message_service.h"

namespace core::settings {

class MessageAPI {
 public:
  MessageAPI(std::shared_ptr<const MessageService> service, std::shared_ptr<const auth::Auther> auther);

  // POST: a message with its recipients ("userIds" or "user"); {"InsertedID": id}.
  void Create(http::Context& c);
  // PATCH /:id: the fields to change ("a.b" keys set members of objects); {"status":"OK"}.
  void Update(http::Context& c);
  // PUT /:id: the whole message; {"status":"OK"}.
  void Replace(http::Context& c);
  // GET /:id: the message with the caller's flags; {} when it is not the caller's.
  void Get(http::Context& c);
  // GET, parameter "query": the caller's messages with his flags, the header "Count".
  void Query(http::Context& c);
  // DELETE /:id: hides the message for the caller, then removes his copy; {"status":"OK"}.
  void Delete(http::Context& c);
  // PATCH /restore/:id, /read/:id: the caller's copy undeleted, respectively read; {"status":"OK"}.
  void Restore(http::Context& c);
  void Read(http::Context& c);
  // PATCH /read/batch: a JSON list of message ids, all read for the caller; {"status":"OK"}.
  void ReadBatch(http::Context& c);
  // GET /read, parameter "query": the caller's messages it selects marked read; {"status":"OK"}, "Count".
  void ReadQuery(http::Context& c);

 private:
  // The caller of a read: nobody (an empty id) without a token, else the verified token's user.
  Result<std::string> Reader(http::Context& c) const;

  std::shared_ptr<const MessageService> service_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::settings
