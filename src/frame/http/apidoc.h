// The API document (Swagger 2.0) built from the route table, and its viewer under <prefix>/swagger/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/base/error.h"
#include "frame/http/engine.h"

namespace core::http {

// The document of the routes that carry a summary or tags, below the base path ("/core"): paths relative to it,
// ":id" and "*id" written "{id}", one operation per method.
Json SwaggerDocument(const std::vector<RouteInfo>& routes, std::string_view base_path);

// GET <prefix>/swagger/*any: "index.html" (the viewer), "doc.json" (the document); the folder itself redirects to
// the viewer. The document is built once, on the first request, from the table as registered.
void RegisterSwagger(Engine& engine, const std::string& prefix);

}  // namespace core::http
