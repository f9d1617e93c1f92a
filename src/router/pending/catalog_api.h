// Stand-in for the Catalog handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class CatalogApi {
 public:
  void Query(http::Context& c) { AnswerNotBuilt(c, "CatalogAPI.Query"); }
  void Get(http::Context& c) { AnswerNotBuilt(c, "CatalogAPI.Get"); }
  void Create(http::Context& c) { AnswerNotBuilt(c, "CatalogAPI.Create"); }
  void Update(http::Context& c) { AnswerNotBuilt(c, "CatalogAPI.Update"); }
  void Replace(http::Context& c) { AnswerNotBuilt(c, "CatalogAPI.Replace"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "CatalogAPI.Delete"); }
};

}  // namespace core::router::pending
