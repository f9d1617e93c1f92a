/*
 * Turns the two share requests into calls of the ShareService. Each handler takes the user id from
 * the caller's token, parses the body as a JSON object and passes both on, then sends the
 * service's reply through Answer. The first step that fails answers the request and ends it, so
 * the service is only called with a user id and an object body.
 */
#include "auth/share_api.h"

#include "auth/org_common.h"
#include "frame/auth/http/caller.h"
#include "frame/http/reply.h"
#include "util/value_util.h"

namespace core::auth {
namespace {

// A reply without a "token" key still sets the header, with an empty text.
void Answer(http::Context& c, const Json& reply) {
  c.SetHeader("Token", reply.value("token", ""));
  http::ResJSON(c, 200, reply);
}

}  // namespace

ShareAPI::ShareAPI(std::shared_ptr<const ShareService> service, std::shared_ptr<const Auther> auther)
    : service_(std::move(service)), auther_(std::move(auther)) {}

void ShareAPI::ShareByID(http::Context& c) {
  if (!auther_) return http::ResError(c, errs::InternalServer());
  auto user = ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  auto reply = service_->ShareByID(c.ctx(), http::GetProjectID(c), RemoteAddress(c), c.Param("id"), user->user_id,
                                   std::move(body));
  if (!reply) return http::ResError(c, reply.error());
  Answer(c, *reply);
}

void ShareAPI::ShareDashboardByID(http::Context& c) {
  if (!auther_) return http::ResError(c, errs::InternalServer());
  auto user = ParseUserID(c, *auther_);
  if (!user) return http::ResError(c, user.error());
  Json body;
  if (auto st = http::ParseObject(c, body); !st) return http::ResError(c, st.error());
  // The user form takes roles as objects.
  if (auto roles = body.find("roles"); roles != body.end() && roles->is_array()) {
    // ["a", "b"] becomes [{"id": "a"}, {"id": "b"}]. A list that gives no texts stays in the body
    // as it was sent.
    auto ids = util::InterfaceListToStringList(*roles);
    if (!ids.empty()) {
      Json objects = Json::array();
      for (auto& id : ids) objects.push_back(Json{{"id", std::move(id)}});
      *roles = std::move(objects);
    }
  }
  auto reply = service_->ShareDashboardByID(c.ctx(), http::GetProjectID(c), RemoteAddress(c), c.Param("id"),
                                            user->user_id, std::move(body));
  if (!reply) return http::ResError(c, reply.error());
  Answer(c, *reply);
}

}  // namespace core::auth
