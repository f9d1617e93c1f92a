// Stand-in for the Component handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

// No method looks at the body or the path, so a malformed request gets the same 501 as a valid
// one, and repeating a call changes nothing on the server.
class ComponentApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.Delete"); }
  void Export(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.Export"); }
  void SaveByData(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.SaveByData"); }
  // OfflineImport and OnlineImport share one code path; only the literal separates them in the
  // message, as in "ComponentAPI.OfflineImport 尚未实现".
  void OfflineImport(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.OfflineImport"); }
  void OnlineImport(http::Context& c) { AnswerNotBuilt(c, "ComponentAPI.OnlineImport"); }
};

}  // namespace core::router::pending
