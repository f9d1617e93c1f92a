/*
 * Turns HTTP requests on the operation log into calls on the shared service and its results into
 * replies. Each handler gathers what it needs from the context, stops at the first failure by
 * answering that error, and writes one reply at its end, except the export, whose success reply
 * the service streams itself. Reads and creation resolve the caller first, because the service
 * takes the user id as an argument. No handler changes a member, so requests share only the
 * pointers and the service check set up beforehand.
 */
#include "oplog/log_api.h"

#include "entity/user.h"
#include "frame/auth/http/caller.h"
#include "frame/http/caller_meta.h"
#include "frame/http/reply.h"
#include "oplog/log_store.h"
#include "oplog/log_types.h"
#include "sql/query_option.h"
#include "util/json_text.h"
#include "util/value_util.h"

namespace core::oplog {

// `service` and `auther` are dereferenced without a check and must not be null; `store` may be
// null, and Create then skips the archived id test.
LogAPI::LogAPI(std::shared_ptr<const Log> service, std::shared_ptr<const auth::Auther> auther,
               std::shared_ptr<const LogStore> store)
    : service_(std::move(service)), auther_(std::move(auther)), store_(std::move(store)) {}

std::string LogAPI::RemoteAddr(const http::Context& c) {
  return http::ClientAddress(c);
}

void LogAPI::Create(http::Context& c) {
  entity::LogSchema entry;
  if (auto st = http::ParseForm(c, entry); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  // An entry speaks for its writer: a user's own request cannot put it in somebody else's name.
  const bool service =
      c.Header("Request-Type") == "service" && service_caller_ && service_caller_(c.ctx(), project, user->user_id);
  // The whole user object is replaced, not just its id: a body with user {"id":"b","name":"B"}
  // sent by caller "a" goes on with id "a" and no name from the body. An unset check counts as a
  // refusal, since calling an empty std::function would throw.
  if (!service) {
    entry.user = std::make_shared<entity::UserSchema>();
    entry.user->id = user->user_id;
  }
  // Asked before the service runs, so a refused id leaves nothing stored.
  if (store_) {
    if (auto st = store_->RefuseArchivedId(c.ctx(), project, entry.id); !st) return http::ResError(c, st.error());
  }
  if (auto st = service_->Create(c.ctx(), project, RemoteAddr(c), user->user_id, entry); !st) {
    return http::ResError(c, st.error());
  }
  http::ResInsertedID(c, entry.id);
}

void LogAPI::Update(http::Context& c) {
  Json changes;
  if (auto st = http::ParseObject(c, changes); !st) return http::ResError(c, st.error());
  // Dotted keys must be folded into nested objects before FromJson, which would otherwise see
  // "user.name" as an unknown key.
  if (auto st = util::NestingUpdateMerge(changes); !st) return http::ResError(c, st.error());
  entity::LogSchema entry;
  // Keys that are no member of an entry are dropped; members of the wrong shape are refused.
  if (auto st = entry.FromJson(changes); !st) return http::ResError(c, http::BodyError(st.error().Text()));
  std::string project = http::GetProjectID(c);
  if (auto st = service_->Update(c.ctx(), project, c.Param("id"), entry); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void LogAPI::Replace(http::Context& c) {
  entity::LogSchema entry;
  if (auto st = http::ParseForm(c, entry); !st) return http::ResError(c, st.error());
  std::string project = http::GetProjectID(c);
  if (auto st = service_->Replace(c.ctx(), project, c.Param("id"), entry); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void LogAPI::Delete(http::Context& c) {
  std::string project = http::GetProjectID(c);
  if (auto st = service_->Delete(c.ctx(), project, c.Param("id")); !st) return http::ResError(c, st.error());
  http::ResOK(c);
}

void LogAPI::GetLogType(http::Context& c) {
  // Parsed on the first request only; initialisation of a local static is thread-safe, and later
  // requests just read it.
  static const Json catalogue = Json::parse(LogTypeCatalogue());
  http::ResJSON(c, 200, catalogue);
}

Result<sql::QueryOption> LogAPI::QueryParam(const http::Context& c) {
  auto text = c.GetQuery("query");
  if (!text || text->empty()) return sql::QueryOption{};
  auto parsed = sql::QueryOption::Parse(*text);
  if (!parsed) {
    // A document nested too deep keeps its own refusal; any other text is a plain bad request.
    if (parsed.error().IsResponse()) return Fail(parsed.error());
    // Only the text is carried over into a new error.
    return Fail(Errorf(parsed.error().Text()));
  }
  return parsed;
}

void LogAPI::Query(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto out = service_->Query(c.ctx(), project, user->user_id, *option);
  if (!out) return http::ResError(c, out.error());
  http::SetCount(c, out->total);
  // Starts as an array so that no matches answer [] and not null.
  Json list = Json::array();
  for (auto& d : out->items) list.push_back(std::move(d));
  http::ResJSON(c, 200, list);
}

void LogAPI::Get(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  auto entry = service_->Get(c.ctx(), project, user->user_id, c.Param("id"));
  if (!entry) return http::ResError(c, entry.error());
  http::ResJSON(c, 200, *entry);
}

void LogAPI::Export(http::Context& c) {
  const std::string project = http::GetProjectID(c);
  // The option first: a text that does not read is answered before anything runs, and nothing is recorded.
  auto option = QueryParam(c);
  if (!option) return http::ResError(c, option.error());
  auto user = auth::ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  const std::string addr = RemoteAddr(c);
  // The service fails only before it sets headers or starts the stream, so an error reply can
  // still be written here.
  if (auto st = service_->Export(c.ctx(), project, addr, user->user_id, c.Param("type"), *option, c); !st) {
    return http::ResError(c, st.error());
  }
}

}  // namespace core::oplog
