// Stand-in for the Auth handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Keeps no state and reads nothing from the request: each method hands its context and a fixed
// name to AnswerNotBuilt, so Login checks no credentials and Logout ends no session.
class AuthApi {
 public:
  // The literal becomes the start of the reply message, here "AuthAPI.Login 尚未实现". It is not
  // derived from the method, so a rename must change both.
  void Login(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.Login"); }
  void GetProjectTokenFromSpm(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.GetProjectTokenFromSpm"); }
  void GetAppToken(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.GetAppToken"); }
  // Differs from ShareByID only in the name it reports, which is what tells the two apart in a
  // reply.
  void ShareDashboardByID(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.ShareDashboardByID"); }
  void GetCurrentUserInfo(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.GetCurrentUserInfo"); }
  void ModifyCurrentUserInfo(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.ModifyCurrentUserInfo"); }
  void GenerateCaptcha(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.GenerateCaptcha"); }
  void GetModelNodeTagSum(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.GetModelNodeTagSum"); }
  void RefreshToken(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.RefreshToken"); }
  void LoginDashboard(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.LoginDashboard"); }
  void Logout(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.Logout"); }
  void ShareByID(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.ShareByID"); }
  void GetI18NTemplate(http::Context& c) { AnswerNotBuilt(c, "AuthAPI.GetI18NTemplate"); }
};

}  // namespace core::router::pending
