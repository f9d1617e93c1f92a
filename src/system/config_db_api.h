// GET /core/configDb/collectionNames, GET /core/configDb/download and POST /core/configDb/upload. Every route needs
// a valid token: the export hands out a project's configuration and the import replaces it.
#pragma once

#include <memory>

#include "system/config_db_bll.h"
#include "frame/auth/auther.h"
#include "frame/http/context.h"

namespace core::system {

class ConfigDbAPI {
 public:
  ConfigDbAPI(std::shared_ptr<const ConfigDbBll> bll, std::shared_ptr<const auth::Auther> auther);

  // 200 with the offered collections as [{"name": ...}].
  void CollectionNames(http::Context& c);
  // Query "collections": a JSON list of names. Answers the export file as an attachment.
  void Download(http::Context& c);
  // Multipart form: file "file" (an export file), value "collections" (a JSON list of the collections to replace).
  // 200 {"status":"OK"}.
  void Upload(http::Context& c);

 private:
  std::shared_ptr<const ConfigDbBll> bll_;
  std::shared_ptr<const auth::Auther> auther_;
};

}  // namespace core::system
