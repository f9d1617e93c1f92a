// Stand-in for the Cycle handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Holds two parallel sets of operations, Cycle and ArcCycle, whose names differ only by "Arc".
// That part has to stay in the literals of the second set, or a reply would name the wrong
// operation.
class CycleApi {
 public:
  void QueryCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.QueryCycle"); }
  void CreateCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.CreateCycle"); }
  void QueryCycleByName(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.QueryCycleByName"); }
  void UpdateCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.UpdateCycle"); }
  void DeleteCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.DeleteCycle"); }
  // Cleans nothing and schedules nothing: the call is over once the 501 is written, and the same
  // holds for ExecArchiveOnce.
  void ExecCleanOnce(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.ExecCleanOnce"); }
  void QueryArcCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.QueryArcCycle"); }
  void CreateArcCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.CreateArcCycle"); }
  void QueryArcCycleByName(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.QueryArcCycleByName"); }
  void UpdateArcCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.UpdateArcCycle"); }
  void DeleteArcCycle(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.DeleteArcCycle"); }
  void ExecArchiveOnce(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.ExecArchiveOnce"); }
  void QueryArcLogs(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.QueryArcLogs"); }
  void QueryArcLogByID(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.QueryArcLogByID"); }
  // The method name carries neither Cycle nor Arc, so the message "CycleAPI.RestoreByID 尚未实现"
  // relies on its prefix to show which handler answered.
  void RestoreByID(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.RestoreByID"); }
  void DeleteByID(http::Context& c) { AnswerNotBuilt(c, "CycleAPI.DeleteByID"); }
};

}  // namespace core::router::pending
