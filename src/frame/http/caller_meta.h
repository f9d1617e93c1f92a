// What a write handler reads about its caller beside the token: the client's address and the request type it
// claims, and the rule that decides whether a claim to be a service counts.
#pragma once

#include <functional>
#include <string>

#include "frame/http/context.h"
#include "frame/base/error.h"

namespace core::http {

inline constexpr const char* kRequestTypeUser = "user";
inline constexpr const char* kRequestTypeService = "service";

// The first piece of "X-Forwarded-For" (as it stands), else "X-Real-Ip", else the connection's address.
std::string ClientAddress(const Context& c);
// The header "Request-Type", "user" when missing or empty.
std::string RequestTypeOf(const Context& c);
// The request type a caller may claim: "service" skips rights checks and change logs, so it counts only for the
// root user and for callers `is_app` says are application logins; anybody else's claim counts as "user". Other
// types are kept; an empty one is "user".
std::string EffectiveRequestType(std::string requested, const std::string& user_id, const std::string& root_user,
                                 const std::function<bool()>& is_app);

// The edge's rewriting of a write body applied to a document by a service that receives documents from elsewhere:
// in every text (keys and string values) the project id becomes the placeholder (placeholders already there are
// left whole) and every apostrophe its escape. Texts are rewritten one by one, so the JSON structure never changes.
void RewriteProjectTexts(Json& doc, std::string_view project);

}  // namespace core::http
