// Stand-in for the SVG handler until its resource is built: every operation answers 501.
#pragma once

#include "router/not_built.h"

namespace core::router::pending {

class SVGApi {
 public:
  void Category(http::Context& c) { AnswerNotBuilt(c, "SVGAPI.Category"); }
  void CategoryFiles(http::Context& c) { AnswerNotBuilt(c, "SVGAPI.CategoryFiles"); }
  void CategoryProject(http::Context& c) { AnswerNotBuilt(c, "SVGAPI.CategoryProject"); }
  void CategoryProjectFiles(http::Context& c) { AnswerNotBuilt(c, "SVGAPI.CategoryProjectFiles"); }
  void Upload(http::Context& c) { AnswerNotBuilt(c, "SVGAPI.Upload"); }
  void Delete(http::Context& c) { AnswerNotBuilt(c, "SVGAPI.Delete"); }
};

}  // namespace core::router::pending
