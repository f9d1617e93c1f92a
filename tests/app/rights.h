// The rights table: for every HTTP route of the API and every gRPC method of the core's services, who may call it
// (the rule its row or provider declares) and the answer each kind of caller is to get. One row per route or
// method; the cells are answer classes, one per caller kind, in the order of `Caller`. rights_test.cpp walks the
// table against a running core, checks each HTTP row's rule against the one the process declares, and probes the
// rows stricter than "any" with real items.
//
// Answer classes:
//   pass          the caller is let through: anything but 401 and 403 (the probe's dummy input may well be refused
//                 with 400 or 404, or fail on a missing peer; that is no rights matter)
//   ok            a 2xx answer
//   401           refused with status 401 (any code); over gRPC: a refusal (the caller check's error status, or
//                 status false with a refusal code)
//   401/<code>    refused with status 401 and that code
//   403, 400, 501 exactly that status
//   any           whatever the input leads to (the answer hangs on the data, not on the caller's kind)
//   unbuilt       not built yet: HTTP 501, gRPC UNIMPLEMENTED (the row changes when the resource lands)
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace core::testing::rights {

enum Caller : int {
  kNoToken,       // no token at all
  kOtherProject,  // a valid user token of another project
  kShareUser,     // the user a share link made
  kPlainUser,     // an ordinary user without any grant
  kAdmin,         // a member of the administrators' role
  kRoot,          // the configured root user
  kServiceToken,  // the platform's service token (the root user's token of the project "default")
  kCallerCount,
};

inline constexpr std::array<std::string_view, kCallerCount> kCallerNames = {"none",  "other", "share",  "user",
                                                                             "admin", "root",  "service"};

struct Row {
  std::string_view method;  // HTTP method; "GRPC" for a gRPC method
  std::string_view path;    // the route pattern ("/core/user/:id"), or the full gRPC method ("/core.UserService/Get")
  std::string_view expect;  // kCallerCount classes separated by blanks
  // Who may call it, as the route row or the provider declares it: "any", "self-or-admin", "admins", "root",
  // "operator", "members", "non-share" or "applications" (the API document's "x-rights").
  std::string_view rule;
};

std::span<const Row> HttpRows();
std::span<const Row> GrpcRows();

}  // namespace core::testing::rights
