/*
 * Works out a caller's address and request type from headers, with the connection's address and
 * "user" as fallbacks, and decides whether a claim to be "service" stands.
 */
#include "frame/http/caller_meta.h"

namespace core::http {

std::string ClientAddress(const Context& c) {
  const std::string forwarded = c.Header("X-Forwarded-For");
  std::string first = forwarded.substr(0, forwarded.find(','));
  if (!first.empty()) return first;
  if (std::string real = c.Header("X-Real-Ip"); !real.empty()) return real;
  return c.ClientIP();
}

std::string RequestTypeOf(const Context& c) {
  std::string t = c.Header("Request-Type");
  return t.empty() ? std::string(kRequestTypeUser) : t;
}

std::string EffectiveRequestType(std::string requested, const std::string& user_id, const std::string& root_user,
                                 const std::function<bool()>& is_app) {
  if (requested.empty()) return kRequestTypeUser;
  if (requested != kRequestTypeService) return requested;
  // An empty root_user matches nobody, not even an empty user id. The callback runs only if this
  // comparison did not settle it.
  if (!root_user.empty() && user_id == root_user) return requested;
  if (is_app && is_app()) return requested;
  return kRequestTypeUser;
}

}  // namespace core::http
