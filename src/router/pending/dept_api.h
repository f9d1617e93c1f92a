// Stand-in for the Dept handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class DeptApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.Create"); }
  // PATCH /core/department/*id: a remainder that holds "change/" changes the department's id, any other updates it.
  void GetHandler(http::Context& c) {
    if (c.Param("id").find("change/") != std::string::npos) return Change(c);
    Update(c);
  }
  void Change(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.Change"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.Delete"); }
  void RecursionFindDept(http::Context& c) { AnswerNotBuilt(c, "DeptAPI.RecursionFindDept"); }
};

}  // namespace core::router::pending
