// Stand-in for the TableData handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// GetHandler is the one method here that inspects the request; the rest go straight to
// AnswerNotBuilt. Its choice among UpdateMany, Change and Update already shows in the reply,
// because each of them reports its own name.
class TableDataApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Get"); }
  void CheckAdd(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.CheckAdd"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Create"); }
  void SaveMany(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.SaveMany"); }
  void ImportExcel(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.ImportExcel"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Delete"); }
  void DeleteMany(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.DeleteMany"); }
  void Drop(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Drop"); }
  void FindQueryTagByID(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.FindQueryTagByID"); }
  void FindQueryCommandsByID(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.FindQueryCommandsByID"); }
  // Set apart from FindQueryTagByID by one letter, in the method and in the literal alike.
  void FindQueryTagByIDs(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.FindQueryTagByIDs"); }
  // PATCH /core/t/:table/d/*id: "many" updates by filter, else "change/" changes a record's id, else one update.
  void GetHandler(http::Context& c) {
    // Reads the wildcard remainder once, since both tests below search it.
    const std::string rest = c.Param("id");
    // Tested first, so a remainder holding both markers, such as "change/many", goes to
    // UpdateMany. The return keeps the later branches from writing a second reply.
    if (rest.find("many") != std::string::npos) return UpdateMany(c);
    // For example "change/42" lacks "many" and holds "change/", so the reply names
    // TableDataAPI.Change, while plain "42" falls through to Update.
    if (rest.find("change/") != std::string::npos) return Change(c);
    Update(c);
  }
  void UpdateMany(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.UpdateMany"); }
  void Change(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Change"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.Update"); }
  void FindArchiveTableData(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.FindArchiveTableData"); }
  void GetWarningFilterIDs(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.GetWarningFilterIDs"); }
  void FindTableDataDeptByDeptIDs(http::Context& c) { AnswerNotBuilt(c, "TableDataAPI.FindTableDataDeptByDeptIDs"); }
};

}  // namespace core::router::pending
