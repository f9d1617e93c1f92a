// The backup archives under "/core/backup": the download of a backup as a zip archive written into the reply while
// it is packed, and the upload of such an archive as a streamed multipart form.
#pragma once

#include <memory>

#include "backup/backup_archive.h"
#include "frame/http/context.h"

namespace core::auth {
class Auther;
}

namespace core::backup {

class BackupArchiveAPI {
 public:
  BackupArchiveAPI(std::shared_ptr<const auth::Auther> auther, std::shared_ptr<const BackupArchive> archives);

  // Path parameter "id", optional query parameter "password". For the root user and administrators (401 for anybody
  // else); an unknown id or a missing folder answers 400 / 120240005 before any archive byte.
  void Download(http::Context& c);
  // Multipart form with the archive in the file field "file"; optional query parameter "password".
  void Upload(http::Context& c);

 private:
  std::shared_ptr<const auth::Auther> auther_;
  std::shared_ptr<const BackupArchive> archives_;
};

}  // namespace core::backup
