// The /core/svg routes: the shared categories and their texts, the project's own categories, uploads (multipart
// file "file", streamed to a temporary file by the server) and deletion by content. The handlers read no caller of
// their own: the route rows' token rules guard them.
#pragma once

#include <memory>

#include "frame/http/context.h"
#include "media/svg_bll.h"

namespace core::media {

class SVGAPI {
 public:
  explicit SVGAPI(std::shared_ptr<SVG> svg_bll);

  // 200 ["category", ...].
  void Category(http::Context& c);
  // 200 ["<svg ...", ...].
  void CategoryFiles(http::Context& c);
  void CategoryProject(http::Context& c);
  void CategoryProjectFiles(http::Context& c);
  // 200 {"status":"OK"}.
  void Upload(http::Context& c);
  void DeleteProjectFile(http::Context& c);

 private:
  std::shared_ptr<SVG> svg_bll_;
};

}  // namespace core::media
