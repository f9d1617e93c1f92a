// What the archive routes of dashboards and components share: the file name of an export's download, the archive
// a form uploaded, and the download of an online import.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dashboard/dashboard_service.h"
#include "frame/base/ctx.h"
#include "frame/base/error.h"
#include "frame/http/context.h"
#include "media/local_file_server.h"

namespace core::dashboard {

// The name as a download's file name with ".zip" appended: control characters, quotes and semicolons become "_",
// so nothing of it reaches the header but the name.
std::string DownloadName(std::string_view name);

// The form file `field` of an upload: on a route that streams its form, the temporary file it already lies in (read
// with seeks); otherwise the part held in memory. A missing file part fails with "http: no such file".
struct UploadedArchive {
  std::unique_ptr<media::File> file;
  int64_t size = 0;
};
Result<UploadedArchive> FormArchive(http::Context& c, const char* field);

// The archive of an online import, downloaded from `url` (http or https only) within the outside timeout (never
// past the request's own deadline) and the archive limit. A transport failure is a plain error "Get \"<url>\":
// <why>"; a status other than 200 fails with 400 kCodeOnlineImportStatus and the data {"status": "404 Not Found"}.
Result<std::string> DownloadArchive(const Ctx& ctx, const DashboardArchiveOptions& options, const std::string& url);

}  // namespace core::dashboard
