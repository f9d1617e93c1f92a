// Who may call a route or a gRPC method. Every HTTP route row and every gRPC method declares it beside its token
// rule, and one guard decides it before the handler runs (the HTTP route guard, the transport's check of a request's
// head before its body, and the gRPC chain's rights check), so a handler keeps only the rules that depend on the
// item it touches (record grants, dashboard view lists), which it asks of the cached caller view
// (user/caller_view.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace core {

enum class Who : uint8_t {
  kAnyCaller,     // whoever the token rule lets through
  kSelfOrAdmin,   // the caller on his own item (the route's ":id", the request's "id"), root and administrators
  kAdmins,        // the project's root user and administrators
  kRoot,          // the root user alone
  kOperator,      // the deployment's operator: the root user of the project "default"
  kMembers,       // users holding a role (and root and administrators); never share-link users
  kNonShare,      // any caller of the project but share-link users, who hold only what their link gave them
  kApplications,  // the root user (and so the platform's service token) and applications (users of type "app"):
                  // the raw record methods, which write any table of the project past every record rule
};

// A row's declaration. It has no default on purpose: a route row or a method list that leaves it out does not
// compile, so no route gets a right by accident.
struct Right {
  constexpr Right(Who w) : who(w) {}  // NOLINT(google-explicit-constructor): rows write the value alone
  Who who;
};

// "any", "self-or-admin", "admins", "root", "operator", "members", "non-share", "applications": the API document's
// "x-rights".
constexpr std::string_view WhoName(Who who) {
  switch (who) {
    case Who::kAnyCaller:
      return "any";
    case Who::kSelfOrAdmin:
      return "self-or-admin";
    case Who::kAdmins:
      return "admins";
    case Who::kRoot:
      return "root";
    case Who::kOperator:
      return "operator";
    case Who::kMembers:
      return "members";
    case Who::kNonShare:
      return "non-share";
    case Who::kApplications:
      return "applications";
  }
  return "admins";
}

}  // namespace core
