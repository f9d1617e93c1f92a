// Stand-in for the TableSchema handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// Operations bound to /core/t/schema, apart from StatsNodeUnderModel and StatsQuery, which the
// route table puts on /core/t itself. Change and Update have no route of their own: PATCH is bound
// to GetHandler, which passes the request on to one of them.
class TableSchemaApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.Create"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.Replace"); }
  // PATCH /core/t/schema/*id: a remainder that holds "change/" changes the table's id, any other updates it.
  void GetHandler(http::Context& c) {
    // The search matches at any position, so a leading slash in the remainder makes no difference:
    // "change/abc" and "/change/abc" both go to Change, while "abc" goes to Update. The return is
    // needed, because without it a change of id would run on into Update and be answered twice.
    if (c.Param("id").find("change/") != std::string::npos) return Change(c);
    Update(c);
  }
  void Change(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.Change"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.Update"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.Delete"); }
  void FindTagByID(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.FindTagByID"); }
  void FindCommandsByID(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.FindCommandsByID"); }
  void FindCommandsByIDs(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.FindCommandsByIDs"); }
  void GetChildTable(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.GetChildTable"); }
  void GetParentTable(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.GetParentTable"); }
  void GetTableRelations(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.GetTableRelations"); }
  void GetTableRelationsBatch(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.GetTableRelationsBatch"); }
  void GetDeptMappingBatch(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.GetDeptMappingBatch"); }
  void StatsNodeUnderModel(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.StatsNodeUnderModel"); }
  void StatsQuery(http::Context& c) { AnswerNotBuilt(c, "TableSchemaAPI.StatsQuery"); }
};

}  // namespace core::router::pending
